/*
 * Turns the YAML text of one table into the engine's `Table`, collecting problems as text lines
 * instead of stopping at the first. `compile_table` reads the text into a source struct, then
 * passes its sections to the routines of `Compiler` and to `compile_writes`, which turn expression
 * texts into trees. They share one vector of error lines, and its growth during the call decides
 * whether a table is given. The routines may therefore return incomplete parts after a problem, as
 * long as they have added a line. Only text that cannot be read into the source struct ends the
 * work early.
 */
#include "registry/compile.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "registry/exprparse.hpp"
#include "text/hex.hpp"
#include "text/number.hpp"
#include "text/unicode.hpp"

namespace ivra::registry {
namespace {

constexpr std::size_t max_layout_parts = 32;

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 1 to `longest` bytes, the first a lower-case letter, the others lower-case
// letters, digits or `extra`.
bool is_name(std::string_view text, std::size_t longest, char extra) {
  // The empty test must come before `text[0]` is read. The length counts bytes, which equals
  // characters for an accepted name because only ASCII passes the loop.
  if (text.empty() || text.size() > longest || !is_lower(text[0])) return false;
  for (char c : text) {
    if (!is_lower(c) && !is_digit(c) && c != extra) return false;
  }
  return true;
}

// `rate` and `wheel` are words of the expression language. The parser looks a bare name up among
// the parts first, so a part with such a name would hide the word.
bool is_part_name(std::string_view name) { return is_name(name, 60, '_') && name != "rate" && name != "wheel"; }

// `text` without any Unicode white space, wherever it stands.
std::string without_white_space(std::string_view text) {
  std::string out;
  // The step is the length of a whole code point, so white space of several bytes is dropped
  // entirely and other characters are copied unbroken.
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, length] = text::next_code_point(text, i);
    if (!text::is_white_space(c)) out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

// A frame as written ("0a 0b", "0A0b") as bytes; none unless what remains
// without white space is a non-empty, even run of hex digits.
std::optional<core::Bytes> frame_bytes(std::string_view frame) {
  auto bytes = text::unhex(without_white_space(frame));
  // A frame of nothing but white space leaves no digits and is refused here, so a returned frame
  // holds at least one byte. White space may stand inside a byte too: "0 a0b" reads as 0a 0b.
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// A key of a mapping in the `fields` tree as text: a string, its own tag
// (if any) left aside; none for any other value.
std::optional<std::string_view> key_text(const text::Node& key) {
  const text::CoreValue value = text::core_value(key);
  if (value.kind != text::CoreKind::string) return std::nullopt;
  return value.text;
}

// One table text's compilation: the lines go to `errors`, each with the
// file's label in front.
struct Compiler {
  // Both members refer to storage of the caller, which must outlive the `Compiler`. Lines already
  // in `errors` stay as they are.
  std::string_view file;
  std::vector<std::string>& errors;

  void line(std::string_view message) {
    std::string out(file);
    out += ": ";
    out += message;
    errors.push_back(std::move(out));
  }

  // The tree of `text`, or none after a line naming the expression by `label`.
  std::optional<core::Expr> parse(std::string_view text, std::span<const std::string> part_names,
                                  std::string_view label) {
    auto expr = parse_with(text, part_names);
    if (!expr) {
      line(std::string(label) + ": " + expr.error());
      return std::nullopt;
    }
    return std::move(*expr);
  }

  std::optional<core::Expr> parse_optional(const std::optional<std::string>& text,
                                            std::span<const std::string> part_names, std::string_view label) {
    // None means either that no text was given or that it was refused; only the added line tells
    // them apart. Callers can store the result unchecked, because any added line keeps
    // `compile_table` from returning the table.
    if (!text) return std::nullopt;
    return parse(*text, part_names, label);
  }

  void own_keys(const TableSrc& src, std::optional<std::string_view> expected_id);
  std::vector<core::MatchRule> match_rules(const TableSrc& src);
  std::optional<core::Layout> layout(const TableSrc& src);
  std::vector<core::TableField> field_rules(const TableSrc& src, std::span<const std::string> part_names,
                                            const KeySet& known_keys);
  // Sets `failed` whenever it returns none and never clears it, so the caller must start with
  // false.
  std::optional<core::RateSpec> rate(std::string_view key, const text::NodePtr& setting,
                                     std::span<const std::string> part_names, bool& failed);
};

void Compiler::own_keys(const TableSrc& src, std::optional<std::string_view> expected_id) {
  if (!is_table_id(src.id)) line("id '" + src.id + "' must be lower case letters, digits and -");
  // Without an expected id the file name rule is skipped.
  if (expected_id && src.id != *expected_id) line("the file must be named " + src.id + ".yaml");
  if (src.reader != "broadcast" && src.reader != "notify") {
    line("reader '" + src.reader + "' does not exist (readers: broadcast, notify)");
  }
  // Compares two truths, so it catches both a notify table without the section and any other table
  // with it. An unknown reader with a `notify:` section gets this line as well as the one above.
  if (src.notify.has_value() != (src.reader == "notify")) {
    line("`notify:` (service and characteristic) goes with `reader: notify`, and only with it");
  }
  if (src.status != "draft" && src.status != "experimental" && src.status != "stable") {
    line("status must be draft, experimental or stable");
  }
  // Trimmed first, so a provenance of blanks alone counts as missing.
  if (text::trim_white_space(src.provenance).empty()) {
    line("provenance is required: say where the knowledge of this device comes from");
  }
  if (src.verified_on.empty()) line("verified_on is required: the device and firmware this was checked on");
  if (src.version == 0) line("version starts at 1");
  // Both ends are allowed: 500 and 60000 pass, 499 and 60001 do not.
  if (src.stale_after_ms < 500 || src.stale_after_ms > 60000) line("stale_after_ms must be between 500 and 60000");
  if (src.match.empty()) line("at least one match rule is required");
}

std::vector<core::MatchRule> Compiler::match_rules(const TableSrc& src) {
  std::vector<core::MatchRule> rules;
  // Any reader other than `notify`, a misspelt one included, is judged by the broadcast rules
  // below.
  const bool notify = src.reader == "notify";
  for (std::size_t i = 0; i < src.match.size(); ++i) {
    const MatchSrc& m = src.match[i];
    const std::string rule = "match rule " + std::to_string(i + 1);
    // A blank prefix does not count as a ground for matching, although the rule built below still
    // carries it as written.
    const bool prefix = m.name_prefix && !text::trim_white_space(*m.name_prefix).empty();
    const bool company = m.manufacturer_id.has_value();
    if (!notify) {
      if (!prefix && !company) line(rule + ": a rule without manufacturer_id needs name_prefix");
      if (m.service) line(rule + ": `service` is for notify tables");
    } else {
      // An advertised service is enough on its own only in a notify table. `min_length` and `when`
      // narrow a rule but never satisfy this check.
      if (!prefix && !company && !m.service) {
        line(rule + ": give a name_prefix, a manufacturer_id or an advertised service");
      }
      if (m.when) line(rule + ": `when` reads a broadcast payload and has no meaning in a notify table");
    }
    // The rule is built even after a line was added, so that a bad `when` is reported in the same
    // pass. `when` is parsed without part names, so naming a layout part in it is refused.
    rules.push_back({.name_prefix = m.name_prefix,
                     .service = m.service,
                     .when = parse_optional(m.when, {}, rule + " when"),
                     .min_length = m.min_length,
                     .manufacturer_id = m.manufacturer_id});
  }
  return rules;
}

std::optional<core::Layout> Compiler::layout(const TableSrc& src) {
  if (!src.layout) return std::nullopt;
  const LayoutSrc& l = *src.layout;
  // A wrong count only adds a line; the parts are still walked so that their own problems show
  // too.
  if (l.parts.empty() || l.parts.size() > max_layout_parts) {
    line("layout: between 1 and " + std::to_string(max_layout_parts) + " parts");
  }
  core::Layout out{.start = l.start, .parts = {}};
  // Holds only accepted names, as views into `src`. For parts `a`, `a`, `B`, the second `a` is
  // reported as used and `B` for its capital, while the first `a` passes.
  std::vector<std::string_view> good_names;
  for (const PartSrc& part : l.parts) {
    const bool used = std::find(good_names.begin(), good_names.end(), part.name) != good_names.end();
    if (!is_part_name(part.name) || used) {
      line("layout part '" + part.name +
           "': names are lower case letters, digits and _, not rate or wheel, and each used once");
    } else {
      good_names.push_back(part.name);
    }
    // Parts are added in written order, refused names included. Expressions refer to a part by its
    // index in the written list, so skipping or reordering entries here would shift those
    // references.
    out.parts.push_back({.name = part.name,
                         .present_when = parse_optional(part.when, {}, "layout part '" + part.name + "' when"),
                         .repeat = part.repeat,
                         .type = part.type});
  }
  return out;
}

std::optional<core::RateSpec> Compiler::rate(std::string_view key, const text::NodePtr& setting,
                                             std::span<const std::string> part_names, bool& failed) {
  const std::string field = "field '" + std::string(key) + "'";
  auto src = read_rate_src(setting);
  if (!src) {
    line(field + " rate: " + src.error());
    failed = true;
    return std::nullopt;
  }
  std::optional<double> time_unit;
  // The unit may be a number or an expression such as `1/1024`. It is evaluated once here, without
  // part names and with an empty context, so the engine receives a plain number. It stays none
  // when the text is missing or refused.
  if (const auto unit_text = scalar_to_expr(*src->time_unit.node)) {
    if (auto unit = parse(*unit_text, {}, field + " rate time_unit")) {
      time_unit = unit->eval_in({}, core::EvalContext{});
    }
  }
  // Both are parsed before either is tested, so both can report. A refused `count` thus gives two
  // lines: its own, then the general one below.
  auto count = parse(src->count, part_names, field + " rate count");
  auto time = parse(src->time, part_names, field + " rate time");
  // NaN compares false, so it is not above 0 either.
  if (!count || !time || !time_unit || !(*time_unit > 0)) {
    line(field + " rate: count, time and a time_unit above 0 are needed");
    failed = true;
    return std::nullopt;
  }
  return core::RateSpec{.count = std::move(*count),
                        .time = std::move(*time),
                        .count_wrap = src->count_wrap,
                        .time_wrap = src->time_wrap,
                        .time_unit = *time_unit,
                        .stop_ms = src->stop_ms};
}

std::vector<core::TableField> Compiler::field_rules(const TableSrc& src, std::span<const std::string> part_names,
                                                    const KeySet& known_keys) {
  std::vector<core::TableField> rules;
  const text::Node& fields = *src.fields.node;
  // An empty `fields` adds this line itself, since the loop below would otherwise pass in silence.
  if (fields.entries.empty()) line("no fields");
  for (const text::Entry& entry : fields.entries) {
    const auto key_view = key_text(*entry.key);
    if (!key_view) {
      line("a field name is not text");
      continue;
    }
    const std::string key(*key_view);
    const std::string field = "field '" + key + "'";
    // An unknown key ends the work on this field, so problems in its settings show only once the
    // key is known.
    if (!known_keys.contains(key)) {
      line(field + " is not in registry/fields");
      continue;
    }
    const text::Node& setting = *entry.value;
    std::optional<std::string> value_text;
    std::optional<std::string> only_when_text;
    // Points at the entry in the source tree instead of copying it; null means that the field has
    // no `rate` setting.
    const text::NodePtr* rate_setting = nullptr;
    // A plain mapping holds settings, and anything else is taken as the value itself. A mapping
    // with its own tag goes to the other branch, where `scalar_to_expr` gives none, and ends as
    // "has no value".
    if (setting.kind == text::NodeKind::mapping && !text::has_custom_tag(setting)) {
      std::vector<std::string> unknown;
      for (const text::Entry& s : setting.entries) {
        // Only plain text names are settings; a name with a tag of its own
        // or of another kind is passed over.
        if (text::has_custom_tag(*s.key)) continue;
        const auto name = key_text(*s.key);
        if (!name) continue;
        if (*name == "value") {
          value_text = scalar_to_expr(*s.value);
        } else if (*name == "only_when") {
          only_when_text = scalar_to_expr(*s.value);
        } else if (*name == "rate") {
          rate_setting = &s.value;
        } else {
          // Gathered first, so that one line names all unknown settings of the field, for example
          // "scale, unit".
          unknown.emplace_back(*name);
        }
      }
      if (!unknown.empty()) line(field + ": unknown setting " + joined(unknown));
    } else {
      value_text = scalar_to_expr(setting);
    }
    std::optional<core::RateSpec> rate_spec;
    if (rate_setting) {
      bool failed = false;
      rate_spec = rate(key, *rate_setting, part_names, failed);
      // `rate` has already added its line. Leaving here also avoids a misleading line below about
      // a missing `rate:`.
      if (failed) continue;
    }
    if (!value_text) {
      line(field + " has no value");
      continue;
    }
    auto value = parse(*value_text, part_names, field);
    // Parsed before `value` is tested, so that errors in both expressions are reported together.
    auto only_when = parse_optional(only_when_text, part_names, field + " only_when");
    if (!value) continue;
    // The condition counts as well: a field whose `only_when` alone reads `rate` still needs the
    // setting.
    const bool reads_rate = value->uses().rate || (only_when && only_when->uses().rate);
    if (reads_rate && !rate_spec) line(field + " reads `rate` but has no `rate:`");
    rules.push_back(
        {.key = key, .value = std::move(*value), .only_when = std::move(only_when), .rate = std::move(rate_spec)});
  }
  return rules;
}

}  // namespace

bool is_table_id(std::string_view id) { return is_name(id, 60, '-'); }

std::optional<std::string> scalar_to_expr(const text::Node& value) {
  if (text::has_custom_tag(value)) return std::nullopt;
  const text::CoreValue v = text::core_value(value);
  switch (v.kind) {
    case text::CoreKind::string: return std::string(v.text);
    case text::CoreKind::integer: {
      // Sign and magnitude are kept apart, so the digits are printed unsigned and the minus is put
      // in front. The expression parser then reads "-5" as the negation of 5.
      std::string digits = std::to_string(v.integer.magnitude);
      return v.integer.negative ? "-" + digits : digits;
    }
    case text::CoreKind::floating:
      // These must be caught before the general float text. No expression token begins with a
      // point, so `.nan` is refused when parsed, with a line that quotes it.
      if (std::isnan(v.floating)) return ".nan";
      if (std::isinf(v.floating)) return v.floating > 0 ? ".inf" : "-.inf";
      // The same layout as JSON floats: a fraction when whole, exponent
      // form at the far ends.
      return text::json_float_text(v.floating);
    default: return std::nullopt;
  }
}

std::optional<core::Writes> compile_writes(std::string_view file, std::string_view section,
                                           const std::optional<WritesSrc>& writes, std::vector<std::string>& errors) {
  if (!writes) return std::nullopt;
  // Used only for the line format; the lines go straight to the caller's `errors`.
  Compiler c{file, errors};
  core::Writes out{.service = writes->service,
                   .characteristic = writes->characteristic,
                   .frames = {},
                   .every_ms = writes->every_ms,
                   .with_response = writes->with_response};
  for (const std::string& frame : writes->frames) {
    // A refused frame is dropped, so after an error the remaining frames no longer match the
    // written positions.
    if (auto bytes = frame_bytes(frame)) {
      out.frames.push_back(std::move(*bytes));
    } else {
      c.line(std::string(section) + ": '" + frame + "' is not hex bytes");
    }
  }
  // `section` is more than a label: exactly "poll" turns this rule on, and with any other name an
  // `every_ms` of 0 adds no line.
  if (section == "poll" && writes->every_ms == 0) c.line("poll needs every_ms");
  return out;
}

std::optional<core::Table> compile_table(std::string_view text, std::string_view file,
                                         std::optional<std::string_view> expected_id, const KeySet& known_keys,
                                         std::vector<std::string>& errors, KeySet& drafts) {
  Compiler c{file, errors};
  auto read = read_table_src(text);
  if (!read) {
    c.line(read.error());
    return std::nullopt;
  }
  const TableSrc& src = *read;
  // The vector may already hold lines from other tables, so the count is compared, not emptiness.
  // With 3 lines before, a table is given only if there are still 3 at the end.
  const std::size_t lines_before = errors.size();

  // Field rules resolve bare names against every part as written, also when
  // the layout itself has problems, so that their own lines stay precise.
  std::vector<std::string> part_names;
  if (src.layout) {
    for (const PartSrc& part : src.layout->parts) part_names.push_back(part.name);
  }

  c.own_keys(src, expected_id);
  std::vector<core::MatchRule> match = c.match_rules(src);
  // The table's own condition, like the instance value below, gets no part names, so a bare part
  // name in either is refused.
  std::optional<core::Expr> only_when = c.parse_optional(src.only_when, {}, "only_when");
  std::optional<core::Layout> layout = c.layout(src);
  std::optional<core::Instance> instance;
  if (src.instance) {
    if (auto value = c.parse(src.instance->value, {}, "instance")) {
      instance = core::Instance{.label = src.instance->label, .value = std::move(*value)};
    }
  }
  std::vector<core::TableField> fields = c.field_rules(src, part_names, known_keys);
  std::optional<core::Writes> start = compile_writes(file, "start", src.start, errors);
  std::optional<core::Writes> poll = compile_writes(file, "poll", src.poll, errors);

  // Must stay after every check. The parts built above may be incomplete once a line was added,
  // and are then dropped here.
  if (errors.size() != lines_before) return std::nullopt;
  // The status is not copied into the table, so this set is what tells the caller about a draft.
  // Inserting after the error test keeps the ids of refused tables out.
  if (src.status == "draft") drafts.insert(src.id);
  return core::Table{.id = src.id,
                     .name = src.name,
                     .reader = src.reader,
                     .match = std::move(match),
                     .fields = std::move(fields),
                     .instance = std::move(instance),
                     .notify = src.notify ? std::optional<core::Notify>(core::Notify{
                                                .service = src.notify->service,
                                                .characteristic = src.notify->characteristic,
                                                .min_length = src.notify->min_length})
                                          : std::nullopt,
                     .layout = std::move(layout),
                     .start = std::move(start),
                     .poll = std::move(poll),
                     .only_when = std::move(only_when),
                     .stale_after_ms = src.stale_after_ms,
                     .version = src.version};
}

}  // namespace ivra::registry
