#pragma once
// Bytes as hexadecimal text and back: the one hex writer and reader of the
// program (engine messages, capture lines, registry frames, expressions).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ivra::text {

// Bytes as lower-case hex text, two digits a byte, no separators.
std::string hex_text(std::span<const std::uint8_t> bytes);
// The same text appended to `out`.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);

// The value (0 to 15) of the hex digit `c`, either case; none for any other
// character.
std::optional<std::uint8_t> hex_digit(char c);

// The bytes spelled by hex `text`, either case. Blanks (space, tab, line
// feed, form feed, carriage return) anywhere are dropped first; every other
// byte counts as a digit position. Fails with "hex with an odd number of
// digits" (tested first) or "not hex".
std::expected<std::vector<std::uint8_t>, std::string> unhex(std::string_view text);

}  // namespace ivra::text
