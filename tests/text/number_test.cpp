/*
 * Fixes the two ways a double is turned into text, one for JSON and one plain, by running the same
 * values through both. A table pins the layouts and the special values, and a second test parses
 * the text back with strtod and wants the identical double, down to the smallest and up to the
 * largest positive finite one.
 */
#include "text/number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace ivra::text {
namespace {

struct Case {
  double value;
  const char* json;
  const char* plain;
};

TEST(NumberText, JsonAndPlainLayouts) {
  const double inf = std::numeric_limits<double>::infinity();
  // In this table the JSON form changes to an exponent between 1e15 and 1e16 and between 0.00001
  // and 0.000005, while the plain form writes the digits out.
  const Case cases[] = {
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {150.0, "150.0", "150"},
      {20.0, "20.0", "20"},
      {22.5, "22.5", "22.5"},
      {-40.0, "-40.0", "-40"},
      {0.1, "0.1", "0.1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {0.00001, "0.00001", "0.00001"},
      {0.000005, "5e-6", "0.000005"},
      {-1.5e-7, "-1.5e-7", "-0.00000015"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {1e16, "1e16", "10000000000000000"},
      {1.25e17, "1.25e17", "125000000000000000"},
      {4294967295.0, "4294967295.0", "4294967295"},
      {std::nan(""), "null", "NaN"},
      {inf, "null", "inf"},
      {-inf, "null", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_float_text(c.value), c.json) << c.json;
    EXPECT_EQ(plain_number_text(c.value), c.plain) << c.plain;
  }
}

TEST(NumberText, JsonFormReadsBackExactly) {
  const double values[] = {1.0 / 3, 2.0 / 3 * 1e-9, 123456.789, 5e-324, 1.7976931348623157e308, 0.125};
  for (double v : values) {
    EXPECT_EQ(std::strtod(json_float_text(v).c_str(), nullptr), v);
    EXPECT_EQ(std::strtod(plain_number_text(v).c_str(), nullptr), v);
  }
}

}  // namespace
}  // namespace ivra::text
