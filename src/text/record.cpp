/*
 * Turns the nodes of a parsed tree into typed values, or into the one error that ends a reading,
 * under the rules of three dialects. A Cursor carries a single reading: a caller pushes a key or
 * index, calls a reader and pops again, and a reader that fails stores the error with the path as
 * it stands and returns false, which has to be passed straight up. JSON is judged by the node's
 * kind, a YAML document mainly by a scalar's text and style, and a YAML value by what core_value
 * makes of it. Generic values are not converted but walked whole by check_any, which compares
 * mapping keys through a canonical text. The free functions ahead of the class build those key
 * texts and the wording of messages.
 */
#include "text/record.hpp"

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "text/number.hpp"
#include "text/unicode.hpp"

namespace ivra::text {
namespace {

// Sign and magnitude are kept apart, so the lowest i64 and the highest u64 both print without a
// signed conversion that could overflow.
std::string integer_text(Integer value) {
  std::string digits = std::to_string(value.magnitude);
  return value.negative ? "-" + digits : digits;
}

// Magnitudes above 2^53 may round to the nearest double; no error is given for that.
double integer_double(Integer value) {
  const auto magnitude = static_cast<double>(value.magnitude);
  return value.negative ? -magnitude : magnitude;
}

// A float as YAML messages show it: plain decimal with a fraction ("150.0",
// "0.0001"), "inf", "-inf", "NaN".
std::string float_text(double value) {
  std::string text = plain_number_text(value);
  // A whole number gets its fraction here, so 150 reads as a float and not as an integer in the
  // message. The finite test keeps ".0" off "inf" and "NaN", which have no point either.
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

// A text quoted with the escapes people know from debug output.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    unsigned code = 0;
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      code = static_cast<unsigned char>(text[++i]);  // C1 control
    } else {
      // Bytes of longer UTF-8 sequences pass through one at a time, which leaves the character
      // whole.
      out += static_cast<char>(c);
      continue;
    }
    // The code is at most 0x9F, two hex digits, so to_chars cannot run out of room and its error
    // code needs no check.
    char hex[8];
    const auto [end, ec] = std::to_chars(hex, hex + sizeof hex, code, 16);
    (void)ec;
    out += "\\u{" + std::string(hex, end) + "}";
  }
  out += '"';
  return valid_utf8(out);
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
// (Built by appending: g++ 12 warns falsely about `"x" + std::string`.)
std::string one_of(std::span<const std::string_view> names) {
  const auto quoted_name = [](std::string& out, std::string_view name) {
    out += '`';
    out += name;
    out += '`';
  };
  std::string out;
  if (names.size() == 2) {
    quoted_name(out, names[0]);
    out += " or ";
    quoted_name(out, names[1]);
    return out;
  }
  // A single name stands alone without a lead-in. Callers handle an empty list themselves, since
  // it would leave a bare "one of ".
  if (names.size() != 1) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    quoted_name(out, names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> spellings) {
  std::string out = "unknown variant `" + std::string(text) + "`, ";
  out += spellings.empty() ? "there are no variants" : "expected " + one_of(spellings);
  return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> names) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  out += names.empty() ? "there are no fields" : "expected " + one_of(names);
  return out;
}

bool is_plain(const Node& node) { return node.kind == NodeKind::scalar && node.style == ScalarStyle::plain; }

// A quoted empty scalar does not count: `key: ""` is a text, while `key:` with nothing after it is
// the empty value that may stand for an empty record, list or map.
bool is_plain_empty(const Node& node) { return is_plain(node) && node.text.empty(); }

bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// A plain decimal integer too large for 64 bits: its digits, as an integer
// the way people wrote it ("+" dropped).
std::optional<std::string> big_integer(std::string_view s) {
  // Only the form is checked, not the size, so this is meant to be asked after yaml_integer has
  // given up. "+18446744073709551616" gives the digits without the plus, "-5" keeps its sign, and
  // "007" gives nothing because of the leading zero.
  std::string sign;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') sign = "-";
    s.remove_prefix(1);
  }
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return sign + std::string(s);
}

