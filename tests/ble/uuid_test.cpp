#include "ble/uuid.hpp"

#include <gtest/gtest.h>

namespace ivra::ble {
namespace {

struct UuidCase {
  std::string_view uuid;
  std::string_view want;
};

TEST(ShortUuid, Table) {
  const UuidCase cases[] = {
      {"0000180d-0000-1000-8000-00805f9b34fb", "180d"},
      {"00002A37-0000-1000-8000-00805F9B34FB", "2a37"},
      {"0000ffff-0000-1000-8000-00805f9b34fb", "ffff"},
      {"00000000-0000-1000-8000-00805f9b34fb", "0000"},
      // A 32-bit UUID on the base has no 16-bit form.
      {"1234abcd-0000-1000-8000-00805f9b34fb", "1234abcd-0000-1000-8000-00805f9b34fb"},
      {"0001180d-0000-1000-8000-00805f9b34fb", "0001180d-0000-1000-8000-00805f9b34fb"},
      // Off the base by one digit anywhere in its tail.
      {"0000180d-0000-1000-8000-00805f9b34fc", "0000180d-0000-1000-8000-00805f9b34fc"},
      {"0000180d-0001-1000-8000-00805f9b34fb", "0000180d-0001-1000-8000-00805f9b34fb"},
      {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "6e400001-b5a3-f393-e0a9-e50e24dcca9e"},
      // Too long to be a UUID, though it starts and ends like one on the base.
      {"0000180d0-0000-1000-8000-00805f9b34fb", "0000180d0-0000-1000-8000-00805f9b34fb"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(short_uuid(c.uuid), c.want) << c.uuid;
}

TEST(FullUuid, LowerCasesOnly) {
  EXPECT_EQ(full_uuid("0000180D-0000-1000-8000-00805F9B34FB"), "0000180d-0000-1000-8000-00805f9b34fb");
}

}  // namespace
}  // namespace ivra::ble
