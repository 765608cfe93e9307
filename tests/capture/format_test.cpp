#include "capture/format.hpp"

#include <gtest/gtest.h>

#include "line_cases.hpp"

namespace ivra::capture {
namespace {

// The time of every kind of line is the "t" its written form carries; the
// header has none and counts as 0.
TEST(LineTime, IsTheWrittenT) {
  for (const LineCase& c : line_cases()) {
    const nlohmann::json written = nlohmann::json::parse(c.text);
    EXPECT_EQ(line_time(c.line), written.value("t", std::uint64_t{0})) << c.label;
  }
}

}  // namespace
}  // namespace ivra::capture
