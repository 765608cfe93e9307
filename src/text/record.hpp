#pragma once
// Typed records read from JSON and YAML texts, declared once as ordered key
// lists, with the messages people see ("unknown field `x`, expected one of
// ...", "missing field `x`", "duplicate field `x`", "invalid type: {found},
// expected {wanted}", "invalid value: integer `n`, expected u8", "unknown
// variant `x`, expected ...", "invalid length n, expected struct X with m
// elements"), a path to the value (`match[0].manufacturer_id`) and a place.
//
// Declaring: next to the type, in its own namespace, a constexpr function
// `describe` taking `std::type_identity<T>` and returning one of the
// declarations below (found by argument-dependent lookup):
//
//   constexpr auto describe(std::type_identity<FieldSrc>) {
//     using namespace ivra::text;
//     return record<FieldSrc>("struct FieldSrc",
//                             required("id", &FieldSrc::id),
//                             defaulted("decimals", &FieldSrc::decimals), ...);
//   }
//   constexpr auto describe(std::type_identity<Tier>) {
//     return ivra::text::enumeration<Tier>(
//         "enum Tier", {{"experimental", Tier::experimental}, {"stable", Tier::stable}});
//   }
//
// Member types that read without a declaration: std::string, bool, double
// (f64), the integer types (u8 ... u64, i8 ... i64), std::optional<T> (null
// means none), std::vector<T>, std::map<std::string, T> (a key given twice:
// the later value stands), AnyValue and AnyMapping (generic trees), and any
// declared type.
//
// Problems are reported in document order: a problem met before the place
// where the text stopped being readable (see tree.hpp) wins over that cut;
// a missing key, known only at the end of a mapping, does not. Each reading
// ends at its first problem.
//
// The rules follow the side:
// - JSON: keys the record does not have are ignored; a key given twice is
//   refused; a record may also be an array of its values in key order
//   (trailing keys that are not required may be left off); null means none
//   for std::optional members and is refused elsewhere; an enumeration may
//   also be an object whose only key is its spelling and whose value null.
// - YAML documents (`read_yaml`): the first key not in the list is refused at
//   once, a key given twice is refused, and after the whole mapping the first
//   absent required key is reported; texts are taken exactly as written (a
//   plain `~` is the text "~"); numbers and booleans only from plain
//   scalars; an empty plain value is an empty record, list or map, none for
//   std::optional, the empty text, and for anything else a wrong value.
// - YAML values (`read_yaml_value`, a generic tree already read): scalars
//   are typed by the core schema first, so a text must be a string, tags are
//   ignored, and null reads as an empty record.
// Places: YAML messages carry " at line L column C" unless the place is the
// very start of the text (a wrong value: the value; an unknown key: the key;
// a missing or repeated key: the start of the record's mapping). JSON
// messages always carry it (a wrong value: its last byte or opening
// bracket; a repeated key: the key; a missing key: the closing bracket).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "text/json_tree.hpp"
#include "text/tree.hpp"
#include "text/yaml_tree.hpp"

