// Table compilation: YAML table texts into the engine's tables, every
// problem as one exact line, and the expression text of field settings.
#include "registry/compile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <utility>

#include "registry/exprparse.hpp"
#include "text/yaml_tree.hpp"

namespace ivra::registry {
namespace {

// Feeds YAML table texts to compile_table and checks both results: the table that comes back and
// the exact problem lines. Most cases start from one text that compiles, change a few keys, and
// list the lines expected from that change; one parameterized test then runs every such case. The
// later tests look at what the case list can't show: the contents of a filled table, refusals by
// the YAML reader, file naming, drafts, and the two helpers compile_writes and scalar_to_expr. The
// set below is the field keys these tests pass as known, so any other name under `fields:` is
// reported.
const KeySet known_keys{"cadence", "power", "rr_intervals", "speed"};
// The prefix of every expected line in the case lists. compile_table takes the id it expects as a
// separate argument, so this path and the default "bike" in compile() have to be kept in step by
// hand.
const std::string file = "tables/bike.yaml";

using Changes = std::vector<std::pair<std::string, std::string>>;

// The text of a broadcast table that compiles, with top-level keys replaced
// (in place) or added (at the end); a value "-" removes the key. Values are
// written after "key:", so a block value starts with a line break.
std::string table_text(const Changes& changes = {}) {
  std::vector<std::pair<std::string, std::string>> keys{
      {"id", " bike"},
      {"name", " Bike"},
      {"reader", " broadcast"},
      {"version", " 1"},
      {"status", " experimental"},
      {"provenance", " worked out from recordings"},
      {"verified_on", " [Bike 1.0]"},
      {"match", "\n  - manufacturer_id: 0x0059"},
      {"stale_after_ms", " 5000"},
      {"fields", "\n  power: u16le[2]"},
  };
  // Changes apply one after the other, so when a key is given twice the later value wins. notify()
  // relies on this to let a case replace its `match` rule.
  for (const auto& [key, value] : changes) {
    auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; });
    if (it == keys.end()) {
      // Optional sections such as `notify`, `layout` or `poll` are not among the defaults, so they
      // land after `fields:` and leave the line numbers above them alone.
      keys.emplace_back(key, value);
    } else {
      it->second = value;
    }
  }
  std::string text;
  for (const auto& [key, value] : keys) {
    // Real values begin with a space or a line break, so a bare "-" can't be mistaken for one. An
    // empty value is something else: it writes "match:" with nothing after it, which YAML reads as
    // null, while "-" leaves the key out altogether.
    if (value != "-") text += key + ":" + value + "\n";
  }
  return text;
}

// The same table as a notify table.
Changes notify(Changes more = {}) {
  // All three go together: a notify reader needs its `notify:` section, and a rule that gives only
  // `service` is accepted in notify tables alone.
  Changes changes{{"reader", " notify"},
                  {"notify", "\n  service: \"1826\"\n  characteristic: 2ad2"},
                  {"match", "\n  - service: \"1826\""}};
  // Added last so that a case's own values override the three above. With {"match", "\n  -
  // min_length: 2"} in `more`, table_text first sets the service rule and then replaces it.
  changes.insert(changes.end(), more.begin(), more.end());
  return changes;
}

// Everything one compile_table call hands back, gathered so that a test can check the table, the
// lines and the drafts together.
struct Compiled {
  std::optional<core::Table> table;
  std::vector<std::string> lines;
  KeySet drafts;
};

// Starts with empty lines and drafts on each call, so whatever is in the result came from this
// text. The default id matches the one table_text writes; a text with another id must pass its
// own, or it gets the file name line as well.
Compiled compile(const std::string& text, std::optional<std::string_view> expected_id = "bike") {
  Compiled out;
  out.table = compile_table(text, file, expected_id, known_keys, out.lines, out.drafts);
  return out;
}

// One change to the good table and the lines it must cause. Empty `lines` means the text has to
// compile, so boundary cases that pass, such as stale_500, sit in the same list as those that
// fail.
struct LinesCase {
  std::string name;
  Changes changes;
  std::vector<std::string> lines;  // after "tables/bike.yaml: "
};

// GoogleTest finds this overload by argument type and uses it when it prints the parameter. The
// instantiations below pass no name generator, so the tests are numbered by position, and this
// printed name is what tells a reader which case failed.
void PrintTo(const LinesCase& c, std::ostream* out) { *out << c.name; }

// Shared by all the instantiations below; each of them groups the cases for one part of a table.
class CompileLines : public testing::TestWithParam<LinesCase> {};

// Compares whole vectors, so an extra line, a line left out or two lines swapped all fail the
// case. The generated YAML is printed with a failure, since the case itself holds only the
// changes.
TEST_P(CompileLines, AreExactAndInOrder) {
  const LinesCase& c = GetParam();
  const std::string text = table_text(c.changes);
  const Compiled compiled = compile(text);
  std::vector<std::string> expected;
  for (const std::string& line : c.lines) expected.push_back(file + ": " + line);
  EXPECT_EQ(compiled.lines, expected) << text;
  // A table comes back exactly when there is no line.
  EXPECT_EQ(compiled.table.has_value(), expected.empty()) << text;
}

