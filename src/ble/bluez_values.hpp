#pragma once
// BlueZ's D-Bus values read into the central's plain values. Everything
// here comes from outside the program: a property of an unexpected D-Bus
// type is skipped as if absent, never trusted.
#include <glib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ble/central.hpp"

namespace ivra::ble {

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
// An owned reference to a GVariant.
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// One object of BlueZ's object tree.
struct BluezObject {
  std::string path;
  std::vector<std::pair<std::string, Variant>> interfaces;  // interface name -> its properties (a{sv})

  // The properties (a{sv}) of `interface`; null when the object lacks it.
  GVariant* properties(std::string_view interface) const;
};

// The objects of a GetManagedObjects reply, typed (a{oa{sa{sv}}}), sorted
// by path.
std::vector<BluezObject> bluez_objects(GVariant* reply);

// True when object path `path` lies strictly below `parent`.
bool is_below(std::string_view path, std::string_view parent);

// A device of an adapter, with its id.
struct BluezDevice {
  std::string path;
  std::string id;
  GVariant* properties = nullptr;  // its Device1 properties, borrowed from the objects
};

// The devices below the adapter at `adapter_path`, in path order; empty
// when that object is no adapter. A device (or adapter) without a text
// `Address` has no id and is left out.
std::vector<BluezDevice> adapter_devices(const std::vector<BluezObject>& objects, std::string_view adapter_path);

// The text property `name` of `properties` (a{sv}); none when absent or
// not a string.
std::optional<std::string> text_property(GVariant* properties, const char* name);
// The boolean property `name`; none when absent or not a boolean.
std::optional<bool> bool_property(GVariant* properties, const char* name);
// The byte-array property `name`; none when absent or not `ay`.
std::optional<Bytes> bytes_property(GVariant* properties, const char* name);

// The advertisement events that Device1 `properties` (all of them, or the
// changed ones) carry for `peripheral`, in this order when present: RSSI,
// manufacturer data (ascending company id), service data, service UUIDs.
std::vector<CentralEvent> device_events(const std::string& peripheral, GVariant* properties);

// What Device1 `properties` say of the peripheral. The local name is
// `Name` only: `Alias` falls back to the address and would name devices
// that advertise no name.
PeripheralProperties peripheral_properties(GVariant* properties);

// The GATT services below the device at `device_path` with their
// characteristics, each list ordered by `Handle` and then by path.
std::vector<Service> gatt_services(const std::vector<BluezObject>& objects, std::string_view device_path);

}  // namespace ivra::ble
