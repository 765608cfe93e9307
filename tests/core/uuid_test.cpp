#include <gtest/gtest.h>

#include "core/uuid.hpp"

namespace ivra::core {
namespace {

TEST(Uuid, NormalizeAndDisplay) {
  struct Case {
    const char* text;
    const char* normal;
    const char* display;
  };
  const Case cases[] = {
      {"2AD9", "2ad9", "2ad9"},
      {"00002AD9-0000-1000-8000-00805F9B34FB", "2ad9", "2ad9"},
      {"00002ad900001000800000805f9b34fb", "2ad9", "2ad9"},
      {"0000-2ad9-0000-1000-8000-00805f9b-34fb", "2ad9", "2ad9"},
      // Not on the base UUID: kept whole.
      {"00012AD9-0000-1000-8000-00805F9B34FB", "00012ad9000010008000" "00805f9b34fb",
       "00012ad9-0000-1000-8000-00805f9b34fb"},
      {"6E40FEC3-B5A3-F393-E0A9-E50E24DCCA9E", "6e40fec3b5a3f393e0a9e50e24dcca9e",
       "6e40fec3-b5a3-f393-e0a9-e50e24dcca9e"},
      {"not-a-uuid", "notauuid", "notauuid"},
      {"", "", ""},
      // Non-ASCII letters lower-case too; 32 bytes that are not all ASCII
      // are no UUID to write with hyphens.
      {"\xC3\x84" "BC", "\xC3\xA4" "bc", "\xC3\xA4" "bc"},
      {"\xC3\x84" "0000000000000000000000000000000", "\xC3\xA4" "0000000000000000000000000000000",
       "\xC3\xA4" "0000000000000000000000000000000"},
      // Bytes that are not UTF-8 stay as they are.
      {"\xFF" "AB", "\xFF" "ab", "\xFF" "ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_uuid(c.text), c.normal) << c.text;
    EXPECT_EQ(display_uuid(c.text), c.display) << c.text;
  }
}

}  // namespace
}  // namespace ivra::core
