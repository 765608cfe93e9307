/*
 * Fills C++ values from the parsed tree, choosing the reader for each member type at compile time.
 * `read` tries the built-in member types first and otherwise asks `describe()` for a declaration,
 * which leads to the record, enum, union or custom branch. Records and unions come back to `read`
 * for their members, so the walk descends recursively. Node checks and failures go through the
 * shared Cursor, whose pushes and pops must stay paired. A false result ends the walk at once and
 * may leave the target partly filled.
 */
#pragma once
// The inside of the typed-record reader: how `read` (declared in record.hpp)
// walks a tree for each member type and declaration. record.hpp includes
// this at its end; include record.hpp, not this.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ivra::text {

namespace detail {

// `std::type_identity<T>` carries the type without needing a T object, and argument-dependent
// lookup through it finds a `describe` declared in T's own namespace.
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

// Matches maps keyed by std::string alone; a map with another key type falls through to the
// `describe()` branch of `read`.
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

// The default case stands for 8 bytes, which holds because `read` asserts `sizeof(T) <= 8` before
// using this name.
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
    // In the array form position decides the key: with `first_item` 1, item 1 fills key 0. The
    // subtraction needs at least `first_item` items.
    const std::size_t count = shape.items.size() - first_item;
    if (count > n) return c.too_many_elements(node, count, n);
    for (std::size_t i = 0; i < count; ++i) {
      c.push_key(names[i]);
      const bool ok = read_key(c, shape.items[first_item + i], out, decl.keys, i, std::index_sequence_for<K...>{});
      c.pop();
      if (!ok) return false;
    }
    // Checked before the missing keys, since a container that was cut may have lost them with the
    // rest of its text. The mapping form below keeps the same order.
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
    // An index equal to `n` means the entry matches none of this record's keys; its value goes to
    // `ignore`, which can still fail the read.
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
  // An optional key that did not occur is not touched, so its member keeps the value `out` had on
  // entry.
  for (std::size_t i = 0; i < n; ++i) {
    if (required[i] && !seen[i]) return c.missing_field(node, names[i]);
  }
  return true;
}

// Every alternative must be described as a record with a `tag`. The position of the matching tag
// in `tags` is also the variant index, so both follow the order of Ts. `emplace` replaces the old
// alternative before its fields are read, so a failure leaves a new, partly read one.
template <class... Ts, std::size_t... I>
bool read_union(Cursor& c, const Node& node, std::variant<Ts...>& out, const UnionDecl<std::variant<Ts...>>& decl,
                std::index_sequence<I...>) {
  const std::array<std::string_view, sizeof...(Ts)> tags{describe(std::type_identity<Ts>{}).tag...};
  std::size_t index = 0;
  if (!c.union_tag(node, decl.tag_key, decl.expecting, tags, index)) return false;
  // In the array form the tag takes item 0 and the fields start at item 1; in the mapping form the
  // tag is an entry, passed on as `skip`.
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

// Chooses the reader by the member type, then by the kind of declaration.
template <class T>
bool read(Cursor& c, const NodePtr& ptr, T& out) {
  const Node& node = *ptr;
  if constexpr (std::is_same_v<T, std::string>) {
    return c.read_text(node, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    // This must come before the integer branch, because `std::is_integral_v<bool>` is true as
    // well.
    return c.read_bool(node, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return c.read_f64(node, out);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(!std::is_same_v<T, char> && sizeof(T) <= 8, "integer members are u8..u64 or i8..i64");
    // The size of the lowest value, found without negating it, which would overflow for i64. For
    // i8: -128 + 1 = -127, negated 127, plus 1 gives 128. Unsigned types get 0.
    constexpr std::uint64_t min_magnitude =
        std::is_signed_v<T> ? static_cast<std::uint64_t>(-(std::numeric_limits<T>::min() + 1)) + 1 : 0;
    Integer value;
    if (!c.read_integer(node, min_magnitude, static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                        detail::integer_name<T>(), value)) {
      return false;
    }
    // Goes through `magnitude - 1` so that the lowest value never has to exist as a positive T.
    // For i8 -128: 128 - 1 = 127, negated -127, minus 1 gives -128. A negative value therefore
    // needs a magnitude of at least 1.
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
      // Read into a local first, so a failed value adds no entry to `out`. The key is moved only
      // after the pop, and a repeated key overwrites the earlier one, unlike in a record, where it
      // is an error.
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
    // The condition depends on T, so it fires only when this branch is instantiated for an
    // unsupported type.
    static_assert(sizeof(T) == 0, "no reader for this member type: declare it with describe()");
    return false;
  }
}

}  // namespace ivra::text
