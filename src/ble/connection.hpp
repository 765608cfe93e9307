#pragma once
// Connecting to a device found by the scanner: its GATT table as the studio
// shows it, the values read at once and the characteristics subscribed to;
// then writing to it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ble/central.hpp"
#include "ble/scanner.hpp"

namespace ivra::ble {

// A characteristic as the studio shows it: its short UUID and the names of
// its property bits, always in the order "read", "write",
// "write_without_response", "notify", "indicate".
struct GattCharacteristic {
  std::string uuid;
  std::vector<std::string> properties;

  bool operator==(const GattCharacteristic&) const = default;
};

struct GattService {
  std::string uuid;  // short form
  std::vector<GattCharacteristic> characteristics;

  bool operator==(const GattService&) const = default;
};

struct Connection {
  std::string peripheral;  // the device id
  std::vector<GattService> gatt;  // in discovery order
  std::vector<std::pair<std::string, Bytes>> reads;  // short characteristic UUID -> value, in discovery order
  std::vector<std::string> subscribed;  // short characteristic UUIDs, in discovery order

  // Writes `bytes` to the device's characteristic `chr`, named by its short
  // UUID or else by its full lower-case UUID, as the device lists its
  // characteristics now. `with_response` absent or true: with response when
  // the characteristic allows it, else without; false: without response
  // when allowed, else with. Fails with a text for people naming `chr` as
  // given when there is no such characteristic or it cannot be written, or
  // when the write fails.
  // (A member: the property bits of central.hpp already name `write` in
  // this namespace.)
  std::expected<void, std::string> write(Central& central, std::string_view chr, const Bytes& bytes,
                                         std::optional<bool> with_response) const;
};

// The names of the property bits set in `properties`, in the fixed order.
std::vector<std::string> property_names(std::uint8_t properties);

// Connects to device `id`, which the scanner's adapter must still know.
// Scanning stops first in every case (a scan running beside a connection
// slows it down and it is no longer needed). Every readable characteristic
// is read and every one that notifies or indicates is subscribed to; such
// failures only leave it out of `reads` or `subscribed`. Fails with a text
// for people when the device is unknown or cannot be connected to, or its
// services cannot be listed; once a connect was asked for, such a failure
// disconnects the device first (ignoring that error), so that no link is
// left up.
std::expected<Connection, std::string> connect(Scanner& scanner, const std::string& id);

}  // namespace ivra::ble
