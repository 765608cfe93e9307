#pragma once
// Small helpers shared by the writers and readers of captures: bytes as hex
// text and back, UTC time for headers and file names, file-name stems.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "text/hex.hpp"

namespace ivra::capture {

// Bytes as hex text and back, as text/hex.hpp describes them.
using ivra::text::hex_text;
using ivra::text::unhex;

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

// The longest file name, in bytes, that Linux file systems accept.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The file name `stem` + `rest`, with `stem` cut at its end as far as
// needed for the whole name to fit in kMaxFileNameBytes, never inside a
// UTF-8 character. `rest` (the stamp, a counter, the extension) is kept
// whole; it must be shorter than kMaxFileNameBytes.
std::string fitted_file_name(std::string_view stem, std::string_view rest);

}  // namespace ivra::capture