// The shared end of every layout name problem: the cases put "layout part 'Bad': " or the like in
// front of it. The same sentence covers bad characters, reserved names, over-long names and
// repeats.
const std::string part_rule = "names are lower case letters, digits and _, not rate or wheel, and each used once";
// The line for a `rate:` section that was read but can't be used. It follows any lines about the
// single expressions inside that section and does not replace them.
const std::string rate_needed = "rate: count, time and a time_unit above 0 are needed";

// A `fields` value with one entry, cadence, whose expression reads `rate`. The argument goes on
// the same line as `rate:`, so it has to be a flow mapping, a scalar or empty. Since the
// expression does read `rate`, these cases also show that a refused section is not reported a
// second time as absent.
std::string rate_setting(const std::string& rate) {
  return "\n  cadence:\n    value: rate * 60\n    rate: " + rate;
}

// Rules on the table's own keys. The shape of the id and the file name are separate checks: 'Bike'
// fails both, while 'bike-2' is well formed and only differs from the expected "bike". An id of 61
// characters is refused. The stale_after_ms limits are inclusive, so 500 and 60000 pass where 499
// and 60001 fail. An unknown reader counts as not notify, so a `notify:` section beside it is
// reported too. Provenance made of an ideographic space and a tab is blank. The last case breaks
// many rules at once to fix the order of the lines.
INSTANTIATE_TEST_SUITE_P(
    OwnKeys, CompileLines,
    testing::Values(
        LinesCase{"clean", {}, {}},
        LinesCase{"upper_case_id", {{"id", " Bike"}},
                  {"id 'Bike' must be lower case letters, digits and -", "the file must be named Bike.yaml"}},
        LinesCase{"id_of_61", {{"id", " b" + std::string(60, 'x')}},
                  {"id 'b" + std::string(60, 'x') + "' must be lower case letters, digits and -",
                   "the file must be named b" + std::string(60, 'x') + ".yaml"}},
        LinesCase{"id_leading_digit", {{"id", " 2bike"}},
                  {"id '2bike' must be lower case letters, digits and -", "the file must be named 2bike.yaml"}},
        LinesCase{"other_id", {{"id", " bike-2"}}, {"the file must be named bike-2.yaml"}},
        LinesCase{"unknown_reader", {{"reader", " Notify"}},
                  {"reader 'Notify' does not exist (readers: broadcast, notify)"}},
        LinesCase{"notify_without_section",
                  {{"reader", " notify"}},
                  {"`notify:` (service and characteristic) goes with `reader: notify`, and only with it"}},
        LinesCase{"broadcast_with_section",
                  {{"notify", "\n  service: \"1826\"\n  characteristic: 2ad2"}},
                  {"`notify:` (service and characteristic) goes with `reader: notify`, and only with it"}},
        LinesCase{"unknown_reader_with_section",
                  {{"reader", " poll"}, {"notify", "\n  service: \"1826\"\n  characteristic: 2ad2"}},
                  {"reader 'poll' does not exist (readers: broadcast, notify)",
                   "`notify:` (service and characteristic) goes with `reader: notify`, and only with it"}},
        LinesCase{"status_case", {{"status", " Draft"}}, {"status must be draft, experimental or stable"}},
        LinesCase{"blank_provenance", {{"provenance", " \"\\u3000 \\t\""}},
                  {"provenance is required: say where the knowledge of this device comes from"}},
        LinesCase{"no_verified_on", {{"verified_on", "-"}},
                  {"verified_on is required: the device and firmware this was checked on"}},
        LinesCase{"empty_verified_on", {{"verified_on", " []"}},
                  {"verified_on is required: the device and firmware this was checked on"}},
        LinesCase{"version_0", {{"version", " 0"}}, {"version starts at 1"}},
        LinesCase{"stale_499", {{"stale_after_ms", " 499"}}, {"stale_after_ms must be between 500 and 60000"}},
        LinesCase{"stale_500", {{"stale_after_ms", " 500"}}, {}},
        LinesCase{"stale_60000", {{"stale_after_ms", " 60000"}}, {}},
        LinesCase{"stale_60001", {{"stale_after_ms", " 60001"}}, {"stale_after_ms must be between 500 and 60000"}},
        LinesCase{"no_match_rule", {{"match", ""}}, {"at least one match rule is required"}},
        LinesCase{"every_own_rule_in_order",
                  {{"id", " Bike"},
                   {"reader", " notify"},
                   {"status", " final"},
                   {"provenance", " \"\""},
                   {"verified_on", " []"},
                   {"version", " 0"},
                   {"stale_after_ms", " 0"},
                   {"match", " []"}},
                  {"id 'Bike' must be lower case letters, digits and -", "the file must be named Bike.yaml",
                   "`notify:` (service and characteristic) goes with `reader: notify`, and only with it",
                   "status must be draft, experimental or stable",
                   "provenance is required: say where the knowledge of this device comes from",
                   "verified_on is required: the device and firmware this was checked on", "version starts at 1",
                   "stale_after_ms must be between 500 and 60000", "at least one match rule is required"}}));