// What a value is, for telling keys of a generic mapping apart: equal keys
// give equal texts. Scalars by their core-schema value, collections by their
// contents in order, custom tags kept.
void append_canonical(std::string& out, const Node& node) {
  // Tags, texts and collections carry their length or count in front, so no content can imitate
  // the start of another value and no closing mark is needed. The list [1, "a"] becomes
  // "[2:i1;s1:a".
  if (has_custom_tag(node)) out += "!" + std::to_string(node.tag.size()) + ":" + node.tag;
  const CoreValue v = core_value(node);
  switch (v.kind) {
    case CoreKind::null: out += 'n'; return;
    case CoreKind::boolean: out += v.boolean ? "b1" : "b0"; return;
    case CoreKind::integer: out += "i" + integer_text(v.integer) + ";"; return;
    case CoreKind::floating:
      // Adding 0.0 turns -0.0 into 0.0, so both zeros are one key. NaN never equals itself as a
      // number, but here each NaN gives the same text and a second one counts as a repeat. The
      // integer 1 and the float 1.0 stay different keys through their letters i and f.
      out += "f" + (std::isnan(v.floating) ? std::string("nan") : json_float_text(v.floating + 0.0)) + ";";
      return;
    case CoreKind::string: out += "s" + std::to_string(v.text.size()) + ":" + std::string(v.text); return;
    case CoreKind::sequence:
      out += "[" + std::to_string(node.items.size()) + ":";
      for (const NodePtr& item : node.items) append_canonical(out, *item);
      return;
    case CoreKind::mapping:
      out += "{" + std::to_string(node.entries.size()) + ":";
      // Entries are taken in written order, so as keys {a: 1, b: 2} and {b: 2, a: 1} are
      // different.
      for (const Entry& entry : node.entries) {
        append_canonical(out, *entry.key);
        append_canonical(out, *entry.value);
      }
      return;
  }
}

std::string duplicate_entry(const Node& key) {
  // Tagged and collection keys get the general wording, as their value alone would not tell which
  // key is meant.
  if (has_custom_tag(key)) return "duplicate entry in YAML map";
  const CoreValue v = core_value(key);
  switch (v.kind) {
    case CoreKind::null: return "duplicate entry with null key";
    case CoreKind::boolean: return std::string("duplicate entry with key `") + (v.boolean ? "true" : "false") + "`";
    case CoreKind::integer: return "duplicate entry with key " + integer_text(v.integer);
    case CoreKind::floating: {
      // Infinities and NaN are named by their YAML spellings, because JSON has no number for them.
      std::string number = std::isnan(v.floating)   ? ".nan"
                           : std::isinf(v.floating) ? (v.floating > 0 ? ".inf" : "-.inf")
                                                    : json_float_text(v.floating);
      return "duplicate entry with key " + number;
    }
    case CoreKind::string: return "duplicate entry with key " + quoted(v.text);
    default: return "duplicate entry in YAML map";
  }
}

}  // namespace

// The document is borrowed, not owned, and must outlive the cursor. It is null for a YAML value
// read from an existing tree, which fail_cut allows for.
Cursor::Cursor(Dialect dialect, const Document* document) : dialect_(dialect), document_(document) {}

std::string Cursor::path_text() const {
  std::string out;
  for (const Segment& segment : path_) {
    if (segment.is_index) {
      out += '[';
      out += std::to_string(segment.index);
      out += ']';
    } else {
      // The dot goes only between parts, never in front: the segments match, 0, manufacturer_id
      // give "match[0].manufacturer_id", and a list at the root starts with "[0]".
      if (!out.empty()) out += '.';
      out += segment.key;
    }
  }
  return out;
}

// The key is copied into the segment, so the view passed in may end before the matching pop.
void Cursor::push_key(std::string_view key) { path_.push_back({std::string(key), 0, false}); }

void Cursor::push_index(std::size_t index) { path_.push_back({{}, index, true}); }

// Needs a segment to remove: each push must be matched by exactly one pop, also on the way out
// after a failure.
void Cursor::pop() { path_.pop_back(); }

bool Cursor::fail_at(std::optional<Position> position, std::string message) {
  // The path is turned into text at once, so pops made while the failure travels up do not change
  // it. An earlier error would be replaced, which is why readers stop at the first false.
  error_ = ReadError{path_text(), std::move(message), position, false};
  return false;
}