namespace ivra::text {

// ---------------------------------------------------------------- declaring

// One key of a record: its name in the text and the member it fills.
// `required` keys must be present; other keys, when absent, leave the member
// as the record's default construction made it (its default value, or none
// for std::optional).
template <class T, class M>
struct Key {
  std::string_view name;
  M T::*member;
  bool required;
};

template <class T, class M>
constexpr Key<T, M> required(std::string_view name, M T::*member) {
  return {name, member, true};
}

template <class T, class M>
constexpr Key<T, M> defaulted(std::string_view name, M T::*member) {
  return {name, member, false};
}

template <class T, class... Keys>
struct RecordDecl {
  std::string_view expecting;  // the expected-type text: "struct FieldSrc"
  std::string_view tag;        // spelling of this kind inside a tagged union, else empty
  std::tuple<Keys...> keys;    // in key-list order
};

// A record of the keys in this order (the order of "unknown field" lists,
// of the missing-key check and of the array form).
template <class T, class... M>
constexpr RecordDecl<T, Key<T, M>...> record(std::string_view expecting, Key<T, M>... keys) {
  return {expecting, {}, {keys...}};
}

// A record that is one kind of a tagged union (see `tagged_union`): `tag` is
// its spelling, `expecting` for example "struct variant Line::Header".
template <class T, class... M>
constexpr RecordDecl<T, Key<T, M>...> tagged_record(std::string_view tag, std::string_view expecting,
                                                    Key<T, M>... keys) {
  return {expecting, tag, {keys...}};
}

template <class E, std::size_t N>
struct EnumDecl {
  std::string_view expecting;  // "enum FieldType", used when the value is no text at all
  std::array<std::pair<std::string_view, E>, N> spellings;  // in message order
};

// An enumeration read from its exact spellings; another text gives
// "unknown variant `{text}`, expected one of `a`, `b`, ..." (two spellings:
// "expected `a` or `b`").
template <class E, std::size_t N>
constexpr EnumDecl<E, N> enumeration(std::string_view expecting,
                                     const std::pair<std::string_view, E> (&spellings)[N]) {
  EnumDecl<E, N> decl{expecting, {}};
  for (std::size_t i = 0; i < N; ++i) decl.spellings[i] = spellings[i];
  return decl;
}

// A std::variant of tagged records, told apart by the text under `tag_key`,
// which may stand anywhere in the mapping (JSON: or first in the array
// form). Missing: "missing field `{tag_key}`"; another text: "unknown
// variant"; a value that is neither a mapping nor an array: "invalid type:
// {found}, expected {expecting}" (e.g. "internally tagged enum Line").
template <class V>
struct UnionDecl {
  std::string_view tag_key;
  std::string_view expecting;
};

template <class V>
constexpr UnionDecl<V> tagged_union(std::string_view tag_key, std::string_view expecting) {
  return {tag_key, expecting};
}

class Cursor;

// A type read by a function of its own (for shapes the declarations above
// do not cover). The function reads `node` into its third argument or
// returns false after reporting through the cursor.
template <class T>
struct CustomDecl {
  bool (*read)(Cursor&, const NodePtr&, T&);
};

template <class T>
constexpr CustomDecl<T> custom(bool (*read)(Cursor&, const NodePtr&, T&)) {
  return {read};
}

// A generic value kept as the tree (the registry's field settings). Reading
// it checks the whole value: a key given twice in any mapping inside it is
// refused ("duplicate entry with key \"power\"" for a text key, with the
// path of that mapping and the mapping's place).
struct AnyValue {
  NodePtr node;
};

// The same, and it must be a mapping: an empty plain value is an empty
// mapping; anything else gives "invalid type: {found}, expected a YAML
// mapping". `node` is then always a NodeKind::mapping.
struct AnyMapping {
  NodePtr node;
};

// ------------------------------------------------------------------ reading

enum class Dialect : std::uint8_t { json, yaml_document, yaml_value };

// The state of one reading: the dialect, the path to the value being read
// and the first error. Custom readers use it to descend and to report.
class Cursor {
 public:
  Cursor(Dialect dialect, const Document* document);

  Dialect dialect() const { return dialect_; }

  // Reports `message` about `node` (its place, the current path) as the
  // reading's error; returns false so that readers can `return c.fail(...)`.
  bool fail(const Node& node, std::string message);
  // "invalid type: {found}, expected {expected}" about `node`.
  bool invalid_type(const Node& node, std::string_view expected);
  // The cut of the document (see tree.hpp) as the reading's error.
  bool fail_cut();
  // How messages describe `node` ("string \"abc\"", "integer `5`", "map").
  std::string found(const Node& node) const;

  const std::optional<ReadError>& error() const { return error_; }
  void clear_error() { error_.reset(); }

  // The path: keys and list positions entered, undone by `pop`.
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop();

