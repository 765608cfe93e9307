#include "core/decode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/saturate.hpp"
#include "core/uuid.hpp"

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
// reads in `rate`, or false when the rule yields nothing for this packet.
bool step_rate(const RateSpec& spec, const RulePlan& plan, RateState& s, ByteView data, const EvalContext& context,
               std::uint64_t now, double& rate) {
  double count = 0;
  double time = 0;
  if (!plan.count->run(data, context, count) || !plan.time->run(data, context, time)) return false;
  if (!s.primed) {
    // A rate needs two samples.
    s = RateState{std::nullopt, count, time, now, true};
    return false;
  }
  const double dt = wrapped_step(s.last_time, time, spec.time_wrap) * spec.time_unit;
  if (dt > 0) {
    rate = wrapped_step(s.last_count, count, spec.count_wrap) / dt;
    s = RateState{rate, count, time, now, true};
    return true;
  }
  // No new event (dt is 0 or NaN): the last rate holds until stop_ms.
  if (elapsed(s.last_event_at, now) >= spec.stop_ms) s.rate = 0.0;
  if (!s.rate) return false;
  rate = *s.rate;
  return true;
}

std::optional<Program> compiled(const std::optional<Expr>& e) {
  if (!e) return std::nullopt;
  return Program(*e);
}

// The layout's parts as found in `data` into `out`; `present(i)` tells
// whether part i is in this packet.
template <class Present>
void resolve_into(const Table& table, Present present, std::vector<ResolvedPart>& out) {
  out.resize(table.layout ? table.layout->parts.size() : 0);
  if (!table.layout) return;
  std::uint64_t offset = table.layout->start;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Part& part = table.layout->parts[i];
    if (present(i)) {
      out[i] = {part.type, offset};
      offset = saturating_add(offset, width(part.type));
    } else {
      out[i] = {part.type, std::nullopt};
    }
  }
}

bool in_range(const Field& field, double v) { return !std::isnan(v) && v >= field.min && v <= field.max; }

}  // namespace

std::vector<ResolvedPart> resolve_parts(const Table& table, ByteView data) {
  std::vector<ResolvedPart> parts;
  resolve_into(
      table,
      [&](std::size_t i) {
        const Part& part = table.layout->parts[i];
        return !part.present_when || holds(part.present_when->eval_in(data, EvalContext{}));
      },
      parts);
  return parts;
}

TablePlan plan_table(std::span<const Field> fields, const Table& table) {
  TablePlan plan;
  if (table.layout) {
    for (const Part& part : table.layout->parts) plan.present_when.push_back(compiled(part.present_when));
  }
  // Slots in key order, so that values by key are made in the order a map
  // keeps them.
  for (const TableField& rule : table.fields) {
    if (const Field* field = find_field(fields, rule.key)) {
      const auto index = static_cast<std::size_t>(field - fields.data());
      if (std::ranges::find(plan.slot_fields, index) == plan.slot_fields.end()) plan.slot_fields.push_back(index);
    }
  }
  std::ranges::sort(plan.slot_fields, [&](std::size_t a, std::size_t b) { return fields[a].key < fields[b].key; });
  for (const TableField& rule : table.fields) {
    RulePlan r;
    if (const Field* field = find_field(fields, rule.key)) {
      r.field = static_cast<std::size_t>(field - fields.data());
      r.slot = static_cast<std::size_t>(std::ranges::find(plan.slot_fields, *r.field) - plan.slot_fields.begin());
    }
    r.value = Program(rule.value);
    r.only_when = compiled(rule.only_when);
    if (rule.rate) {
      r.count = Program(rule.rate->count);
      r.time = Program(rule.rate->time);
    }
    plan.rules.push_back(std::move(r));
  }
  for (const MatchRule& rule : table.match) plan.match_when.push_back(compiled(rule.when));
  plan.only_when = compiled(table.only_when);
  if (table.instance) plan.instance = Program(table.instance->value);
  if (table.notify) plan.characteristic = normalize_uuid(table.notify->characteristic);
  return plan;
}