bool Cursor::fail(const Node& node, std::string message) {
  // YAML messages leave out a place at the very start of the text.
  const bool shown = dialect_ == Dialect::json || node.position.offset != 0;
  return fail_at(shown ? std::optional<Position>(node.position) : std::nullopt, std::move(message));
}

bool Cursor::fail_cut() {
  if (document_ && document_->cut) {
    // The cut found by the parser keeps its own path and place; the current path is used only when
    // there is no such cut to copy.
    error_ = *document_->cut;
  } else {
    error_ = ReadError{path_text(), "the value is incomplete", std::nullopt, true};
  }
  return false;
}

std::string Cursor::found(const Node& node) const {
  if (dialect_ == Dialect::json) {
    switch (node.kind) {
      case NodeKind::null: return "null";
      case NodeKind::boolean: return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
      case NodeKind::integer: return "integer `" + integer_text(node.integer) + "`";
      case NodeKind::floating: return "floating point `" + json_float_text(node.floating) + "`";
      case NodeKind::string: return "string " + quoted(node.text);
      case NodeKind::sequence: return "sequence";
      case NodeKind::mapping: return "map";
      case NodeKind::scalar: return "string " + quoted(node.text);
    }
  }
  // Both YAML dialects describe a value by its core type, even where the reader looked at the raw
  // text: a plain 5 where a boolean is wanted gives "invalid type: integer `5`, expected a
  // boolean".
  const CoreValue v = core_value(node);
  switch (v.kind) {
    case CoreKind::null: return "unit value";
    case CoreKind::boolean: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case CoreKind::integer: return "integer `" + integer_text(v.integer) + "`";
    case CoreKind::floating: return "floating point `" + float_text(v.floating) + "`";
    case CoreKind::string: return "string " + quoted(v.text);
    case CoreKind::sequence: return "sequence";
    case CoreKind::mapping: return "map";
  }
  return "value";
}

bool Cursor::invalid_type(const Node& node, std::string_view expected) {
  return fail(node, "invalid type: " + found(node) + ", expected " + std::string(expected));
}

bool Cursor::read_text(const Node& node, std::string& out) {
  switch (dialect_) {
    case Dialect::json:
      if (node.kind != NodeKind::string) return invalid_type(node, "a string");
      out = node.text;
      return true;
    case Dialect::yaml_document:
      // Any scalar will do here, plain or quoted, so a plain 5 fills a text member with "5". In
      // the yaml_value dialect the same 5 is an integer first and is refused.
      if (node.kind != NodeKind::scalar) return invalid_type(node, "a string");
      out = node.text;
      return true;
    case Dialect::yaml_value: {
      const CoreValue v = core_value(node);
      if (v.kind != CoreKind::string) return invalid_type(node, "a string");
      out = std::string(v.text);
      return true;
    }
  }
  return false;
}

bool Cursor::read_bool(const Node& node, bool& out) {
  if (dialect_ == Dialect::json) {
    if (node.kind != NodeKind::boolean) return invalid_type(node, "a boolean");
    out = node.boolean;
    return true;
  }
  // The style is tested before the core schema is asked, so a quoted "true" stays a text whatever
  // its tag.
  if (dialect_ == Dialect::yaml_document && !is_plain(node)) return invalid_type(node, "a boolean");
  const CoreValue v = core_value(node);
  if (v.kind != CoreKind::boolean) return invalid_type(node, "a boolean");
  out = v.boolean;
  return true;
}

bool Cursor::read_f64(const Node& node, double& out) {
  switch (dialect_) {
    case Dialect::json:
      if (node.kind == NodeKind::floating) {
        out = node.floating;
        return true;
      }
      // A whole number is accepted where a float is wanted, so 5 reads as 5.0.
      if (node.kind == NodeKind::integer) {
        out = integer_double(node.integer);
        return true;
      }
      return invalid_type(node, "f64");
    case Dialect::yaml_document:
      if (is_plain(node)) {
        if (auto v = yaml_float(node.text)) {
          out = *v;
          return true;
        }
      }
      return invalid_type(node, "f64");
    case Dialect::yaml_value: {
      const CoreValue v = core_value(node);
      if (v.kind == CoreKind::floating) {
        out = v.floating;
        return true;
      }
      if (v.kind == CoreKind::integer) {
        out = integer_double(v.integer);
        return true;
      }
      return invalid_type(node, "f64");
    }
  }
  return false;
}

