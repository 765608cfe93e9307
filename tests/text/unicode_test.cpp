#include "text/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <array>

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

TEST(Unicode, LettersAndDigits) {
  struct Case {
    char32_t c;
    bool alphanumeric;
  };
  const Case cases[] = {
      {U'a', true},  {U'Z', true},  {U'7', true},  {U'\u00fc', true},  // ü
      {U'\u0663', true},                                              // Arabic-Indic three (Nd)
      {U'\u2163', true},                                              // Roman numeral four (Nl)
      {U'\u00bd', true},                                              // one half (No)
      {U'\u4e2d', true},                                              // a CJK ideograph
      {U'_', false}, {U'-', false}, {U' ', false}, {U'(', false}, {U'\u00b0', false},  // degree sign
      {U'\ufffd', false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_alphanumeric(c.c), c.alphanumeric) << static_cast<std::uint32_t>(c.c);
}

TEST(Unicode, ValidUtf8) {
  EXPECT_TRUE(is_valid_utf8("héllo · ✓ 😀"));
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\x80"));      // overlong
  EXPECT_EQ(valid_utf8("ok"), "ok");
  EXPECT_EQ(valid_utf8("a\x80z"), "a\xEF\xBF\xBDz");
}

TEST(CodePoint, Table) {
  struct Case {
    std::string_view text;
    char32_t value;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {std::string_view("\0", 1), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x80\x83", 0x2003, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF0\x9F\x9A\xB4", 0x1F6B4, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // No well-formed sequence starts here: the first byte stands for itself.
      {"\x80", 0x80, 1},                  // stray continuation byte
      {"\xBF\x80", 0xBF, 1},
      {"\xC3", 0xC3, 1},                  // truncated at the end
      {"\xC3" "a", 0xC3, 1},              // cut off by an ASCII byte
      {"\xE2\x80", 0xE2, 1},
      {"\xE2\x80" "a", 0xE2, 1},
      {"\xF0\x9F\x9A", 0xF0, 1},
      {"\xC0\xA0", 0xC0, 1},              // overlong space
      {"\xC1\xBF", 0xC1, 1},
      {"\xE0\x80\xA0", 0xE0, 1},
      {"\xF0\x80\x80\xA0", 0xF0, 1},
      {"\xED\xA0\x80", 0xED, 1},          // surrogate U+D800
      {"\xF4\x90\x80\x80", 0xF4, 1},      // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xF5, 1},
      {"\xF8\x88\x80\x80\x80", 0xF8, 1},  // five-byte form
      {"\xFF", 0xFF, 1},
  };
  for (const Case& c : cases) {
    const CodePoint got = next_code_point(c.text, 0);
    EXPECT_EQ(got.value, c.value) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(std::string(c.text));
  }
  // The position is honoured: the second character of a text.
  const CodePoint second = next_code_point("a\xC3\xA9", 1);
  EXPECT_EQ(second.value, 0xE9u);
  EXPECT_EQ(second.length, 2u);
}

// ICU's decoder is the reference for well-formedness: where it finds a
// character, next_code_point finds the same one; where it finds none, the
// first byte stands alone. Every sequence of up to four bytes drawn from the
// bytes at the edges of each UTF-8 range is tried, then every two-byte text.
TEST(CodePoint, AgreesWithIcu) {
  constexpr std::array<unsigned char, 28> edges{0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                                0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0,
                                                0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFE, 0xFF};
  int mismatches = 0;
  auto check = [&](const std::string& text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t next = 0;
    UChar32 c;
    U8_NEXT(s, next, static_cast<int32_t>(text.size()), c);
    const CodePoint got = next_code_point(text, 0);
    const CodePoint want = c < 0 ? CodePoint{static_cast<unsigned char>(text[0]), 1}
                                 : CodePoint{static_cast<char32_t>(c), static_cast<std::size_t>(next)};
    if ((got.value != want.value || got.length != want.length) && ++mismatches <= 10) {
      ADD_FAILURE() << testing::PrintToString(text) << ": got U+" << std::hex << std::uint32_t{got.value} << "/"
                    << got.length << ", ICU U+" << std::uint32_t{want.value} << "/" << want.length;
    }
  };
  std::string text;
  for (unsigned char a : edges) {
    check(text.assign(1, static_cast<char>(a)));
    for (unsigned char b : edges) {
      check(text.assign({static_cast<char>(a), static_cast<char>(b)}));
      for (unsigned char c : edges) {
        check(text.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)}));
        for (unsigned char d : edges) {
          check(text.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)}));
        }
      }
    }
  }
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) check(text.assign({static_cast<char>(a), static_cast<char>(b)}));
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(CodePoint, WalkVisitsEveryByteOnce) {
  const std::string text = "a\xC3\xA9\xE2\x80\xF0\x9F\x9A\xB4\x80\xED\xA0\x80z";
  std::vector<char32_t> seen;
  std::size_t at = 0;
  while (at < text.size()) {
    const CodePoint c = next_code_point(text, at);
    seen.push_back(c.value);
    at += c.length;
  }
  EXPECT_EQ(at, text.size());
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', 0xE9, 0xE2, 0x80, 0x1F6B4, 0x80, 0xED, 0xA0, 0x80, U'z'}));
}

TEST(LowerCase, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"KICKR Core 5A1B", "kickr core 5a1b"},
      {"already lower", "already lower"},
      {"ABC-xyz_09 @[`{", "abc-xyz_09 @[`{"},  // only letters change
      // ÉCLAIR ΣΑΣ: the last sigma takes its final form.
      {"\xC3\x89" "CLAIR \xCE\xA3\xCE\x91\xCE\xA3", "\xC3\xA9" "clair \xCF\x83\xCE\xB1\xCF\x82"},
      {"\xC4\xB0", "i\xCC\x87"},  // İ: root locale, not Turkish
      {"STRA\xC3\x9F" "E", "stra\xC3\x9F" "e"},  // ß is lower case already
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the BMP
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // no case
      // Ill-formed parts come out as U+FFFD, one per maximal subpart.
      {"A\xFF", "a\xEF\xBF\xBD"},
      {"\x80" "B", "\xEF\xBF\xBD" "b"},
      {"\xC3" "A", "\xEF\xBF\xBD" "a"},
      {"\xE2\x80" "A", "\xEF\xBF\xBD" "a"},
      {"\xC0\xA0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC3\x89\xFF", "\xC3\xA9\xEF\xBF\xBD"},
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lower_case(c.in), c.out) << testing::PrintToString(std::string(c.in));
  }
}

TEST(AsciiCase, LowerAndCompare) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char want = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(ascii_lower(c), want) << "byte " << b;
  }
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"KICKR", "kickr", true},
      {"Wahoo KICKR", "wAHOO kickr", true},
      {"a1-_", "A1-_", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"@", "`", false},        // the bytes just outside A to Z and a to z
      {"[", "{", false},
      {"\xC3\xA9", "\xC3\x89", false},  // é and É: not ASCII
      {"\xC3\xA9", "\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_iequal(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequal(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace ivra::text
