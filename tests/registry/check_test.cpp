/*
 * Holds the registry check to exact texts: `run` gets a registry folder, and the failures and
 * lines of its report are compared as ordered lists, so a reworded message or another order of
 * files fails a test. One test reads a fixture folder holding many outcomes at once; others build
 * or alter a registry in a temporary folder and run the check again after a change. The vector
 * reader and the search for a table's files are also called directly, for inputs that are easier
 * to state alone. The last test runs the check on the shipped registry, where it pins no counts.
 */
#include "registry/check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ivra::registry {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Read in place by the tests; a test that needs a changed fixture copies it into a `TempDir`
// first.
const fs::path kFixture = fs::path(IVRA_FIXTURES) / "check" / "registry";

// A fresh empty folder for one test, removed at its end.
struct TempDir {
  fs::path path;
  TempDir() {
    // The name comes from the running test, so a `TempDir` can only be built inside a test body:
    // outside one, `current_test_info()` is null.
    path = fs::temp_directory_path() /
           ("ivra-check-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what a run that ended before its destructor may have left; stale files would
    // otherwise count as part of the registry.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  // A copy would remove the folder at its end while the first object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  void write(const fs::path& relative, std::string_view text) const {
    // `std::ofstream` does not create missing folders, so "tables/bike.yaml" needs "tables" made
    // first.
    fs::create_directories((path / relative).parent_path());
    std::ofstream(path / relative, std::ios::binary) << text;
  }
};

// Every path under `root` with its content (folders as "/").
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders get an entry too, so an empty folder that is added or removed also shows in a
    // comparison.
    std::string content = "/";
    if (entry.is_regular_file()) {
      std::ostringstream text;
      text << std::ifstream(entry.path(), std::ios::binary).rdbuf();
      content = text.str();
    }
    // Paths relative to `root` in a sorted map make the result independent of the order in which
    // the iterator visits the entries.
    out[fs::relative(entry.path(), root).string()] = content;
  }
  return out;
}

// The fixture registry holds a table for each outcome: band (vectors only),
// bike (two vector files and a capture), dock (a draft without evidence),
// lonely (no evidence), strap (a capture only) and trainer (a vector that
// another table decodes, and a capture file that does not read).
TEST(Check, FixtureRegistryReport) {
  const Report report = run(kFixture);
  const std::string bike = "bike.vectors.yaml: '";
  const std::string trainer = "trainer.vectors.yaml: 'second byte': ";
  // Tables come in the order of their ids, and a table's vector files before its captures. One
  // vector may give several failures: 'second byte' gives three, as the comparison goes on after
  // the first mismatch.
  EXPECT_EQ(report.failures,
            (Strings{
                "band.vectors.yaml: 'notified': a notification vector needs a notify table",
                "bike.2.vectors.yaml: [0].expect: data did not match any variant of untagged enum Expect at line 3 "
                "column 11",
                bike + "wrong power': power is 150, expected 151",
                bike + "bad hex': hex with an odd number of digits",
                bike + "capital none': expect must be 'none' or a list of values",
                bike + "decodes after all': expected no values, but bike:vector decoded it",
                bike + "expects NaN': power is 150, expected NaN",
                bike + "absent and missing': speed is missing, expected 1",
                bike + "absent and missing': cadence should be absent but is 90",
                "bike.2024-05-01.capture.jsonl: at 3 s the rider noted cadence=80, the table decodes 90",
                "table lonely: no capture and no vectors — every table ships with evidence (or is marked `status: "
                "draft`)",
                trainer + "decoded by band:vector, not by table trainer",
                trainer + "source is band:vector, expected trainer:vector",
                trainer + "power is 100, expected 200",
                (kFixture / "tables" / "trainer.capture.jsonl").string() + ": the first line is not a capture header",
            }));
  // Rates come from the unrounded duration: 2 packets at 75/min span 1.6 s, which prints as 0.0
  // min. A vectors file that does not read still gets its line, with 0 vectors, while the trainer
  // capture that does not read gets none.
  EXPECT_EQ(report.lines,
            (Strings{
                "2 fields, 6 tables",
                "band.vectors.yaml: 2 vectors",
                "note: table band has no real capture yet",
                "bike.2.vectors.yaml: 0 vectors",
                "bike.vectors.yaml: 9 vectors",
                "bike.2024-05-01.capture.jsonl: 2 packets in 0.1 min (40/min, longest gap 1.0 s), 2 decoded (100 %), 2 "
                "noted values, 1 confirmed, 0 marked wrong",
                "draft: table dock is not verified by its owner yet (it is left out of the bundle apps get)",
                "strap.capture.jsonl: 2 packets in 0.0 min (75/min, longest gap 1.0 s), 2 decoded (100 %), 0 noted "
                "values, 0 confirmed, 1 marked wrong",
                "trainer.vectors.yaml: 1 vectors",
            }));
  EXPECT_FALSE(report.passed());
}

