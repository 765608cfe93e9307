/*
 * Feeds BlueZ property dictionaries and object listings, written as GVariant text, through the
 * conversion functions and compares the plain values that come out. A single device's dictionary
 * becomes events or peripheral properties; a whole GetManagedObjects reply first becomes a list of
 * objects, from which devices and GATT services are then picked by path. Both object tests share
 * one reply, so an object added there shifts the counts and orders they expect.
 */
#include "ble/bluez_values.hpp"

#include "ble/bluez_id.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ivra::ble {

namespace {

// Lower case matters: events are compared with this spelling even where the property gives the
// UUID in capitals.
const std::string hr = "0000180d-0000-1000-8000-00805f9b34fb";
const std::string battery = "0000180f-0000-1000-8000-00805f9b34fb";

// A value from GVariant's text format.
Variant parsed(const char* text) {
  GError* error = nullptr;
  // Returns a full reference, whereas g_variant_new_parsed below returns a floating one that has
  // to be sunk first; Variant is thus given an owned reference on both paths.
  GVariant* value = g_variant_parse(nullptr, text, nullptr, nullptr, &error);
  if (value == nullptr) {
    // Records a failure without leaving the function, which must still return a value, so the test
    // runs on with an empty dictionary. The message has to be streamed before the error is freed.
    ADD_FAILURE() << text << ": " << error->message;
    g_error_free(error);
    return Variant(g_variant_ref_sink(g_variant_new_parsed("@a{sv} {}")));
  }
  return Variant(value);
}

// The order is RSSI, manufacturer data, service data, services. The last case supplies them
// backwards, and its Name produces no event.
TEST(BluezDeviceEvents, ComeInTheirFixedOrderWhateverTheOrderOfTheProperties) {
  struct Case {
    const char* name;
    const char* properties;
    std::vector<CentralEvent> events;
  };
  // A property that is present but empty still yields an event with an empty map, while an absent
  // one yields none. Empty containers need a type such as @a{qv}, and numbers need int16 or
  // uint16, because the text format would otherwise reject the former and read the latter as
  // int32.
  const Case cases[] = {
      {"nothing advertised", "@a{sv} {'Connected': <true>}", {}},
      {"RSSI alone", "{'RSSI': <int16 -60>}", {RssiEvent{"p", -60}}},
      {"no company", "{'ManufacturerData': <@a{qv} {}>}", {ManufacturerDataEvent{"p", {}}}},
      {"one company", "{'ManufacturerData': <{uint16 0x0059: <[byte 0x01, 0x02]>}>}",
       {ManufacturerDataEvent{"p", {{0x0059, {0x01, 0x02}}}}}},
      {"two companies, ascending whatever their order",
       "{'ManufacturerData': <{uint16 0xffff: <[byte 0x09]>, uint16 0x004c: <@ay []>}>}",
       {ManufacturerDataEvent{"p", {{0x004c, {}}, {0xffff, {0x09}}}}}},
      {"everything, given last to first",
       "{'UUIDs': <['0000180D-0000-1000-8000-00805F9B34FB', '0000180f-0000-1000-8000-00805f9b34fb']>,"
       " 'ServiceData': <{'0000180d-0000-1000-8000-00805f9b34fb': <[byte 0x2a]>}>,"
       " 'ManufacturerData': <{uint16 1: <[byte 0x01]>}>, 'RSSI': <int16 -70>, 'Name': <'Strap'>}",
       {RssiEvent{"p", -70}, ManufacturerDataEvent{"p", {{1, {0x01}}}}, ServiceDataEvent{"p", {{hr, {0x2a}}}},
        ServicesEvent{"p", {hr, battery}}}},
  };
  for (const Case& c : cases) {
    // The parsed temporary lives until the end of the full expression, so the pointer from get()
    // stays valid while device_events runs.
    EXPECT_EQ(device_events("p", parsed(c.properties).get()), c.events) << c.name;
  }
}

// A wrong type costs only the level it occurs at: a bad property loses its event, a bad entry
// inside a map loses just that entry.
TEST(BluezDeviceEvents, SkipValuesOfTheWrongType) {
  struct Case {
    const char* name;
    const char* properties;
    std::vector<CentralEvent> events;
  };
  // Of companies 1, 2 and 3 only 2 carries bytes, so the event holds {2, {0x02}}. When the sole
  // service data entry is dropped, the event still comes, with an empty map.
  const Case cases[] = {
      {"RSSI as int32", "{'RSSI': <int32 -60>, 'UUIDs': <@as []>}", {ServicesEvent{"p", {}}}},
      {"manufacturer data keyed by text", "{'ManufacturerData': <{'x': <[byte 1]>}>, 'RSSI': <int16 -1>}",
       {RssiEvent{"p", -1}}},
      {"one company's payload not bytes",
       "{'ManufacturerData': <{uint16 1: <'text'>, uint16 2: <[byte 0x02]>, uint16 3: <[uint16 3]>}>}",
       {ManufacturerDataEvent{"p", {{2, {0x02}}}}}},
      {"service data payload not bytes", "{'ServiceData': <{'0000180d-0000-1000-8000-00805f9b34fb': <int16 1>}>}",
       {ServiceDataEvent{"p", {}}}},
      {"UUIDs as one text", "{'UUIDs': <'0000180d-0000-1000-8000-00805f9b34fb'>}", {}},
      {"not a dictionary at all", "('RSSI', <int16 -60>)", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device_events("p", parsed(c.properties).get()), c.events) << c.name;
  }
}

TEST(BluezPeripheralProperties, NameOnlyFromNameNeverFromAlias) {
  // An alias that merely spells out an address must not pass for a name, so both name fields stay
  // unset.
  const PeripheralProperties unnamed =
      peripheral_properties(parsed("{'Alias': <'C0-FF-EE-00-00-01'>, 'RSSI': <int16 -50>}").get());
  EXPECT_EQ(unnamed.local_name, std::nullopt);
  EXPECT_EQ(unnamed.advertisement_name, std::nullopt);
  EXPECT_EQ(unnamed.rssi, -50);
  EXPECT_TRUE(unnamed.services.empty());

  const PeripheralProperties named = peripheral_properties(
      parsed("{'Name': <'Ivra Strap'>, 'Alias': <'My strap'>, 'UUIDs': <['0000180d-0000-1000-8000-00805f9b34fb']>}")
          .get());
  EXPECT_EQ(named.local_name, "Ivra Strap");
  EXPECT_EQ(named.rssi, std::nullopt);
  EXPECT_EQ(named.services, std::vector<std::string>{hr});

  // The byte 0x41 is the letter A, but a byte array is not a string and is not converted to one.
  EXPECT_EQ(peripheral_properties(parsed("{'Name': <[byte 0x41]>}").get()).local_name, std::nullopt);
}

// A GetManagedObjects reply: two adapters whose paths share a prefix, their
// devices, and one device's GATT tree given out of handle order.
Variant objects_reply() {
  // The objectpath keyword on the first key fixes the key type for the whole dictionary, and the
  // comma before the closing parenthesis makes the reply a one-element tuple.
  return parsed(
      "({objectpath '/org/bluez/hci1': {'org.bluez.Adapter1': {'Address': <'00:00:00:00:00:01'>}},"
      " '/org/bluez/hci10': {'org.bluez.Adapter1': {'Address': <'00:00:00:00:00:10'>}},"
      " '/org/bluez/hci10/dev_AA': {'org.bluez.Device1': {'Address': <'AA:AA:AA:AA:AA:AA'>}},"
      " '/org/bluez/hci1/dev_CC': {'org.bluez.Device1': {'Address': <'CC:CC:CC:CC:CC:CC'>}},"
      " '/org/bluez/hci1/dev_BB': {'org.bluez.Device1': {'Address': <'BB:BB:BB:BB:BB:BB'>}},"
      " '/org/bluez/hci1/dev_XX': {'org.bluez.Device1': {'Address': <uint32 7>}},"
      " '/org/bluez/hci1/dev_BB/service0020': {'org.bluez.GattService1':"
      "    {'UUID': <'0000180f-0000-1000-8000-00805f9b34fb'>, 'Handle': <uint16 0x20>}},"
      " '/org/bluez/hci1/dev_BB/service0010': {'org.bluez.GattService1':"
      "    {'UUID': <'0000180d-0000-1000-8000-00805f9b34fb'>, 'Handle': <uint16 0x10>}},"
      " '/org/bluez/hci1/dev_BB/service0010/char0016': {'org.bluez.GattCharacteristic1':"
      "    {'UUID': <'00002a39-0000-1000-8000-00805f9b34fb'>, 'Handle': <uint16 0x16>,"
      "     'Flags': <['write', 'authenticated-signed-writes', 'write-without-response']>}},"
      " '/org/bluez/hci1/dev_BB/service0010/char0012': {'org.bluez.GattCharacteristic1':"
      "    {'UUID': <'00002a37-0000-1000-8000-00805f9b34fb'>, 'Handle': <uint16 0x12>,"
      "     'Flags': <['notify', 'indicate', 'read']>}},"
      " '/org/bluez/hci1/dev_BB/service0010/char0012/desc0014': {'org.bluez.GattDescriptor1':"
      "    {'UUID': <'00002902-0000-1000-8000-00805f9b34fb'>}},"
      " '/org/bluez/hci1/dev_BB/service0010/char0013': {'org.bluez.GattCharacteristic1':"
      "    {'UUID': <'00002a38-0000-1000-8000-00805f9b34fb'>, 'Flags': <'read'>}},"
      " '/org/bluez/hci1/dev_BB/service0020/char0022': {'org.bluez.GattCharacteristic1':"
      "    {'UUID': <'00002a19-0000-1000-8000-00805f9b34fb'>, 'Handle': <uint16 0x22>, 'Flags': <['read']>}},"
      " '/org/bluez/hci1/dev_CC/service0030': {'org.bluez.GattService1':"
      "    {'UUID': <'00001826-0000-1000-8000-00805f9b34fb'>, 'Handle': <uint16 0x01>}}},)");
}

TEST(BluezObjects, DevicesOfAnAdapterAreTheObjectsBelowItWithAnAddress) {
  const std::vector<BluezObject> objects = bluez_objects(objects_reply().get());
  // Two adapters, four devices, three services, four characteristics and one descriptor: objects
  // are kept here even if a later step skips them.
  ASSERT_EQ(objects.size(), 14u);
  EXPECT_EQ(objects.front().path, "/org/bluez/hci1");

  std::vector<std::string> paths;
  for (const BluezDevice& device : adapter_devices(objects, "/org/bluez/hci1")) paths.push_back(device.path);
  // dev_BB precedes dev_CC although the reply gives them the other way round. dev_XX is missing
  // because its Address is a number, and hci10's device because a path must continue with a slash
  // after hci1, not just share its first letters.
  EXPECT_EQ(paths, (std::vector<std::string>{"/org/bluez/hci1/dev_BB", "/org/bluez/hci1/dev_CC"}));
  const auto other = adapter_devices(objects, "/org/bluez/hci10");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].path, "/org/bluez/hci10/dev_AA");
  // The id combines the adapter's address with the device's, so the adapter object's own Address
  // is needed as well.
  EXPECT_EQ(other[0].id, bluez_device_id("00:00:00:00:00:10", "AA:AA:AA:AA:AA:AA"));
  // A device path has objects below it too, but none of them is a device with an address.
  EXPECT_TRUE(adapter_devices(objects, "/org/bluez/hci1/dev_BB").empty());
  EXPECT_TRUE(adapter_devices(objects, "/org/bluez/hci2").empty());
}

