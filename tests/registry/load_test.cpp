// Loading registry folders: every problem as one exact line in the order
// found, the engine's check only on a clean folder, and registries made of
// one table text.
#include "registry/load.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "registry/files.hpp"

namespace ivra::registry {
namespace {

const std::string fixtures = std::string(IVRA_FIXTURES) + "/registry/";

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of a fixture's expected.txt, "{root}" standing for the root as
// given to `load`.
std::vector<std::string> expected_lines(const std::string& root) {
  std::istringstream in(file_text(root + "/expected.txt"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    for (std::size_t at; (at = line.find("{root}")) != std::string::npos;) line.replace(at, 6, root);
    lines.push_back(line);
  }
  return lines;
}

class LoadFixture : public testing::TestWithParam<std::string> {};

TEST_P(LoadFixture, GivesExactlyTheExpectedLines) {
  const std::string root = fixtures + GetParam();
  auto loaded = load(root);
  ASSERT_FALSE(loaded) << "loaded although lines were expected";
  EXPECT_EQ(loaded.error(), expected_lines(root));
}

INSTANTIATE_TEST_SUITE_P(Registries, LoadFixture,
                         testing::Values("field_files", "no_folders", "tables_not_a_folder", "lock_rules",
                                         "lock_empty", "lock_unreadable", "table_files", "engine_refusal"));

TEST(Load, TheShippedRegistryLoads) {
  auto loaded = load(IVRA_SHIPPED_REGISTRY);
  ASSERT_TRUE(loaded) << testing::PrintToString(loaded.error());
  EXPECT_FALSE(loaded->bundle.fields.empty());
  EXPECT_FALSE(loaded->bundle.tables.empty());
  for (const core::Table& table : loaded->bundle.tables) EXPECT_TRUE(table.id.starts_with("std-")) << table.id;
}

TEST(Load, ACleanRegistry) {
  auto loaded = load(fixtures + "clean");
  ASSERT_TRUE(loaded) << testing::PrintToString(loaded.error());
  const Registry& registry = *loaded;
  std::vector<std::pair<std::uint32_t, std::string>> fields;
  for (const core::Field& f : registry.bundle.fields) fields.emplace_back(f.id, f.key);
  // By id, whatever the order of the files.
  EXPECT_EQ(fields, (std::vector<std::pair<std::uint32_t, std::string>>{
                        {1, "power"}, {2, "cadence"}, {3, "rr_intervals"}, {4, "speed"}}));
  EXPECT_EQ(registry.bundle.fields[3], (core::Field{.key = "speed",
                                                    .id = 4,
                                                    .name = "Speed",
                                                    .unit = "km/h",
                                                    .type = core::FieldType::decimal,
                                                    .decimals = 2,
                                                    .min = 0,
                                                    .max = 100,
                                                    .kind = core::SampleKind::instantaneous,
                                                    .tier = core::Tier::experimental}));
  std::vector<std::string> tables;
  for (const core::Table& t : registry.bundle.tables) tables.push_back(t.id);
  EXPECT_EQ(tables, (std::vector<std::string>{"bike", "hrm", "trainer"}));  // file order
  EXPECT_EQ(registry.bundle.version, 1u);
  EXPECT_EQ(registry.drafts, (std::set<std::string, std::less<>>{"bike", "hrm"}));

  EXPECT_EQ(registry.tolerance("power"), (Tolerance{5, 2.5}));
  EXPECT_EQ(registry.tolerance("speed"), (Tolerance{0, 1}));
  EXPECT_EQ(registry.tolerance("cadence"), (Tolerance{0, 0}));  // the file has none
  EXPECT_EQ(registry.tolerance("torque"), (Tolerance{0, 0}));   // no such field
  EXPECT_EQ(registry.descriptions.at("power"), "Power at the pedals.");
  EXPECT_EQ(registry.descriptions.at("speed"), "Speed over the ground.");
  EXPECT_EQ(registry.descriptions.size(), 4u);

  // The bundle is what the engine accepts.
  EXPECT_TRUE(core::Core::from_bundle(registry.bundle));
}

const std::string draft_table =
    "id: new-bike\nname: New bike\nreader: broadcast\nversion: 1\nstatus: draft\nprovenance: a recording\n"
    "verified_on: [New bike 2.1]\nmatch:\n  - name_prefix: NEW\nstale_after_ms: 5000\n"
    "fields:\n  power: u16le[2]\n  speed: u16le[4] / 100\n";

TEST(WithOnlyTable, HasEveryFieldAndOnlyThatTable) {
  const Registry registry = load(fixtures + "clean").value();
  auto only = registry.with_only_table(draft_table);
  ASSERT_TRUE(only) << testing::PrintToString(only.error());
  EXPECT_EQ(only->bundle.fields, registry.bundle.fields);
  ASSERT_EQ(only->bundle.tables.size(), 1u);
  EXPECT_EQ(only->bundle.tables[0].id, "new-bike");  // no file name to match
  EXPECT_EQ(only->tolerances, registry.tolerances);
  EXPECT_EQ(only->descriptions, registry.descriptions);
  // None of the registry's drafts, and no mark for the draft table itself.
  EXPECT_TRUE(only->drafts.empty());
  // The registry it came from is unchanged.
  EXPECT_EQ(registry.bundle.tables.size(), 3u);
  EXPECT_EQ(registry.drafts.size(), 2u);
}

TEST(WithOnlyTable, LinesAreLabelledTable) {
  const Registry registry = load(fixtures + "clean").value();
  std::string text = draft_table;
  text.replace(text.find("version: 1"), 10, "version: 0");
  text += "  torque: u8[1]\n";
  EXPECT_EQ(registry.with_only_table(text).error(),
            (std::vector<std::string>{"table: version starts at 1", "table: field 'torque' is not in registry/fields"}));
  EXPECT_EQ(registry.with_only_table("").error(), std::vector<std::string>{"table: missing field `id`"});
}

TEST(WithOnlyTable, TheEnginesRefusalIsTheOneLine) {
  const Registry registry = load(fixtures + "clean").value();
  // Compiles, but a list field must read the repeating part.
  std::string text = draft_table;
  text.replace(text.find("  power: u16le[2]\n"), 18, "  rr_intervals: u16le[2]\n");
  EXPECT_EQ(registry.with_only_table(text).error(),
            std::vector<std::string>{
                "table new-bike: field rr_intervals: a list field reads the repeating part, and only a list field "
                "does"});
}

// The most memory this process has held so far, in bytes.
long peak_memory() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;
}

// Table texts the fuzzer (or reading for it) found costly: each is refused
// at once, in bounded memory, with the reader's place. Memory is the sharp
// measure; time is bounded loosely, as the test may share a busy machine
// (it takes a third of a second alone and ten times that under a full
// parallel test run).
TEST(WithOnlyTable, RefusesFuzzFindingsFast) {
  const Registry registry = load(fixtures + "clean").value();
  struct Finding {
    std::string file;
    std::string starts;
  };
  for (const Finding& f : std::vector<Finding>{
           // 100 KB behind one anchor, used 25,000 times in a list: the
           // readers copy aliased text at each use, 2.5 GB without the
           // bound on the text reached through aliases.
           {"alias_copies.yaml", "table: repetition limit exceeded at line 2 column "},
       }) {
    const std::string text = file_text(std::string(IVRA_FIXTURES) + "/fuzz/table_text/" + f.file);
    const auto start = std::chrono::steady_clock::now();
    const auto compiled = registry.with_only_table(text);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(compiled) << f.file;
    ASSERT_EQ(compiled.error().size(), 1u) << testing::PrintToString(compiled.error());
    EXPECT_TRUE(compiled.error()[0].starts_with(f.starts)) << compiled.error()[0];
    EXPECT_LT(elapsed, std::chrono::seconds(30)) << f.file;
    EXPECT_LT(peak_memory(), 1L << 30) << f.file;
  }
}

TEST(FieldKey, FollowsTheKeyRule) {
  for (const char* good : {"a", "power", "rr_intervals", "w2", "a_", "abcdefghijklmnopqrstuvwxyz0123456789_abc"}) {
    EXPECT_TRUE(is_field_key(good)) << good;
  }
  for (const char* bad : {"", "Power", "2w", "_a", "heart-rate", "a b", "caf\xc3\xa9", "a.b",
                          "abcdefghijklmnopqrstuvwxyz0123456789_abcd"}) {
    EXPECT_FALSE(is_field_key(bad)) << bad;
  }
}

}  // namespace
}  // namespace ivra::registry
