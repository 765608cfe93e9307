/*
 * Checks the helpers that give captures their time stamps and file names. Tables fix the edges of
 * each: times before 1970 and around leap days, device names with white space, non-ASCII or
 * invalid bytes, and stems too long for a file name. Lengths are counted in bytes, but replacing
 * and cutting go by whole UTF-8 characters, and many cases exist to hold that difference.
 */
#include "capture/helpers.hpp"

#include <gtest/gtest.h>

namespace ivra::capture {
namespace {

TEST(IsoUtc, Table) {
  using std::chrono::seconds;
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  // Times are kept in the clock's own duration, so seconds and milliseconds can share a table. A
  // 64-bit count of nanoseconds ends about 9223372036.85 s after 1970, which makes the last case
  // the largest whole second such a clock holds.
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
  // The size must hold before the fixed positions are read, the last of them being index 19.
  ASSERT_EQ(now.size(), 20u) << now;
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], 'Z');
  // Stamps of this fixed width sort as text in the order of time, so a string comparison is
  // enough.
  EXPECT_GE(now, "2024-01-01T00:00:00Z");
}

TEST(FileStemFor, Table) {
  // Some names are split into two literals because a hex escape takes in each hex digit that
  // follows: without the split, the "c" of "cole" would become part of \x89.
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

// The length is in bytes: 62 copies of a 4-byte character make 248.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(FittedFileName, CutsTheStemAtACharacterSoTheNameFits) {
  const std::string rest = "-20260102-030405.capture.jsonl";  // 30 bytes: 225 left for the stem
  const std::string a = "a";
  // A character that would cross byte 225 is dropped whole. After 224 letters a 2-byte character
  // would end at 226, so 224 bytes stay; after 223 it ends at 225 and is kept. Of the 4-byte
  // characters 56 fit, making 224 bytes, and the last byte of room is left unused.
  const struct {
    const char* what;
    std::string stem;
    std::string want_stem;
  } cases[] = {
      {"short", "bike", "bike"},
      {"exactly full", repeated(a, 225), repeated(a, 225)},
      {"one byte over", repeated(a, 225) + "b", repeated(a, 225)},
      {"248 bytes", repeated("x", 248), repeated("x", 225)},
      {"2-byte character across the cut", repeated(a, 224) + "\xC3\xA9z", repeated(a, 224)},
      {"2-byte character ending at the cut", repeated(a, 223) + "\xC3\xA9z", repeated(a, 223) + "\xC3\xA9"},
      {"3-byte character across the cut", repeated(a, 223) + "\xE6\x97\xA5", repeated(a, 223)},
      {"4-byte character across the cut", repeated(a, 222) + "\xF0\x9F\x9A\xB4", repeated(a, 222)},
      {"4-byte characters only", repeated("\xF0\x9F\x9A\xB4", 62), repeated("\xF0\x9F\x9A\xB4", 56)},
  };
  for (const auto& c : cases) {
    const std::string name = fitted_file_name(c.stem, rest);
    EXPECT_EQ(name, c.want_stem + rest) << c.what;
    EXPECT_LE(name.size(), kMaxFileNameBytes) << c.what;
  }
}

}  // namespace
}  // namespace ivra::capture