bool Cursor::read_integer(const Node& node, std::uint64_t min_magnitude, std::uint64_t max, std::string_view name,
                          Integer& out) {
  // Stays empty when the node is no integer at all, which is a wrong type; an integer outside the
  // bounds is a wrong value and has another message. A JSON floating node is a wrong type even if
  // its value is whole.
  std::optional<Integer> value;
  switch (dialect_) {
    case Dialect::json:
      if (node.kind == NodeKind::integer) value = node.integer;
      break;
    case Dialect::yaml_document:
      if (is_plain(node)) {
        value = yaml_integer(node.text);
        // Digits that do not fit 64 bits still look like an integer to the reader of the message,
        // so they are reported as a value out of range and not as a wrong type.
        if (!value) {
          if (auto digits = big_integer(node.text)) {
            return fail(node, "invalid value: integer `" + *digits + "`, expected " + std::string(name));
          }
        }
      }
      break;
    case Dialect::yaml_value: {
      const CoreValue v = core_value(node);
      if (v.kind == CoreKind::integer) value = v.integer;
      break;
    }
  }
  if (!value) return invalid_type(node, name);
  // The lower bound is given as a magnitude because it can be one larger than the upper: for i8
  // they are 128 and 127, so -128 passes and -129 fails. With a minimum of 0, as for unsigned
  // types, any negative number with a nonzero magnitude fails.
  if (value->negative ? value->magnitude > min_magnitude : value->magnitude > max) {
    return fail(node, "invalid value: integer `" + integer_text(*value) + "`, expected " + std::string(name));
  }
  out = *value;
  return true;
}

bool Cursor::is_none(const Node& node) const {
  switch (dialect_) {
    case Dialect::json: return node.kind == NodeKind::null;
    // Only plain scalars can mean none; a quoted "null" or "~" is a text.
    case Dialect::yaml_document: return is_plain(node) && is_null_text(node.text);
    case Dialect::yaml_value: return core_value(node).kind == CoreKind::null;
  }
  return false;
}

bool Cursor::read_spelling(const Node& node, std::span<const std::string_view> spellings, std::string_view expecting,
                           std::size_t& index) {
  const Node* spelled = &node;
  std::string_view text;
  switch (dialect_) {
    case Dialect::json:
      // An object that was cut, or has no key or several, falls to the type error below, since it
      // cannot be taken as a single spelling.
      if (node.kind == NodeKind::mapping && node.entries.size() == 1 && !node.cut) {
        // {"adv": null} names the variant too.
        spelled = node.entries[0].key.get();
        const Node& value = *node.entries[0].value;
        bool known = false;
        for (std::string_view s : spellings) known = known || s == spelled->text;
        // The value is judged only when the key is a known spelling. {"adv": 1} fails on the value
        // if "adv" is known; otherwise the unknown key, which comes first in the text, is the
        // error.
        if (known && value.kind != NodeKind::null) return invalid_type(value, "unit variant");
      } else if (node.kind != NodeKind::string) {
        return invalid_type(node, expecting);
      }
      text = spelled->text;
      break;
    case Dialect::yaml_document:
      if (node.kind != NodeKind::scalar) return invalid_type(node, expecting);
      text = node.text;
      break;
    case Dialect::yaml_value: {
      const CoreValue v = core_value(node);
      if (v.kind != CoreKind::string) return invalid_type(node, expecting);
      text = v.text;
      break;
    }
  }
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (spellings[i] == text) {
      index = i;
      return true;
    }
  }
  // The place is the spelling itself, which in the object form is the key and not the opening
  // bracket.
  return fail(*spelled, unknown_variant(text, spellings));
}

