/*
 * Classifies, trims, checks, decodes and lower-cases UTF-8 text, using ICU for the Unicode
 * properties and case mapping. Validation, repair and decoding share `sequence_length`, so they
 * agree on which bytes are well-formed, and on ill-formed input the repair and the decoder advance
 * by one byte.
 */
#include "text/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace ivra::text {

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// The number categories come on top of the alphabetic property, so digits and signs such as `½`
// count as well.
bool is_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Returns a view into `text`, empty when everything is white space. An ill-formed byte decodes as
// a negative value and ends the trimming on its side, so it is kept.
std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when
// it is ill-formed (overlong forms, surrogates and values above U+10FFFF
// included).
std::size_t sequence_length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  // Only the second byte has a narrower range after certain lead bytes. `E0 80 80` is overlong and
  // fails because 80 is below A0; `ED A0 80` would be the surrogate U+D800 and fails because A0 is
  // above 9F.
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < low || b1 > high) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = sequence_length(text.substr(at));
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = sequence_length(text.substr(at));
    if (n == 0) {
      // U+FFFD in UTF-8, one for each bad byte: a text ending in the incomplete `E2 82` gets two.
      // The result can thus outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text.substr(at, n));
      at += n;
    }
  }
  return out;
}

// Needs `at < text.size()`. An ill-formed byte comes back as its own value with length 1, so a
// loop over the text still advances.
CodePoint next_code_point(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = sequence_length(text.substr(at));
  if (length <= 1) return {lead, 1};
  // For `E2 82 AC` the mask is 0x0F, leaving 2; adding six bits at a time gives 0x82, then 0x20AC.
  char32_t value = lead & (0x7F >> length);  // the payload bits of a lead byte of `length`
  for (std::size_t k = 1; k < length; ++k) value = value << 6 | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return {value, length};
}

std::string lower_case(std::string_view text) {
  // ASCII text maps the same in ICU's root locale; this path spares the
  // round trip through UTF-16 for the common case (UUIDs, most names).
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), ascii_lower);
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language. The length may change:
  // U+0130 becomes two code points.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, so `É` and `é` differ.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace ivra::text