// Rules are numbered from 1. A broadcast rule needs manufacturer_id or name_prefix; a notify rule
// may also use a service, and a prefix of spaces counts as none. Checks don't stop at the first
// problem: a notify rule holding only a broken `when` gets three lines, for naming no device, for
// using `when` at all and for the expression itself. `when` is parsed without the layout's part
// names, so `flags` is unknown there even though the table has a part of that name.
INSTANTIATE_TEST_SUITE_P(
    MatchRules, CompileLines,
    testing::Values(
        LinesCase{"broadcast_service_only",
                  {{"match", "\n  - service: \"1826\""}},
                  {"match rule 1: a rule without manufacturer_id needs name_prefix",
                   "match rule 1: `service` is for notify tables"}},
        LinesCase{"notify_service_only", notify(), {}},
        LinesCase{"blank_prefix_is_no_prefix",
                  {{"match", "\n  - manufacturer_id: 1\n  - name_prefix: \"  \""}},
                  {"match rule 2: a rule without manufacturer_id needs name_prefix"}},
        LinesCase{"prefix_names_the_device", {{"match", "\n  - name_prefix: KICKR"}}, {}},
        LinesCase{"unknown_reader_is_not_notify",
                  {{"reader", " both"}, {"match", "\n  - service: \"1826\""}},
                  {"reader 'both' does not exist (readers: broadcast, notify)",
                   "match rule 1: a rule without manufacturer_id needs name_prefix",
                   "match rule 1: `service` is for notify tables"}},
        LinesCase{"notify_rule_without_anything", notify({{"match", "\n  - min_length: 2"}}),
                  {"match rule 1: give a name_prefix, a manufacturer_id or an advertised service"}},
        LinesCase{"notify_rule_with_when", notify({{"match", "\n  - service: \"1826\"\n    when: u8[0] == 1"}}),
                  {"match rule 1: `when` reads a broadcast payload and has no meaning in a notify table"}},
        LinesCase{"notify_rule_with_bad_when", notify({{"match", "\n  - when: u8[0] =="}}),
                  {"match rule 1: give a name_prefix, a manufacturer_id or an advertised service",
                   "match rule 1: `when` reads a broadcast payload and has no meaning in a notify table",
                   "match rule 1 when: 'u8[0] ==': the expression ends too early"}},
        LinesCase{"when_reads_no_parts",
                  {{"layout", "\n  start: 0\n  parts: [{name: flags, type: u8}]"},
                   {"match", "\n  - manufacturer_id: 1\n    when: flags"}},
                  {"match rule 1 when: 'flags': 'flags' is not known (a byte read is written like u8[3])"}},
        LinesCase{"table_only_when", {{"only_when", " u8[0] & "}},
                  {"only_when: 'u8[0] &': the expression ends too early"}},
        LinesCase{"instance", {{"instance", "\n  label: channel\n  value: u9[1]"}},
                  {"instance: 'u9[1]': unknown reader 'u9' (u8, i8, u16le, u16be, i16le, i16be, u24le, u32le)"}}));

// A layout of `count` parts named p1, p2, ..., the one at `bad` (from 1) named Bad.
std::string parts_layout(int count, int bad) {
  // The parts go in as a block list under `parts:`, so each one has to start on its own line at
  // the same indent.
  std::string layout = "\n  start: 0\n  parts:";
  // Counts from 1 like the part names, so a `bad` of 0 matches no part and every name is good.
  // parts_layout(33, 33) gives p1 to p32 and then Bad.
  for (int i = 1; i <= count; ++i) {
    layout += "\n    - {name: " + (i == bad ? std::string("Bad") : "p" + std::to_string(i)) + ", type: u8}";
  }
  return layout;
}

// Having 33 parts does not stop the name checks, so the bad 33rd name is still reported. Only the
// whole words rate and wheel are reserved: flow_rate passes. With the names a, A, a, A the lines
// are for A, a, A: the first a is fine, and the second A gets one line though it is both upper
// case and a repeat. A part with a bad name can still be read by field expressions, which avoids a
// follow-on line. A part's own `when` sees no part names, not even its own.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CompileLines,
    testing::Values(
        LinesCase{"no_parts", {{"layout", "\n  start: 0\n  parts: []"}}, {"layout: between 1 and 32 parts"}},
        LinesCase{"32_parts", {{"layout", parts_layout(32, 0)}}, {}},
        LinesCase{"33_parts_and_every_name_checked",
                  {{"layout", parts_layout(33, 33)}},
                  {"layout: between 1 and 32 parts", "layout part 'Bad': " + part_rule}},
        LinesCase{"good_names",
                  {{"layout", "\n  start: 0\n  parts: [{name: flow_rate, type: u8}, {name: p2, type: skip1}]"}},
                  {}},
        LinesCase{"bad_names",
                  {{"layout",
                    "\n  start: 0\n  parts:\n    - {name: Flags, type: u8}\n    - {name: 2x, type: u8}\n"
                    "    - {name: a-b, type: u8}\n    - {name: rate, type: u8}\n    - {name: wheel, type: u8}\n"
                    "    - {name: \"\", type: u8}\n    - {name: " +
                        std::string(61, 'a') + ", type: u8}"}},
                  {"layout part 'Flags': " + part_rule, "layout part '2x': " + part_rule,
                   "layout part 'a-b': " + part_rule, "layout part 'rate': " + part_rule,
                   "layout part 'wheel': " + part_rule, "layout part '': " + part_rule,
                   "layout part '" + std::string(61, 'a') + "': " + part_rule}},
        LinesCase{"names_used_twice",
                  {{"layout",
                    "\n  start: 0\n  parts:\n    - {name: a, type: u8}\n    - {name: A, type: u8}\n"
                    "    - {name: a, type: u8}\n    - {name: A, type: u8}"}},
                  {"layout part 'A': " + part_rule, "layout part 'a': " + part_rule,
                   "layout part 'A': " + part_rule}},
        LinesCase{"part_when",
                  {{"layout", "\n  start: 0\n  parts: [{name: hr, type: u8, when: \"u8[0] & 1 ?\"}]"}},
                  {"layout part 'hr' when: 'u8[0] & 1 ?': the expression ends too early"}},
        LinesCase{"part_when_reads_no_parts",
                  {{"layout", "\n  start: 0\n  parts: [{name: hr, type: u8, when: hr}]"}},
                  {"layout part 'hr' when: 'hr': 'hr' is not known (a byte read is written like u8[3])"}},
        LinesCase{"fields_read_bad_parts_by_name",
                  {{"layout", "\n  start: 0\n  parts: [{name: Hr, type: u8}]"}, {"fields", "\n  power: Hr * 2"}},
                  {"layout part 'Hr': " + part_rule}},
        LinesCase{"fields_read_only_the_parts",
                  {{"layout", "\n  start: 0\n  parts: [{name: hr, type: u8}, {name: kj, type: u16le}]"},
                   {"fields", "\n  power: watts"}},
                  {"field 'power': 'watts': 'watts' is not a part of the layout (hr, kj)"}}));