  // ---- used by the readers in record_detail.hpp; they apply the dialect's rules.
  bool read_text(const Node& node, std::string& out);
  bool read_bool(const Node& node, bool& out);
  bool read_f64(const Node& node, double& out);
  // A whole number in [-min_magnitude, max]; `name` is the type's ("u16").
  bool read_integer(const Node& node, std::uint64_t min_magnitude, std::uint64_t max, std::string_view name,
                    Integer& out);
  // True when `node` means "none" for an optional value.
  bool is_none(const Node& node) const;
  // The spelling index of `node` among `spellings`, or false.
  bool read_spelling(const Node& node, std::span<const std::string_view> spellings, std::string_view expecting,
                     std::size_t& index);
  bool read_any(const NodePtr& node, AnyValue& out);
  bool read_any_mapping(const NodePtr& node, AnyMapping& out);
  // The items of a list (none for a YAML empty plain value), or false.
  bool list_items(const Node& node, std::string_view expecting, std::span<const NodePtr>& items);
  // The entries of a mapping read as a map, or false.
  bool map_entries(const Node& node, std::span<const Entry>& entries);
  // The key of a map entry as text, or false.
  bool map_key(const Node& key, std::string& out);

  // A record's shape: its mapping entries, or (JSON) its array items.
  struct RecordShape {
    bool is_array = false;
    std::span<const Entry> entries;
    std::span<const NodePtr> items;
  };
  bool record_shape(const Node& node, std::string_view expecting, RecordShape& out);
  // Which key of `names` the entry's key is: its index, `names.size()` for a
  // key to skip (JSON: unknown keys; `skip` in any dialect), or false.
  bool record_key(const Entry& entry, std::span<const std::string_view> names, std::string_view skip,
                  std::size_t& index);
  bool duplicate_field(const Node& record, const Entry& entry, std::string_view name);
  bool missing_field(const Node& record, std::string_view name);
  bool too_few_elements(const Node& record, std::size_t count, std::string_view expecting, std::size_t keys);
  bool too_many_elements(const Node& record, std::size_t count, std::size_t keys);
  // The tag of a tagged union: the index of its spelling among `tags`.
  bool union_tag(const Node& node, std::string_view tag_key, std::string_view expecting,
                 std::span<const std::string_view> tags, std::size_t& index);
  // Skips a value the record ignores (fails only when reading stopped in it).
  bool ignore(const Node& node);

 private:
  struct Segment {
    std::string key;
    std::size_t index = 0;
    bool is_index = false;
  };
  std::string path_text() const;
  // Checks a generic value: no key twice in any mapping, nothing cut.
  bool check_any(const NodePtr& node);
  bool fail_at(std::optional<Position> position, std::string message);

  Dialect dialect_;
  const Document* document_;
  std::vector<Segment> path_;
  std::optional<ReadError> error_;
  std::unordered_set<const Node*> checked_;  // containers of generic values already checked (aliases share them)
};

// Reads `node` as a T by the cursor's dialect. On failure returns false with
// the cursor's error set; `out` may then be partly filled.
template <class T>
bool read(Cursor& c, const NodePtr& node, T& out);

// Reads the whole `document` as a T: the root's problems in document order,
// then the document's cut, then (YAML) what follows the first document.
template <class T>
std::expected<T, ReadError> read_document(const Document& document, Dialect dialect) {
  if (!document.root) return std::unexpected(*document.cut);
  Cursor c(dialect, &document);
  T out{};
  if (!read(c, document.root, out)) return std::unexpected(*c.error());
  if (document.cut) return std::unexpected(*document.cut);
  if (document.rest) return std::unexpected(*document.rest);
  return out;
}

// One JSON value as a T (capture lines, request bodies, the lock file).
template <class T>
std::expected<T, ReadError> read_json(std::string_view text) {
  return read_document<T>(parse_json(text), Dialect::json);
}

// One YAML document as a T (registry files, table texts).
template <class T>
std::expected<T, ReadError> read_yaml(std::string_view text) {
  return read_document<T>(parse_yaml(text), Dialect::yaml_document);
}

// A generic YAML value (from AnyValue or AnyMapping) as a T, typed by the
// core schema with tags ignored; null reads as an empty record.
template <class T>
std::expected<T, ReadError> read_yaml_value(const NodePtr& node) {
  Cursor c(Dialect::yaml_value, nullptr);
  T out{};
  if (!read(c, node, out)) return std::unexpected(*c.error());
  return out;
}

}  // namespace ivra::text

// How `read` reads each kind of member and declaration.
#include "text/record_detail.hpp"
