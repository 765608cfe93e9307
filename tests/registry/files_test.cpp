// Listing a registry folder and reading its records: field files, table
// files, the rate setting and the lock file, with the exact messages people
// see.
#include "registry/files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "text/yaml_tree.hpp"

namespace ivra::registry {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end.
struct TempFolder {
  // Set last in the constructor, once the folder exists. If the constructor throws, the destructor
  // does not run, so there is never a removal with an unset path.
  fs::path path;
  TempFolder() {
    std::string name = (fs::temp_directory_path() / "ivra-files-XXXXXX").string();
    // mkdtemp replaces the six X characters in place and creates the folder, so it needs the
    // string's own writable buffer. The new name is unique, which keeps tests that run at the same
    // time apart.
    if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    path = name;
  }
  ~TempFolder() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal there, where the other would throw
    // out of a destructor and end the program.
    fs::remove_all(path, ignored);
  }
  // A copy would hold the same path, and whichever object went first would delete the folder under
  // the other.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Binary mode keeps the bytes as given, which the UTF-8 cases rely on. `name` may lead into a
  // subfolder, but that folder has to exist already, as a file stream creates none.
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path / name, std::ios::binary) << content;
  }
};

// Drops the folder, whose name differs from run to run, so that a listing can be compared with
// fixed names.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(YamlFiles, KeepsYamlNamesInByteOrder) {
  TempFolder folder;
  // Names that must be left out stand among those that stay: the two ending in .vectors.yaml,
  // other endings, .YAML in capitals, `yaml` without a dot, and a name whose bytes are not UTF-8.
  // They are written out of order so that the sorting is tested too.
  for (const char* name : {"b.yaml", "A.yaml", "a.vectors.yaml", "a.b.vectors.yaml", "c.yml", "notes.txt", "d.YAML",
                           "a.yaml", "a-b.yaml", ".yaml", "yaml", "\xff\xfe.yaml", "e.capture.jsonl"}) {
    folder.write(name, "x");
  }
  fs::create_directory(folder.path / "dir.yaml");  // the kind of entry is not looked at
  fs::create_directory(folder.path / "sub");
  folder.write("sub/inner.yaml", "x");  // subfolders are never entered

  auto files = yaml_files(folder.path);
  ASSERT_TRUE(files) << files.error();
  // Byte order, not dictionary order: `.` comes before letters and capitals before small letters.
  // `a-b.yaml` precedes `a.yaml` because `-` is 0x2D and `.` is 0x2E.
  EXPECT_EQ(names(*files), (std::vector<std::string>{".yaml", "A.yaml", "a-b.yaml", "a.yaml", "b.yaml", "dir.yaml"}));
  EXPECT_EQ((*files)[0], folder.path / ".yaml");  // the folder joined with the name
}

