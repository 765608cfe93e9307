#pragma once
// Unicode helpers over UTF-8 text (ICU character properties and case
// mapping, never the C locale's isspace/tolower), and the ASCII-only case
// rules of protocol texts.
#include <cstddef>
#include <string>
#include <string_view>

namespace ivra::text {

// `text` without the Unicode White_Space characters at both ends. Invalid
// UTF-8 is never white space.
std::string_view trim_white_space(std::string_view text);

// True when `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);

// True when `c` is a letter or a digit in Unicode's sense: it has the
// Alphabetic property, or it is a number (general category Nd, Nl or No).
bool is_alphanumeric(char32_t c);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD; a valid text
// comes back unchanged.
std::string valid_utf8(std::string_view text);

// One character of a UTF-8 text: its code point and the bytes it takes.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 1;
};

// The character starting at `text[at]`; needs `at < text.size()`. A byte
// that begins no well-formed sequence (a stray continuation byte, a
// truncated, overlong or surrogate form, a value above U+10FFFF) stands for
// itself (U+0080 to U+00FF) with length 1, so that walking a text this way
// visits every byte exactly once.
CodePoint next_code_point(std::string_view text, std::size_t at);

// `text` lower-cased by Unicode's full case mapping in the root locale
// (language-neutral: "İ" becomes "i̇", final sigma becomes "ς"). Each
// maximal ill-formed UTF-8 subsequence comes out as one U+FFFD.
std::string lower_case(std::string_view text);

// `c` with A to Z lower-cased; every other byte as it is.
char ascii_lower(char c);

// True when `a` and `b` have the same length and are equal byte for byte
// once A to Z are lower-cased in both.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace ivra::text
