/*
 * Drives a Core on behalf of a host, for one device at a time. prime advertises the device,
 * chooses sources and then marks it connected; advertise and notify pass later packets on with the
 * device's details filled in. Nothing is kept here between calls: the state lives in the Core.
 */
#include "core/feeder.hpp"

#include <utility>

namespace ivra::core {

namespace {

// Chooses source `id` at `now`, adding the start writes of its connect asks
// to `start_writes`; everything else it answers is dropped.
std::expected<void, std::string> choose(Core& core, std::string_view id, std::uint64_t now,
                                        std::vector<Write>& start_writes) {
  auto answers = core.use_source(id, now);
  if (!answers) return std::unexpected(std::move(answers.error()));
  for (Message& message : *answers) {
    if (auto* connect = std::get_if<Message::Connect>(&message.kind)) {
      for (Write& write : connect->start) start_writes.push_back(std::move(write));
    }
  }
  return {};
}

}  // namespace

std::expected<Primed, std::string> prime(Core& core, const Device& device, const Choice& choice, std::uint64_t now) {
  Primed primed;
  // Comes before choosing because use_source fails for an id the engine has no source for.
  primed.messages = advertise(core, device, {}, now, std::nullopt);
  if (const auto* one = std::get_if<OneSource>(&choice)) {
    // Returning here does not undo the advertisement: sources it made stay in `core`.
    if (auto chosen = choose(core, one->id, now, primed.start_writes); !chosen) {
      return std::unexpected(std::move(chosen.error()));
    }
  } else {
    for (const Message& message : primed.messages) {
      const auto* appeared = std::get_if<Message::SourceAppeared>(&message.kind);
      if (appeared != nullptr && appeared->connectable) {
        (void)choose(core, appeared->source_id, now, primed.start_writes);
      }
    }
  }
  // Must follow the choosing: the engine asks to connect only for sources not yet connected, so
  // connecting first would leave no start writes to collect.
  core.on_connected(device.id, now);
  return primed;
}

std::vector<Message> advertise(Core& core, const Device& device, Bytes manufacturer_data, std::uint64_t now,
                               std::optional<std::int16_t> rssi) {
  Advertisement ad;
  ad.device_id = device.id;
  ad.manufacturer_data = std::move(manufacturer_data);
  ad.services = device.services;
  ad.name = device.name;
  ad.now = now;
  ad.rssi = rssi;
  return core.on_advertisement(ad);
}

std::vector<Message> notify(Core& core, const Device& device, std::string_view characteristic, ByteView data,
                            std::uint64_t now) {
  return core.on_notification(device.id, characteristic, data, now);
}

}  // namespace ivra::core