TEST(YamlFiles, AFolderThatCannotBeListedNamesItself) {
  TempFolder folder;
  folder.write("plain", "x");
  // The message starts with the folder's path and then gives the system's text and error number: 2
  // for a missing entry, 20 for a path that is a file.
  EXPECT_EQ(yaml_files(folder.path / "missing").error(),
            (folder.path / "missing").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(yaml_files(folder.path / "plain").error(),
            (folder.path / "plain").string() + ": Not a directory (os error 20)");
  // The folder still holds `plain`, so this is a folder without YAML files rather than a bare one.
  // That is an empty list and no error.
  auto empty = yaml_files(folder.path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Unlike the listing above, these messages do not name the path, so a caller who wants it shown
// has to add it.
TEST(ReadTextFile, GivesTheTextOrTheSystemsReason) {
  TempFolder folder;
  folder.write("ok.yaml", "id: 1\n\xc3\xa9\n");
  // The single byte E9 is é in Latin-1, but in UTF-8 it opens a sequence of three bytes, and the
  // line break after it cannot continue one. The whole file is refused, not just the character.
  folder.write("latin1.yaml", "name: caf\xe9\n");
  fs::create_directory(folder.path / "dir.yaml");
  EXPECT_EQ(read_text_file(folder.path / "ok.yaml").value(), "id: 1\n\xc3\xa9\n");
  EXPECT_EQ(read_text_file(folder.path / "latin1.yaml").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_text_file(folder.path / "dir.yaml").error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_text_file(folder.path / "none.yaml").error(), "No such file or directory (os error 2)");
  // A named pipe without a writer must not hold the caller: it reads as empty.
  ASSERT_EQ(::mkfifo((folder.path / "pipe.yaml").c_str(), 0600), 0);
  // An ordinary open of a pipe for reading waits until someone opens it for writing. A reader that
  // did so would hang here instead of failing.
  EXPECT_EQ(read_text_file(folder.path / "pipe.yaml").value(), "");
}

// `text` with the first line that starts with `line_start` replaced by
// `line` ("" drops it).
std::string with_line(const std::string& text, const std::string& line_start, const std::string& line) {
  std::istringstream in(text);
  std::string out;
  std::string current;
  // Makes sure that just the first match is replaced, since some line starts occur more than once:
  // `  characteristic:` stands in three mappings of the table below, and a case reaches the first
  // of them.
  bool replaced = false;
  while (std::getline(in, current)) {
    // The indentation is part of the match, so `  start:` finds the key inside `layout` and passes
    // over the top-level `start:`. A longer start such as `  characteristic: 2ad2` picks out one
    // of several similar lines.
    if (!replaced && current.starts_with(line_start)) {
      replaced = true;
      // `line` may itself contain a line break, which is how a case adds a key; the lines after it
      // then move down by one.
      if (!line.empty()) out += line + "\n";
      continue;
    }
    out += current + "\n";
  }
  // Without this, a mistyped line start would leave the text unchanged, and a case expecting
  // "read" would pass without testing anything.
  if (!replaced) throw std::logic_error("no line starts with " + line_start);
  return out;
}

// Lines: 1 id, 2 key, 3 name, 4 unit, 5 type, 6 decimals, 7 min, 8 max,
// 9 kind, 10 tier, 11 tolerance, 12 description.
const std::string power_field =
    "id: 7\nkey: power\nname: Power\nunit: W\ntype: int\ndecimals: 0\nmin: -1000\nmax: 4000\n"
    "kind: instantaneous\ntier: stable\ntolerance: {abs: 5}\ndescription: Power at the pedals.\n";

// Success becomes the word "read", so a single string comparison covers cases that must read and
// cases that must fail.
std::string field_problem(const std::string& text) {
  auto field = read_field_src(text);
  return field ? "read" : field.error();
}

TEST(FieldSrcRecord, ReadsEveryKey) {
  auto field = read_field_src(power_field);
  ASSERT_TRUE(field) << field.error();
  EXPECT_EQ(field->id, 7u);
  EXPECT_EQ(field->key, "power");
  EXPECT_EQ(field->name, "Power");
  EXPECT_EQ(field->unit, "W");
  EXPECT_EQ(field->type, core::FieldType::integer);
  EXPECT_EQ(field->decimals, 0);
  EXPECT_EQ(field->min, -1000.0);
  EXPECT_EQ(field->max, 4000.0);
  EXPECT_EQ(field->kind, core::SampleKind::instantaneous);
  EXPECT_EQ(field->tier, core::Tier::stable);
  // `pct` is not written in the text, so it takes its default of 0 beside the given `abs`.
  EXPECT_EQ(field->tolerance, (Tolerance{5, 0}));
  EXPECT_EQ(field->description, "Power at the pedals.");

  // Absent keys with a default take it; the keys may come in any order.
  auto other = read_field_src(
      "description: d\ntier: experimental\nkind: state\nmax: 1\nmin: 0\ntype: list\nunit: 5\nname: n\nkey: k\n"
      "id: 0x10\n");
  ASSERT_TRUE(other) << other.error();
  // Whole numbers may be written in hex: 0x10 is 16. The bare 5 given as the unit stays the text
  // "5", because that key asks for a text.
  EXPECT_EQ(other->id, 16u);
  EXPECT_EQ(other->unit, "5");
  EXPECT_EQ(other->type, core::FieldType::list);
  EXPECT_EQ(other->kind, core::SampleKind::state);
  EXPECT_EQ(other->decimals, 0);
  EXPECT_EQ(other->tolerance, (Tolerance{0, 0}));
  // A key with nothing after the colon counts as the default tolerance. A written `tolerance:
  // null` is different and is refused in the cases below.
  auto empty_tolerance = read_field_src(with_line(power_field, "tolerance:", "tolerance:"));
  ASSERT_TRUE(empty_tolerance) << empty_tolerance.error();
  EXPECT_EQ(empty_tolerance->tolerance, (Tolerance{0, 0}));
}

// One change to a good record and its outcome. Fields and tables share it; each test class applies
// it to its own base text.
struct RecordCase {
  std::string replace;  // start of the line to replace
  std::string line;     // the new line ("" drops it)
  std::string message;  // exact, or "read"
};

class FieldFileMessage : public testing::TestWithParam<RecordCase> {};

// Because one line is changed in a record that otherwise reads, the message can be traced to that
// line, and its position can be checked against the numbered list of lines above.
TEST_P(FieldFileMessage, IsExact) {
  const RecordCase& c = GetParam();
  EXPECT_EQ(field_problem(with_line(power_field, c.replace, c.line)), c.message);
}

// Positions count from 1 and point at the start of the value: in `decimals: 300` the key, colon
// and space fill ten columns, so the value is at 11. With no value the position is just past the
// colon, at 10. An unknown key is reported at the key itself, while missing and duplicate keys at
// the top level carry no position. Numbers with a fraction part allowed accept `1e3` and `-.inf`,
// but neither hex nor quoted text.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldFileMessage,
    testing::Values(
        RecordCase{"unit:", "unti: W",
                   "unknown field `unti`, expected one of `id`, `key`, `name`, `unit`, `type`, `decimals`, `min`, "
                   "`max`, `kind`, `tier`, `tolerance`, `description` at line 4 column 1"},
        RecordCase{"name:", "key: power", "duplicate field `key`"},
        RecordCase{"description:", "", "missing field `description`"},
        RecordCase{"name:", "", "missing field `name`"},
        RecordCase{"decimals:", "decimals: 300", "decimals: invalid value: integer `300`, expected u8 at line 6 column 11"},
        RecordCase{"decimals:", "decimals: 2.5",
                   "decimals: invalid type: floating point `2.5`, expected u8 at line 6 column 11"},
        RecordCase{"decimals:", "decimals:", "decimals: invalid type: unit value, expected u8 at line 6 column 10"},
        RecordCase{"id:", "id: -1", "id: invalid value: integer `-1`, expected u32 at line 1 column 5"},
        RecordCase{"id:", "id: \"7\"", "id: invalid type: string \"7\", expected u32 at line 1 column 5"},
        RecordCase{"min:", "min: \"0\"", "min: invalid type: string \"0\", expected f64 at line 7 column 6"},
        RecordCase{"min:", "min: 0x10", "min: invalid type: integer `16`, expected f64 at line 7 column 6"},
        RecordCase{"type:", "type: integer",
                   "type: unknown variant `integer`, expected one of `int`, `decimal`, `list` at line 5 column 7"},
        RecordCase{"kind:", "kind: Event",
                   "kind: unknown variant `Event`, expected one of `instantaneous`, `event`, `cumulative`, `state` at "
                   "line 9 column 7"},
        RecordCase{"tier:", "tier: beta",
                   "tier: unknown variant `beta`, expected `experimental` or `stable` at line 10 column 7"},
        RecordCase{"tolerance:", "tolerance: null",
                   "tolerance: invalid type: unit value, expected struct Tolerance at line 11 column 12"},
        RecordCase{"tolerance:", "tolerance: {absolute: 5}",
                   "tolerance: unknown field `absolute`, expected `abs` or `pct` at line 11 column 13"},
        RecordCase{"tolerance:", "tolerance: {abs: five}",
                   "tolerance.abs: invalid type: string \"five\", expected f64 at line 11 column 18"},
        RecordCase{"name:", "name: [Power]", "name: invalid type: sequence, expected a string at line 3 column 7"},
        // Texts are taken as written, numbers in their YAML spellings.
        RecordCase{"unit:", "unit: ~", "read"}, RecordCase{"unit:", "unit:", "read"},
        RecordCase{"min:", "min: -.inf", "read"}, RecordCase{"max:", "max: 1e3", "read"},
        RecordCase{"id:", "id: +7", "read"}));

// An empty text, a lone comment and a bare `---` are treated as a mapping without keys. The
// complaint is therefore about the first required key, not about a wrong type as for the list at
// the end.
TEST(FieldSrcRecord, DocumentsAndEmptyFiles) {
  const std::string more = "deserializing from YAML containing more than one document is not supported";
  EXPECT_EQ(field_problem(""), "missing field `id`");
  EXPECT_EQ(field_problem("# only a comment\n"), "missing field `id`");
  EXPECT_EQ(field_problem("---\n"), "missing field `id`");
  EXPECT_EQ(field_problem(power_field + "---\nanything: at all\n"), more);
  // The first document's own problem is found before the second is looked for.
  EXPECT_EQ(field_problem(with_line(power_field, "description:", "") + "---\nid: 2\n"), "missing field `description`");
  EXPECT_EQ(field_problem("- 1\n"), "invalid type: sequence, expected struct FieldSrc");
}

// A table whose every part reads; lines 1 id ... see the case comments.
const std::string bike_table =
    "id: bike\n"                       // 1
    "name: Bike\n"                     // 2
    "reader: notify\n"                 // 3
    "version: 1\n"                     // 4
    "status: draft\n"                  // 5
    "provenance: recordings\n"         // 6
    "verified_on: [2024-05-01]\n"      // 7
    "match:\n"                         // 8
    "  - manufacturer_id: 0x0059\n"    // 9
    "    name_prefix: KICKR\n"         // 10
    "only_when: ~\n"                   // 11
    "instance: {label: channel, value: 0x10}\n"  // 12
    "notify:\n"                        // 13
    "  service: \"1826\"\n"            // 14
    "  characteristic: 2ad2\n"         // 15
    "stale_after_ms: 5000\n"           // 16
    "layout:\n"                        // 17
    "  start: 1\n"                     // 18
    "  parts:\n"                       // 19
    "    - name: flags\n"              // 20
    "      type: u16le\n"              // 21
    "      repeat: true\n"             // 22
    "start:\n"                         // 23
    "  service: \"1826\"\n"            // 24
    "  characteristic: 2ad9\n"         // 25
    "  frames: [0a0b, 0100]\n"         // 26
    "poll:\n"                          // 27
    "  service: \"1826\"\n"            // 28
    "  characteristic: 2ad9\n"         // 29
    "  frames: [\"00\"]\n"             // 30
    "  every_ms: 1000\n"               // 31
    "fields: {power: \"u16le[2]\"}\n";  // 32

// Works as field_problem does, for table files.
std::string table_problem(const std::string& text) {
  auto table = read_table_src(text);
  return table ? "read" : table.error();
}

// Covers the values as they are read, before anything interprets them: service names and frames
// are still texts, and the expressions under `fields` are still YAML nodes.
TEST(TableSrcRecord, ReadsEveryPart) {
  auto table = read_table_src(bike_table);
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->verified_on, std::vector<std::string>{"2024-05-01"});
  ASSERT_EQ(table->match.size(), 1u);
  // 0x0059 is 5 * 16 + 9 = 89.
  EXPECT_EQ(table->match[0].manufacturer_id, std::optional<std::uint16_t>(89));
  EXPECT_EQ(table->match[0].name_prefix, std::optional<std::string>("KICKR"));
  EXPECT_FALSE(table->match[0].service);
  // Not in the text, so it falls back to 0; the same holds for the notify mapping's own min_length
  // further down.
  EXPECT_EQ(table->match[0].min_length, 0u);
  // The text has `only_when: ~`, and for an optional key that means the same as leaving it out.
  EXPECT_FALSE(table->only_when);
  ASSERT_TRUE(table->instance);
  EXPECT_EQ(table->instance->value, "0x10");  // a text key keeps the text
  ASSERT_TRUE(table->notify);
  EXPECT_EQ(table->notify->service, "1826");
  EXPECT_EQ(table->notify->min_length, 0u);
  ASSERT_TRUE(table->layout);
  EXPECT_EQ(table->layout->start, 1u);
  EXPECT_EQ(table->layout->parts[0].type, core::PartType::u16le);
  EXPECT_TRUE(table->layout->parts[0].repeat);
  ASSERT_TRUE(table->start);
  // `0100` is written without quotes, yet keeps its leading zero, because a frame is taken as text
  // and never passes through a number.
  EXPECT_EQ(table->start->frames, (std::vector<std::string>{"0a0b", "0100"}));
  // `start` and `poll` have the same kinds of keys. Where `start` leaves out with_response and
  // every_ms, it gets false and 0.
  EXPECT_FALSE(table->start->with_response);
  EXPECT_EQ(table->start->every_ms, 0u);
  ASSERT_TRUE(table->poll);
  EXPECT_EQ(table->poll->every_ms, 1000u);
  // The size is asserted before the first entry is used, as an index past the end would be
  // undefined. The same goes for `match` above.
  ASSERT_EQ(table->fields.node->entries.size(), 1u);
  EXPECT_EQ(table->fields.node->entries[0].key->text, "power");
}

class TableFileMessage : public testing::TestWithParam<RecordCase> {};

// The base table has 32 numbered lines, and the positions in the messages refer to them after the
// change has been made.
TEST_P(TableFileMessage, IsExact) {
  const RecordCase& c = GetParam();
  EXPECT_EQ(table_problem(with_line(bike_table, c.replace, c.line)), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TableFileMessage,
    testing::Values(
        RecordCase{"name:", "title: Bike",
                   "unknown field `title`, expected one of `id`, `name`, `reader`, `version`, `status`, `provenance`, "
                   "`verified_on`, `match`, `only_when`, `instance`, `notify`, `stale_after_ms`, `layout`, `start`, "
                   "`poll`, `fields` at line 2 column 1"},
        RecordCase{"  start:", "  begin: 1", "layout: unknown field `begin`, expected `start` or `parts` at line 18 column 3"},
        RecordCase{"    name_prefix:", "    prefix: KICKR",
                   "match[0]: unknown field `prefix`, expected one of `manufacturer_id`, `name_prefix`, `service`, "
                   "`min_length`, `when` at line 10 column 5"},
        RecordCase{"  characteristic: 2ad2", "", "notify: missing field `characteristic` at line 14 column 3"},
        RecordCase{"    - name: flags", "    - type: u8", "layout.parts[0]: duplicate field `type` at line 20 column 7"},
        RecordCase{"stale_after_ms:", "", "missing field `stale_after_ms`"},
        RecordCase{"name:", "", "missing field `name`"},
        RecordCase{"  - manufacturer_id", "  - manufacturer_id: 70000",
                   "match[0].manufacturer_id: invalid value: integer `70000`, expected u16 at line 9 column 22"},
        RecordCase{"version:", "version: 4294967296",
                   "version: invalid value: integer `4294967296`, expected u32 at line 4 column 10"},
        RecordCase{"version:", "version: 1.0", "version: invalid type: floating point `1.0`, expected u32 at line 4 column 10"},
        RecordCase{"      type:", "      type: u16",
                   "layout.parts[0].type: unknown variant `u16`, expected one of `u8`, `i8`, `u16le`, `i16le`, "
                   "`u24le`, `i24le`, `u32le`, `skip1`, `skip2`, `skip3`, `skip4` at line 21 column 13"},
        RecordCase{"      repeat:", "      repeat: yes",
                   "layout.parts[0].repeat: invalid type: string \"yes\", expected a boolean at line 22 column 15"},
        RecordCase{"  frames: [0a0b", "  frames: 0a0b",
                   "start.frames: invalid type: string \"0a0b\", expected a sequence at line 26 column 11"},
        RecordCase{"  every_ms:", "  every_ms: 1000\n  with_response: 1",
                   "poll.with_response: invalid type: integer `1`, expected a boolean at line 32 column 18"},
        RecordCase{"fields:", "fields: {power: \"u8[1]\", power: \"u8[2]\"}",
                   "fields: duplicate entry with key \"power\" at line 32 column 9"},
        RecordCase{"fields:", "fields: ~", "fields: invalid type: unit value, expected a YAML mapping at line 32 column 9"},
        RecordCase{"instance:", "instance: 5", "instance: invalid type: integer `5`, expected struct InstanceSrc at line 12 column 11"},
        // Optional keys: null, ~ and an empty value are none; a quoted "null" is a text.
        RecordCase{"only_when:", "only_when:", "read"}, RecordCase{"only_when:", "only_when: null", "read"},
        RecordCase{"only_when:", "only_when: \"null\"", "read"}, RecordCase{"match:", "match:\nmatches: 1",
                                                                             "unknown field `matches`, expected one of "
                                                                             "`id`, `name`, `reader`, `version`, "
                                                                             "`status`, `provenance`, `verified_on`, "
                                                                             "`match`, `only_when`, `instance`, "
                                                                             "`notify`, `stale_after_ms`, `layout`, "
                                                                             "`start`, `poll`, `fields` at line 9 "
                                                                             "column 1"}));

TEST(TableSrcRecord, EmptyValuesAndTheFirstMissingKey) {
  // `match:` and `fields:` with nothing after the colon give an empty list and an empty mapping.
  // Compare `fields: ~` in the cases above, which is refused: for these keys an absent value and a
  // written null are not the same.
  auto table = read_table_src(
      "id: t\nname: n\nreader: broadcast\nversion: 1\nstatus: draft\nprovenance: p\nmatch:\nstale_after_ms: 1000\n"
      "fields:\n");
  ASSERT_TRUE(table) << table.error();
  EXPECT_TRUE(table->verified_on.empty());
  EXPECT_TRUE(table->match.empty());
  // The node is a mapping even though the text gave no value, so code that walks the entries needs
  // no special case.
  EXPECT_EQ(table->fields.node->kind, text::NodeKind::mapping);
  EXPECT_TRUE(table->fields.node->entries.empty());
  EXPECT_EQ(table_problem(""), "missing field `id`");
  // Missing keys are reported in key-list order after the whole mapping.
  EXPECT_EQ(table_problem("fields: {}\nid: t\n"), "missing field `name`");
  // `verified_on`, `only_when`, `instance` and `notify` are missing as well but may be, so the
  // first required key still absent is the one named. The empty rule `{}` raises no objection, as
  // every key of a rule is optional.
  EXPECT_EQ(table_problem("id: t\nname: n\nreader: r\nversion: 1\nstatus: s\nprovenance: p\nmatch: [{}]\n"),
            "missing field `stale_after_ms`");
}

// The rate setting is read from a tree that is already parsed, not from text. Its messages
// accordingly give no line or column.
std::string rate_problem(const std::string& yaml) {
  const text::Document document = text::parse_yaml(yaml);
  auto rate = read_rate_src(document.root);
  return rate ? "read" : rate.error();
}

TEST(RateSrcRecord, ReadFromTheValueTree) {
  // This record treats scalars differently from a field file. Hex is accepted where a number is
  // due, so 0x10 gives 16, though `min: 0x10` is refused there. A text must be a text: `time`
  // needs its quotes, and the bare `count: 5` further down fails, where a field's `unit: 5` was
  // taken as "5".
  const text::Document document =
      text::parse_yaml("count: u8[1]\ntime: \"5\"\ncount_wrap: 0x10\ntime_wrap: 2.5\ntime_unit: 1 / 1024\n");
  auto rate = read_rate_src(document.root);
  ASSERT_TRUE(rate) << rate.error();
  EXPECT_EQ(rate->count, "u8[1]");
  EXPECT_EQ(rate->time, "5");
  EXPECT_EQ(rate->count_wrap, 16.0);
  EXPECT_EQ(rate->time_wrap, 2.5);
  // Kept as a node with its text as written; `1 / 1024` is not worked out at this step.
  EXPECT_EQ(rate->time_unit.node->text, "1 / 1024");
  // Absent from the text, so this is the default.
  EXPECT_EQ(rate->stop_ms, 3000u);

  // The three required keys that most cases below leave alone, so that each can vary count, time
  // or an extra key.
  const std::string rest = "count_wrap: 1\ntime_wrap: 1\ntime_unit: 1\n";
  const std::string keys = "`count`, `time`, `count_wrap`, `time_wrap`, `time_unit`, `stop_ms`";
  EXPECT_EQ(rate_problem("~"), "missing field `count`");  // null is an empty mapping
  EXPECT_EQ(rate_problem(""), "missing field `count`");
  EXPECT_EQ(rate_problem("5"), "invalid type: integer `5`, expected struct RateSrc");
  EXPECT_EQ(rate_problem("[1]"), "invalid type: sequence, expected struct RateSrc");
  // A tag in front of the mapping makes no difference to how it is read.
  EXPECT_EQ(rate_problem("!tagged {count: c, time: t, " + std::string("count_wrap: 1, time_wrap: 1, time_unit: 1}")),
            "read");
  EXPECT_EQ(rate_problem("count: 5\ntime: t\n" + rest), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(rate_problem("count: c\ntime: t\n" + rest + "stop_ms: -1\n"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(rate_problem("count: c\ntime: t\n" + rest + "stop_ms: 2.5\n"),
            "invalid type: floating point `2.5`, expected u64");
  EXPECT_EQ(rate_problem("count: c\ntime: t\n" + rest + "every: 2\n"), "unknown field `every`, expected one of " + keys);
  EXPECT_EQ(rate_problem("count: c\ntime: t\ncount_wrap: \"1\"\ntime_wrap: 1\ntime_unit: 1\n"),
            "invalid type: string \"1\", expected f64");
  EXPECT_EQ(rate_problem("count: c\ntime: t\ncount_wrap: 1\ntime_unit: 1\n"), "missing field `time_wrap`");
}

// Works as field_problem does, for the JSON of the lock file.
std::string lock_problem(const std::string& json) {
  auto lock = read_lock(json);
  return lock ? "read" : lock.error();
}

TEST(LockRecord, IgnoresUnknownKeysAndNeedsEveryLockedKey) {
  // Two keys here are unknown: `note` at the top, with nested values to skip, and `since` inside a
  // locked entry. Both are passed over, whereas the YAML records above refuse an unknown key.
  auto lock = read_lock(
      " {\"note\": [1, {\"x\": null}], \"retired_ids\": [4, 9], \"stable\": [{\"id\": 3, \"key\": \"power\", "
      "\"unit\": \"W\", \"type\": \"int\", \"decimals\": 0, \"kind\": \"instantaneous\", \"since\": \"1.0\"}]}\n");
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(lock->retired_ids, (std::vector<std::uint32_t>{4, 9}));
  ASSERT_EQ(lock->stable.size(), 1u);
  EXPECT_EQ(lock->stable[0].id, 3u);
  EXPECT_EQ(lock->stable[0].key, "power");
  EXPECT_EQ(lock->stable[0].unit, "W");
  EXPECT_EQ(lock->stable[0].type, core::FieldType::integer);
  EXPECT_EQ(lock->stable[0].kind, core::SampleKind::instantaneous);

  // Both lists may be left out and are then empty, so `{}` is a complete lock file.
  for (const char* empty : {"{}", "{\"note\": 1}"}) {
    auto none = read_lock(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->stable.empty());
    EXPECT_TRUE(none->retired_ids.empty());
  }
  // JSON positions mark where the reader stood when it noticed the problem, not where a value
  // starts. Column 37 is the brace that closes the entry, the point at which `unit` can no longer
  // come.
  EXPECT_EQ(lock_problem("{\"stable\": [{\"id\": 3, \"key\": \"power\"}]}"),
            "missing field `unit` at line 1 column 37");
  // Column 68 is the closing quote of "integer", and in the next case column 19 is the last digit
  // of -1.
  EXPECT_EQ(lock_problem("{\"stable\": [{\"id\": 3, \"key\": \"power\", \"unit\": \"W\", \"type\": \"integer\", "
                         "\"decimals\": 0, \"kind\": \"event\"}]}"),
            "unknown variant `integer`, expected one of `int`, `decimal`, `list` at line 1 column 68");
  EXPECT_EQ(lock_problem("{\"retired_ids\": [-1]}"), "invalid value: integer `-1`, expected u32 at line 1 column 19");
  // For text that is not one JSON value, the test asks just for a refusal and leaves the wording
  // open. `{} {}` shows that anything but blanks after the first value is an error.
  EXPECT_NE(lock_problem(""), "read");
  EXPECT_NE(lock_problem("{} {}"), "read");
}

}  // namespace
}  // namespace ivra::registry
