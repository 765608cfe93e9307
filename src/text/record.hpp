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
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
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

  // ---- used by the templates below; they apply the dialect's rules.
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

namespace detail {

template <class T>
concept Described = requires { describe(std::type_identity<T>{}); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsTextMap : std::false_type {};
template <class T, class C, class A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class D>
struct IsRecordDecl : std::false_type {};
template <class T, class... K>
struct IsRecordDecl<RecordDecl<T, K...>> : std::true_type {};

template <class D>
struct IsEnumDecl : std::false_type {};
template <class E, std::size_t N>
struct IsEnumDecl<EnumDecl<E, N>> : std::true_type {};

template <class D>
struct IsUnionDecl : std::false_type {};
template <class V>
struct IsUnionDecl<UnionDecl<V>> : std::true_type {};

template <class D>
struct IsCustomDecl : std::false_type {};
template <class T>
struct IsCustomDecl<CustomDecl<T>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

}  // namespace detail

template <class T>
bool read(Cursor& c, const NodePtr& node, T& out);

namespace detail {

template <class T, class... K, std::size_t... I>
bool read_key(Cursor& c, const NodePtr& value, T& out, const std::tuple<K...>& keys, std::size_t index,
              std::index_sequence<I...>) {
  bool ok = true;
  (void)((index == I ? (ok = read(c, value, out.*(std::get<I>(keys).member)), true) : false) || ...);
  return ok;
}

// Reads the record `node` into `out`. `skip` names a key that belongs to an
// enclosing tagged union; `first_item` skips its tag in the array form.
template <class T, class... K>
bool read_record(Cursor& c, const Node& node, T& out, const RecordDecl<T, K...>& decl, std::string_view skip = {},
                 std::size_t first_item = 0) {
  constexpr std::size_t n = sizeof...(K);
  const std::array<std::string_view, n> names = std::apply(
      [](const auto&... key) { return std::array<std::string_view, n>{key.name...}; }, decl.keys);
  const std::array<bool, n> required = std::apply(
      [](const auto&... key) { return std::array<bool, n>{key.required...}; }, decl.keys);
  Cursor::RecordShape shape;
  if (!c.record_shape(node, decl.expecting, shape)) return false;
  if (shape.is_array) {
    const std::size_t count = shape.items.size() - first_item;
    if (count > n) return c.too_many_elements(node, count, n);
    for (std::size_t i = 0; i < count; ++i) {
      c.push_key(names[i]);
      const bool ok = read_key(c, shape.items[first_item + i], out, decl.keys, i, std::index_sequence_for<K...>{});
      c.pop();
      if (!ok) return false;
    }
    if (node.cut) return c.fail_cut();
    for (std::size_t i = count; i < n; ++i) {
      if (required[i]) return c.too_few_elements(node, count, decl.expecting, n);
    }
    return true;
  }
  std::array<bool, n> seen{};
  for (const Entry& entry : shape.entries) {
    std::size_t index = 0;
    if (!c.record_key(entry, names, skip, index)) return false;
    if (index == n) {
      if (!c.ignore(*entry.value)) return false;
      continue;
    }
    if (seen[index]) return c.duplicate_field(node, entry, names[index]);
    seen[index] = true;
    c.push_key(names[index]);
    const bool ok = read_key(c, entry.value, out, decl.keys, index, std::index_sequence_for<K...>{});
    c.pop();
    if (!ok) return false;
  }
  if (node.cut) return c.fail_cut();
  for (std::size_t i = 0; i < n; ++i) {
    if (required[i] && !seen[i]) return c.missing_field(node, names[i]);
  }
  return true;
}

template <class... Ts, std::size_t... I>
bool read_union(Cursor& c, const Node& node, std::variant<Ts...>& out, const UnionDecl<std::variant<Ts...>>& decl,
                std::index_sequence<I...>) {
  const std::array<std::string_view, sizeof...(Ts)> tags{describe(std::type_identity<Ts>{}).tag...};
  std::size_t index = 0;
  if (!c.union_tag(node, decl.tag_key, decl.expecting, tags, index)) return false;
  const std::size_t first_item = node.kind == NodeKind::sequence ? 1 : 0;
  bool ok = true;
  (void)((index == I ? (ok = read_record(c, node, out.template emplace<I>(), describe(std::type_identity<Ts>{}),
                                         decl.tag_key, first_item),
                        true)
                     : false) ||
         ...);
  return ok;
}

}  // namespace detail

// Reads `node` as a T by the cursor's dialect. On failure returns false with
// the cursor's error set; `out` may then be partly filled.
template <class T>
bool read(Cursor& c, const NodePtr& ptr, T& out) {
  const Node& node = *ptr;
  if constexpr (std::is_same_v<T, std::string>) {
    return c.read_text(node, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return c.read_bool(node, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return c.read_f64(node, out);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(!std::is_same_v<T, char> && sizeof(T) <= 8, "integer members are u8..u64 or i8..i64");
    constexpr std::uint64_t min_magnitude =
        std::is_signed_v<T> ? static_cast<std::uint64_t>(-(std::numeric_limits<T>::min() + 1)) + 1 : 0;
    Integer value;
    if (!c.read_integer(node, min_magnitude, static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                        detail::integer_name<T>(), value)) {
      return false;
    }
    out = value.negative ? static_cast<T>(-static_cast<T>(value.magnitude - 1) - 1) : static_cast<T>(value.magnitude);
    return true;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (c.is_none(node)) {
      out.reset();
      return true;
    }
    return read(c, ptr, out.emplace());
  } else if constexpr (detail::IsVector<T>::value) {
    std::span<const NodePtr> items;
    if (!c.list_items(node, "a sequence", items)) return false;
    out.clear();
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      c.push_index(i);
      const bool ok = read(c, items[i], out.emplace_back());
      c.pop();
      if (!ok) return false;
    }
    return node.cut ? c.fail_cut() : true;
  } else if constexpr (detail::IsTextMap<T>::value) {
    std::span<const Entry> entries;
    if (!c.map_entries(node, entries)) return false;
    out.clear();
    for (const Entry& entry : entries) {
      std::string key;
      if (!c.map_key(*entry.key, key)) return false;
      c.push_key(key);
      typename T::mapped_type value{};
      const bool ok = read(c, entry.value, value);
      c.pop();
      if (!ok) return false;
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return node.cut ? c.fail_cut() : true;
  } else if constexpr (std::is_same_v<T, AnyValue>) {
    return c.read_any(ptr, out);
  } else if constexpr (std::is_same_v<T, AnyMapping>) {
    return c.read_any_mapping(ptr, out);
  } else if constexpr (detail::Described<T>) {
    constexpr auto decl = describe(std::type_identity<T>{});
    using Decl = std::remove_cvref_t<decltype(decl)>;
    if constexpr (detail::IsRecordDecl<Decl>::value) {
      return detail::read_record(c, node, out, decl);
    } else if constexpr (detail::IsEnumDecl<Decl>::value) {
      std::array<std::string_view, decl.spellings.size()> names{};
      for (std::size_t i = 0; i < names.size(); ++i) names[i] = decl.spellings[i].first;
      std::size_t index = 0;
      if (!c.read_spelling(node, names, decl.expecting, index)) return false;
      out = decl.spellings[index].second;
      return true;
    } else if constexpr (detail::IsUnionDecl<Decl>::value) {
      return detail::read_union(c, node, out, decl, std::make_index_sequence<std::variant_size_v<T>>{});
    } else {
      static_assert(detail::IsCustomDecl<Decl>::value, "describe() must return a declaration of ivra::text");
      return decl.read(c, ptr, out);
    }
  } else {
    static_assert(sizeof(T) == 0, "no reader for this member type: declare it with describe()");
    return false;
  }
}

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
