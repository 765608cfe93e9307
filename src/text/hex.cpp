/*
 * Turns bytes into hex digits and back. Writing sizes the output once and fills it through a
 * pointer. Reading passes over the text once, hands each non-blank character to hex_digit and
 * joins two values into a byte; bad text comes back as an error message.
 */
#include "text/hex.hpp"

namespace ivra::text {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string hex_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.resize(start + bytes.size() * 2);
  // Taken only after the resize, which may move the string's storage.
  char* to = out.data() + start;
  for (const std::uint8_t byte : bytes) {
    *to++ = kDigits[byte >> 4];
    *to++ = kDigits[byte & 15];
  }
}

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> unhex(std::string_view text) {
  // One pass: the digits pair up as they come, blanks skipped; a byte that
  // is not a digit is remembered, since an odd count is reported first.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  std::size_t digits = 0;
  std::uint8_t high = 0;
  bool all_hex = true;
  for (char c : text) {
    if (is_blank(c)) continue;
    const std::optional<std::uint8_t> digit = hex_digit(c);
    all_hex = all_hex && digit.has_value();
    // An even count so far means a high digit: in "4 a" the 4 is held and the a completes 0x4a. A
    // bad character still takes its place, as 0, so the odd count test sees it.
    if (digits++ % 2 == 0) {
      high = digit.value_or(0);
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit.value_or(0)));
    }
  }
  if (digits % 2 != 0) return std::unexpected("hex with an odd number of digits");
  if (!all_hex) return std::unexpected("not hex");
  return bytes;
}

}  // namespace ivra::text