TEST(Check, RunNeverWrites) {
  const auto before = snapshot(kFixture);
  (void)run(kFixture);
  EXPECT_EQ(snapshot(kFixture), before);
}

TEST(Check, RegistryThatDoesNotLoadGivesOnlyItsLines) {
  TempDir dir;
  fs::copy(kFixture, dir.path, fs::copy_options::recursive);
  // The copy differs from the fixture in this file alone, whose min of 300 lies above its max of
  // 250.
  dir.write("fields/cadence.yaml", "id: 2\nkey: cadence\nname: C\nunit: rpm\ntype: int\nmin: 300\nmax: 250\n"
                                   "kind: instantaneous\ntier: experimental\ndescription: Cadence.\n");
  const Report report = run(dir.path);
  EXPECT_EQ(report.failures, Strings{"fields/cadence.yaml: min is above max"});
  // Not even the count of fields and tables is given.
  EXPECT_TRUE(report.lines.empty());
}

TEST(Check, EvidenceRule) {
  TempDir dir;
  dir.write("fields/power.yaml", "id: 1\nkey: power\nname: P\nunit: W\ntype: int\nmin: 0\nmax: 4000\n"
                                 "kind: instantaneous\ntier: experimental\ndescription: Power.\n");
  dir.write("tables/bike.yaml",
            "id: bike\nname: Bike\nreader: notify\nversion: 1\nstatus: experimental\nprovenance: test\nverified_on: [test]\n"
            "match:\n  - service: \"1826\"\nnotify:\n  service: \"1826\"\n  characteristic: \"2ad2\"\n"
            "stale_after_ms: 5000\nfields:\n  power: \"u8[0]\"\n");
  const std::string no_evidence =
      "table bike: no capture and no vectors — every table ships with evidence (or is marked `status: draft`)";

  // An empty vectors file is looked at but is no evidence.
  dir.write("tables/bike.vectors.yaml", "[]\n");
  Report report = run(dir.path);
  EXPECT_EQ(report.failures, Strings{no_evidence});
  EXPECT_EQ(report.lines, (Strings{"1 fields, 1 tables", "bike.vectors.yaml: 0 vectors"}));

  // A capture that cannot be read still counts as evidence.
  fs::create_directory(dir.path / "tables" / "bike.capture.jsonl");
  report = run(dir.path);
  // The vectors file is still empty, so the folder standing at the capture's path is what lifts
  // the evidence failure; reading it fails with an error of its own.
  EXPECT_EQ(report.failures,
            Strings{(dir.path / "tables" / "bike.capture.jsonl").string() + ": Is a directory (os error 21)"});
  EXPECT_EQ(report.lines, (Strings{"1 fields, 1 tables", "bike.vectors.yaml: 0 vectors"}));

  // Vectors and no capture: a note, no failure.
  fs::remove(dir.path / "tables" / "bike.capture.jsonl");
  // The byte 0x64 is 100, which `u8[0]` reads as the power.
  dir.write("tables/bike.vectors.yaml",
            "- name: one\n  notification: \"64\"\n  expect:\n    source_id: \"bike:vector\"\n    fields: {power: 100}\n");
  report = run(dir.path);
  // The streamed part is evaluated only when the expectation fails, so `front()` is not called on
  // an empty list.
  EXPECT_TRUE(report.passed()) << report.failures.front();
  EXPECT_EQ(report.lines,
            (Strings{"1 fields, 1 tables", "bike.vectors.yaml: 1 vectors", "note: table bike has no real capture yet"}));
}

