/*
 * Picks stream packets out of capture lines, compares them and builds the time stamp for capture
 * file names.
 */
#include "studio/streams.hpp"

#include "capture/helpers.hpp"

namespace ivra::studio {

using capture::Line;

std::optional<StreamPacket> packet_of(const Line& line) {
  const auto packet = line.packet();
  if (!packet) return std::nullopt;
  std::string_view key;
  const capture::HexView* hex = nullptr;
  if (packet->kind == capture::PacketKind::adv && packet->mfr) {
    key = "adv";
    hex = &*packet->mfr;
  } else if (packet->kind == capture::PacketKind::notify && packet->chr && packet->data) {
    key = *packet->chr;
    hex = &*packet->data;
  } else {
    return std::nullopt;
  }
  if (!hex->reads) return std::nullopt;
  return StreamPacket{key, packet->t, hex->bytes};
}

// std::span has no ==, so the payload bytes are compared one by one; packets viewing different
// lines can be equal.
bool StreamPacket::operator==(const StreamPacket& other) const {
  return key == other.key && t == other.t && std::ranges::equal(payload, other.payload);
}

std::string stamp(std::chrono::system_clock::time_point now) {
  std::string out;
  for (char c : capture::iso_utc(now)) {
    // The old dashes are dropped before T becomes the new one: 2024-05-06T07:08:09Z gives
    // 20240506-070809.
    if (c == ':' || c == '-' || c == 'Z') continue;
    out += c == 'T' ? '-' : c;
  }
  return out;
}

}  // namespace ivra::studio
