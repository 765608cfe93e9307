#include "core/decode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/saturate.hpp"

namespace ivra::core {
namespace {

// Elements of a repeating part read per packet, at most.
constexpr std::uint64_t max_repeat = 16;

bool holds(const std::optional<double>& value) { return value && *value != 0; }  // NaN holds

// The repeating part's element count in this packet.
std::uint64_t repeat_count(const Layout& layout, std::span<const ResolvedPart> parts, ByteView data) {
  if (parts.empty() || !layout.parts.back().repeat) return 0;
  const ResolvedPart& last = parts.back();
  if (!last.offset || data.size() < *last.offset) return 0;
  return std::min((data.size() - *last.offset) / width(last.type), max_repeat);
}

// b − a brought into [0, wrap) by the floating-point remainder, as a
// counter or clock that wraps at `wrap` moves.
double wrapped_step(double a, double b, double wrap) {
  double step = std::fmod(b - a, wrap);
  if (step < 0) step += wrap;
  return step;
}

// The rate step of a field rule: updates `s` and gives the rate the rule
// reads, or no value when the rule yields nothing for this packet.
std::optional<double> step_rate(const RateSpec& spec, RateState& s, ByteView data, const EvalContext& context,
                                std::uint64_t now) {
  const std::optional<double> count = spec.count.eval_in(data, context);
  const std::optional<double> time = spec.time.eval_in(data, context);
  if (!count || !time) return std::nullopt;
  if (!s.primed) {
    // A rate needs two samples.
    s = RateState{std::nullopt, *count, *time, now, true};
    return std::nullopt;
  }
  const double dt = wrapped_step(s.last_time, *time, spec.time_wrap) * spec.time_unit;
  if (dt > 0) {
    const double rate = wrapped_step(s.last_count, *count, spec.count_wrap) / dt;
    s = RateState{rate, *count, *time, now, true};
    return rate;
  }
  // No new event (dt is 0 or NaN): the last rate holds until stop_ms.
  if (elapsed(s.last_event_at, now) < spec.stop_ms) return s.rate;
  s.rate = 0.0;
  return 0.0;
}

bool in_range(const Field& field, double v) { return !std::isnan(v) && v >= field.min && v <= field.max; }

}  // namespace

std::vector<ResolvedPart> resolve_parts(const Table& table, ByteView data) {
  std::vector<ResolvedPart> parts;
  if (!table.layout) return parts;
  parts.reserve(table.layout->parts.size());
  std::uint64_t offset = table.layout->start;
  for (const Part& part : table.layout->parts) {
    const bool present = !part.present_when || holds(part.present_when->eval_in(data, EvalContext{}));
    if (present) {
      parts.push_back({part.type, offset});
      offset = saturating_add(offset, width(part.type));
    } else {
      parts.push_back({part.type, std::nullopt});
    }
  }
  return parts;
}

Decoding decode(std::span<const Field> fields, const Table& table, ByteView data, std::span<RateState> rates,
                std::uint64_t now, std::uint32_t wheel_mm) {
  if (rates.size() < table.fields.size()) throw std::invalid_argument("decode needs one rate state per field rule");
  Decoding out;
  const std::vector<ResolvedPart> parts = resolve_parts(table, data);
  const bool repeats = table.layout && !table.layout->parts.empty() && table.layout->parts.back().repeat;
  const std::uint64_t elements = repeats ? repeat_count(*table.layout, parts, data) : 0;
  const double wheel = wheel_mm / 1000.0;

  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    const TableField& rule = table.fields[i];
    const Field* field = find_field(fields, rule.key);

    if (repeats && field && field->type == FieldType::list) {
      nlohmann::json list = nlohmann::json::array();
      EvalContext context{std::nullopt, wheel, true, parts.size() - 1, 0, parts};
      for (std::uint64_t e = 0; e < elements; ++e) {
        context.element = e;
        if (rule.only_when && !holds(rule.only_when->eval_in(data, context))) continue;
        const std::optional<double> value = rule.value.eval_in(data, context);
        if (!value) continue;
        // An element out of range is dropped from the list, not reported.
        const double v = round_to(field->decimals, *value);
        if (!in_range(*field, v)) continue;
        list.push_back(to_json(field->type, field->decimals, v));
      }
      if (!list.empty()) out.values[rule.key] = std::move(list);
      continue;
    }

    EvalContext context{std::nullopt, wheel, false, 0, 0, parts};
    if (rule.rate) {
      context.rate = step_rate(*rule.rate, rates[i], data, context, now);
      if (!context.rate) continue;
    }
    if (rule.only_when && !holds(rule.only_when->eval_in(data, context))) continue;
    const std::optional<double> value = rule.value.eval_in(data, context);
    if (!value || !field) continue;
    const double v = round_to(field->decimals, *value);
    if (!in_range(*field, v)) {
      out.out_of_range.push_back(rule.key);
      continue;
    }
    out.values[rule.key] = to_json(field->type, field->decimals, v);
  }
  return out;
}

double round_to(std::uint8_t decimals, double value) {
  static constexpr std::array<double, 5> scales{1, 10, 100, 1000, 10000};
  const double scale = scales[std::min<std::uint8_t>(decimals, 4)];
  double y = value * scale;
  if (std::isnan(y) || std::fabs(y) >= 9e15) return std::numeric_limits<double>::quiet_NaN();
  y = y >= 0 ? y + 0.5 : y - 0.5;
  return std::trunc(y) / scale;
}

nlohmann::json to_json(FieldType type, std::uint8_t decimals, double value) {
  if (type == FieldType::integer || decimals == 0) return whole_number(value);
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace ivra::core
