#pragma once
// The table of devices heard since the process started, and its rows as
// the device list shows them.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra::studio {

// One device heard since the process started.
struct DeviceEntry {
  std::optional<std::string> name;     // latest advertised name
  std::vector<std::string> companies;  // company ids, 4 lower-case hex digits, first seen first
  std::vector<std::string> services;   // service UUIDs, short form, first seen first
  std::optional<std::int16_t> rssi;    // latest signal strength, dBm
  std::uint64_t adverts = 0;
  std::uint64_t longest_gap_ms = 0;
  std::chrono::steady_clock::time_point first_seen{};
  std::chrono::steady_clock::time_point last_seen{};
  std::optional<std::string> known;  // name the recognising engine gave it
  bool has_data = false;
};

using DeviceTable = std::map<std::string, DeviceEntry>;

// The rows of the devices heard within the last 59 whole seconds at `now`,
// in their order: recognised first, then named, then by lower-cased name,
// then by id.
nlohmann::json device_rows(const DeviceTable& devices, std::chrono::steady_clock::time_point now);

}  // namespace ivra::studio
