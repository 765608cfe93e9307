#pragma once
// A realistic recording for the benches and the tests: a trainer seen
// through a vendor's own 128-bit characteristic, the kind of capture a
// day-long ride leaves.
//
// Every quarter of a second a 20-byte notification (a full 23-byte ATT MTU):
// a sequence byte, flags, power u16le[2] (watts), cadence u8[4] (rpm),
// speed u16le[5] (0.01 km/h), heart rate u8[7], the rest changing noise.
// Every second an advertisement with 26 bytes of manufacturer data (the
// testing company id 0xffff, then 24 bytes), name and signal strength.
// Every minute a note of what the trainer's display showed, "DISPLAY
// power=212 cadence=87", with those values, so that the solver and the
// table check have something to fit.
//
// The content depends only on the hour count: the first hour of the day is
// the one-hour slice, byte for byte.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ivra::support {

inline constexpr std::string_view kDayService = "f3a40001-5c2e-4b7a-9d61-2b8e0c7f4a10";
inline constexpr std::string_view kDayCharacteristic = "f3a40002-5c2e-4b7a-9d61-2b8e0c7f4a10";

// The lines a recording of `hours` hours holds besides its header.
struct DayCounts {
  std::uint64_t notifications = 0;
  std::uint64_t advertisements = 0;
  std::uint64_t notes = 0;
};
DayCounts day_counts(std::uint64_t hours);

// Writes the recording of `hours` hours to a new file at `path` (an existing
// file is replaced), every line through the capture writer. Fails with the
// path and the system's error text.
std::expected<void, std::string> write_day(const std::filesystem::path& path, std::uint64_t hours);

// A notify table that reads the vendor characteristic's power and cadence,
// compiled against the shipped registry's fields, with the table id `id`.
std::string day_table_yaml(std::string_view id);

}  // namespace ivra::support
