#include "capture/format.hpp"

#include <utility>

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

// A packet's texts live inside the line while they fit together, and in a
// block of their own otherwise; either way a packet reads back as made,
// absent and empty texts told apart, whatever it holds beside them.
TEST(PacketLine, ReadsBackAsMadeWhereverItsTextsLive) {
  const std::string fits(38 - 4, 'a');  // with "2ad2", the room inside exactly
  const std::string long_name(300, 'n');
  struct Case {
    const char* label;
    Line::Packet packet;
  };
  const Case cases[] = {
      {"nothing but t and kind", {.t = 1, .kind = PacketKind::notify}},
      {"fits exactly", {.t = 2, .kind = PacketKind::notify, .chr = "2ad2", .data = fits}},
      {"one byte too many", {.t = 3, .kind = PacketKind::notify, .chr = "2ad2", .data = fits + "b"}},
      {"empty texts are not absent", {.t = 4, .kind = PacketKind::write, .name = "", .chr = "", .data = ""}},
      {"every part",
       {.t = 5,
        .kind = PacketKind::adv,
        .name = "KICKR",
        .rssi = -60,
        .mfr = "5900aabb",
        .service_data = {{"180d", "01"}, {"1826", "0203"}},
        .chr = "2a37",
        .data = "0048"}},
      {"service data and long texts",
       {.t = 6, .kind = PacketKind::adv, .name = long_name, .rssi = 0, .service_data = {{"fe95", ""}}}},
  };
  for (const Case& c : cases) {
    const Line line{c.packet};
    ASSERT_TRUE(line.packet()) << c.label;
    EXPECT_EQ(line.packet()->owned(), c.packet) << c.label;
    EXPECT_EQ(line.type(), Line::Type::packet) << c.label;
    EXPECT_EQ(line.header(), nullptr) << c.label;
    const Line copy = line;
    EXPECT_EQ(copy, line) << c.label;
    EXPECT_EQ(copy.packet()->owned(), c.packet) << c.label;
    Line moved = Line{c.packet};
    const Line taken = std::move(moved);
    EXPECT_EQ(taken, line) << c.label;
  }
  // Lines differing in one part only differ.
  for (const Case& a : cases) {
    for (const Case& b : cases) EXPECT_EQ(Line{a.packet} == Line{b.packet}, &a == &b) << a.label << " / " << b.label;
  }
  const Line empty_chr{Line::Packet{.t = 1, .chr = ""}};
  EXPECT_NE(empty_chr, Line{Line::Packet{.t = 1}});
}

// Copies are deep: changing a copy's header leaves the original as it was.
TEST(HeaderLine, CopiesAreDeep) {
  Line original{Line::Header{.format = "ivra-capture", .version = 1, .started = "2024-05-01T10:00:00Z"}};
  Line copy = original;
  copy.header()->gatt = {GattService{.uuid = "1826", .characteristics = {}}};
  EXPECT_TRUE(original.header()->gatt.empty());
  EXPECT_NE(copy, original);
  // A line made empty is an empty header, which can be filled in.
  Line empty;
  EXPECT_EQ(*std::as_const(empty).header(), Line::Header{});
  empty.header()->format = "ivra-capture";
  EXPECT_EQ(empty.header()->format, "ivra-capture");
}

}  // namespace
}  // namespace ivra::capture
