/*
 * Decides which type a scalar text has under the YAML core schema and formats reading errors.
 * `core_value` passes JSON values and containers through, lets a core tag or a quoted style settle
 * the type of a YAML scalar, and leaves the rest to `core_scalar`. That function tries null,
 * boolean, integer, float and finally text, and this order matters because the float grammar also
 * accepts whole numbers. The helpers keep no state and return an empty optional when a text does
 * not fit. Text results are views into the caller's storage.
 */
#include "text/tree.hpp"

#include <array>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <limits>

namespace ivra::text {

std::string ReadError::text() const {
  if (path.empty()) return text_without_path();
  return path + ": " + text_without_path();
}

std::string ReadError::text_without_path() const {
  std::string out = message;
  if (position) {
    out += " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
  }
  return out;
}

namespace {

bool starts_with_sign(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-'); }

// Letters of either case count from 10, and 99 lies above every radix in use, so the caller's
// single `d >= radix` test rejects foreign characters and too large digits alike.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Digits in `radix`, at least one, no sign, no separators; the value when it
// is at most `limit`.
std::optional<std::uint64_t> parse_digits(std::string_view s, int radix, std::uint64_t limit) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const int d = digit_value(c);
    if (d >= radix) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(d);
    // Tests before multiplying, so `value` cannot overflow. With the u64 limit and
    // 1844674407370955161 read so far, a next digit 5 gives (limit - 5) / 10 = 1844674407370955161
    // and passes, while 6 gives 1844674407370955160 and is refused.
    if (value > (limit - digit) / static_cast<std::uint64_t>(radix)) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + digit;
  }
  return value;
}

// Leading zeros followed by more digits make a text, not a number.
bool digits_but_not_number(std::string_view s) {
  if (starts_with_sign(s)) s.remove_prefix(1);
  if (s.size() < 2 || s[0] != '0') return false;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects the sign to be stripped already. Prefixes are lower case only, so `0X1F` gives 0, which
// callers take as no prefix.
int prefix_radix(std::string_view s) {
  if (s.size() < 2 || s[0] != '0') return 0;
  if (s[1] == 'x') return 16;
  if (s[1] == 'o') return 8;
  if (s[1] == 'b') return 2;
  return 0;
}

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t i64_min_magnitude = std::uint64_t{1} << 63;

std::optional<Integer> parse_unsigned(std::string_view s) {
  std::string_view unpositive = s;
  if (!unpositive.empty() && unpositive[0] == '+') unpositive.remove_prefix(1);
  if (const int radix = prefix_radix(unpositive)) {
    const std::string_view rest = unpositive.substr(2);
    // A sign may stand only before the prefix: `+0x1F` is 31, `0x+1F` is no integer.
    if (starts_with_sign(rest)) return std::nullopt;
    if (auto v = parse_digits(rest, radix, u64_max)) return Integer{false, *v};
  }
  // Gets `s` with its sign still on, which the helper strips itself, so `+007` is refused just as
  // `007` is.
  if (starts_with_sign(unpositive) || digits_but_not_number(s)) return std::nullopt;
  if (auto v = parse_digits(unpositive, 10, u64_max)) return Integer{false, *v};
  return std::nullopt;
}

// The limit of 2^63 admits the lowest i64, -9223372036854775808, and nothing below it. A zero
// drops its sign, so `-0` gives `negative` false and magnitude 0; no negative zero leaves here.
std::optional<Integer> parse_negative(std::string_view s) {
  if (s.empty() || s[0] != '-') return std::nullopt;
  const std::string_view unsigned_part = s.substr(1);
  if (const int radix = prefix_radix(unsigned_part)) {
    const std::string_view rest = unsigned_part.substr(2);
    if (starts_with_sign(rest)) return std::nullopt;
    if (auto v = parse_digits(rest, radix, i64_min_magnitude)) return Integer{*v != 0, *v};
  }
  if (starts_with_sign(unsigned_part) || digits_but_not_number(s)) return std::nullopt;
  if (auto v = parse_digits(unsigned_part, 10, i64_min_magnitude)) return Integer{*v != 0, *v};
  return std::nullopt;
}

// A YAML integer: decimal, or with 0x / 0o / 0b, an optional sign, within
// u64 or i64.
std::optional<Integer> parse_integer(std::string_view s) {
  if (auto v = parse_unsigned(s)) return v;
  return parse_negative(s);
}

// The decimal number grammar: [sign] (digits [. digits] | . digits)
// [(e|E) [sign] digits].
bool decimal_grammar(std::string_view s) {
  // `digits` counts both sides of the point, so `5.` and `.5` pass while a lone `.` fails. An `e`
  // needs at least one digit after it, and the final test refuses trailing characters.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

// A text of `decimal_grammar` as the nearest double; overflow gives an
// infinity and underflow zero, as decimal parsing does.
double decimal_value(std::string_view s) {
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // Out of range only far from 1: the decimal exponent of the first
    // significant digit tells overflow from underflow.
    const std::size_t e = std::min(s.find_first_of("eE"), s.size());
    const std::string_view mantissa = s.substr(0, e);
    const std::string_view whole = mantissa.substr(0, std::min(mantissa.find('.'), mantissa.size()));
    const std::string_view fraction = mantissa.substr(std::min(whole.size() + 1, mantissa.size()));
    const std::size_t first = whole.find_first_not_of('0');
    // The power of ten when the number is written as 0.d... with a nonzero first digit. `1e400`
    // gives 1 + 400 = 401, an infinity; `0.001e-400` gives -2 - 400 = -402, a zero.
    long long magnitude = first != std::string_view::npos
                              ? static_cast<long long>(whole.size() - first)
                              : -static_cast<long long>(std::min(fraction.find_first_not_of('0'), fraction.size()));
    if (e < s.size()) {
      long long exponent = 0;
      std::string_view digits = s.substr(e + 1);
      const bool exponent_negative = !digits.empty() && digits[0] == '-';
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
      // The cap keeps a very long exponent from overflowing `long long`, and at that size the sign
      // of the sum still decides the result.
      for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
      magnitude += exponent_negative ? -exponent : exponent;
    }
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

std::optional<double> parse_float(std::string_view s) {
  std::string_view unpositive = s;
  if (!s.empty() && s[0] == '+') {
    unpositive.remove_prefix(1);
    // Without this, `+-1` would pass, since the grammar below accepts a sign of its own.
    if (starts_with_sign(unpositive)) return std::nullopt;
  }
  if (unpositive == ".inf" || unpositive == ".Inf" || unpositive == ".INF") {
    return std::numeric_limits<double>::infinity();
  }
  // Compared with `s` rather than `unpositive`, so `+.nan` is not a NaN, although `+.inf` above is
  // an infinity.
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!decimal_grammar(unpositive)) return std::nullopt;
  const double value = decimal_value(unpositive);
  // Overflow is refused here, so `core_scalar` keeps `1e400` as text; underflow passes as zero.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<bool> parse_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";

CoreValue text_value(std::string_view text) {
  CoreValue v;
  v.kind = CoreKind::string;
  v.text = text;
  return v;
}

}  // namespace

std::optional<Integer> yaml_integer(std::string_view plain_text) { return parse_integer(plain_text); }

std::optional<double> yaml_float(std::string_view plain_text) { return parse_float(plain_text); }

CoreValue core_scalar(std::string_view s) {
  CoreValue v;
  if (is_null_text(s)) return v;
  if (auto b = parse_bool(s)) {
    v.kind = CoreKind::boolean;
    v.boolean = *b;
    return v;
  }
  if (auto i = parse_integer(s)) {
    v.kind = CoreKind::integer;
    v.integer = *i;
    return v;
  }
  // The float grammar allows leading zeros, so without this test `007` would become 7.0 instead of
  // text. Whole numbers beyond u64 and i64 do get here and turn into floats. `yaml_float` has no
  // such test and reads `007` as 7.
  if (!digits_but_not_number(s)) {
    if (auto f = parse_float(s)) {
      v.kind = CoreKind::floating;
      v.floating = *f;
      return v;
    }
  }
  return text_value(s);
}

bool has_custom_tag(const Node& node) {
  if (node.tag.empty()) return false;
  if (!node.tag.starts_with(core_tag_prefix)) return true;
  static constexpr std::array<std::string_view, 7> core{"str", "int", "float", "bool", "null", "seq", "map"};
  const std::string_view name = std::string_view(node.tag).substr(core_tag_prefix.size());
  for (std::string_view c : core) {
    if (name == c) return false;
  }
  // An unknown name under the core prefix counts as custom too, for example `!!set`.
  return true;
}

CoreValue core_value(const Node& node) {
  CoreValue v;
  switch (node.kind) {
    case NodeKind::null: return v;
    case NodeKind::boolean:
      v.kind = CoreKind::boolean;
      v.boolean = node.boolean;
      return v;
    case NodeKind::integer:
      v.kind = CoreKind::integer;
      v.integer = node.integer;
      return v;
    case NodeKind::floating:
      v.kind = CoreKind::floating;
      v.floating = node.floating;
      return v;
    case NodeKind::string: return text_value(node.text);
    case NodeKind::sequence: v.kind = CoreKind::sequence; return v;
    case NodeKind::mapping: v.kind = CoreKind::mapping; return v;
    case NodeKind::scalar: break;
  }
  if (node.tag.starts_with(core_tag_prefix)) {
    const std::string_view name = std::string_view(node.tag).substr(core_tag_prefix.size());
    // Typed by look whatever the style, so `!!int "5"` is an integer even though it is quoted.
    const CoreValue look = core_scalar(node.text);
    if (name == "str") return text_value(node.text);
    if (name == "null" && look.kind == CoreKind::null) return look;
    if (name == "bool" && look.kind == CoreKind::boolean) return look;
    if (name == "int" && look.kind == CoreKind::integer) return look;
    if (name == "float" && look.kind == CoreKind::floating) return look;
    // A whole number under `!!float` is converted, so `!!float 3` gives 3.0; above 2^53 the
    // conversion may round.
    if (name == "float" && look.kind == CoreKind::integer) {
      v.kind = CoreKind::floating;
      const double magnitude = static_cast<double>(look.integer.magnitude);
      v.floating = look.integer.negative ? -magnitude : magnitude;
      return v;
    }
    // A tag that does not fit its text makes it a string: `!!int abc` is the text `abc`. Other
    // core names, such as `seq`, go on to the style test.
    if (name == "null" || name == "bool" || name == "int" || name == "float") return text_value(node.text);
  }
  if (node.style != ScalarStyle::plain) return text_value(node.text);
  return core_scalar(node.text);
}

}  // namespace ivra::text