// Each entry is judged by itself, so several bad fields give several lines in document order. A
// key that is not text is reported as such, whereas the quoted "5" is text and is then looked up
// among the known keys, where case counts. Null, a boolean, a sequence, a tagged scalar and a
// mapping without a usable `value` all end as "has no value". Unknown settings share one line,
// which leaves out the key 7 and the tagged key. Reading `rate` in only_when needs a `rate:`
// section just as reading it in the value does.
INSTANTIATE_TEST_SUITE_P(
    Fields, CompileLines,
    testing::Values(
        LinesCase{"empty_fields", {{"fields", " {}"}}, {"no fields"}},
        LinesCase{"empty_plain_fields", {{"fields", ""}}, {"no fields"}},
        LinesCase{"name_not_text", {{"fields", "\n  5: u8[1]\n  [a]: u8[1]\n  ~: u8[1]\n  power: u8[1]"}},
                  {"a field name is not text", "a field name is not text", "a field name is not text"}},
        LinesCase{"unknown_key", {{"fields", "\n  torque: u8[1]\n  Power: u8[1]\n  \"5\": u8[1]"}},
                  {"field 'torque' is not in registry/fields", "field 'Power' is not in registry/fields",
                   "field '5' is not in registry/fields"}},
        LinesCase{"tagged_name", {{"fields", "\n  !key power: u8[1]"}}, {}},
        LinesCase{"no_value",
                  {{"fields",
                    "\n  power: ~\n  cadence: true\n  speed: [\"u8[1]\"]\n  rr_intervals: {only_when: \"u8[0]\"}"}},
                  {"field 'power' has no value", "field 'cadence' has no value", "field 'speed' has no value",
                   "field 'rr_intervals' has no value"}},
        LinesCase{"tagged_value_is_no_expression", {{"fields", "\n  power: !expr u8[1]"}},
                  {"field 'power' has no value"}},
        LinesCase{"value_null_or_sequence", {{"fields", "\n  power: {value: null}\n  cadence: {value: [1]}"}},
                  {"field 'power' has no value", "field 'cadence' has no value"}},
        LinesCase{"numbers_are_constants", {{"fields", "\n  power: 5\n  cadence: {value: 0x10}\n  speed: 2.5"}}, {}},
        LinesCase{"unknown_settings",
                  {{"fields", "\n  power: {colour: red, value: \"u8[1]\", 7: x, size: 2, !t tagged: 1}"}},
                  {"field 'power': unknown setting colour, size"}},
        LinesCase{"unknown_settings_without_value", {{"fields", "\n  power: {colour: red}"}},
                  {"field 'power': unknown setting colour", "field 'power' has no value"}},
        LinesCase{"value_and_only_when_both_reported",
                  {{"fields", "\n  power: {value: \"u8[\", only_when: \"u8[0] ==\"}"}},
                  {"field 'power': 'u8[': u8[…] needs a byte position",
                   "field 'power' only_when: 'u8[0] ==': the expression ends too early"}},
        LinesCase{"bad_only_when", {{"fields", "\n  power: {value: \"u8[1]\", only_when: \"%\"}"}},
                  {"field 'power' only_when: '%': unexpected '%'"}},
        LinesCase{"reads_rate_without_rate", {{"fields", "\n  cadence: rate * 60"}},
                  {"field 'cadence' reads `rate` but has no `rate:`"}},
        LinesCase{"only_when_reads_rate_without_rate",
                  {{"fields", "\n  cadence: {value: \"u8[1]\", only_when: rate > 0}"}},
                  {"field 'cadence' reads `rate` but has no `rate:`"}},
        LinesCase{"one_bad_entry_hides_nothing",
                  {{"fields", "\n  torque: u8[1]\n  power: ~\n  cadence: rate\n  speed: \"(\""}},
                  {"field 'torque' is not in registry/fields", "field 'power' has no value",
                   "field 'cadence' reads `rate` but has no `rate:`",
                   "field 'speed': '(': the expression ends too early"}}));

