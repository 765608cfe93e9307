#include "capture/format.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A packet's parts live inside the line while they fit, and in a block of
// their own otherwise; either way a packet reads back as made, absent and
// empty texts told apart, whatever it holds beside them.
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

// A hex text is held as the bytes it spells, decoded once, and as its
// exact text only where the writer would not give it back from them;
// either way the line gives back the very text it was made from.
TEST(PacketLine, HoldsHexAsBytesAndUnusualTextsExactly) {
  struct Case {
    std::string hex;
    std::vector<std::uint8_t> bytes;
    bool exact;
    bool reads;
  };
  const std::string twenty = "00112233445566778899aabbccddeeff00112233";
  std::vector<std::uint8_t> twenty_bytes;
  for (std::size_t i = 0; i < 20; ++i) twenty_bytes.push_back(static_cast<std::uint8_t>(0x11 * (i % 16)));
  const Case cases[] = {
      {"0a0b", {0x0a, 0x0b}, false, true},
      {"", {}, false, true},
      {twenty, twenty_bytes, false, true},
      {"0A0b", {0x0a, 0x0b}, true, true},
      {"0a 0b", {0x0a, 0x0b}, true, true},
      {"abc", {}, true, false},
      {"zz", {}, true, false},
  };
  for (const Case& c : cases) {
    // Alone, and beside a manufacturer text long enough to move the bytes out of the line.
    for (const std::optional<std::string>& mfr : {std::optional<std::string>(), std::optional<std::string>(twenty)}) {
      const Line line{Line::Packet{.t = 1, .kind = PacketKind::notify, .mfr = mfr, .chr = "2ad2", .data = c.hex}};
      const HexView data = *line.packet()->data;
      EXPECT_EQ(std::vector<std::uint8_t>(data.bytes.begin(), data.bytes.end()), c.bytes) << c.hex;
      EXPECT_EQ(data.exact.has_value(), c.exact) << c.hex;
      EXPECT_EQ(data.reads, c.reads) << c.hex;
      EXPECT_EQ(data.text(), c.hex);
      if (mfr) {
        EXPECT_EQ(line.packet()->mfr->bytes.size(), 20u) << c.hex;
      }
    }
  }
}

// A characteristic and a name are held once for every line that has the
// same pair, however the lines were made.
TEST(PacketLine, SharesItsNameAndCharacteristic) {
  const std::string vendor = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";
  const Line a{Line::Packet{.t = 1, .kind = PacketKind::notify, .chr = vendor, .data = "00"}};
  const Line b{Line::Packet{.t = 2, .kind = PacketKind::notify, .chr = std::string(vendor), .data = "01"}};
  const Line named{Line::Packet{.t = 3, .kind = PacketKind::notify, .name = "x", .chr = vendor, .data = "02"}};
  EXPECT_EQ(a.packet()->chr->data(), b.packet()->chr->data());
  EXPECT_EQ(*named.packet()->chr, vendor);
  EXPECT_EQ(*named.packet()->name, "x");
  EXPECT_FALSE(a.packet()->name);
}

// Pairs that differ only in where a NUL stands are different pairs, and
// each line keeps its own while the others live: a name and characteristic
// held once for many lines must never stand in for another's.
TEST(PacketLine, PairsThatDifferOnlyWhereANulStandsStayApart) {
  using namespace std::string_literals;
  using Text = std::optional<std::string>;
  const std::vector<std::vector<std::pair<Text, Text>>> groups = {
      {{"a\0b"s, "c"s}, {"a"s, "b\0c"s}},
      {{"\0"s, ""s}, {""s, "\0"s}},
      {{"a"s, "\0b\0c"s}, {"a\0"s, "b\0c"s}, {"a\0\0b"s, "c"s}},
      {{"a\0"s, std::nullopt}, {"a"s, std::nullopt}, {std::nullopt, "a\0"s}, {""s, "a"s}},
  };
  for (const auto& group : groups) {
    std::vector<Line> lines;
    for (const auto& [name, chr] : group) {
      lines.emplace_back(Line::Packet{.t = 1, .kind = PacketKind::notify, .name = name, .chr = chr, .data = "00"});
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      const auto packet = *lines[i].packet();
      const auto text = [](std::optional<std::string_view> s) -> Text {
        return s ? Text(std::string(*s)) : std::nullopt;
      };
      EXPECT_EQ(text(packet.name), group[i].first) << "group of " << group.size() << ", pair " << i;
      EXPECT_EQ(text(packet.chr), group[i].second) << "group of " << group.size() << ", pair " << i;
    }
  }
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
