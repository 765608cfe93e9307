// Typed records read from YAML documents and from generic YAML values.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "text/record.hpp"

namespace demo {

// int is a C++ keyword, hence int_; a document spells it "int", as the description below says.
enum class FieldType { int_, decimal, list };
// The list ties spellings to values and gives messages their order. Matching is exact, so "Int" is
// unknown, and an empty value is looked up as the empty name and refused.
constexpr auto describe(std::type_identity<FieldType>) {
  return ivra::text::enumeration<FieldType>(
      "enum FieldType", {{"int", FieldType::int_}, {"decimal", FieldType::decimal}, {"list", FieldType::list}});
}

enum class Tier { experimental, stable };
// With two names a message reads "expected `experimental` or `stable`"; with three or more it
// reads "expected one of".
constexpr auto describe(std::type_identity<Tier>) {
  return ivra::text::enumeration<Tier>("enum Tier", {{"experimental", Tier::experimental}, {"stable", Tier::stable}});
}

// Both members default to 0, so {pct: 2} leaves abs at 0. As a field, a key with nothing after it
// reads as an empty record, but a written null is refused.
struct Tolerance {
  double abs = 0;
  double pct = 0;
};
constexpr auto describe(std::type_identity<Tolerance>) {
  using namespace ivra::text;
  return record<Tolerance>("struct Tolerance", defaulted("abs", &Tolerance::abs), defaulted("pct", &Tolerance::pct));
}

// The initial values matter for defaulted fields: an absent key leaves the member as it was
// initialised, so decimals is 0. The integer widths set the accepted ranges: decimals goes up to
// 255 and id up to 4294967295, and larger input is refused, not cut down.
struct FieldSrc {
  std::uint32_t id = 0;
  std::string key;
  std::string unit;
  FieldType type{};
  std::uint8_t decimals = 0;
  double min = 0;
  double max = 0;
  Tier tier{};
  Tolerance tolerance;
  std::string description;
};
// Declaration order decides which missing field is reported: a document that holds only id is told
// that key is missing, the next required one. A key not listed here is refused in YAML, and the
// message names the known ones in this order. The order of keys in the document plays no part.
constexpr auto describe(std::type_identity<FieldSrc>) {
  using namespace ivra::text;
  return record<FieldSrc>("struct FieldSrc", required("id", &FieldSrc::id), required("key", &FieldSrc::key),
                          required("unit", &FieldSrc::unit), required("type", &FieldSrc::type),
                          defaulted("decimals", &FieldSrc::decimals), required("min", &FieldSrc::min),
                          required("max", &FieldSrc::max), required("tier", &FieldSrc::tier),
                          defaulted("tolerance", &FieldSrc::tolerance),
                          required("description", &FieldSrc::description));
}

enum class PartType { u8, i8, u16le };
constexpr auto describe(std::type_identity<PartType>) {
  return ivra::text::enumeration<PartType>("enum PartType",
                                           {{"u8", PartType::u8}, {"i8", PartType::i8}, {"u16le", PartType::u16le}});
}

// An empty mapping {} is a complete value: the optional members stay none and min_length stays 0.
// manufacturer_id has 16 bits, so 65535 is the largest that fits and 70000 is refused.
struct MatchSrc {
  std::optional<std::uint16_t> manufacturer_id;
  std::optional<std::string> name_prefix;
  std::uint64_t min_length = 0;
};
constexpr auto describe(std::type_identity<MatchSrc>) {
  using namespace ivra::text;
  return record<MatchSrc>("struct MatchSrc", defaulted("manufacturer_id", &MatchSrc::manufacturer_id),
                          defaulted("name_prefix", &MatchSrc::name_prefix),
                          defaulted("min_length", &MatchSrc::min_length));
}

// repeat takes YAML spellings of a boolean such as TRUE; yes is a string to the reader and is
// refused.
struct PartSrc {
  std::string name;
  PartType type{};
  std::optional<std::string> when;
  bool repeat = false;
};
constexpr auto describe(std::type_identity<PartSrc>) {
  using namespace ivra::text;
  return record<PartSrc>("struct PartSrc", required("name", &PartSrc::name), required("type", &PartSrc::type),
                         defaulted("when", &PartSrc::when), defaulted("repeat", &PartSrc::repeat));
}

struct LayoutSrc {
  std::uint64_t start = 0;
  std::vector<PartSrc> parts;
};
// Both fields are required, so a table may leave its layout out or set it to null, but a layout
// that is given needs start and parts.
constexpr auto describe(std::type_identity<LayoutSrc>) {
  using namespace ivra::text;
  return record<LayoutSrc>("struct LayoutSrc", required("start", &LayoutSrc::start),
                           required("parts", &LayoutSrc::parts));
}

// fields is kept as a node tree instead of being read into a type, so that its entries can be read
// one at a time later through read_yaml_value. Repeated keys are refused already at this stage,
// also inside an entry, as the duplicate value under cadence shows.
struct TableSrc {
  std::string id;
  std::uint32_t version = 0;
  std::vector<std::string> verified_on;
  std::vector<MatchSrc> match;
  std::optional<std::string> only_when;
  std::optional<LayoutSrc> layout;
  std::uint64_t stale_after_ms = 0;
  ivra::text::AnyMapping fields;
};
constexpr auto describe(std::type_identity<TableSrc>) {
  using namespace ivra::text;
  return record<TableSrc>("struct TableSrc", required("id", &TableSrc::id), required("version", &TableSrc::version),
                          defaulted("verified_on", &TableSrc::verified_on), required("match", &TableSrc::match),
                          defaulted("only_when", &TableSrc::only_when), defaulted("layout", &TableSrc::layout),
                          required("stale_after_ms", &TableSrc::stale_after_ms),
                          required("fields", &TableSrc::fields));
}

// time_unit keeps its node, and the caller finds out through core_value what it holds. stop_ms
// starts at 3000, which stays when the key is absent.
struct RateSrc {
  std::string count;
  std::string time;
  double count_wrap = 0;
  ivra::text::AnyValue time_unit;
  std::uint64_t stop_ms = 3000;
};
constexpr auto describe(std::type_identity<RateSrc>) {
  using namespace ivra::text;
  return record<RateSrc>("struct RateSrc", required("count", &RateSrc::count), required("time", &RateSrc::time),
                         required("count_wrap", &RateSrc::count_wrap), required("time_unit", &RateSrc::time_unit),
                         defaulted("stop_ms", &RateSrc::stop_ms));
}

// A value that is either a text or a record: read by a function of its own.
struct Expected {
  std::string source_id;
  std::map<std::string, double> fields;
};
constexpr auto describe(std::type_identity<Expected>) {
  using namespace ivra::text;
  return record<Expected>("struct Expected", required("source_id", &Expected::source_id),
                          defaulted("fields", &Expected::fields));
}

// Holds either the text form or the record form, and the active alternative tells which was read.
// A fresh one holds an empty string, the variant's first type.
struct Expect {
  std::variant<std::string, Expected> value;
};
// Chooses by node kind: a scalar is taken as text, and other nodes are tried as an Expected
// record. After a failure out may hold a partly filled record, so its content counts only when the
// result is true.
bool read_expect(ivra::text::Cursor& c, const ivra::text::NodePtr& node, Expect& out) {
  // emplace switches the variant to the wanted type and returns a reference to the new member,
  // which the reader then fills in place.
  if (node->kind == ivra::text::NodeKind::scalar) return c.read_text(*node, out.value.emplace<std::string>());
  if (ivra::text::read(c, node, out.value.emplace<Expected>())) return true;
  // The record's own error is dropped so that the caller sees one general message, placed at the
  // node. For "  expect: {source: x}" that is the opening brace in column 11, not the unknown key
  // inside.
  c.clear_error();
  return c.fail(*node, "data did not match any variant of untagged enum Expect");
}
// custom hands the whole value to read_expect instead of going through a list of fields, so Expect
// can be a field of Vector like a described type.
constexpr auto describe(std::type_identity<Expect>) { return ivra::text::custom<Expect>(read_expect); }

struct Vector {
  std::string name;
  Expect expect;
};
constexpr auto describe(std::type_identity<Vector>) {
  using namespace ivra::text;
  return record<Vector>("struct Vector", required("name", &Vector::name), required("expect", &Vector::expect));
}

}  // namespace demo

