#include "text/unicode.hpp"

#include <gtest/gtest.h>

namespace ivra::text {
namespace {

TEST(Unicode, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  abc  ", "abc"},
      {"\t\n\v\f\r abc", "abc"},
      {"\xC2\xA0" "abc" "\xE2\x80\x83", "abc"},  // no-break space, em space
      {"\xE3\x80\x80" "a b" "\xC2\x85", "a b"},  // ideographic space, next line
      {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},  // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
      {"\xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Unicode, ValidUtf8) {
  EXPECT_TRUE(is_valid_utf8("héllo · ✓ 😀"));
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\x80"));      // overlong
  EXPECT_EQ(valid_utf8("ok"), "ok");
  EXPECT_EQ(valid_utf8("a\x80z"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace ivra::text
