#include "capture/format.hpp"

#include <gtest/gtest.h>

#include "line_cases.hpp"

namespace ivra::capture {
namespace {

// The time of every kind of line is the "t" its written form carries; the
// header has none and counts as 0.
TEST(TimeOf, IsTheWrittenT) {
  for (const LineCase& c : line_cases()) {
    const nlohmann::json written = nlohmann::json::parse(c.text);
    EXPECT_EQ(time_of(c.line), written.value("t", std::uint64_t{0})) << c.label;
  }
}

// Advertised services first, then the GATT list's, duplicates kept: the
// engine matches tables on either.
TEST(DeviceServices, AdvertisedThenGatt) {
  Line::Header header;
  EXPECT_EQ(device_services(header), std::vector<std::string>{});
  header.device.services = {"1826", "180d"};
  header.gatt = {GattService{.uuid = "180a", .characteristics = {}}, GattService{.uuid = "1826", .characteristics = {}}};
  EXPECT_EQ(device_services(header), (std::vector<std::string>{"1826", "180d", "180a", "1826"}));
}

}  // namespace
}  // namespace ivra::capture
