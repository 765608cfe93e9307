#include "ble/bluez_id.hpp"

#include <gtest/gtest.h>

namespace ivra::ble {
namespace {

// Expected ids computed apart from this code, with Python's
// uuid.uuid5(UUID("5c180f41-98f6-4b9b-aea1-428d5b3e574e"), "ADAPTER/DEVICE").
TEST(BluezDeviceId, IsTheNameBasedUuidOfBothAddresses) {
  struct Case {
    const char* adapter;
    const char* device;
    const char* id;
  };
  const Case cases[] = {
      {"00:1A:7D:DA:71:13", "C0:FF:EE:00:00:01", "3ca90a29-9416-5108-892b-6b0ab8cbf8e2"},
      {"00:1A:7D:DA:71:13", "C0:FF:EE:00:00:02", "3abe4e8c-f688-5ab8-bbe5-5aeff11308c1"},
      // The same device through another adapter is another peripheral.
      {"00:1A:7D:DA:71:14", "C0:FF:EE:00:00:01", "6f04e045-e98b-5e8c-a398-01e9019bb438"},
      {"AA:BB:CC:DD:EE:FF", "00:00:00:00:00:00", "621774cf-1fe1-5cdc-ba25-9180ae2ef3f3"},
      // Addresses count in upper case whatever case they come in.
      {"00:1a:7d:da:71:13", "c0:ff:ee:00:00:01", "3ca90a29-9416-5108-892b-6b0ab8cbf8e2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bluez_device_id(c.adapter, c.device), c.id) << c.adapter << "/" << c.device;
  }
}

}  // namespace
}  // namespace ivra::ble
