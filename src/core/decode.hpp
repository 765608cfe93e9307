#pragma once
// Turning one packet into field values with one table: layout parts, rates,
// field rules, rounding, range checks and the JSON form of a value.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bundle.hpp"
#include "core/message.hpp"

namespace ivra::core {

// What a field rule with a rate remembers between packets of one source.
struct RateState {
  std::optional<double> rate;  // events per second
  double last_count = 0;
  double last_time = 0;        // in the packet's time units
  std::uint64_t last_event_at = 0;  // host time, ms
  bool primed = false;

  bool operator==(const RateState&) const = default;
};

struct Decoding {
  FieldValues values;
  std::vector<std::string> out_of_range;  // field keys, in rule order
};

// The layout's parts as found in `data`: a present part takes the next
// offset (from the layout's start; offsets stick at the largest u64 rather
// than wrap), an absent part none. Empty without a layout.
std::vector<ResolvedPart> resolve_parts(const Table& table, ByteView data);

// Decodes `data` with `table`. Needs one rate state per field rule of the
// table (`rates`, updated in place) and the bundle's `fields`; `now` is the
// host time in ms, `wheel_mm` the wheel circumference the wheel node reads.
Decoding decode(std::span<const Field> fields, const Table& table, ByteView data, std::span<RateState> rates,
                std::uint64_t now, std::uint32_t wheel_mm);

// `value` rounded half away from zero to min(decimals, 4) decimals; NaN when
// the scaled value is NaN or reaches 9e15 in magnitude.
double round_to(std::uint8_t decimals, double value);

// A decoded value as JSON: a whole-number integer for int fields and for 0
// decimals, else a float (null when not finite).
nlohmann::json to_json(FieldType type, std::uint8_t decimals, double value);

}  // namespace ivra::core