bool Cursor::check_any(const NodePtr& node) {
  if (node->kind != NodeKind::sequence && node->kind != NodeKind::mapping) return true;
  // Aliases make several parents share one node. Without this set, lists that each name the
  // previous one twice would double the walk at every level, about a million visits after twenty.
  // The set holds bare addresses, so checked nodes must stay alive as long as the cursor.
  if (checked_.contains(node.get())) return true;
  if (node->kind == NodeKind::sequence) {
    for (std::size_t i = 0; i < node->items.size(); ++i) {
      push_index(i);
      const bool ok = check_any(node->items[i]);
      pop();
      if (!ok) return false;
    }
  } else if (node->kind == NodeKind::mapping) {
    std::unordered_set<std::string> keys;
    for (const Entry& entry : node->entries) {
      // A key may itself be a collection with repeated keys inside. It has no name to show yet, so
      // the path has "?" in its place.
      push_key("?");
      const bool key_ok = check_any(entry.key);
      pop();
      if (!key_ok) return false;
      std::string canonical;
      append_canonical(canonical, *entry.key);
      // The repeat is reported before the second value is looked at, which keeps document order.
      // The key's segment is already popped, so the path names the mapping that holds both keys.
      if (!keys.insert(std::move(canonical)).second) return fail(*node, duplicate_entry(*entry.key));
      const CoreValue key = core_value(*entry.key);
      push_key(key.kind == CoreKind::string && !has_custom_tag(*entry.key) ? key.text : "?");
      const bool ok = check_any(entry.value);
      pop();
      if (!ok) return false;
    }
  }
  // Comes after the children, so a problem met before the cut is the one reported. A node enters
  // checked_ only once it is whole and free of repeats.
  if (node->cut) return fail_cut();
  checked_.insert(node.get());
  return true;
}

bool Cursor::read_any(const NodePtr& node, AnyValue& out) {
  if (!check_any(node)) return false;
  // The tree is shared, not copied, so changing the node later would change this value too.
  out.node = node;
  return true;
}

bool Cursor::read_any_mapping(const NodePtr& node, AnyMapping& out) {
  // In a document only an empty plain value counts, so `settings: ~` is refused here while
  // `settings:` is an empty mapping. In the yaml_value dialect both are null and both are
  // accepted.
  const bool empty = dialect_ == Dialect::yaml_document ? is_plain_empty(*node)
                     : dialect_ == Dialect::yaml_value  ? core_value(*node).kind == CoreKind::null
                                                        : false;
  if (empty) {
    // A fresh node is made because the original may be shared through aliases. It takes over the
    // position and end, so later messages about the mapping still point into the text.
    auto mapping = std::make_shared<Node>();
    mapping->kind = NodeKind::mapping;
    mapping->position = node->position;
    mapping->end = node->end;
    out.node = std::move(mapping);
    return true;
  }
  if (node->kind != NodeKind::mapping) {
    return invalid_type(*node, dialect_ == Dialect::json ? "a map" : "a YAML mapping");
  }
  if (!check_any(node)) return false;
  out.node = node;
  return true;
}

bool Cursor::list_items(const Node& node, std::string_view expecting, std::span<const NodePtr>& items) {
  if (node.kind == NodeKind::sequence) {
    // The span looks into the node and is valid only while the node lives. A cut list is returned
    // like any other: node.cut is not looked at here.
    items = node.items;
    return true;
  }
  // Unlike map_entries and record_shape, null is not an empty list in the yaml_value dialect; it
  // is a type error.
  if (dialect_ == Dialect::yaml_document && is_plain_empty(node)) {
    items = {};
    return true;
  }
  return invalid_type(node, expecting);
}

bool Cursor::map_entries(const Node& node, std::span<const Entry>& entries) {
  if (node.kind == NodeKind::mapping) {
    entries = node.entries;
    return true;
  }
  if ((dialect_ == Dialect::yaml_document && is_plain_empty(node)) ||
      (dialect_ == Dialect::yaml_value && core_value(node).kind == CoreKind::null)) {
    entries = {};
    return true;
  }
  return invalid_type(node, "a map");
}

bool Cursor::map_key(const Node& key, std::string& out) { return read_text(key, out); }

bool Cursor::record_shape(const Node& node, std::string_view expecting, RecordShape& out) {
  // Clears what an earlier call left, so the empty YAML record below can return with no entries
  // and no items.
  out = {};
  if (node.kind == NodeKind::mapping) {
    out.entries = node.entries;
    return true;
  }
  if (dialect_ == Dialect::json && node.kind == NodeKind::sequence) {
    out.is_array = true;
    out.items = node.items;
    return true;
  }
  if ((dialect_ == Dialect::yaml_document && is_plain_empty(node)) ||
      (dialect_ == Dialect::yaml_value && core_value(node).kind == CoreKind::null)) {
    return true;
  }
  return invalid_type(node, expecting);
}

