/*
 * Unpacks BlueZ's object tree into owned objects and reads the central's plain values out of them.
 * bluez_objects comes first; adapter_devices and gatt_services then pick objects from its list by
 * path and interface, while device_events and peripheral_properties each read a single property
 * dictionary. Property reads go through typed_property, so a null dictionary, a missing name and
 * an unexpected type all end as "absent". Strings and bytes in the results are copies, but the
 * dictionary in a BluezDevice is borrowed from the object list, which must outlive it.
 */
#include "ble/bluez_values.hpp"

#include <algorithm>
#include <tuple>

#include "ble/bluez_id.hpp"
#include "text/unicode.hpp"

namespace ivra::ble {
namespace {

constexpr std::string_view adapter_interface = "org.bluez.Adapter1";
constexpr std::string_view device_interface = "org.bluez.Device1";
constexpr std::string_view service_interface = "org.bluez.GattService1";
constexpr std::string_view characteristic_interface = "org.bluez.GattCharacteristic1";

// The property `name` of `properties` when it has `type`.
Variant typed_property(GVariant* properties, const char* name, const GVariantType* type) {
  // An object that lacks an interface hands in null here, so callers can pass the result of
  // BluezObject::properties on unchecked. The lookup returns a reference of its own, or null, and
  // the Variant releases it.
  if (properties == nullptr || !g_variant_is_of_type(properties, G_VARIANT_TYPE_VARDICT)) return nullptr;
  return Variant(g_variant_lookup_value(properties, name, type));
}

// The caller must have checked that `value` is a byte array. The data belongs to `value`, hence
// the copy; an empty array gives an empty vector.
Bytes bytes_of(GVariant* value) {
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
  return Bytes(data, data + size);
}

// BlueZ writes UUIDs in lower case already; the program relies on it.
std::string uuid_text(const char* text) {
  std::string out(text);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

std::optional<std::vector<std::string>> uuids_property(GVariant* properties) {
  const Variant value = typed_property(properties, "UUIDs", G_VARIANT_TYPE_STRING_ARRAY);
  if (!value) return std::nullopt;
  std::vector<std::string> uuids;
  GVariantIter iter;
  g_variant_iter_init(&iter, value.get());
  // "&s" lends a pointer into `value` instead of allocating, so each text is copied before `value`
  // goes away.
  const char* uuid = nullptr;
  while (g_variant_iter_next(&iter, "&s", &uuid)) uuids.push_back(uuid_text(uuid));
  return uuids;
}

std::optional<std::int16_t> rssi_property(GVariant* properties) {
  const Variant value = typed_property(properties, "RSSI", G_VARIANT_TYPE_INT16);
  if (!value) return std::nullopt;
  return g_variant_get_int16(value.get());
}

// Entries whose value is not a byte array are skipped one by one.
std::optional<ManufacturerDataEvent> manufacturer_data(const std::string& peripheral, GVariant* properties) {
  const Variant value = typed_property(properties, "ManufacturerData", G_VARIANT_TYPE("a{qv}"));
  if (!value) return std::nullopt;
  ManufacturerDataEvent event{peripheral, {}};
  GVariantIter iter;
  g_variant_iter_init(&iter, value.get());
  guint16 company = 0;
  GVariant* payload = nullptr;
  // g_variant_iter_next does not release the previous payload as g_variant_iter_loop would, so
  // each one is unreferenced below, skipped entries included.
  while (g_variant_iter_next(&iter, "{qv}", &company, &payload)) {
    if (g_variant_is_of_type(payload, G_VARIANT_TYPE_BYTESTRING)) event.data.emplace_back(company, bytes_of(payload));
    g_variant_unref(payload);
  }
  // The event promises ascending company ids, whatever order the dictionary arrived in: 9, 3
  // becomes 3, 9. Being stable, the sort keeps entries with the same id in the order they came.
  std::stable_sort(event.data.begin(), event.data.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return event;
}

// Works like manufacturer_data, but the entries stay in the order of the dictionary.
std::optional<ServiceDataEvent> service_data(const std::string& peripheral, GVariant* properties) {
  const Variant value = typed_property(properties, "ServiceData", G_VARIANT_TYPE_VARDICT);
  if (!value) return std::nullopt;
  ServiceDataEvent event{peripheral, {}};
  GVariantIter iter;
  g_variant_iter_init(&iter, value.get());
  const char* uuid = nullptr;
  GVariant* payload = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &uuid, &payload)) {
    if (g_variant_is_of_type(payload, G_VARIANT_TYPE_BYTESTRING)) event.data.emplace_back(uuid_text(uuid), bytes_of(payload));
    g_variant_unref(payload);
  }
  return event;
}

// Flags outside the table are ignored, and a missing `Flags` gives 0, a characteristic that offers
// no operation. For example "read" and "notify" give 0x02 | 0x10 = 0x12.
std::uint8_t property_bits(GVariant* properties) {
  const Variant flags = typed_property(properties, "Flags", G_VARIANT_TYPE_STRING_ARRAY);
  if (!flags) return 0;
  static constexpr std::pair<std::string_view, Property> bits[] = {
      {"read", Property::read},
      {"write-without-response", Property::write_without_response},
      {"write", Property::write},
      {"notify", Property::notify},
      {"indicate", Property::indicate},
  };
  std::uint8_t out = 0;
  GVariantIter iter;
  g_variant_iter_init(&iter, flags.get());
  const char* flag = nullptr;
  while (g_variant_iter_next(&iter, "&s", &flag)) {
    for (const auto& [name, bit] : bits) {
      if (name == flag) out |= bit;
    }
  }
  return out;
}

// Sort key of a GATT object: its handle (absent ones last), then its path.
std::tuple<int, std::string_view> gatt_order(const BluezObject& object, std::string_view interface) {
  const Variant handle = typed_property(object.properties(interface), "Handle", G_VARIANT_TYPE_UINT16);
  // 0x10000 is one more than the largest 16-bit handle, so an object without a handle sorts after
  // even 0xffff. The path in the key is a view into `object`.
  return {handle ? g_variant_get_uint16(handle.get()) : 0x10000, object.path};
}

// The GATT objects with `interface` directly below `parent`, in handle order.
std::vector<const BluezObject*> gatt_children(const std::vector<BluezObject>& objects, std::string_view parent,
                                              std::string_view interface) {
  std::vector<const BluezObject*> out;
  for (const BluezObject& object : objects) {
    if (!is_below(object.path, parent) || object.properties(interface) == nullptr) continue;
    // A further slash means a deeper descendant. With parent "/a", "/a/b" stays, while "/a/b/c" is
    // dropped because of the slash after "b".
    if (object.path.find('/', parent.size() + 1) != std::string::npos) continue;
    // gatt_services dereferences the UUID without a check and relies on this line.
    if (!text_property(object.properties(interface), "UUID")) continue;
    // The pointers refer to elements of `objects`, so that vector must stay unchanged while they
    // are in use.
    out.push_back(&object);
  }
  std::sort(out.begin(), out.end(), [&](const BluezObject* a, const BluezObject* b) {
    return gatt_order(*a, interface) < gatt_order(*b, interface);
  });
  return out;
}

}  // namespace

GVariant* BluezObject::properties(std::string_view interface) const {
  for (const auto& [name, value] : interfaces) {
    // The pointer is borrowed: it is valid as long as this object holds the interface.
    if (name == interface) return value.get();
  }
  return nullptr;
}

std::vector<BluezObject> bluez_objects(GVariant* reply) {
  std::vector<BluezObject> objects;
  // g_variant_get needs a value that matches its format string, so a reply of another type ends
  // here as an empty list.
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{oa{sa{sv}}})"))) return objects;
  GVariantIter* paths = nullptr;
  g_variant_get(reply, "(a{oa{sa{sv}}})", &paths);
  const char* path = nullptr;
  GVariantIter* interfaces = nullptr;
  // Each step allocates a new inner iterator, which is freed at the end of the body; `path` is
  // only lent by the reply.
  while (g_variant_iter_next(paths, "{&oa{sa{sv}}}", &path, &interfaces)) {
    BluezObject object{path, {}};
    const char* name = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(interfaces, "{&s@a{sv}}", &name, &properties)) {
      // "@a{sv}" hands over a new reference, which the Variant takes. The properties therefore
      // stay valid after the caller releases the reply.
      object.interfaces.emplace_back(name, Variant(properties));
    }
    g_variant_iter_free(interfaces);
    objects.push_back(std::move(object));
  }
  g_variant_iter_free(paths);
  std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return objects;
}

