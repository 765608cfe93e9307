/*
 * Turns clock times into UTC stamps by integer arithmetic alone, without the C library's calendar
 * calls, and turns free-form names into file names that fit the byte limit. The functions keep no
 * state between calls.
 */
#include "capture/helpers.hpp"

#include <algorithm>
#include <cstdio>

#include "text/unicode.hpp"

namespace ivra::capture {

std::string iso_utc(std::chrono::system_clock::time_point time) {
  // Floors rather than truncates, so half a second before 1970 gives -1 and is then clamped to 0.
  const auto since_epoch = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  const std::uint64_t seconds = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  const std::uint64_t days = seconds / 86400;
  const std::uint64_t rest = seconds % 86400;

  // Civil date from days since 1970-01-01 (proleptic Gregorian), in eras of
  // 400 years starting on 0000-03-01, all on non-negative whole numbers.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  // The divisions take out the leap days, leaving a year of the era from 0 to 399.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day last. Day 0 gives z 719468, era 4, doe
  // 135080, yoe 369, doy 306 and mp 10: 1 January, whose year is then raised by one to 1970.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);

  char buf[128];  // room for six 20-digit numbers
  std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ",
                static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                static_cast<unsigned long long>(day), static_cast<unsigned long long>(rest / 3600),
                static_cast<unsigned long long>(rest % 3600 / 60), static_cast<unsigned long long>(rest % 60));
  return buf;
}

std::string now_iso() { return iso_utc(std::chrono::system_clock::now()); }

std::string file_stem_for(std::string_view name) {
  const std::string_view text = ivra::text::trim_white_space(name);
  std::string stem;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, length] = ivra::text::next_code_point(text, i);
    i += length;
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // One "-" per code point, so "Löwe 2" becomes "l-we-2".
    stem.push_back(kept ? ivra::text::ascii_lower(static_cast<char>(c)) : '-');
  }
  return stem.empty() ? "device" : stem;
}

std::string fitted_file_name(std::string_view stem, std::string_view rest) {
  // The min keeps the unsigned subtraction from wrapping when `rest` is too long; room is then 0.
  const std::size_t room = kMaxFileNameBytes - std::min(rest.size(), kMaxFileNameBytes);
  if (stem.size() > room) {
    // With 235 bytes of room and a two-byte character at offsets 234 and 235, the cut moves back
    // to 234.
    std::size_t cut = room;
    // Back to the start of the character the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem = stem.substr(0, cut);
  }
  std::string name(stem);
  name += rest;
  return name;
}

}  // namespace ivra::capture