// Two stages show here. First the section is read as a record: null acts like an empty mapping,
// `count` must be a string, and a refusal is the field's only line. Then the expressions are
// parsed, time_unit first, followed by count and time, and any failure there also brings the
// closing rate_needed line. time_unit must come out as a constant above 0, so 0, -1, a boolean, a
// byte read and `wheel` are refused. `.nan` reaches the expression parser as text and fails at its
// dot. count and time may name layout parts.
INSTANTIATE_TEST_SUITE_P(
    Rates, CompileLines,
    testing::Values(
        LinesCase{"rate_compiles",
                  {{"fields", rate_setting("{count: \"u16le[1]\", time: \"u16le[3]\", count_wrap: 65536, "
                                           "time_wrap: 65536, time_unit: 1 / 1024}")}},
                  {}},
        LinesCase{"rate_null", {{"fields", rate_setting("~")}}, {"field 'cadence' rate: missing field `count`"}},
        LinesCase{"rate_empty", {{"fields", rate_setting("")}}, {"field 'cadence' rate: missing field `count`"}},
        LinesCase{"rate_not_a_mapping", {{"fields", rate_setting("5")}},
                  {"field 'cadence' rate: invalid type: integer `5`, expected struct RateSrc"}},
        LinesCase{"rate_count_number",
                  {{"fields", rate_setting("{count: 5, time: t, count_wrap: 1, time_wrap: 1, time_unit: 1}")}},
                  {"field 'cadence' rate: invalid type: integer `5`, expected a string"}},
        LinesCase{"rate_unknown_key",
                  {{"fields", rate_setting("{count: c, time: t, count_wrap: 1, time_wrap: 1, time_unit: 1, "
                                           "stop: 1}")}},
                  {"field 'cadence' rate: unknown field `stop`, expected one of `count`, `time`, `count_wrap`, "
                   "`time_wrap`, `time_unit`, `stop_ms`"}},
        LinesCase{"rate_negative_stop",
                  {{"fields", rate_setting("{count: c, time: t, count_wrap: 1, time_wrap: 1, time_unit: 1, "
                                           "stop_ms: -1}")}},
                  {"field 'cadence' rate: invalid value: integer `-1`, expected u64"}},
        LinesCase{"time_unit_zero",
                  {{"fields", rate_setting("{count: \"u8[1]\", time: \"u8[2]\", count_wrap: 1, time_wrap: 1, "
                                           "time_unit: 0}")}},
                  {"field 'cadence' " + rate_needed}},
        LinesCase{"time_unit_reads_a_byte",
                  {{"fields", rate_setting("{count: \"u8[1]\", time: \"u8[2]\", count_wrap: 1, time_wrap: 1, "
                                           "time_unit: \"u8[0]\"}")}},
                  {"field 'cadence' " + rate_needed}},
        LinesCase{"time_unit_reads_the_wheel",
                  {{"fields", rate_setting("{count: \"u8[1]\", time: \"u8[2]\", count_wrap: 1, time_wrap: 1, "
                                           "time_unit: wheel}")}},
                  {"field 'cadence' " + rate_needed}},
        LinesCase{"time_unit_boolean",
                  {{"fields", rate_setting("{count: \"u8[1]\", time: \"u8[2]\", count_wrap: 1, time_wrap: 1, "
                                           "time_unit: true}")}},
                  {"field 'cadence' " + rate_needed}},
        LinesCase{"time_unit_nan",
                  {{"fields", rate_setting("{count: \"u8[1]\", time: \"u8[2]\", count_wrap: 1, time_wrap: 1, "
                                           "time_unit: .nan}")}},
                  {"field 'cadence' rate time_unit: '.nan': unexpected '.'", "field 'cadence' " + rate_needed}},
        LinesCase{"time_unit_negative",
                  {{"fields", rate_setting("{count: \"u8[1]\", time: \"u8[2]\", count_wrap: 1, time_wrap: 1, "
                                           "time_unit: -1}")}},
                  {"field 'cadence' " + rate_needed}},
        LinesCase{"every_rate_expression_reported_then_the_rate",
                  {{"fields", rate_setting("{count: \"u8[\", time: \"(\", count_wrap: 1, time_wrap: 1, "
                                           "time_unit: \"1 /\"}")}},
                  {"field 'cadence' rate time_unit: '1 /': the expression ends too early",
                   "field 'cadence' rate count: 'u8[': u8[…] needs a byte position",
                   "field 'cadence' rate time: '(': the expression ends too early",
                   "field 'cadence' " + rate_needed}},
        LinesCase{"rate_reads_parts",
                  {{"layout", "\n  start: 0\n  parts: [{name: revs, type: u16le}, {name: stamp, type: u16le}]"},
                   {"fields", rate_setting("{count: revs, time: stamp, count_wrap: 65536, time_wrap: 65536, "
                                           "time_unit: \"1024\"}")}},
                  {}},
        LinesCase{"rate_reads_unknown_part",
                  {{"fields", rate_setting("{count: revs, time: \"u8[2]\", count_wrap: 1, time_wrap: 1, "
                                           "time_unit: 1}")}},
                  {"field 'cadence' rate count: 'revs': 'revs' is not known (a byte read is written like u8[3])",
                   "field 'cadence' " + rate_needed}}));