TEST(Check, ExpectIsATextOrAnExpectedMapping) {
  // The text "- {name: v, expect: " is 20 characters long, so the value starts at column 21.
  const std::string untagged = "data did not match any variant of untagged enum Expect at line 1 column 21";
  struct Case {
    std::string expect;
    std::string result;  // the error, or the text read
  };
  // Reading takes whatever text stands there, "None" included; that the word must be 'none' is a
  // failure `run` reports later. A plain 5 is a number and refused, a quoted one is a text.
  const Case cases[] = {
      {"none", "text none"},
      {"'5'", "text 5"},
      {"None", "text None"},
      {"5", "[0].expect: " + untagged},
      {"~", "[0].expect: " + untagged},
      {"[a]", "[0].expect: " + untagged},
      {"{source_id: b:vector, colour: red}", "[0].expect: " + untagged},
      {"{fields: {power: 1}}", "[0].expect: " + untagged},
      {"{source_id: b:vector, fields: {power: 1}}", "source b:vector"},
  };
  for (const Case& c : cases) {
    const auto vectors = read_vectors("- {name: v, expect: " + c.expect + "}\n");
    std::string got;
    if (!vectors) {
      got = vectors.error();
    } else if (const auto* word = std::get_if<std::string>(&vectors->at(0).expect.value)) {
      got = "text " + *word;
    } else {
      got = "source " + std::get<Expected>(vectors->at(0).expect.value).source_id;
    }
    EXPECT_EQ(got, c.result) << c.expect;
  }
  // A misspelt key is refused, not skipped, and the position is that of the key: 26 characters
  // stand before it.
  EXPECT_EQ(read_vectors("- {name: v, expect: none, notifiction: \"00\"}\n").error(),
            "[0]: unknown field `notifiction`, expected one of `name`, `device_name`, `manufacturer_data`, "
            "`notification`, `expect` at line 1 column 27");
}

TEST(Check, TableFiles) {
  TempDir dir;
  // Near misses of the id "bike": a longer id, another case, no dot after the id, and a middle
  // part that is not UTF-8. The files are empty, as the search goes by name.
  for (const char* name : {"bike.vectors.yaml", "bike.2.vectors.yaml", "bike-pro.vectors.yaml", "bike.yaml",
                           "Bike.vectors.yaml", "bikevectors.yaml", "bike.capture.jsonl",
                           "bike.2024-05-01.capture.jsonl", "bike.\xff.vectors.yaml"}) {
    dir.write(fs::path("tables") / name, "");
  }
  const auto names = [](const std::vector<fs::path>& paths) {
    Strings out;
    for (const fs::path& p : paths) out.push_back(p.filename().string());
    return out;
  };
  // Sorted by name: '2' comes before 'v'.
  EXPECT_EQ(names(table_files(dir.path, "bike", ".vectors.yaml")),
            (Strings{"bike.2.vectors.yaml", "bike.vectors.yaml"}));
  EXPECT_EQ(names(table_files(dir.path, "bike", ".capture.jsonl")),
            (Strings{"bike.2024-05-01.capture.jsonl", "bike.capture.jsonl"}));
  // A missing folder gives an empty list, not an error.
  EXPECT_TRUE(table_files(dir.path / "nowhere", "bike", ".vectors.yaml").empty());
}

TEST(Check, ShippedRegistryPasses) {
  const Report report = run(IVRA_SHIPPED_REGISTRY);
  // Failures and lines are joined so that a failed run prints the whole report.
  Strings everything = report.failures;
  everything.insert(everything.end(), report.lines.begin(), report.lines.end());
  EXPECT_TRUE(report.passed()) << ::testing::PrintToString(everything);
  // Must stop the test here, since `front()` on an empty list is undefined.
  ASSERT_FALSE(report.lines.empty());
  EXPECT_TRUE(report.lines.front().ends_with(" tables"));
}

}  // namespace
}  // namespace ivra::registry