void decode_planned(const TablePlan& plan, std::span<const Field> fields, const Table& table, ByteView data,
                    std::span<RateState> rates, std::uint64_t now, std::uint32_t wheel_mm, SlotDecoding& out) {
  if (rates.size() < table.fields.size()) throw std::invalid_argument("decode needs one rate state per field rule");
  out.values.assign(plan.slot_fields.size(), SlotValue{});
  out.lists.clear();
  out.out_of_range.clear();
  resolve_into(
      table,
      [&](std::size_t i) {
        const std::optional<Program>& present_when = plan.present_when[i];
        return !present_when || present_when->holds(data, EvalContext{});
      },
      out.parts);
  const std::span<const ResolvedPart> parts = out.parts;
  const bool repeats = table.layout && !table.layout->parts.empty() && table.layout->parts.back().repeat;
  const std::uint64_t elements = repeats ? repeat_count(*table.layout, parts, data) : 0;
  const double wheel = wheel_mm / 1000.0;
  // One context for the rules, only its rate changing: made once, not
  // written whole for every rule.
  EvalContext context{std::nullopt, wheel, false, 0, 0, parts};

  for (std::size_t i = 0; i < plan.rules.size(); ++i) {
    const RulePlan& rule = plan.rules[i];
    const Field* field = rule.field ? &fields[*rule.field] : nullptr;

    if (repeats && field && field->type == FieldType::list) {
      nlohmann::json list = nlohmann::json::array();
      EvalContext element{std::nullopt, wheel, true, parts.size() - 1, 0, parts};
      for (std::uint64_t e = 0; e < elements; ++e) {
        element.element = e;
        if (rule.only_when && !rule.only_when->holds(data, element)) continue;
        double value = 0;
        if (!rule.value.run(data, element, value)) continue;
        // An element out of range is dropped from the list, not reported.
        const double v = round_to(field->decimals, value);
        if (!in_range(*field, v)) continue;
        list.push_back(to_json(field->type, field->decimals, v));
      }
      if (!list.empty()) {
        out.values[rule.slot] = {SlotValue::Kind::list, 0, out.lists.size()};
        out.lists.push_back(std::move(list));
      }
      continue;
    }

    context.rate.reset();
    if (rule.count) {
      double rate = 0;
      if (!step_rate(*table.fields[i].rate, rule, rates[i], data, context, now, rate)) continue;
      context.rate = rate;
    }
    if (rule.only_when && !rule.only_when->holds(data, context)) continue;
    double value = 0;
    if (!field || !rule.value.run(data, context, value)) continue;
    const double v = round_to(field->decimals, value);
    if (!in_range(*field, v)) {
      out.out_of_range.push_back(rule.slot);
      continue;
    }
    out.values[rule.slot] = {SlotValue::Kind::number, v, 0};
  }
}

FieldValues keyed_values(const TablePlan& plan, std::span<const Field> fields, SlotDecoding& decoded) {
  // Slots go in key order.
  FieldValues::sequence_type entries;
  entries.reserve(static_cast<std::size_t>(std::ranges::count_if(
      decoded.values, [](const SlotValue& v) { return v.kind != SlotValue::Kind::none; })));
  for (std::size_t slot = 0; slot < decoded.values.size(); ++slot) {
    const SlotValue& v = decoded.values[slot];
    const Field& field = fields[plan.slot_fields[slot]];
    if (v.kind == SlotValue::Kind::number) {
      entries.emplace_back(field.key, to_json(field.type, field.decimals, v.number));
    } else if (v.kind == SlotValue::Kind::list) {
      entries.emplace_back(field.key, std::move(decoded.lists[v.list]));
    }
  }
  return field_values_in_order(std::move(entries));
}

Decoding decode(std::span<const Field> fields, const Table& table, ByteView data, std::span<RateState> rates,
                std::uint64_t now, std::uint32_t wheel_mm) {
  if (rates.size() < table.fields.size()) throw std::invalid_argument("decode needs one rate state per field rule");
  const TablePlan plan = plan_table(fields, table);
  SlotDecoding decoded;
  decode_planned(plan, fields, table, data, rates, now, wheel_mm, decoded);
  Decoding out;
  for (std::size_t slot : decoded.out_of_range) out.out_of_range.push_back(fields[plan.slot_fields[slot]].key);
  out.values = keyed_values(plan, fields, decoded);
  return out;
}

double round_to(std::uint8_t decimals, double value) {
  static constexpr std::array<double, 5> scales{1, 10, 100, 1000, 10000};
  const double scale = scales[std::min<std::uint8_t>(decimals, 4)];
  double y = value * scale;
  if (std::isnan(y) || std::fabs(y) >= 9e15) return std::numeric_limits<double>::quiet_NaN();
  y = y >= 0 ? y + 0.5 : y - 0.5;
  // Below 2^53 in magnitude the integer conversion truncates exactly as
  // std::trunc does (the sign restores -0), without a library call.
  const double whole = std::copysign(static_cast<double>(static_cast<std::int64_t>(y)), y);
  // Dividing by 1 changes nothing: spare the division its time.
  return scale == 1 ? whole : whole / scale;
}

nlohmann::json to_json(FieldType type, std::uint8_t decimals, double value) {
  if (type == FieldType::integer || decimals == 0) return whole_number(value);
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace ivra::core
