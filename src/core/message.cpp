/*
 * Turns the engine's messages into JSON objects. Message::serialize lets overload resolution pick
 * the body function for the active kind, then adds the type tag found by the variant's index.
 * Nested subscriptions, writes and fields supply their own JSON forms.
 */
#include "core/message.hpp"

#include <array>
#include <cmath>

namespace ivra::core {

FieldValues field_values_in_order(FieldValues::sequence_type entries) {
  FieldValues values;
  // The tag makes the map adopt the sequence without sorting it or removing duplicates. Entries
  // out of order would make later binary searches miss keys.
  values.adopt_sequence(boost::container::ordered_unique_range, std::move(entries));
  return values;
}
namespace {

using nlohmann::json;

// Indexed by the active alternative of Message::Kind, so both lists must change together.
constexpr std::array<std::string_view, 7> message_types{"source_appeared", "connect",       "write",      "values",
                                                        "source_stale",    "source_in_use", "source_lost"};

// JSON has no infinity or NaN, so an unbounded limit is written as null.
json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

json body(const Message::SourceAppeared& m) {
  json out = {{"source_id", m.source_id}, {"table", m.table}, {"table_version", m.table_version}, {"name", m.name}};
  if (m.instance_label) out["instance_label"] = *m.instance_label;
  if (m.instance) out["instance"] = *m.instance;
  // Starts as an array so that a table without fields gives [] and not null.
  json fields = json::array();
  for (const Field& f : m.fields) fields.push_back(field_json(f));
  out["fields"] = std::move(fields);
  if (m.connectable) out["connectable"] = true;
  return out;
}

json body(const Message::Connect& m) {
  json out = {{"source_id", m.source_id}, {"device_id", m.device_id}};
  // Unlike "start", this list is written even when empty.
  json subscribe = json::array();
  for (const Subscription& s : m.subscribe) subscribe.push_back(s.serialize());
  out["subscribe"] = std::move(subscribe);
  if (!m.start.empty()) {
    json start = json::array();
    for (const Write& w : m.start) start.push_back(w.serialize());
    out["start"] = std::move(start);
  }
  return out;
}

json body(const Message::Write& m) {
  return {{"source_id", m.source_id}, {"device_id", m.device_id}, {"write", m.write.serialize()}};
}

json body(const Message::Values& m) {
  // The empty object keeps "fields" present as {} when there are no values.
  json out = {{"source_id", m.source_id}, {"t", m.t}, {"fields", json::object()}};
  for (const auto& [key, value] : m.fields) out["fields"][key] = value;
  if (!m.out_of_range.empty()) out["out_of_range"] = m.out_of_range;
  if (m.stale) out["stale"] = true;
  if (m.repeat) out["repeat"] = true;
  if (m.rssi) out["rssi"] = *m.rssi;
  return out;
}

json body(const Message::SourceInUse& m) {
  json out = {{"source_id", m.source_id}};
  if (m.automatic) out["auto"] = true;
  return out;
}

// The single pair still becomes an object, not an array, because the library reads a list of
// string-led pairs as members.
json body(const Message::SourceStale& m) { return {{"source_id", m.source_id}}; }
json body(const Message::SourceLost& m) { return {{"source_id", m.source_id}}; }

}  // namespace

json Subscription::serialize() const { return {{"service", service}, {"characteristic", characteristic}}; }

json Write::serialize() const {
  return {{"service", service}, {"characteristic", characteristic}, {"data", data}, {"with_response", with_response}};
}

std::string_view Message::type() const { return message_types[kind.index()]; }

const std::string& Message::source_id() const {
  // The spelled-out return type matters: a deduced one would return a copy, leaving the caller
  // with a dangling reference.
  return std::visit([](const auto& m) -> const std::string& { return m.source_id; }, kind);
}

json Message::serialize() const {
  // A kind without a body overload fails to compile here.
  json out = std::visit([](const auto& m) { return body(m); }, kind);
  out["type"] = type();
  return out;
}

json field_json(const Field& field) {
  return {{"key", field.key},
          {"id", field.id},
          {"name", field.name},
          {"unit", field.unit},
          {"type", spelling(field.type)},
          {"decimals", field.decimals},
          {"min", finite_or_null(field.min)},
          {"max", finite_or_null(field.max)},
          {"kind", spelling(field.kind)},
          {"tier", spelling(field.tier)}};
}

}  // namespace ivra::core