namespace {

using ivra::text::read_yaml;

// Binary mode keeps the line ends as they are on disk, and the pinned places depend on the exact
// text. A file that cannot be opened yields an empty text.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(IVRA_FIXTURES) + "/text/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Loaded once during static initialisation, before the tests run, and constant from then on.
const std::string power_field = fixture("power.yaml");
const std::string bike_table = fixture("bike.yaml");

// `text` with the first line that starts with `line_start` replaced by `line`
// ("" drops it; a `line_start` that matches nothing appends `line`).
std::string with_line(const std::string& text, const std::string& line_start, const std::string& line) {
  std::istringstream in(text);
  std::string out;
  std::string current;
  bool replaced = false;
  while (std::getline(in, current)) {
    if (!replaced && current.starts_with(line_start)) {
      replaced = true;
      if (!line.empty()) out += line + "\n";
      continue;
    }
    out += current + "\n";
  }
  if (!replaced) out += line + "\n";
  return out;
}

// T is the type to read; the text alone does not settle it, so callers name it.
template <class T>
std::string problem(const std::string& text) {
  auto result = read_yaml<T>(text);
  return result ? "read" : result.error().text();
}

TEST(RecordYaml, ReadsACompleteFieldFile) {
  auto field = read_yaml<demo::FieldSrc>(power_field);
  ASSERT_TRUE(field) << field.error().text();
  EXPECT_EQ(field->id, 7u);
  EXPECT_EQ(field->key, "power");
  EXPECT_EQ(field->unit, "W");
  EXPECT_EQ(field->type, demo::FieldType::int_);
  EXPECT_EQ(field->decimals, 0);  // default
  EXPECT_EQ(field->max, 3000.0);
  EXPECT_EQ(field->tier, demo::Tier::stable);
  EXPECT_EQ(field->tolerance.abs, 5.0);
  EXPECT_EQ(field->tolerance.pct, 0.0);  // default inside the record
  EXPECT_EQ(field->description, "Power at the pedals.");
}

struct Case {
  std::string replace;  // start of the line to replace
  std::string line;     // the new line ("" drops it)
  std::string message;  // exact text, or "read"
};

class FieldFileCase : public testing::TestWithParam<Case> {};

// The file text is edited here and not in the parameter list, so each case starts from the
// unchanged fixture and changes one spot.
TEST_P(FieldFileCase, GivesTheExactMessage) {
  const Case& c = GetParam();
  EXPECT_EQ(problem<demo::FieldSrc>(with_line(power_field, c.replace, c.line)), c.message);
}

// Lines of power.yaml: 1 id, 2 key, 3 unit, 4 type, 5 min, 6 max, 7 tier,
// 8 tolerance, 9 description.
INSTANTIATE_TEST_SUITE_P(
    Messages, FieldFileCase,
    testing::Values(
        Case{"unit:", "unti: W",
             "unknown field `unti`, expected one of `id`, `key`, `unit`, `type`, `decimals`, `min`, `max`, `tier`, "
             "`tolerance`, `description` at line 3 column 1"},
        Case{"key:", "id: 8", "duplicate field `id`"},
        Case{"description:", "", "missing field `description`"},
        Case{"id:", "", "missing field `id`"},
        Case{"type:", "type: integer",
             "type: unknown variant `integer`, expected one of `int`, `decimal`, `list` at line 4 column 7"},
        Case{"type:", "type: Int", "type: unknown variant `Int`, expected one of `int`, `decimal`, `list` at line 4 column 7"},
        Case{"type:", "type:", "type: unknown variant ``, expected one of `int`, `decimal`, `list` at line 4 column 6"},
        Case{"tier:", "tier: beta", "tier: unknown variant `beta`, expected `experimental` or `stable` at line 7 column 7"},
        Case{"type:", "decimals: 300", "decimals: invalid value: integer `300`, expected u8 at line 4 column 11"},
        Case{"type:", "decimals: -1", "decimals: invalid value: integer `-1`, expected u8 at line 4 column 11"},
        Case{"type:", "decimals: 2.5", "decimals: invalid type: floating point `2.5`, expected u8 at line 4 column 11"},
        Case{"type:", "decimals: \"2\"", "decimals: invalid type: string \"2\", expected u8 at line 4 column 11"},
        Case{"type:", "decimals: 02", "decimals: invalid type: string \"02\", expected u8 at line 4 column 11"},
        Case{"type:", "decimals: ~", "decimals: invalid type: unit value, expected u8 at line 4 column 11"},
        Case{"type:", "decimals: true", "decimals: invalid type: boolean `true`, expected u8 at line 4 column 11"},
        Case{"type:", "decimals: [1]", "decimals: invalid type: sequence, expected u8 at line 4 column 11"},
        Case{"type:", "decimals: {a: 1}", "decimals: invalid type: map, expected u8 at line 4 column 11"},
        Case{"id:", "id: 99999999999999999999999",
             "id: invalid value: integer `99999999999999999999999`, expected u32 at line 1 column 5"},
        Case{"id:", "id: 4294967296", "id: invalid value: integer `4294967296`, expected u32 at line 1 column 5"},
        Case{"min:", "min: \"0\"", "min: invalid type: string \"0\", expected f64 at line 5 column 6"},
        Case{"min:", "min: 0x10", "min: invalid type: integer `16`, expected f64 at line 5 column 6"},
        Case{"min:", "min: abc", "min: invalid type: string \"abc\", expected f64 at line 5 column 6"},
        Case{"min:", "min: 1e999", "min: invalid type: string \"1e999\", expected f64 at line 5 column 6"},
        Case{"tolerance:", "tolerance: null",
             "tolerance: invalid type: unit value, expected struct Tolerance at line 8 column 12"},
        Case{"tolerance:", "tolerance: 5", "tolerance: invalid type: integer `5`, expected struct Tolerance at line 8 column 12"},
        Case{"tolerance:", "tolerance: {ab: 1}",
             "tolerance: unknown field `ab`, expected `abs` or `pct` at line 8 column 13"},
        Case{"tolerance:", "tolerance: {abs: 1, abs: 2}", "tolerance: duplicate field `abs` at line 8 column 12"},
        Case{"tolerance:", "tolerance: {abs: five}",
             "tolerance.abs: invalid type: string \"five\", expected f64 at line 8 column 18"},
        Case{"unit:", "unit: [W]", "unit: invalid type: sequence, expected a string at line 3 column 7"},
        // Texts are taken exactly as written.
        Case{"unit:", "unit: ~", "read"}, Case{"unit:", "unit: 5", "read"}, Case{"unit:", "unit:", "read"},
        Case{"id:", "id: 0x10", "read"}, Case{"id:", "id: +7", "read"}, Case{"id:", "id: 0b111", "read"},
        Case{"min:", "min: -.inf", "read"}, Case{"min:", "min: 1e3", "read"}, Case{"min:", "min: 010", "read"},
        Case{"tolerance:", "tolerance:", "read"}));

// A string member takes the source text of a plain scalar without resolving it, so ~, 0100 and
// 1.50 stay as they are and a missing value is the empty text. Quoted scalars are decoded first:
// 'it''s' gives it's.
TEST(RecordYaml, KeepsTextsAsWritten) {
  struct Expect {
    std::string line;
    std::string unit;
  };
  for (const Expect& e : {Expect{"unit: ~", "~"}, Expect{"unit: null", "null"}, Expect{"unit: 5", "5"},
                          Expect{"unit: 0100", "0100"}, Expect{"unit: 2024-05-01", "2024-05-01"},
                          Expect{"unit: true", "true"}, Expect{"unit: \"null\"", "null"},
                          Expect{"unit: 'it''s'", "it's"}, Expect{"unit: \"a\\tb\"", "a\tb"}, Expect{"unit:", ""},
                          Expect{"unit: 1.50", "1.50"}}) {
    auto field = read_yaml<demo::FieldSrc>(with_line(power_field, "unit:", e.line));
    ASSERT_TRUE(field) << e.line << ": " << field.error().text();
    EXPECT_EQ(field->unit, e.unit) << e.line;
  }
}

// Infinity and NaN are taken in several letter cases. The two ends of the range differ: 1e-400 is
// too small for a double and reads as 0, whereas 1e999 is too large and is refused as a string by
// the field file cases.
TEST(RecordYaml, ReadsNumbersByTheirYamlSpellings) {
  struct Expect {
    std::string line;
    double min;
  };
  for (const Expect& e : {Expect{"min: 5", 5}, Expect{"min: -0.5", -0.5}, Expect{"min: 1e3", 1000},
                          Expect{"min: +2.5", 2.5}, Expect{"min: .5", 0.5}, Expect{"min: -.Inf", -INFINITY},
                          Expect{"min: .INF", INFINITY}, Expect{"min: 1e-400", 0}}) {
    auto field = read_yaml<demo::FieldSrc>(with_line(power_field, "min:", e.line));
    ASSERT_TRUE(field) << e.line << ": " << field.error().text();
    EXPECT_EQ(field->min, e.min) << e.line;
  }
  // NaN is unequal to itself, so it cannot go through the EXPECT_EQ of the table above.
  auto nan = read_yaml<demo::FieldSrc>(with_line(power_field, "min:", "min: .NaN"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->min));
  auto hex = read_yaml<demo::FieldSrc>(with_line(power_field, "id:", "id: 0x0059"));
  ASSERT_TRUE(hex);
  // 5 * 16 + 9 = 89; zeros after the 0x prefix change nothing.
  EXPECT_EQ(hex->id, 89u);
  auto octal = read_yaml<demo::FieldSrc>(with_line(power_field, "id:", "id: 0o17"));
  ASSERT_TRUE(octal);
  // 1 * 8 + 7 = 15.
  EXPECT_EQ(octal->id, 15u);
  auto booleans = read_yaml<demo::PartSrc>("name: a\ntype: u8\nrepeat: TRUE\n");
  ASSERT_TRUE(booleans);
  EXPECT_TRUE(booleans->repeat);
}

TEST(RecordYaml, KeysInAnyOrderReadTheSameRecord) {
  auto field = read_yaml<demo::FieldSrc>(
      "description: d\ntolerance: {pct: 2}\ntier: experimental\nmax: 1\nmin: 0\ntype: list\nunit: u\nkey: k\nid: 3\n");
  ASSERT_TRUE(field) << field.error().text();
  EXPECT_EQ(field->id, 3u);
  EXPECT_EQ(field->type, demo::FieldType::list);
  EXPECT_EQ(field->tolerance.pct, 2.0);
}

TEST(RecordYaml, DocumentsAndSyntax) {
  const std::string more = "deserializing from YAML containing more than one document is not supported";
  // A document without content counts as an empty mapping, so the first required field is missing.
  // A written ~ is a value of its own and is refused for its kind further down.
  EXPECT_EQ(problem<demo::FieldSrc>(""), "missing field `id`");
  EXPECT_EQ(problem<demo::FieldSrc>("# only a comment\n"), "missing field `id`");
  EXPECT_EQ(problem<demo::FieldSrc>("---\n"), "missing field `id`");
  EXPECT_EQ(problem<demo::FieldSrc>("--- # nothing here\n...\n"), "missing field `id`");
  EXPECT_EQ(problem<demo::FieldSrc>(power_field + "---\n"), more);
  EXPECT_EQ(problem<demo::FieldSrc>(power_field + "---\nanything: at all\n"), more);
  // The first document's own problem comes first.
  EXPECT_EQ(problem<demo::FieldSrc>("id: 1\n---\nid: 2\n"), "missing field `key`");
  EXPECT_EQ(problem<demo::FieldSrc>(power_field + "---\n[\n"), more);
  EXPECT_EQ(problem<demo::FieldSrc>(power_field + "...\n]\n"),
            "did not find expected <document start> at line 11 column 1");
  EXPECT_EQ(problem<demo::FieldSrc>(with_line(power_field, "description:", "description: \"open\n")),
            "found unexpected end of stream (while scanning a quoted scalar at line 9 column 14) at line 11 column 1");
  // Problems with the root value itself carry no place, while the same problems deeper in a
  // document do.
  EXPECT_EQ(problem<demo::FieldSrc>("~\n"), "invalid type: unit value, expected struct FieldSrc");
  EXPECT_EQ(problem<demo::FieldSrc>("- 1\n"), "invalid type: sequence, expected struct FieldSrc");
}

TEST(RecordYaml, ProblemsBeforeASyntaxErrorComeFirst) {
  // Reading goes in document order: a wrong key before the broken line wins,
  // a missing key (known only at the end of the mapping) does not.
  EXPECT_EQ(problem<demo::FieldSrc>("id: 1\nunti: W\nkey: [\n"),
            "unknown field `unti`, expected one of `id`, `key`, `unit`, `type`, `decimals`, `min`, `max`, `tier`, "
            "`tolerance`, `description` at line 2 column 1");
  // The second colon, in column 7, breaks the syntax before the mapping has ended, so the missing
  // fields, unit among them, are not reported.
  EXPECT_EQ(problem<demo::FieldSrc>("id: 1\nkey: a: b\n"),
            "mapping values are not allowed in this context at line 2 column 7");
}

TEST(RecordYaml, TableRecordsWithPathsAndPlaces) {
  auto table = read_yaml<demo::TableSrc>(bike_table);
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(table->verified_on, std::vector<std::string>{"2024-05-01"});
  ASSERT_EQ(table->match.size(), 2u);
  EXPECT_EQ(table->match[0].manufacturer_id, std::optional<std::uint16_t>(89));
  EXPECT_EQ(table->match[0].min_length, 0u);
  EXPECT_EQ(table->match[1].name_prefix, std::optional<std::string>("KICKR"));
  EXPECT_FALSE(table->only_when);
  ASSERT_TRUE(table->layout);
  EXPECT_EQ(table->layout->parts[1].type, demo::PartType::u16le);
  EXPECT_TRUE(table->layout->parts[1].repeat);
  ASSERT_EQ(table->fields.node->entries.size(), 2u);
  EXPECT_EQ(table->fields.node->entries[0].key->text, "power");

  struct TableCase {
    std::string replace;
    std::string line;
    std::string message;
  };
  // Lines of bike.yaml: 1 id, 2 version, 3 verified_on, 4 match, 5 - manufacturer_id,
  // 6 - name_prefix, 7 only_when, 8 stale_after_ms, 9 layout, 10 start, 11 parts,
  // 12 - name, 13 type, 14 - name, 15 type, 16 repeat, 17 fields, 18 power, 19 cadence.
  for (const TableCase& c : std::vector<TableCase>{
           {"  - manufacturer_id", "  - manufacturer_id: 70000",
            "match[0].manufacturer_id: invalid value: integer `70000`, expected u16 at line 5 column 22"},
           {"  - manufacturer_id", "  - manufacturer_id: \"89\"",
            "match[0].manufacturer_id: invalid type: string \"89\", expected u16 at line 5 column 22"},
           {"  - name_prefix", "  - name_prefix: KICKR\n    colour: red",
            "match[1]: unknown field `colour`, expected one of `manufacturer_id`, `name_prefix`, `min_length` at "
            "line 7 column 5"},
           {"      type: u16le", "      type: U16LE",
            "layout.parts[1].type: unknown variant `U16LE`, expected one of `u8`, `i8`, `u16le` at line 15 column 13"},
           {"      repeat:", "      repeat: yes",
            "layout.parts[1].repeat: invalid type: string \"yes\", expected a boolean at line 16 column 15"},
           {"  start:", "  begin: 0",
            "layout: unknown field `begin`, expected `start` or `parts` at line 10 column 3"},
           {"    - name: flags", "    - nam: flags",
            "layout.parts[0]: unknown field `nam`, expected one of `name`, `type`, `when`, `repeat` at line 12 column 7"},
           {"stale_after_ms:", "", "missing field `stale_after_ms`"},
           {"verified_on:", "verified_on: 2024-05-01",
            "verified_on: invalid type: string \"2024-05-01\", expected a sequence at line 3 column 14"},
           {"version:", "version: 4294967296", "version: invalid value: integer `4294967296`, expected u32 at line 2 column 10"},
           {"  cadence:", "  power: u8[2]", "fields: duplicate entry with key \"power\" at line 18 column 3"},
           {"    value:", "    value: u8[3]\n    value: u8[4]",
            "fields.cadence: duplicate entry with key \"value\" at line 20 column 5"},
           {"  power:", "  0x10: a\n  16: b", "fields: duplicate entry with key 16 at line 18 column 3"},
           {"  power:", "  ~: a\n  null: b", "fields: duplicate entry with null key at line 18 column 3"},
           {"only_when:", "only_when: [x]", "only_when: invalid type: sequence, expected a string at line 7 column 12"},
       }) {
    EXPECT_EQ(problem<demo::TableSrc>(with_line(bike_table, c.replace, c.line)), c.message) << c.line;
  }
  // Cases that replace the end of the table.
  const std::string head = bike_table.substr(0, bike_table.find("fields:"));
  // An explicit ~ is refused for a generic mapping, while a key with nothing after it gives an
  // empty one, as the next test shows.
  EXPECT_EQ(problem<demo::TableSrc>(head + "fields: ~\n"),
            "fields: invalid type: unit value, expected a YAML mapping at line 17 column 9");
  EXPECT_EQ(problem<demo::TableSrc>(head + "fields: [a]\n"),
            "fields: invalid type: sequence, expected a YAML mapping at line 17 column 9");
  EXPECT_EQ(problem<demo::TableSrc>(bike_table.substr(0, bike_table.find("  parts:")) + "fields: {}\n"),
            "layout: missing field `parts` at line 10 column 3");
}

TEST(RecordYaml, EmptyAndNullValues) {
  // required only demands that the key is there: match with nothing after it gives an empty list.
  // For optional members ~ and null both read as none.
  auto table = read_yaml<demo::TableSrc>(
      "id: t\nversion: 1\nverified_on:\nmatch:\nonly_when: ~\nlayout: null\nstale_after_ms: 1000\nfields:\n");
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_TRUE(table->verified_on.empty());
  EXPECT_TRUE(table->match.empty());
  EXPECT_FALSE(table->only_when);
  EXPECT_FALSE(table->layout);
  ASSERT_TRUE(table->fields.node);
  EXPECT_EQ(table->fields.node->kind, ivra::text::NodeKind::mapping);
  EXPECT_TRUE(table->fields.node->entries.empty());

  // Quotes turn null into a text, so only_when holds a string here instead of being none.
  auto quoted = read_yaml<demo::TableSrc>(
      "id: t\nversion: 1\nmatch: [{}]\nonly_when: \"null\"\nstale_after_ms: 1000\nfields: {}\n");
  ASSERT_TRUE(quoted) << quoted.error().text();
  EXPECT_EQ(quoted->only_when, std::optional<std::string>("null"));
  ASSERT_EQ(quoted->match.size(), 1u);
  EXPECT_FALSE(quoted->match[0].manufacturer_id);
}

TEST(RecordYaml, AliasesAreFollowed) {
  // An alias stands for the node that its anchor marks: *name gives the text t, and b leads to the
  // very node of a. An anchor that nothing refers to, like &m, is accepted.
  auto table = read_yaml<demo::TableSrc>(
      "id: &name t\nversion: 1\nverified_on: [*name]\nmatch: &m [{name_prefix: A}]\nstale_after_ms: 1000\n"
      "fields: {a: &v {value: \"u8[1]\"}, b: *v}\n");
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(table->verified_on, std::vector<std::string>{"t"});
  const auto& entries = table->fields.node->entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].value, entries[1].value);  // shared, not copied
}