bool is_below(std::string_view path, std::string_view parent) {
  // The slash check keeps siblings apart: "/a/b1" starts with "/a/b" but is not below it. The size
  // check comes first, so the index is in range, and it also rejects the parent itself.
  return path.size() > parent.size() + 1 && path.starts_with(parent) && path[parent.size()] == '/';
}

std::vector<BluezDevice> adapter_devices(const std::vector<BluezObject>& objects, std::string_view adapter_path) {
  std::optional<std::string> adapter_address;
  for (const BluezObject& object : objects) {
    // The adapter's address goes into every device id, so it is looked up before any device. An
    // object at this path without the adapter interface gives a null dictionary and so no address.
    if (object.path == adapter_path) adapter_address = text_property(object.properties(adapter_interface), "Address");
  }
  std::vector<BluezDevice> devices;
  if (!adapter_address) return devices;
  for (const BluezObject& object : objects) {
    GVariant* properties = object.properties(device_interface);
    if (properties == nullptr || !is_below(object.path, adapter_path)) continue;
    const auto address = text_property(properties, "Address");
    if (!address) continue;
    devices.push_back({object.path, bluez_device_id(*adapter_address, *address), properties});
  }
  return devices;
}

std::optional<std::string> text_property(GVariant* properties, const char* name) {
  const Variant value = typed_property(properties, name, G_VARIANT_TYPE_STRING);
  if (!value) return std::nullopt;
  return std::string(g_variant_get_string(value.get(), nullptr));
}

