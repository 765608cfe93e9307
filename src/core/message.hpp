#pragma once
// What the engine reports and asks for, and the JSON form of each. The
// studio turns these into events and radio commands; the registry checks
// fold them into reports.
#include <boost/container/flat_map.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/bundle.hpp"

namespace ivra::core {

// Decoded values by field key: a JSON integer, a JSON float, or an array of
// them for a list field. Kept in one sorted array rather than a tree: every
// decoded packet makes one, and a table decodes a handful of fields.
using FieldValues = boost::container::flat_map<std::string, nlohmann::json, std::less<>>;

// `entries` as FieldValues, taken as they are: they must be in key order
// with each key once (the engine makes them so), which is not checked again.
FieldValues field_values_in_order(FieldValues::sequence_type entries);

// A characteristic the host must subscribe to; UUIDs in display form.
struct Subscription {
  std::string service;
  std::string characteristic;

  // {"characteristic", "service"}.
  nlohmann::json serialize() const;
  bool operator==(const Subscription&) const = default;
};

// A write the engine asks for; UUIDs in display form, data as hex text.
struct Write {
  std::string service;
  std::string characteristic;
  std::string data;
  bool with_response = false;

  // {"characteristic", "data", "service", "with_response"}, all four always.
  nlohmann::json serialize() const;
  bool operator==(const Write&) const = default;
};

struct Message {
  struct SourceAppeared {
    std::string source_id;
    std::string table;
    std::uint32_t table_version = 0;
    std::string name;
    std::optional<std::string> instance_label;
    std::optional<std::int64_t> instance;
    std::vector<Field> fields;
    bool connectable = false;
    bool operator==(const SourceAppeared&) const = default;
  };
  struct Connect {
    std::string source_id;
    std::string device_id;
    std::vector<Subscription> subscribe;
    std::vector<core::Write> start;
    bool operator==(const Connect&) const = default;
  };
  struct Write {
    std::string source_id;
    std::string device_id;
    core::Write write;
    bool operator==(const Write&) const = default;
  };
  struct Values {
    std::string source_id;
    std::uint64_t t = 0;
    FieldValues fields;
    std::vector<std::string> out_of_range;
    std::optional<std::int16_t> rssi;
    bool stale = false;
    bool repeat = false;
    bool operator==(const Values&) const = default;
  };
  struct SourceStale {
    std::string source_id;
    bool operator==(const SourceStale&) const = default;
  };
  struct SourceInUse {
    std::string source_id;
    bool automatic = false;  // the engine chose it, not the host ("auto")
    bool operator==(const SourceInUse&) const = default;
  };
  struct SourceLost {
    std::string source_id;
    bool operator==(const SourceLost&) const = default;
  };
  using Kind = std::variant<SourceAppeared, Connect, Write, Values, SourceStale, SourceInUse, SourceLost>;

  Kind kind;

  // The JSON "type": "source_appeared", "connect", "write", "values",
  // "source_stale", "source_in_use" or "source_lost".
  std::string_view type() const;
  // The id of the source the message is about (every kind has one).
  const std::string& source_id() const;
  // The message as a JSON object tagged by "type"; absent values, false
  // flags and empty optional lists are left out.
  nlohmann::json serialize() const;

  bool operator==(const Message&) const = default;
};

// A registry field in its JSON form: "key", "id", "name", "unit", "type",
// "decimals", "min", "max" (null when not finite), "kind", "tier".
nlohmann::json field_json(const Field& field);

}  // namespace ivra::core