INSTANTIATE_TEST_SUITE_P(
    Writes, CompileLines,
    testing::Values(
        LinesCase{"poll_needs_every_ms",
                  notify({{"poll", "\n  service: \"1826\"\n  characteristic: 2ad3\n  frames: [\"00\"]"}}),
                  {"poll needs every_ms"}},
        LinesCase{"start_does_not",
                  notify({{"start", "\n  service: \"1826\"\n  characteristic: 2ad3\n  frames: [\"00\"]"}}), {}},
        LinesCase{"empty_frames_are_for_the_engine",
                  notify({{"start", "\n  service: \"1826\"\n  characteristic: 2ad3\n  frames: []"}}), {}},
        LinesCase{"frames_not_hex",
                  notify({{"start",
                           "\n  service: \"1826\"\n  characteristic: 2ad3\n  frames: [\"a\", \"\", \"  \", "
                           "\"0x0a\", \"0g\", \"0a\\u00e9\", \"0a0b\"]"},
                          {"poll",
                           "\n  service: \"1826\"\n  characteristic: 2ad3\n  frames: [\"abc\"]\n  every_ms: 0"}}),
                  {"start: 'a' is not hex bytes", "start: '' is not hex bytes", "start: '  ' is not hex bytes",
                   "start: '0x0a' is not hex bytes", "start: '0g' is not hex bytes",
                   "start: '0a\xc3\xa9' is not hex bytes", "poll: 'abc' is not hex bytes", "poll needs every_ms"}}));

TEST(CompileTable, FillsTheTableFromTheText) {
  // Uses nearly every section once, with values picked to show what is kept and what is converted:
  // spaces around a prefix, upper case in a characteristic, hexadecimal numbers, and frames whose
  // bytes are split by a space, a line break and a no-break space.
  const std::string text =
      "id: trainer\nname: Trainer\nreader: notify\nversion: 3\nstatus: stable\nprovenance: p\n"
      "verified_on: [a]\n"
      "match:\n  - name_prefix: \" KICKR \"\n    service: \"1826\"\n    min_length: 4\n"
      "  - manufacturer_id: 0x0059\n"
      "only_when: u8[0] != 0\n"
      "notify: {service: \"1826\", characteristic: 2AD2, min_length: 3}\n"
      "stale_after_ms: 2000\n"
      "layout:\n  start: 1\n  parts:\n    - {name: flags, type: u8}\n    - {name: hr, type: u16le, when: \"u8[0] & 1\"}\n"
      "    - {name: rr, type: u16le, repeat: true}\n"
      "start: {service: \"1826\", characteristic: 2ad3, frames: [\"0A 0b\", \"01\\n02\", \"ff\\u00a0ee\"], "
      "with_response: true}\n"
      "poll: {service: \"1826\", characteristic: 2ad3, frames: [\"07\"], every_ms: 1000}\n"
      "fields:\n"
      "  rr_intervals: rr * 1000 / 1024\n"
      "  cadence:\n    value: rate * 60\n    only_when: flags\n"
      "    rate: {count: hr, time: \"u16le[4]\", count_wrap: 65536, time_wrap: 64, time_unit: 1024, stop_ms: 100}\n"
      "  power: 0x10\n";
  const Compiled compiled = compile(text, "trainer");
  // Checked before the table so that a failure shows the problem lines. Both checks are ASSERTs
  // because the code after them dereferences the table.
  ASSERT_EQ(compiled.lines, std::vector<std::string>{});
  ASSERT_TRUE(compiled.table);
  const core::Table& t = *compiled.table;
  EXPECT_EQ(t.id, "trainer");
  EXPECT_EQ(t.name, "Trainer");
  EXPECT_EQ(t.reader, "notify");
  EXPECT_EQ(t.version, 3u);
  EXPECT_EQ(t.stale_after_ms, 2000u);
  ASSERT_EQ(t.match.size(), 2u);
  EXPECT_EQ(t.match[0].name_prefix, std::optional<std::string>(" KICKR "));  // not trimmed
  EXPECT_EQ(t.match[0].service, std::optional<std::string>("1826"));
  EXPECT_EQ(t.match[0].min_length, 4u);
  EXPECT_FALSE(t.match[0].manufacturer_id);
  // The hexadecimal 0x0059 in the text is 5 * 16 + 9 = 89.
  EXPECT_EQ(t.match[1].manufacturer_id, std::optional<std::uint16_t>(89));
  ASSERT_TRUE(t.only_when);
  // Expressions are compared with what parse_with makes of the same text. The empty list says that
  // a table-level only_when knows no part names.
  EXPECT_EQ(*t.only_when, parse_with("u8[0] != 0", {}).value());
  // The characteristic keeps the upper case it was written with; nothing is folded at this stage.
  EXPECT_EQ(t.notify, (core::Notify{.service = "1826", .characteristic = "2AD2", .min_length = 3}));
  ASSERT_TRUE(t.layout);
  EXPECT_EQ(t.layout->start, 1u);
  ASSERT_EQ(t.layout->parts.size(), 3u);
  EXPECT_EQ(t.layout->parts[1].name, "hr");
  EXPECT_EQ(t.layout->parts[1].type, core::PartType::u16le);
  // A part's `when` ends up in present_when, and is again parsed without part names.
  EXPECT_EQ(t.layout->parts[1].present_when, parse_with("u8[0] & 1", {}).value());
  EXPECT_TRUE(t.layout->parts[2].repeat);
  ASSERT_TRUE(t.start);
  // Whitespace between the digits is dropped before decoding, including the line break and the
  // no-break space, and either letter case works: "0A 0b" gives 0x0a, 0x0b.
  EXPECT_EQ(t.start->frames, (std::vector<core::Bytes>{{0x0a, 0x0b}, {0x01, 0x02}, {0xff, 0xee}}));
  EXPECT_TRUE(t.start->with_response);
  EXPECT_EQ(t.start->characteristic, "2ad3");
  ASSERT_TRUE(t.poll);
  EXPECT_EQ(t.poll->every_ms, 1000u);
  // The poll section doesn't mention with_response, so this checks the value it gets when left
  // out.
  EXPECT_FALSE(t.poll->with_response);

  // Field expressions can read layout parts by name, so the expected side has to be parsed with
  // the same names in the same order as the layout lists them.
  const std::vector<std::string> parts{"flags", "hr", "rr"};
  ASSERT_EQ(t.fields.size(), 3u);  // document order
  EXPECT_EQ(t.fields[0].key, "rr_intervals");
  EXPECT_EQ(t.fields[0].value, parse_with("rr * 1000 / 1024", parts).value());
  EXPECT_EQ(t.fields[1].key, "cadence");
  EXPECT_EQ(t.fields[1].only_when, parse_with("flags", parts).value());
  ASSERT_TRUE(t.fields[1].rate);
  EXPECT_EQ(t.fields[1].rate->count, parse_with("hr", parts).value());
  EXPECT_EQ(t.fields[1].rate->time, parse_with("u16le[4]", parts).value());
  EXPECT_EQ(t.fields[1].rate->count_wrap, 65536.0);
  EXPECT_EQ(t.fields[1].rate->time_wrap, 64.0);
  EXPECT_EQ(t.fields[1].rate->time_unit, 1024.0);
  EXPECT_EQ(t.fields[1].rate->stop_ms, 100u);
  EXPECT_EQ(t.fields[2].key, "power");
  // A plain 0x10 is a YAML integer. It turns into the text 16 and then a constant, so the field
  // holds the number itself.
  EXPECT_EQ(t.fields[2].value, core::number(16));
  EXPECT_FALSE(t.fields[2].rate);
  EXPECT_TRUE(compiled.drafts.empty());  // stable, not a draft
}