// read_yaml_value works on a node that is already built, and plain scalars are resolved before
// they meet the member type. So 5 is an integer here and is refused for a string, while read_yaml
// takes it as text; in turn 0x10 is accepted for a double here, which read_yaml refuses.
TEST(RecordYaml, GenericValuesReadByTheCoreSchema) {
  auto settings = read_yaml<demo::TableSrc>(
      "id: t\nversion: 1\nmatch: []\nstale_after_ms: 1\nfields:\n"
      "  a: {count: \"u8[1]\", time: \"5\", count_wrap: 0x10, time_unit: 1024}\n"
      "  b: ~\n"
      "  c: {count: 5, time: t, count_wrap: 1, time_unit: 1}\n"
      "  d: {count: c, time: t, count_wrap: 1, time_unit: 1, stop_ms: -1}\n"
      "  e: {count: c, time: t, count_wrap: 1, time_unit: 1, stop_ms: 2.5}\n"
      "  f: {count: c, time: t, count_wrap: 1, time_unit: 1, every: 2}\n"
      "  g: {time: t, count_wrap: 1}\n"
      "  h: [1]\n"
      "  i: {count: c, time: t, count_wrap: \"1\", time_unit: 1}\n");
  ASSERT_TRUE(settings) << settings.error().text();
  // This refers into settings, which has to outlive both lambdas below. Indices 0 to 8 stand for
  // the keys a to i.
  const auto& entries = settings->fields.node->entries;
  auto rate = [&](std::size_t i) { return ivra::text::read_yaml_value<demo::RateSrc>(entries[i].value); };
  auto message = [&](std::size_t i) {
    auto r = rate(i);
    return r ? std::string("read") : r.error().message;
  };
  auto a = rate(0);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->count, "u8[1]");
  EXPECT_EQ(a->time, "5");
  EXPECT_EQ(a->count_wrap, 16.0);
  EXPECT_EQ(a->stop_ms, 3000u);
  EXPECT_EQ(ivra::text::core_value(*a->time_unit.node).integer.magnitude, 1024u);
  EXPECT_EQ(message(1), "missing field `count`");  // null is an empty mapping
  EXPECT_EQ(message(2), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(message(3), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(message(4), "invalid type: floating point `2.5`, expected u64");
  EXPECT_EQ(message(5),
            "unknown field `every`, expected one of `count`, `time`, `count_wrap`, `time_unit`, `stop_ms`");
  // g lacks time_unit as well, but the first missing field in declaration order is named.
  EXPECT_EQ(message(6), "missing field `count`");
  EXPECT_EQ(message(7), "invalid type: sequence, expected struct RateSrc");
  EXPECT_EQ(message(8), "invalid type: string \"1\", expected f64");
}

// Both forms of expect appear in one list. A std::map member lets the later of two equal keys
// stand, so power ends as 151, where a generic mapping would refuse the repeat.
TEST(RecordYaml, CustomReadersUseTheCursor) {
  auto vectors = read_yaml<std::vector<demo::Vector>>(
      "- name: idle\n  expect: none\n- name: pedalling\n  expect:\n    source_id: bike:vector\n"
      "    fields: {power: 150, cadence: 90.5, power: 151}\n");
  ASSERT_TRUE(vectors) << vectors.error().text();
  ASSERT_EQ(vectors->size(), 2u);
  EXPECT_EQ(std::get<std::string>((*vectors)[0].expect.value), "none");
  const auto& expected = std::get<demo::Expected>((*vectors)[1].expect.value);
  EXPECT_EQ(expected.source_id, "bike:vector");
  EXPECT_EQ(expected.fields, (std::map<std::string, double>{{"cadence", 90.5}, {"power", 151}}));
  EXPECT_EQ(problem<std::vector<demo::Vector>>("- name: a\n  expect: [1]\n"),
            "[0].expect: data did not match any variant of untagged enum Expect at line 2 column 11");
  EXPECT_EQ(problem<std::vector<demo::Vector>>("- name: a\n  expect: {source: x}\n"),
            "[0].expect: data did not match any variant of untagged enum Expect at line 2 column 11");
  EXPECT_EQ(problem<std::vector<demo::Vector>>("name: a\n"), "invalid type: map, expected a sequence");
}

}  // namespace
