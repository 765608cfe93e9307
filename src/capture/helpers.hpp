#pragma once
// Small helpers shared by the writers and readers of captures: bytes as hex
// text and back, UTC time for headers and file names, file-name stems.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "text/hex.hpp"

namespace ivra::capture {

// Bytes as lower-case hex text, two digits a byte, no separators.
using ivra::text::hex_text;

// The bytes spelled by hex `text`, either case. Blanks (space, tab, line
// feed, form feed, carriage return) anywhere are dropped first; every other
// byte counts as a digit position. Fails with "hex with an odd number of
// digits" (tested first) or "not hex".
std::expected<std::vector<std::uint8_t>, std::string> unhex(std::string_view text);

// `time` in UTC to the second, as "YYYY-MM-DDTHH:MM:SSZ" (the year with at
// least four digits); the fraction is dropped and a time before 1970 counts
// as 1970-01-01T00:00:00Z.
std::string iso_utc(std::chrono::system_clock::time_point time);

// iso_utc of the system clock's current time.
std::string now_iso();

// A file-name stem from a device's or recording's name: Unicode white space
// trimmed from both ends, ASCII letters lower-cased, ASCII digits kept,
// every other character (code point; each byte outside well-formed UTF-8
// counts as one) turned into "-", no collapsing. Never empty: "device" when nothing
// remains.
std::string file_stem_for(std::string_view name);

}  // namespace ivra::capture