// time_unit is evaluated during compilation and stored as a number, not as an expression. Plain,
// quoted and computed forms of a value agree: 1024 and "1024" give the same result, and 1 / 1024
// gives 0.0009765625. All the values here are exact in binary, so comparing them with EXPECT_EQ is
// sound.
TEST(CompileTable, TimeUnitIsTheConstantsValue) {
  for (const auto& [unit, value] : std::vector<std::pair<std::string, double>>{
           {"1024", 1024}, {"\"1024\"", 1024}, {"1 / 1024", 1.0 / 1024}, {"0.5", 0.5}, {"!!float 2", 2}}) {
    const Compiled compiled = compile(table_text(
        {{"fields", rate_setting("{count: \"u8[1]\", time: \"u8[2]\", count_wrap: 1, time_wrap: 1, time_unit: " +
                                 unit + "}")}}));
    ASSERT_TRUE(compiled.table) << unit << ": " << testing::PrintToString(compiled.lines);
    ASSERT_TRUE(compiled.table->fields[0].rate);
    EXPECT_EQ(compiled.table->fields[0].rate->time_unit, value) << unit;
    // None of these sections sets stop_ms, so the 3000 comes from the record's default and not
    // from the text.
    EXPECT_EQ(compiled.table->fields[0].rate->stop_ms, 3000u) << unit;  // the default
  }
}

// When the YAML can't be read into a table record, the result is that one refusal and no rule is
// checked. An empty text and one with only a comment act like a table without any keys, so the
// first required key, `id`, is the one named.
TEST(CompileTable, TheReadersRefusalIsTheOnlyLine) {
  EXPECT_EQ(compile("").lines, std::vector<std::string>{file + ": missing field `id`"});
  EXPECT_EQ(compile("# nothing but a comment\n").lines, std::vector<std::string>{file + ": missing field `id`"});
  EXPECT_EQ(compile(table_text() + "---\nid: other\n").lines,
            std::vector<std::string>{
                file + ": deserializing from YAML containing more than one document is not supported"});
  // A refused record hides every rule, however many would fail.
  EXPECT_EQ(compile(table_text({{"id", " Bike"}, {"version", " -1"}})).lines,
            std::vector<std::string>{file + ": version: invalid value: integer `-1`, expected u32 at line 4 column 10"});
  EXPECT_EQ(compile(table_text({{"fields", "\n  power: u8[1]\n  power: u8[2]"}})).lines,
            std::vector<std::string>{file + ": fields: duplicate entry with key \"power\" at line 12 column 3"});
}

// The expected id is compared with the id in the text, not with the path, which only prefixes the
// lines. Here my_bike differs from my-bike, so the line asks for the file name that fits the id.
// With nullopt the comparison is skipped, and the same text compiles under the plain label
// "table".
TEST(CompileTable, TheFileNameIsCheckedOnlyWhenAnIdIsExpected) {
  const std::string text = table_text({{"id", " my-bike"}});
  Compiled named;
  named.table = compile_table(text, "tables/my_bike.yaml", "my_bike", known_keys, named.lines, named.drafts);
  EXPECT_EQ(named.lines, std::vector<std::string>{"tables/my_bike.yaml: the file must be named my-bike.yaml"});
  Compiled unnamed;
  unnamed.table = compile_table(text, "table", std::nullopt, known_keys, unnamed.lines, unnamed.drafts);
  EXPECT_TRUE(unnamed.lines.empty());
  EXPECT_TRUE(unnamed.table);
}

