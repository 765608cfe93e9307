/*
 * Turns the device table into JSON rows: one pass drops the devices silent for too long and
 * computes the figures, a sort orders the rest by keys held beside each JSON value, and the values
 * are then moved into the array. The ids in the sort keys are views into the table's own keys, so
 * the table must not change meanwhile.
 */
#include "studio/devices.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <tuple>

#include "text/json_text.hpp"
#include "text/unicode.hpp"

namespace ivra::studio {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

json device_rows(const DeviceTable& devices, Clock::time_point now) {
  struct Row {
    bool known;
    bool named;
    std::string lower_name;
    std::string_view id;
    json value;
  };
  std::vector<Row> rows;
  for (const auto& [id, entry] : devices) {
    // A device last heard after `now` was taken counts as silent for zero time, never for a
    // negative one.
    const auto silent = entry.last_seen > now ? Clock::duration::zero() : now - entry.last_seen;
    const auto silent_s = std::chrono::duration_cast<std::chrono::seconds>(silent).count();
    // Whole seconds are cut, not rounded: 59.9 s of silence still gives a row, 60 s does not.
    if (silent_s > 59) continue;
    // The span is at least one second, so 3 adverts within the first 0.2 s give 180 a minute and
    // not 900.
    double span = 1.0;
    if (entry.first_seen <= now) {
      span = std::max(1.0, std::chrono::duration<double>(now - entry.first_seen).count());
    }
    const double per_min = std::round(static_cast<double>(entry.adverts) * 60.0 / span);
    // Rounded to tenths of a second: 1234 ms becomes 12.34, then 12, then 1.2.
    const double longest_gap_s = std::round(static_cast<double>(entry.longest_gap_ms) / 100.0) / 10.0;
    json row = {
        {"adverts", entry.adverts},
        {"companies", entry.companies},
        {"device_id", id},
        {"has_data", entry.has_data},
        {"known", text::or_null(entry.known)},
        {"longest_gap_s", longest_gap_s},
        {"name", text::or_null(entry.name)},
        {"per_min", per_min},
        {"rssi", text::or_null(entry.rssi)},
        {"services", entry.services},
        {"silent_s", silent_s},
    };
    rows.push_back(Row{entry.known.has_value(), entry.name.has_value(), text::lower_case(entry.name.value_or("")), id,
                       std::move(row)});
  }
  // False sorts before true, so the negated flags put recognised and named devices first.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tuple(!a.known, !a.named, std::string_view(a.lower_name), a.id) <
           std::tuple(!b.known, !b.named, std::string_view(b.lower_name), b.id);
  });
  json list = json::array();
  for (Row& row : rows) list.push_back(std::move(row.value));
  return list;
}

}  // namespace ivra::studio
