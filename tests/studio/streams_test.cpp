// The streams of a capture, their samples, the default stream, thinning
// and the file-name stamp.
#include "studio/streams.hpp"

#include <gtest/gtest.h>

#include "studio/studio.hpp"

namespace ivra::studio {
namespace {

using capture::Line;
using capture::PacketKind;
using Bytes = std::vector<std::uint8_t>;

// The company id is the one detail these tests vary: nullopt gives a header that names no company,
// which decides whether samples cut the id from advertisements.
Line header(std::optional<std::string> company) {
  Line::Header h{.format = "ivra-capture", .version = 1};
  h.device.company_id = std::move(company);
  return Line{h};
}
Line adv(std::uint64_t t, std::optional<std::string> mfr) {
  return Line{Line::Packet{.t = t, .kind = PacketKind::adv, .mfr = std::move(mfr)}};
}
Line notify(std::uint64_t t, std::optional<std::string> chr, std::optional<std::string> data) {
  return Line{Line::Packet{.t = t, .kind = PacketKind::notify, .chr = std::move(chr), .data = std::move(data)}};
}

// A packet's key is "adv" for an advertisement and otherwise the characteristic as written, so
// "2AD2" keeps its capitals. Hex may have capitals and spaces: "5B0A 0102" gives four bytes. Empty
// data is still a packet, with no bytes, while absent data, non-hex digits ("zz") or an odd number
// of digits ("123") give none.
TEST(Streams, PacketOfEachKindOfLine) {
  const std::uint8_t advertised[] = {0x5b, 0x0a, 0x01, 0x02}, notified[] = {0x44};
  EXPECT_EQ(packet_of(adv(3, "5B0A 0102")), (StreamPacket{"adv", 3, advertised}));
  EXPECT_EQ(packet_of(notify(4, "2ad2", "44")), (StreamPacket{"2ad2", 4, notified}));
  EXPECT_EQ(packet_of(notify(4, "2AD2", "")), (StreamPacket{"2AD2", 4, {}}));
  for (const Line& none : {
           header("0a05"),
           adv(1, std::nullopt),
           notify(1, std::nullopt, "00"),
           notify(1, "2ad2", std::nullopt),
           notify(1, "2ad2", "zz"),
           notify(1, "2ad2", "123"),
           Line{Line::Packet{.t = 1, .kind = PacketKind::read, .chr = "2a29", .data = "00"}},
           Line{Line::Packet{.t = 1, .kind = PacketKind::write, .chr = "2ad9", .data = "00"}},
           Line{Line::Note{.t = 1, .text = "x"}},
           Line{Line::Confirm{.t = 1}},
       }) {
    EXPECT_FALSE(packet_of(none)) << capture::type_text(none);
  }
}

// The power packets go in before the heart ones, so when the counts tie, 2a37 coming first cannot
// be the result of order of appearance.
std::vector<Line> mixed(int adverts, int heart, int power) {
  std::vector<Line> lines{header(std::nullopt)};
  std::uint64_t t = 0;
  for (int i = 0; i < adverts; ++i) lines.push_back(adv(t++, "050a01"));
  for (int i = 0; i < power; ++i) lines.push_back(notify(t++, "2ad2", "00"));
  for (int i = 0; i < heart; ++i) lines.push_back(notify(t++, "2a37", "00"));
  // In no stream, and not counted:
  lines.push_back(adv(t++, std::nullopt));
  // This line and the next use a key that has a stream, so counting either would raise 2a37 above
  // its expected number and break the tie with 2ad2.
  lines.push_back(notify(t++, "2a37", "not hex"));
  lines.push_back(notify(t++, "2a37", std::nullopt));
  lines.push_back(Line{Line::Packet{.t = t++, .kind = PacketKind::write, .chr = "2ad9", .data = "00"}});
  return lines;
}

TEST(Streams, KeysInOrderOfPreference) {
  // Advertisements lead even with 5 packets against 40. The other keys go by falling count, and
  // equal counts go by key, so 2a37 precedes 2ad2 at 40 each but follows it at 40 to 41.
  EXPECT_EQ(Session::stream_keys(mixed(5, 40, 40)), (StreamList{{"adv", 5}, {"2a37", 40}, {"2ad2", 40}}));
  EXPECT_EQ(Studio::default_stream(mixed(5, 40, 40)), "adv");
  EXPECT_EQ(Session::stream_keys(mixed(0, 40, 40)), (StreamList{{"2a37", 40}, {"2ad2", 40}}));
  EXPECT_EQ(Studio::default_stream(mixed(0, 40, 40)), "2a37");
  EXPECT_EQ(Session::stream_keys(mixed(0, 40, 41)), (StreamList{{"2ad2", 41}, {"2a37", 40}}));
  EXPECT_EQ(Studio::default_stream(mixed(0, 40, 41)), "2ad2");
  EXPECT_EQ(Session::stream_keys(mixed(0, 0, 0)), StreamList{});
  // The lines here are not empty, but none belongs to a stream, so the answer is the same as for
  // no lines at all.
  EXPECT_EQ(Studio::default_stream(mixed(0, 0, 0)).error(), "Nothing has been recorded yet.");
  EXPECT_EQ(Studio::default_stream(std::vector<Line>{}).error(), "Nothing has been recorded yet.");
}

TEST(Streams, AdvertisementSamplesLoseTheCompanyIdWhenTheHeaderNamesOne) {
  // The id 0a5b is sent low byte first, as 5b 0a. The packet at 2 is too short to hold it and
  // gives no sample, the one at 3 holds nothing else and gives an empty sample, and the
  // notification starts with the same bytes but keeps them.
  const std::vector<Line> packets{adv(1, "5b0a0102"), adv(2, "5b"), adv(3, "5b0a"), notify(4, "2ad2", "5b0a")};
  std::vector<Line> with_company{header("0a5b")};
  with_company.insert(with_company.end(), packets.begin(), packets.end());
  EXPECT_EQ(Session::samples(with_company, "adv"), (std::vector<Sample>{{1, {0x01, 0x02}}, {3, {}}}));
  EXPECT_EQ(Session::samples(with_company, "2ad2"), (std::vector<Sample>{{4, {0x5b, 0x0a}}}));

  std::vector<Line> without{header(std::nullopt)};
  without.insert(without.end(), packets.begin(), packets.end());
  EXPECT_EQ(Session::samples(without, "adv"),
            (std::vector<Sample>{{1, {0x5b, 0x0a, 0x01, 0x02}}, {2, {0x5b}}, {3, {0x5b, 0x0a}}}));

  // Without a header first, nothing is cut either.
  EXPECT_EQ(Session::samples(packets, "adv").front(), (Sample{1, {0x5b, 0x0a, 0x01, 0x02}}));
  EXPECT_EQ(Session::samples(with_company, "2a37"), std::vector<Sample>{});
}

TEST(Streams, Thin) {
  auto points = [](std::size_t n) {
    std::vector<std::pair<double, double>> out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(static_cast<double>(i), 0.5);
    return out;
  };
  struct Case {
    std::size_t n, max, kept, step;
  };
  // The step is n / max rounded up, and the points kept are n / step rounded up. For 4001 points
  // and a limit of 2000 the step is 3, which keeps 1334; one point over the limit (2001) already
  // halves the list to 1001.
  for (const Case& c : {
           Case{2000, 2000, 2000, 1},
           Case{2001, 2000, 1001, 2},
           Case{4000, 2000, 2000, 2},
           Case{4001, 2000, 1334, 3},
           Case{3000, 1500, 1500, 2},
           Case{5, 1, 1, 5},
           Case{0, 3, 0, 1},
       }) {
    const auto thinned = thin(points(c.n), c.max);
    ASSERT_EQ(thinned.size(), c.kept) << c.n << " to " << c.max;
    for (std::size_t i = 0; i < thinned.size(); ++i) {
      // Each point carries its original index, so this shows that the first point is kept and that
      // the spacing is even.
      EXPECT_EQ(thinned[i].first, static_cast<double>(i * c.step)) << c.n << " to " << c.max;
    }
  }
}

TEST(Streams, Stamp) {
  using std::chrono::system_clock;
  EXPECT_EQ(stamp(system_clock::time_point{}), "19700101-000000");
  // This instant is noon UTC on a leap day. The stamp is in UTC, and the next check shows that
  // part of a second is dropped and not rounded up.
  EXPECT_EQ(stamp(system_clock::from_time_t(951825600)), "20000229-120000");
  EXPECT_EQ(stamp(system_clock::from_time_t(951825600) + std::chrono::milliseconds(999)), "20000229-120000");
  EXPECT_EQ(stamp().size(), 15u);
}

}  // namespace
}  // namespace ivra::studio
