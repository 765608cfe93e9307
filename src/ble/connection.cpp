#include "ble/connection.hpp"

#include <algorithm>
#include <array>

#include "ble/uuid.hpp"

namespace ivra::ble {

namespace {

constexpr std::array<std::pair<Property, const char*>, 5> property_order = {{
    {Property::read, "read"},
    {Property::write, "write"},
    {Property::write_without_response, "write_without_response"},
    {Property::notify, "notify"},
    {Property::indicate, "indicate"},
}};

bool has(const Characteristic& characteristic, Property property) {
  return (characteristic.properties & property) != 0;
}

// The characteristic named `chr` among the device's current ones.
std::optional<Characteristic> find_characteristic(Central& central, const std::string& peripheral,
                                                  std::string_view chr) {
  const auto services = central.services(peripheral);
  if (!services) return std::nullopt;
  for (const auto& service : *services) {
    for (const auto& characteristic : service.characteristics) {
      if (short_uuid(characteristic.uuid) == chr || full_uuid(characteristic.uuid) == chr) return characteristic;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> property_names(std::uint8_t properties) {
  std::vector<std::string> names;
  for (const auto& [bit, name] : property_order) {
    if ((properties & bit) != 0) names.emplace_back(name);
  }
  return names;
}

std::expected<Connection, std::string> connect(Scanner& scanner, const std::string& id) {
  Central& central = *scanner.central;
  std::expected<void, std::string> known;
  if (const auto peripherals = central.peripherals(scanner.adapter); !peripherals) {
    known = std::unexpected("Bluetooth: " + peripherals.error());
  } else if (std::ranges::find(*peripherals, id) == peripherals->end()) {
    known = std::unexpected(std::string("the device is no longer known"));
  }
  // Whether or not the device is known, the scan is over: the caller is
  // leaving scanning for a connection.
  (void)central.stop_scan(scanner.adapter);
  if (!known) return std::unexpected(known.error());

  // A connect that fails may still leave the link up (BlueZ connected but
  // never resolved the services, or the services could not be listed): the
  // device would stay tied to this computer, silent to everyone else, so
  // it is let go. The first failure is the one to tell; one of letting go
  // is ignored.
  const auto let_go = [&](std::string why) {
    (void)central.disconnect(id);
    return std::unexpected(std::move(why));
  };
  if (auto connected = central.connect(id); !connected) return let_go("could not connect: " + connected.error());
  auto services = central.services(id);
  if (!services) return let_go("could not list the services: " + services.error());

  Connection connection{.peripheral = id, .gatt = {}, .reads = {}, .subscribed = {}};
  for (const auto& service : *services) {
    GattService shown{.uuid = short_uuid(service.uuid), .characteristics = {}};
    for (const auto& characteristic : service.characteristics) {
      const std::string uuid = short_uuid(characteristic.uuid);
      shown.characteristics.push_back({.uuid = uuid, .properties = property_names(characteristic.properties)});
      if (has(characteristic, Property::read)) {
        if (auto value = central.read(characteristic)) connection.reads.emplace_back(uuid, std::move(*value));
      }
      if (has(characteristic, Property::notify) || has(characteristic, Property::indicate)) {
        if (central.subscribe_to(characteristic)) connection.subscribed.push_back(uuid);
      }
    }
    connection.gatt.push_back(std::move(shown));
  }
  return connection;
}

std::expected<void, std::string> Connection::write(Central& central, std::string_view chr, const Bytes& bytes,
                                                   std::optional<bool> with_response) const {
  const auto characteristic = find_characteristic(central, peripheral, chr);
  if (!characteristic) return std::unexpected("the device has no characteristic " + std::string(chr));
  const bool can_write = has(*characteristic, Property::write);
  const bool can_write_without = has(*characteristic, Property::write_without_response);
  if (!can_write && !can_write_without) {
    return std::unexpected("characteristic " + std::string(chr) + " cannot be written");
  }
  const bool wanted = with_response.value_or(true);
  const bool acknowledged = wanted ? can_write : !can_write_without;
  const WriteKind kind = acknowledged ? WriteKind::with_response : WriteKind::without_response;
  if (auto written = central.write(*characteristic, bytes, kind); !written) {
    return std::unexpected("write failed: " + written.error());
  }
  return {};
}

}  // namespace ivra::ble