TEST(BluezObjects, GattServicesInHandleOrderWithTheirPropertyBits) {
  const std::vector<BluezObject> objects = bluez_objects(objects_reply().get());
  const std::vector<Service> services = gatt_services(objects, "/org/bluez/hci1/dev_BB");
  // The third service in the reply belongs to dev_CC. Its handle 0x01 would put it first if
  // services were not limited to the requested device.
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].uuid, "0000180d-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(services[1].uuid, "0000180f-0000-1000-8000-00805f9b34fb");

  struct Expected {
    std::string uuid;
    std::uint8_t properties;
    std::string handle;
  };
  const std::string service = "/org/bluez/hci1/dev_BB/service0010";
  // Without a Handle, a characteristic comes after those that have one; a
  // descriptor is no characteristic.
  const Expected expected[] = {
      {"00002a37-0000-1000-8000-00805f9b34fb", Property::read | Property::notify | Property::indicate,
       service + "/char0012"},
      {"00002a39-0000-1000-8000-00805f9b34fb", Property::write | Property::write_without_response,
       service + "/char0016"},
      {"00002a38-0000-1000-8000-00805f9b34fb", 0, service + "/char0013"},
  };
  // Must stop the test on a mismatch, since the loop indexes both sequences up to this size.
  ASSERT_EQ(services[0].characteristics.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Characteristic& got = services[0].characteristics[i];
    EXPECT_EQ(got.uuid, expected[i].uuid) << i;
    EXPECT_EQ(got.properties, expected[i].properties) << i;
    EXPECT_EQ(got.handle, expected[i].handle) << i;
  }
  ASSERT_EQ(services[1].characteristics.size(), 1u);
  EXPECT_EQ(services[1].characteristics[0].properties, Property::read);

  // dev_AA exists only below hci10, so this path matches nothing.
  EXPECT_TRUE(gatt_services(objects, "/org/bluez/hci1/dev_AA").empty());
}

}  // namespace
}  // namespace ivra::ble