bool Cursor::record_key(const Entry& entry, std::span<const std::string_view> names, std::string_view skip,
                        std::size_t& index) {
  const Node& key = *entry.key;
  std::string_view text;
  switch (dialect_) {
    case Dialect::json: text = key.text; break;
    case Dialect::yaml_document:
      if (key.kind != NodeKind::scalar) return invalid_type(key, "field identifier");
      text = key.text;
      break;
    case Dialect::yaml_value: {
      const CoreValue v = core_value(key);
      if (v.kind != CoreKind::string) return invalid_type(key, "field identifier");
      text = v.text;
      break;
    }
  }
  // One past the last name means the key is to be skipped, so callers must test for it before
  // using the index on the names.
  index = names.size();
  // Tested before the names, so that the tag of a union, already read by union_tag, is not refused
  // as an unknown field.
  if (!skip.empty() && text == skip) return true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) {
      index = i;
      return true;
    }
  }
  if (dialect_ == Dialect::json) return true;
  return fail(key, unknown_field(text, names));
}

bool Cursor::duplicate_field(const Node& record, const Entry& entry, std::string_view name) {
  return fail(dialect_ == Dialect::json ? *entry.key : record, "duplicate field `" + std::string(name) + "`");
}

bool Cursor::missing_field(const Node& record, std::string_view name) {
  std::string message = "missing field `" + std::string(name) + "`";
  // Calls fail_at directly because the place is the record's end, where the key was finally known
  // to be absent; fail would use its start.
  if (dialect_ == Dialect::json) return fail_at(record.end, std::move(message));
  return fail(record, std::move(message));
}

bool Cursor::too_few_elements(const Node& record, std::size_t count, std::string_view expecting, std::size_t keys) {
  return fail_at(record.end, "invalid length " + std::to_string(count) + ", expected " + std::string(expecting) +
                                 " with " + std::to_string(keys) + " elements");
}

bool Cursor::too_many_elements(const Node& record, std::size_t count, std::size_t keys) {
  // The false returned here is dropped so that the flag can be set on the error just stored;
  // error_ is empty before this call.
  fail_at(record.end, "invalid length " + std::to_string(count) + ", expected " + std::to_string(keys) +
                          (keys == 1 ? " element" : " elements") + " in sequence");
  // Values left over after the record read like text left over after a
  // value: a fault of the text's form rather than of its shape.
  error_->syntax = true;
  return false;
}

bool Cursor::union_tag(const Node& node, std::string_view tag_key, std::string_view expecting,
                       std::span<const std::string_view> tags, std::size_t& index) {
  if (node.kind == NodeKind::sequence) {
    // If the text stopped before the first item, the tag may have been about to follow, so the cut
    // is the error and not a missing field.
    if (node.items.empty()) return node.cut ? fail_cut() : missing_field(node, tag_key);
    return read_spelling(*node.items[0], tags, "variant identifier", index);
  }
  if (node.kind != NodeKind::mapping) return invalid_type(node, expecting);
  bool found_tag = false;
  // The walk goes on after the tag is found, because a second one further down must be refused.
  for (const Entry& entry : node.entries) {
    const Node& key = *entry.key;
    // Keys of other kinds cannot spell the tag key. They are passed over here without complaint
    // and left to the reading of the record.
    if (key.kind != NodeKind::string && key.kind != NodeKind::scalar) continue;
    if (key.text != tag_key) continue;
    if (found_tag) return duplicate_field(node, entry, tag_key);
    found_tag = true;
    if (!read_spelling(*entry.value, tags, "variant identifier", index)) return false;
  }
  // With the tag known, a cut later in the mapping is not reported here, so that problems in the
  // record's earlier values can still come first.
  if (found_tag) return true;
  return node.cut ? fail_cut() : missing_field(node, tag_key);
}

// Nothing inside is checked, so a key repeated within an ignored value passes unnoticed.
bool Cursor::ignore(const Node& node) { return node.cut ? fail_cut() : true; }

}  // namespace ivra::text
