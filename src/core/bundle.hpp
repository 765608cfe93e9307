#pragma once
// The compiled table model: the bundle of registry fields and device tables
// the engine runs on. Plain values; `Core::from_bundle` validates them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expr.hpp"

namespace ivra::core {

enum class FieldType : std::uint8_t { integer, decimal, list };
enum class SampleKind : std::uint8_t { instantaneous, event, cumulative, state };
enum class Tier : std::uint8_t { experimental, stable };

// Spellings in value order: the text form in YAML, JSON and messages.
inline constexpr std::array<std::string_view, 3> field_type_spellings{"int", "decimal", "list"};
inline constexpr std::array<std::string_view, 4> sample_kind_spellings{"instantaneous", "event", "cumulative", "state"};
inline constexpr std::array<std::string_view, 2> tier_spellings{"experimental", "stable"};
inline constexpr std::array<std::string_view, 11> part_type_spellings{
    "u8", "i8", "u16le", "i16le", "u24le", "i24le", "u32le", "skip1", "skip2", "skip3", "skip4"};

std::string_view spelling(FieldType type);
std::string_view spelling(SampleKind kind);
std::string_view spelling(Tier tier);

// The value of `E` whose spelling in `spellings` is `text` exactly, case
// included; none for any other text. Readers list `spellings` in their
// refusal.
template <class E, std::size_t N>
std::optional<E> from_spelling(const std::array<std::string_view, N>& spellings, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (spellings[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

struct Field {
  std::string key;
  std::uint32_t id = 0;
  std::string name;
  std::string unit;
  FieldType type = FieldType::integer;
  std::uint8_t decimals = 0;  // above 4 acts as 4
  double min = 0;
  double max = 0;
  SampleKind kind = SampleKind::instantaneous;
  Tier tier = Tier::experimental;

  bool operator==(const Field&) const = default;
};

struct MatchRule {
  std::optional<std::string> name_prefix;
  std::optional<std::string> service;
  std::optional<Expr> when;
  std::uint64_t min_length = 0;
  std::optional<std::uint16_t> manufacturer_id;

  bool operator==(const MatchRule&) const = default;
};

struct Instance {
  std::string label;
  Expr value;

  bool operator==(const Instance&) const = default;
};

struct Notify {
  std::string service;
  std::string characteristic;
  std::uint64_t min_length = 0;

  bool operator==(const Notify&) const = default;
};

struct Part {
  std::string name;
  std::optional<Expr> present_when;
  bool repeat = false;
  PartType type = PartType::u8;

  bool operator==(const Part&) const = default;
};

struct Layout {
  std::uint64_t start = 0;
  std::vector<Part> parts;

  bool operator==(const Layout&) const = default;
};

struct RateSpec {
  Expr count;
  Expr time;
  double count_wrap = 0;
  double time_wrap = 0;
  double time_unit = 0;
  std::uint64_t stop_ms = 0;

  bool operator==(const RateSpec&) const = default;
};

struct TableField {
  std::string key;
  Expr value;
  std::optional<Expr> only_when;
  std::optional<RateSpec> rate;

  bool operator==(const TableField&) const = default;
};

struct Writes {
  std::string service;
  std::string characteristic;
  std::vector<Bytes> frames;
  std::uint64_t every_ms = 0;
  bool with_response = false;

  bool operator==(const Writes&) const = default;
};

struct Table {
  std::string id;
  std::string name;
  std::string reader;  // "broadcast" or "notify"
  std::vector<MatchRule> match;
  std::vector<TableField> fields;
  std::optional<Instance> instance;
  std::optional<Notify> notify;
  std::optional<Layout> layout;
  std::optional<Writes> start;
  std::optional<Writes> poll;
  std::optional<Expr> only_when;
  std::uint64_t stale_after_ms = 0;
  std::uint32_t version = 0;

  bool operator==(const Table&) const = default;
};

// The first of `fields` whose key equals `key` byte for byte, or null.
const Field* find_field(std::span<const Field> fields, std::string_view key);

struct Bundle {
  std::vector<Field> fields;
  std::vector<Table> tables;
  std::uint32_t version = 1;

  // The first field whose key equals `key` byte for byte, or null. The
  // pointer lives as long as `fields` is unchanged.
  const Field* field(std::string_view key) const;

  bool operator==(const Bundle&) const = default;
};

}  // namespace ivra::core
