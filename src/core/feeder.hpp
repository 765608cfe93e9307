#pragma once
// How a host makes the engine see one device: its advertisements, the
// sources it chooses when the device connects, and its notifications. The
// replay check, the vector check and live decoding all feed the engine
// through these, differing only in the values they pass.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/engine.hpp"
#include "core/message.hpp"

namespace ivra::core {

// A device as the host presents it to the engine.
struct Device {
  std::string id;                     // the engine's device id for every call about it
  std::vector<std::string> services;  // offered with each advertisement, any UUID form, in order
  std::optional<std::string> name;
};

// Priming chooses every connectable source the device's advertisement
// makes the engine report (a recording, a live connection)...
struct EveryConnectable {};
// ...or exactly the source `id`, which must exist (a test vector).
struct OneSource {
  std::string id;
};
using Choice = std::variant<EveryConnectable, OneSource>;

// What priming gives back.
struct Primed {
  std::vector<Message> messages;  // the engine's answers to the advertisement
  // The start writes of the connect asks that choosing made, in order, for
  // the host to send to the device.
  std::vector<Write> start_writes;
};

// Makes the engine see `device` connected at `now`: it advertises (its
// services and name, no manufacturer data, no rssi), the sources of
// `choice` are chosen with use_source at `now`, then the device counts as
// connected at `now`. Of what choosing answers only the start writes are
// kept. With EveryConnectable a source that cannot be chosen is passed over
// and priming never fails; with OneSource it fails with the engine's
// message when that source is unknown, before the device is connected.
std::expected<Primed, std::string> prime(Core& core, const Device& device, const Choice& choice, std::uint64_t now);

// One advertisement of `device` at `now` (its services and name) with the
// manufacturer data and signal strength heard; the engine's answers.
std::vector<Message> advertise(Core& core, const Device& device, Bytes manufacturer_data, std::uint64_t now,
                               std::optional<std::int16_t> rssi);

// One notification of `device` from `characteristic` (any UUID form) at
// `now`; the engine's answers.
std::vector<Message> notify(Core& core, const Device& device, std::string_view characteristic, ByteView data,
                            std::uint64_t now);

}  // namespace ivra::core
