#include "capture/helpers.hpp"

#include <gtest/gtest.h>

namespace ivra::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct UnhexCase {
  std::string_view text;
  std::expected<Bytes, std::string> want;
};

TEST(Unhex, Table) {
  const std::string odd = "hex with an odd number of digits";
  const std::string not_hex = "not hex";
  const UnhexCase cases[] = {
      {"0A ff\n10", Bytes{0x0a, 0xff, 0x10}},
      {"00ab", Bytes{0x00, 0xab}},
      {"DeAdBeEf", Bytes{0xde, 0xad, 0xbe, 0xef}},
      {" 0\t0\r\n a\fB ", Bytes{0x00, 0xab}},
      {"", Bytes{}},
      {" \t\n\f\r", Bytes{}},
      {"abc", std::unexpected(odd)},
      {"a b c", std::unexpected(odd)},
      // The count is checked before the digits.
      {"xyz", std::unexpected(odd)},
      // A vertical tab is no blank: it counts as a digit position.
      {"00\v11", std::unexpected(odd)},
      {"0g", std::unexpected(not_hex)},
      {"z0", std::unexpected(not_hex)},
      {"00zz", std::unexpected(not_hex)},
      {"0xff", std::unexpected(not_hex)},
      {"-1", std::unexpected(not_hex)},
      // Non-ASCII characters count with every byte of their UTF-8 form.
      {"\xC3\xA9", std::unexpected(not_hex)},        // é: two bytes
      {"\xC3\xA9" "a", std::unexpected(odd)},        // three bytes
      {"00\xC2\xA0" "11", std::unexpected(not_hex)},  // no-break space is no blank
      {"\xE2\x80\x83" "0", std::unexpected(not_hex)},  // em space: three bytes, plus one digit
      {std::string_view("0\0", 2), std::unexpected(not_hex)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unhex(c.text), c.want) << "text: " << testing::PrintToString(std::string(c.text));
  }
}

TEST(Unhex, ReadsBackHexText) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const std::string text = hex_text(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(unhex(text), all);
  EXPECT_EQ(hex_text(Bytes{0x00, 0xab}), "00ab");
  EXPECT_EQ(hex_text(Bytes{}), "");
}

TEST(IsoUtc, Table) {
  using std::chrono::seconds;
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  const struct {
    system_clock::duration since_epoch;
    std::string_view want;
  } cases[] = {
      {seconds(0), "1970-01-01T00:00:00Z"},
      {seconds(86399), "1970-01-01T23:59:59Z"},
      {seconds(86400), "1970-01-02T00:00:00Z"},
      {milliseconds(999), "1970-01-01T00:00:00Z"},  // the fraction is dropped
      {seconds(-1), "1970-01-01T00:00:00Z"},        // before 1970 counts as 0
      {milliseconds(-500), "1970-01-01T00:00:00Z"},
      {seconds(-86400 * 365), "1970-01-01T00:00:00Z"},
      {seconds(946684799), "1999-12-31T23:59:59Z"},
      {seconds(951825600), "2000-02-29T12:00:00Z"},  // leap day of a 400-year leap
      {seconds(951825600 + 86400), "2000-03-01T12:00:00Z"},
      {seconds(1709164800 - 1), "2024-02-28T23:59:59Z"},
      {seconds(1709164800), "2024-02-29T00:00:00Z"},
      {seconds(4107542400 - 86400), "2100-02-28T00:00:00Z"},  // 2100 is no leap year
      {seconds(4107542400), "2100-03-01T00:00:00Z"},
      {seconds(9223372036), "2262-04-11T23:47:16Z"},  // near the end of the clock's range
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso_utc(system_clock::time_point(c.since_epoch)), c.want) << c.want;
  }
}

TEST(IsoUtc, NowHasTheFixedShape) {
  const std::string now = now_iso();
  ASSERT_EQ(now.size(), 20u) << now;
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], 'Z');
  EXPECT_GE(now, "2024-01-01T00:00:00Z");
}

TEST(FileStemFor, Table) {
  const struct {
    std::string_view name;
    std::string_view want;
  } cases[] = {
      {" My Bike 2 ", "my-bike-2"},
      {"KICKR CORE 5A1B", "kickr-core-5a1b"},
      {"a  b", "a--b"},            // no collapsing
      {"a_b.c", "a-b-c"},
      {"-x-", "-x-"},              // hyphens at the ends stay
      {"Caf\xC3\xA9", "caf-"},     // one hyphen per character, not per byte
      {"\xC3\x89" "cole", "-cole"},  // non-ASCII letters are not lower-cased
      {"\xE6\x97\xA5\xE6\x9C\xAC", "--"},
      {"\xF0\x9F\x9A\xB4 bike", "--bike"},
      {"a\xC2\xA0" "b", "a-b"},    // inner no-break space
      {"\xC2\xA0" "ab\xE2\x80\x83", "ab"},  // Unicode white space trimmed at the ends
      {"\xE3\x80\x80\t\n", "device"},
      {"", "device"},
      {"   ", "device"},
      {"\xFF" "a", "-a"},          // an invalid byte is one character
      {"a\xC3", "a-"},             // a cut-off sequence too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_stem_for(c.name), c.want) << testing::PrintToString(std::string(c.name));
  }
}

}  // namespace
}  // namespace ivra::capture