std::optional<bool> bool_property(GVariant* properties, const char* name) {
  const Variant value = typed_property(properties, name, G_VARIANT_TYPE_BOOLEAN);
  if (!value) return std::nullopt;
  return g_variant_get_boolean(value.get()) != FALSE;
}

std::optional<Bytes> bytes_property(GVariant* properties, const char* name) {
  const Variant value = typed_property(properties, name, G_VARIANT_TYPE_BYTESTRING);
  if (!value) return std::nullopt;
  return bytes_of(value.get());
}

// `properties` may hold only what changed, so an absent property gives no event rather than an
// empty one. A list that is present but empty does give an event, with no entries.
std::vector<CentralEvent> device_events(const std::string& peripheral, GVariant* properties) {
  std::vector<CentralEvent> events;
  if (const auto rssi = rssi_property(properties)) events.emplace_back(RssiEvent{peripheral, *rssi});
  if (auto data = manufacturer_data(peripheral, properties)) events.emplace_back(std::move(*data));
  if (auto data = service_data(peripheral, properties)) events.emplace_back(std::move(*data));
  if (auto uuids = uuids_property(properties)) events.emplace_back(ServicesEvent{peripheral, std::move(*uuids)});
  return events;
}

PeripheralProperties peripheral_properties(GVariant* properties) {
  PeripheralProperties out;
  out.local_name = text_property(properties, "Name");
  out.rssi = rssi_property(properties);
  // An absent list and an empty one look the same to the caller here, unlike in device_events.
  out.services = uuids_property(properties).value_or(std::vector<std::string>{});
  return out;
}

std::vector<Service> gatt_services(const std::vector<BluezObject>& objects, std::string_view device_path) {
  std::vector<Service> services;
  for (const BluezObject* service : gatt_children(objects, device_path, service_interface)) {
    Service out{uuid_text(text_property(service->properties(service_interface), "UUID")->c_str()), {}};
    // The service's own path is the parent now, so a characteristic is listed under the service it
    // sits directly below.
    for (const BluezObject* characteristic : gatt_children(objects, service->path, characteristic_interface)) {
      GVariant* properties = characteristic->properties(characteristic_interface);
      // The object path becomes the characteristic's handle, the name by which the backend finds
      // it again.
      out.characteristics.push_back(
          {uuid_text(text_property(properties, "UUID")->c_str()), property_bits(properties), characteristic->path});
    }
    services.push_back(std::move(out));
  }
  return services;
}

}  // namespace ivra::ble
