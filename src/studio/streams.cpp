#include "studio/streams.hpp"

#include <algorithm>
#include <map>
#include <variant>

#include "capture/helpers.hpp"
#include "studio/studio.hpp"

namespace ivra::studio {

using capture::Line;

std::optional<StreamPacket> packet_of(const Line& line) {
  const auto* packet = std::get_if<Line::Packet>(&line.value);
  if (!packet) return std::nullopt;
  std::string key;
  const std::string* hex = nullptr;
  if (packet->kind == capture::PacketKind::adv && packet->mfr) {
    key = "adv";
    hex = &*packet->mfr;
  } else if (packet->kind == capture::PacketKind::notify && packet->chr && packet->data) {
    key = *packet->chr;
    hex = &*packet->data;
  } else {
    return std::nullopt;
  }
  auto bytes = capture::unhex(*hex);
  if (!bytes) return std::nullopt;
  return StreamPacket{std::move(key), packet->t, std::move(*bytes)};
}

StreamList Session::stream_keys(std::span<const Line> lines) {
  std::map<std::string, std::uint64_t> counts;
  for (const Line& line : lines) {
    if (auto packet = packet_of(line)) ++counts[packet->key];
  }
  StreamList list(counts.begin(), counts.end());
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    const bool a_adv = a.first == "adv", b_adv = b.first == "adv";
    if (a_adv != b_adv) return a_adv;
    return a.second > b.second;
  });
  return list;
}

std::vector<Sample> Session::samples(std::span<const Line> lines, std::string_view key) {
  std::size_t skip = 0;
  if (key == "adv" && !lines.empty()) {
    const auto* header = std::get_if<Line::Header>(&lines.front().value);
    if (header && header->device.company_id) skip = 2;
  }
  std::vector<Sample> out;
  for (const Line& line : lines) {
    auto packet = packet_of(line);
    if (!packet || packet->key != key || packet->payload.size() < skip) continue;
    packet->payload.erase(packet->payload.begin(), packet->payload.begin() + static_cast<std::ptrdiff_t>(skip));
    out.push_back(Sample{packet->t, std::move(packet->payload)});
  }
  return out;
}

std::expected<std::string, std::string> Studio::default_stream(std::span<const Line> lines) {
  StreamList list = Session::stream_keys(lines);
  if (list.empty()) return std::unexpected("Nothing has been recorded yet.");
  return std::move(list.front().first);
}

std::string stamp(std::chrono::system_clock::time_point now) {
  std::string out;
  for (char c : capture::iso_utc(now)) {
    if (c == ':' || c == '-' || c == 'Z') continue;
    out += c == 'T' ? '-' : c;
  }
  return out;
}

}  // namespace ivra::studio
