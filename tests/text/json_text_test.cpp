/*
 * Pins the exact text that json_text writes, by comparing whole output strings rather than parsed
 * values. The cases cover key order for both value types, the form of numbers, and string escapes,
 * including the replacement of ill-formed bytes. The escape cases also check that the output
 * parses again.
 */
#include "text/json_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ivra::text {
namespace {

TEST(JsonText, SortedKeysAndPinnedNumbers) {
  // The plain json type sorts its keys, so the order t, b, a does not survive; 20.0 keeps its
  // fraction, and NaN, which JSON cannot write, becomes null.
  json value = {{"t", 5}, {"b", 20.0}, {"a", -3}, {"n", nullptr}, {"u", std::uint64_t{18446744073709551615u}},
                {"nan", std::numeric_limits<double>::quiet_NaN()}, {"list", {1, 2.5, true}}};
  EXPECT_EQ(json_text(value),
            R"({"a":-3,"b":20.0,"list":[1,2.5,true],"n":null,"nan":null,"t":5,"u":18446744073709551615})");
}

TEST(JsonText, OrderedKeepsInsertionOrder) {
  ordered_json value;
  value["type"] = "note";
  value["t"] = 0;
  value["text"] = "x";
  EXPECT_EQ(json_text(value), R"({"type":"note","t":0,"text":"x"})");
}

TEST(JsonText, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"/ \x7f é · ✓", "\"/ \x7f é · ✓\""},
      // Invalid UTF-8 never reaches a written text.
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(json(c.in)), c.out);
    EXPECT_TRUE(json::accept(json_text(json(c.in))));
  }
}

}  // namespace
}  // namespace ivra::text