// The caller's set and line list are shared across calls, as when several tables are compiled in a
// row. A draft's id is added beside what the set already holds, and only if the table itself comes
// back.
TEST(CompileTable, DraftsAreTheDraftTablesItReturns) {
  KeySet drafts{"older"};
  std::vector<std::string> lines{"an earlier file's line"};
  // Lines from before the call do not keep the table from coming back.
  auto draft = compile_table(table_text({{"status", " draft"}}), file, "bike", known_keys, lines, drafts);
  EXPECT_TRUE(draft);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(drafts, (KeySet{"bike", "older"}));

  KeySet none;
  // The id differs from the expected "bike", which adds a line and refuses the table. Its status
  // is draft, but a refused table must not show up in the set.
  auto failing = compile_table(table_text({{"id", " other"}, {"status", " draft"}}), file, "bike", known_keys, lines,
                               none);
  EXPECT_FALSE(failing);
  EXPECT_TRUE(none.empty());
  // By now the list holds the earlier line and the one from the failing call, and this table still
  // comes back, as only lines added by its own call count against it. Experimental is not draft,
  // so the set stays empty.
  auto experimental = compile_table(table_text(), file, "bike", known_keys, lines, none);
  EXPECT_TRUE(experimental);
  EXPECT_TRUE(none.empty());
}

// Calls the section compiler directly, because through compile_table a bad frame costs the whole
// table and its partial result couldn't be seen. An absent section gives no value and no line.
TEST(CompileWrites, AbsentSectionsAddNothing) {
  std::vector<std::string> lines;
  EXPECT_FALSE(compile_writes(file, "poll", std::nullopt, lines));
  EXPECT_TRUE(lines.empty());
  // every_ms is 0 and the only line expected is about the frame, since the interval matters for
  // "poll" and this section is "start".
  auto writes = compile_writes(file, "start",
                               WritesSrc{.service = "1826", .characteristic = "2ad3", .frames = {"zz", "0102"},
                                         .with_response = true, .every_ms = 0},
                               lines);
  ASSERT_TRUE(writes);
  // A bad frame is left out and reported; the section still compiles.
  EXPECT_EQ(writes->frames, (std::vector<core::Bytes>{{0x01, 0x02}}));
  EXPECT_EQ(lines, std::vector<std::string>{file + ": start: 'zz' is not hex bytes"});
}

// Parses the YAML as a whole document, so a scalar gets its type from its quotes, tag and look as
// it would in a table. No value means the node can't serve as an expression.
std::optional<std::string> expr_of(const std::string& yaml) {
  const text::Document document = text::parse_yaml(yaml);
  return scalar_to_expr(*document.root);
}

// Quoted and !!str scalars keep their text, while plain numbers are typed first and written out
// again. That is why a quoted "0x10" stays 0x10 and a plain one becomes 16. The cases without a
// text are the nodes for which a field is reported as having no value.
TEST(ScalarToExpr, TypesPlainScalarsByTheirLook) {
  // `text` is the expression expected from `yaml`; nullopt stands for a node that gives none.
  struct Case {
    std::string yaml;
    std::optional<std::string> text;
  };
  // Integers come back in decimal: 0o17 is 8 + 7 = 15 and 0b101 is 4 + 1 = 5, and the largest
  // unsigned and smallest signed 64-bit values survive unchanged. Floats keep a decimal point, so
  // 1e3 becomes 1000.0. An exponent appears for very small and large values: 0.00001 is written
  // out but 0.000005 is 5e-6, and 9999999999999998.0 is written out but 1e16 is not. A tag such as
  // !expr rules a scalar out, even when it would otherwise be a number.
  for (const Case& c : std::vector<Case>{
           {"u16le[2] / 10", "u16le[2] / 10"},
           {"'u8[1]'", "u8[1]"},
           {"\"0x10\"", "0x10"},
           {"!!str 5", "5"},
           {"010", "010"},  // a leading zero keeps it a text
           {"5", "5"},
           {"+7", "7"},
           {"-3", "-3"},
           {"0x10", "16"},
           {"0o17", "15"},
           {"0b101", "5"},
           {"18446744073709551615", "18446744073709551615"},
           {"-9223372036854775808", "-9223372036854775808"},
           {"2.0", "2.0"},
           {"-0.5", "-0.5"},
           {"1e3", "1000.0"},
           {"0.00001", "0.00001"},
           {"0.000005", "5e-6"},
           {"1e16", "1e16"},
           {"9999999999999998.0", "9999999999999998.0"},
           {"123456789.125", "123456789.125"},
           {".nan", ".nan"},
           {".Inf", ".inf"},
           {"-.inf", "-.inf"},
           {"!!float 2", "2.0"},
           {"~", std::nullopt},
           {"", std::nullopt},
           {"null", std::nullopt},
           {"true", std::nullopt},
           {"False", std::nullopt},
           {"[1]", std::nullopt},
           {"{a: 1}", std::nullopt},
           {"!expr u8[1]", std::nullopt},
           {"!expr 5", std::nullopt},
       }) {
    EXPECT_EQ(expr_of(c.yaml), c.text) << c.yaml;
  }
}

}  // namespace
}  // namespace ivra::registry
