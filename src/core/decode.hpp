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
#include "core/program.hpp"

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

// A field rule ready to run: its expressions compiled, its field found.
struct RulePlan {
  std::optional<std::size_t> field;  // index into the fields; none when no field has the rule's key
  std::size_t slot = 0;              // with a field: its place in TablePlan::slot_fields
  Program value;
  std::optional<Program> only_when;
  std::optional<Program> count;  // with a rate: its counter and time
  std::optional<Program> time;
};

// A table ready to run on packets: every expression compiled once and every
// field rule's field found once, so that decoding a packet neither walks
// trees nor compares keys.
struct TablePlan {
  std::vector<std::optional<Program>> present_when;  // one per layout part
  std::vector<RulePlan> rules;                       // one per field rule
  // The fields the rules decode, each once, in the order of their keys; a
  // source keeps its last values in this order.
  std::vector<std::size_t> slot_fields;
  std::vector<std::optional<Program>> match_when;  // one per match rule
  std::optional<Program> only_when;
  std::optional<Program> instance;
  std::string characteristic;  // the notify characteristic, normalised; empty without one
};

// Plans `table` against `fields`. Throws std::logic_error for an expression
// that a validated bundle cannot hold (see program.hpp).
TablePlan plan_table(std::span<const Field> fields, const Table& table);

// The value a packet gives a field: none, a number (rounded to the field's
// decimals and in its range) or a list (an index into SlotDecoding::lists).
// Numbers stay numbers until a message needs their JSON form (to_json), so
// that decoding makes and drops no JSON.
struct SlotValue {
  enum class Kind : std::uint8_t { none, number, list };

  Kind kind = Kind::none;
  double number = 0;      // Kind::number
  std::size_t list = 0;   // Kind::list
};

// What decoding one packet gives, by slot: each field's value, a later
// rule of the same field replacing an earlier one's, and the fields found
// out of range, in rule order.
struct SlotDecoding {
  std::vector<SlotValue> values;      // one per slot (TablePlan::slot_fields)
  std::vector<nlohmann::json> lists;  // the list values, arrays
  std::vector<std::size_t> out_of_range;
  std::vector<ResolvedPart> parts;  // the layout's parts in this packet
};

// Decodes `data` with `table` planned as `plan` against `fields` into
// `out` (cleared first; its room is reused). Needs one rate state per field
// rule (`rates`, updated in place); `now` and `wheel_mm` as for decode.
// Allocates only for list values and when `out` must grow.
void decode_planned(const TablePlan& plan, std::span<const Field> fields, const Table& table, ByteView data,
                    std::span<RateState> rates, std::uint64_t now, std::uint32_t wheel_mm, SlotDecoding& out);

// The values of `decoded` by field key, a later value of a key standing
// (lists are moved out of `decoded`).
FieldValues keyed_values(const TablePlan& plan, std::span<const Field> fields, SlotDecoding& decoded);

// The layout's parts as found in `data`: a present part takes the next
// offset (from the layout's start; offsets stick at the largest u64 rather
// than wrap), an absent part none. Empty without a layout.
std::vector<ResolvedPart> resolve_parts(const Table& table, ByteView data);

// Decodes `data` with `table`. Needs one rate state per field rule of the
// table (`rates`, updated in place) and the bundle's `fields`; `now` is the
// host time in ms, `wheel_mm` the wheel circumference the wheel node reads.
// Plans the table on every call (the engine keeps its plans instead), so it
// throws std::logic_error as plan_table does.
Decoding decode(std::span<const Field> fields, const Table& table, ByteView data, std::span<RateState> rates,
                std::uint64_t now, std::uint32_t wheel_mm);

// `value` rounded half away from zero to min(decimals, 4) decimals; NaN when
// the scaled value is NaN or reaches 9e15 in magnitude.
double round_to(std::uint8_t decimals, double value);

// A decoded value as JSON: a whole-number integer for int fields and for 0
// decimals, else a float (null when not finite).
nlohmann::json to_json(FieldType type, std::uint8_t decimals, double value);

}  // namespace ivra::core
