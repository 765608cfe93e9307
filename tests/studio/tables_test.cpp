// Checking a table on the session's capture and saving it into a registry
// folder of the test's own: the check's reply, draft and "checked" event
// (and the engine swap while recording), the save's files byte for byte,
// its refusals in order, the undo when the registry check fails, and
// evidence files that never replace one another.
#include "studio/tables.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "capture/writer.hpp"
#include "registry_fixture.hpp"
#include "server_fixture.hpp"
#include "session_fixtures.hpp"
#include "studio/drafts.hpp"
#include "studio/streams.hpp"

namespace ivra::studio {
namespace {

namespace fs = std::filesystem;
using capture::Line;
using nlohmann::json;
using testing::file_text;
using namespace std::chrono_literals;

// Power as the first two bytes of 2ad2's notifications, little-endian.
// No newline at the end: the save must write the text exactly as sent.
constexpr std::string_view kBike =
    "id: bike\nname: \"Bike\"\nreader: notify\nversion: 1\nstatus: experimental\nprovenance: \"test\"\n"
    "verified_on: [\"test\"]\nmatch:\n  - service: \"1826\"\nnotify:\n  service: \"1826\"\n"
    "  characteristic: \"2ad2\"\nstale_after_ms: 5000\nfields:\n  power: \"u16le[0]\"";
// The same table reading one byte only: what an earlier save left.
constexpr std::string_view kOldBike =
    "# the earlier text\nid: bike\nname: \"Bike\"\nreader: notify\nversion: 1\nstatus: experimental\n"
    "provenance: \"test\"\nverified_on: [\"test\"]\nmatch:\n  - service: \"1826\"\nnotify:\n  service: \"1826\"\n"
    "  characteristic: \"2ad2\"\nstale_after_ms: 5000\nfields:\n  power: \"u8[0]\"\n";
// A table of no evidence at all: the whole-registry check fails while it
// stands in the folder.
constexpr std::string_view kLonely =
    "id: lonely\nname: \"Lonely\"\nreader: broadcast\nversion: 1\nstatus: experimental\nprovenance: \"test\"\n"
    "verified_on: [\"test\"]\nmatch:\n  - manufacturer_id: 0x0157\nstale_after_ms: 3000\nfields:\n  power: \"u8[0]\"\n";

// Service 1826 is what kBike and kOldBike both name under `match`, so a capture opening with this
// header belongs to either table.
Line bike_header() {
  Line h = testing::header("Bike");
  (*h.header()).device.services = {"1826"};
  return h;
}
// `hex` is the payload as hex text. "9600" is the bytes 0x96 0x00: read as u16le[0] that is 0x0096
// = 150, and read as u8[0] it is 0x96 = 150 too. That is why both kBike and kOldBike agree with a
// note of 150 on the same packets.
Line power(std::uint64_t t, std::string hex) {
  return Line{Line::Packet{.t = t, .kind = capture::PacketKind::notify, .chr = "2ad2", .data = std::move(hex)}};
}
// The text drops any fraction through int(), while `values` keeps the exact number. The tests pass
// whole numbers, so the two agree.
Line note(std::uint64_t t, double value) {
  return Line{Line::Note{.t = t, .text = "power=" + std::to_string(int(value)), .values = {{"power", value}}}};
}

// 150 W three times, and a note of 150 that they confirm.
std::vector<Line> ride() {
  // The lines stand in time order, with the note at 2000 between the packets at 1500 and 2500, so
  // there is a decoded 150 on either side of it.
  return {bike_header(), power(500, "9600"), power(1500, "9600"), note(2000, 150), power(2500, "9600")};
}

// Builds the expected bytes of a saved capture with the capture writer itself. A line that can't
// be written fails the test here through EXPECT_TRUE, but the loop goes on.
std::string capture_text(const std::vector<Line>& lines) {
  std::string text;
  for (const Line& line : lines) EXPECT_TRUE(capture::write_line(text, line));
  return text;
}

// A fixed wall time: 2024-05-01 10:00:00 UTC.
const std::chrono::system_clock::time_point kNow = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h;

// Members are destroyed in reverse order: the listener goes first, then the studio, and the
// registry folder last, so the folder outlives the studio that works on it. The two optionals let
// SetUp fill the folder before it builds the studio, and build the studio before it subscribes to
// its events.
struct TablesTest : ::testing::Test {
  testing::TempRegistry registry;
  std::optional<Studio> studio_slot;
  std::optional<Listener> events;

  void SetUp() override {
    // These two fields are the whole vocabulary of the test registry, and the "2 fields" in the
    // save's report counts them. The folder starts with no table.
    registry.field("power", testing::kPowerField);
    registry.field("cadence", testing::kCadenceField);
    studio_slot.emplace(registry.folder, registry.root / "captures");
    events.emplace(studio().event_sender.subscribe());
  }
  Studio& studio() { return *studio_slot; }
  fs::path tables() const { return registry.folder / "tables"; }

  // Replaces the whole session, so the draft, design and live engine of an earlier one do not
  // carry over within a test.
  void set_session(std::optional<Session> session) {
    studio().with_state([&](StudioState& state) {
      state.session = std::move(session);
      return 0;
    });
  }
  // Static, so that the lambda in RoutesOverAConnection can call it without capturing the fixture.
  // `from_file` marks an opened capture; the recording tests set it back to false.
  static Session capture_session(std::vector<Line> lines) {
    Session s;
    s.name = "Bike";
    s.lines = std::move(lines);
    s.from_file = true;
    return s;
  }
  // Dereferences the session without a check, so a test must call set_session first.
  json summary() {
    return studio().with_state([](StudioState& state) { return session_json(*state.session); });
  }
  // Takes what is already waiting and does not block, so it relies on events being sent before the
  // studio call returns. Each call empties the queue: a later drain shows only what came after it.
  std::vector<json> drain() {
    std::vector<json> out;
    while (auto text = events->try_receive()) out.push_back(json::parse(*text));
    return out;
  }
  // The default `now` is fixed because the time becomes part of the file name of an added capture:
  // kNow gives the stamp 20240501-100000.
  std::expected<json, std::string> save(std::string_view yaml, bool overwrite = false,
                                        std::chrono::system_clock::time_point now = kNow) {
    return studio().save(YamlReq{.yaml = std::string(yaml), .overwrite = overwrite}, now);
  }
};

// ---- check

TEST_F(TablesTest, CheckWithoutASession) {
  // The list opened by `[` is never closed. Text that does not compile is answered with a normal
  // reply holding the problem, not with an error, and this comes before a session is asked for.
  const auto broken = studio().check_table("id: bike\nname: [\n");
  ASSERT_TRUE(broken) << broken.error();
  EXPECT_EQ((*broken)["compiled"], false);
  EXPECT_EQ((*broken)["ok"], false);
  // Just `compiled`, `ok` and `problems`: the counts, series and summary of a full check are
  // absent when nothing could be run.
  EXPECT_EQ(broken->size(), 3u);
  ASSERT_EQ((*broken)["problems"].size(), 1u);
  EXPECT_TRUE((*broken)["problems"][0].get<std::string>().starts_with("table: ")) << *broken;

  // The same studio without a session, but now the text compiles, so the check reaches the point
  // where it needs a capture and returns an error.
  const auto valid = studio().check_table(kBike);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error(), "Choose a device or open a capture first.");
  EXPECT_TRUE(drain().empty());
}

TEST_F(TablesTest, CheckARegistryThatDoesNotLoad) {
  // The file is written after SetUp built the studio and is still noticed, so the check reads the
  // folder when it is called. No session is set either, which shows that a registry that fails to
  // load is reported ahead of a missing session.
  registry.field("broken", "id: 0\n");
  const auto refused = studio().check_table(kBike);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "fields/broken.yaml: missing field `key`");
}

TEST_F(TablesTest, APassingCheckBecomesTheDraftAndIsSent) {
  set_session(capture_session(ride()));
  const auto checked = studio().check_table(kBike);
  ASSERT_TRUE(checked) << checked.error();
  // Only the start of the summary is pinned here. The full line is taken from the reply and then
  // expected unchanged in the event, so the two must carry the same text.
  const std::string summary_line = (*checked)["summary"];
  EXPECT_TRUE(summary_line.starts_with("this capture: 3 packets in ")) << summary_line;
  // Each point in `series` is a pair of packet time and value: "9600" at 500 becomes {500, 150.0}.
  // The count of 3 covers the packets alone, not the header or the note.
  EXPECT_EQ(*checked, json({{"adverts", 3},
                            {"compiled", true},
                            {"decoded", 3},
                            {"ok", true},
                            {"problems", json::array()},
                            {"series", {{"power", {{500, 150.0}, {1500, 150.0}, {2500, 150.0}}}}},
                            {"sources", {"bike:capture"}},
                            {"summary", summary_line},
                            {"table", "bike"}}));
  // Exactly one event is expected. It carries the text and the verdict but not the series or the
  // counts, which go only to the caller.
  EXPECT_EQ(drain(), (std::vector<json>{{{"type", "checked"},
                                         {"yaml", kBike},
                                         {"edited", false},
                                         {"ok", true},
                                         {"problems", json::array()},
                                         {"summary", summary_line}}}));
  EXPECT_EQ(summary()["draft"], kBike);
  EXPECT_EQ(summary()["draft_edited"], false);
}

TEST_F(TablesTest, ACaptureOfItsHeaderAlone) {
  // With no packets the table still compiles and the check still replies, but having nothing to
  // decode counts as a problem, not as a pass. `series` and `sources` stay an empty object and an
  // empty array, never null.
  set_session(capture_session({bike_header()}));
  const auto checked = studio().check_table(kBike);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["ok"], false);
  EXPECT_EQ((*checked)["problems"], json({"this capture: no packet was decoded"}));
  EXPECT_EQ((*checked)["adverts"], 0);
  EXPECT_EQ((*checked)["decoded"], 0);
  EXPECT_EQ((*checked)["series"], json::object());
  EXPECT_EQ((*checked)["sources"], json::array());
}

TEST_F(TablesTest, SeriesAreThinnedTo1500Points) {
  std::vector<Line> lines{bike_header()};
  // The times run from 100 to 400000 in steps of 100, so the time of a point tells which packet it
  // came from: packet i has t = 100 * (i + 1).
  for (std::uint64_t i = 0; i < 4000; ++i) lines.push_back(power(100 * (i + 1), "9600"));
  set_session(capture_session(std::move(lines)));
  const auto checked = studio().check_table(kBike);
  ASSERT_TRUE(checked) << checked.error();
  // Thinning touches only the series; the count still covers every packet.
  EXPECT_EQ((*checked)["decoded"], 4000);
  const json& points = (*checked)["series"]["power"];
  // Keeping every second point would leave 2000, above the limit of 1500, so the step is 3.
  // Indexes 0, 3, ... 3999 make 1334 points, and the second one is packet 3 with t = 400.
  EXPECT_EQ(points.size(), 1334u);  // every third point
  EXPECT_EQ(points[0], json({100, 150.0}));
  EXPECT_EQ(points[1], json({400, 150.0}));
}

TEST_F(TablesTest, TheEditedFlagFollowsTheDesign) {
  set_session(capture_session(ride()));
  // Without a design a checked text is the draft, never edited.
  ASSERT_TRUE(studio().check_table(kBike));
  EXPECT_EQ(summary()["draft_edited"], false);

  // From here the session has a design, and the text generated for it is what later checks are
  // compared with.
  const auto designed = keep_design(studio(), ProposeReq{.id = "bike", .mappings = {{"power", "u16le[0]", {}}}});
  ASSERT_TRUE(designed);
  const std::string draft = (*designed)["yaml"];
  // Discards the events of the first check and of the design, so that sent.front() below belongs
  // to the step's own check.
  drain();
  struct Step {
    std::string text;
    bool edited;
  };
  // The design's own text is unedited and kBike differs from it. Checking kBike twice must give
  // true both times: the comparison is with the design, not with the draft the previous check
  // left, which by then equals kBike.
  for (const Step& step : {Step{draft, false}, Step{std::string(kBike), true}, Step{std::string(kBike), true}}) {
    ASSERT_TRUE(studio().check_table(step.text));
    EXPECT_EQ(summary()["draft"], step.text);
    EXPECT_EQ(summary()["draft_edited"], step.edited);
    const auto sent = drain();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front()["edited"], step.edited);
  }
}

TEST_F(TablesTest, WhileRecordingTheCheckedTableDecodesLive) {
  // A running recording that has only its header so far, with an older engine that already shows a
  // power of 1. The swap therefore can't depend on a packet having been decoded.
  Session s = capture_session({bike_header()});
  s.from_file = false;
  s.device_id = "dev";
  s.recording.on = true;
  s.recording.connect = true;
  s.recording.started = Clock::now();
  s.live.source_id = "old:live";
  s.live.values = {{"power", 1}};
  set_session(std::move(s));
  const auto checked = studio().check_table(kBike);
  ASSERT_TRUE(checked) << checked.error();
  const auto sent = drain();
  // The order matters to a listener: the verdict comes first, then the news that the live source
  // has changed.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["type"], "checked");
  EXPECT_EQ(sent[1]["type"], "source");
  EXPECT_EQ(sent[1]["source"]["source_id"], "bike:live");
  const json live = summary()["live"];
  EXPECT_EQ(live["source"]["source_id"], "bike:live");
  // The value of 1 came from the old engine, so it is dropped, not shown under the new source.
  EXPECT_EQ(live["values"], json::object());
}

TEST_F(TablesTest, NotRecordingTheSessionKeepsItsEngine) {
  Session s = capture_session(ride());
  s.live.source_id = "old:live";
  set_session(std::move(s));
  ASSERT_TRUE(studio().check_table(kBike));
  // The single event is the check's own; a second one would be the "source" event of a swap.
  EXPECT_EQ(drain().size(), 1u);
  EXPECT_EQ(studio().with_state([](StudioState& state) { return state.session->live.source_id; }), "old:live");
}

// ---- save

TEST_F(TablesTest, SaveRefusalsInOrder) {
  // As with the check, broken text gets a reply even without a session. It has one key fewer than
  // the check's three.
  const auto no_session_broken = save("id: [");
  ASSERT_TRUE(no_session_broken) << no_session_broken.error();
  EXPECT_EQ((*no_session_broken)["ok"], false);
  EXPECT_EQ((*no_session_broken).size(), 2u);

  const auto no_session = save(kBike);
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error(), "Choose a device or open a capture first.");

  // The packet decodes to 150 while the note says 999. A capture that contradicts the table is a
  // reply with `ok` false and a problem, not an error.
  set_session(capture_session({bike_header(), power(500, "9600"), note(1000, 999)}));
  const auto disagrees = save(kBike);
  ASSERT_TRUE(disagrees) << disagrees.error();
  EXPECT_EQ((*disagrees)["ok"], false);
  ASSERT_EQ((*disagrees)["problems"].size(), 1u);
  EXPECT_TRUE((*disagrees)["problems"][0].get<std::string>().starts_with("this capture: ")) << *disagrees;

  // Recording is refused before the registry is even loaded.
  Session recording = capture_session(ride());
  recording.from_file = false;
  recording.recording.on = true;
  recording.recording.started = Clock::now();
  set_session(std::move(recording));
  // Written before the save on purpose: if the registry were loaded first, the answer would be the
  // missing `key` and not the request to stop recording.
  registry.field("broken", "id: 0\n");
  const auto while_recording = save(kBike);
  ASSERT_FALSE(while_recording);
  EXPECT_EQ(while_recording.error(), "Stop the recording first.");

  // The broken field file still stands. With the recording gone, the same save now gets as far as
  // loading the registry and reports it.
  set_session(capture_session(ride()));
  const auto not_loading = save(kBike);
  ASSERT_FALSE(not_loading);
  EXPECT_EQ(not_loading.error(), "fields/broken.yaml: missing field `key`");

  // Covers all the refusals above together: none of them left a file or sent an event.
  EXPECT_TRUE(registry.names("tables").empty());
  EXPECT_TRUE(drain().empty());
}

TEST_F(TablesTest, TheFirstSaveWritesBothFilesExactly) {
  set_session(capture_session(ride()));
  const auto saved = save(kBike);
  ASSERT_TRUE(saved) << saved.error();
  // kBike has no final newline, so this would fail if the save added one or wrote the table out
  // again from its parsed form.
  EXPECT_EQ(file_text(tables() / "bike.yaml"), kBike);
  EXPECT_EQ(file_text(tables() / "bike.capture.jsonl"), capture_text(ride()));
  EXPECT_EQ((*saved)["ok"], true);
  EXPECT_EQ((*saved)["table"], "registry/tables/bike.yaml");
  EXPECT_EQ((*saved)["capture"], "registry/tables/bike.capture.jsonl");
  EXPECT_EQ((*saved)["next"], json({"git checkout -b add-bike",
                                    "git add registry/tables/bike.yaml registry/tables/bike.capture.jsonl",
                                    "git commit -s -m \"Add bike\"", "git push  (then open a pull request)"}));
  const json& report = (*saved)["report"];
  ASSERT_EQ(report.size(), 2u) << report;
  // The report describes the registry after the save: the two fields from SetUp and the table just
  // written.
  EXPECT_EQ(report[0], "2 fields, 1 tables");
  EXPECT_TRUE(report[1].get<std::string>().starts_with("bike.capture.jsonl: 3 packets")) << report;
  // The session is left as it was, and nothing is sent.
  EXPECT_EQ(summary()["draft"], nullptr);
  EXPECT_TRUE(drain().empty());
}

TEST_F(TablesTest, AnExistingTableNeedsOverwrite) {
  set_session(capture_session(ride()));
  ASSERT_TRUE(save(kBike));
  const auto names = registry.names("tables");
  const json exists = {{"ok", false},
                       {"exists", true},
                       {"problems", {"A table 'bike' already exists. Saving replaces it and adds this capture "
                                     "beside the ones it has."}}};
  // kOldBike has the same id but different text, so an overwrite by mistake would show in the file
  // below. Leaving `overwrite` out and passing false must give the same reply, and asking twice
  // must change nothing.
  EXPECT_EQ(save(kOldBike), exists);
  EXPECT_EQ(save(kOldBike, false), exists);
  EXPECT_EQ(registry.names("tables"), names);
  EXPECT_EQ(file_text(tables() / "bike.yaml"), kBike);

  // With overwrite the text is replaced and the capture stands beside the first.
  const auto replaced = save(kOldBike, true);
  ASSERT_TRUE(replaced) << replaced.error();
  // The first capture keeps the plain name; one added later carries the UTC time of its save, here
  // kNow.
  EXPECT_EQ((*replaced)["capture"], "registry/tables/bike.20240501-100000.capture.jsonl");
  EXPECT_EQ(file_text(tables() / "bike.yaml"), kOldBike);
  EXPECT_EQ(registry.names("tables"), (std::vector<std::string>{"bike.20240501-100000.capture.jsonl",
                                                                "bike.capture.jsonl", "bike.yaml"}));
}

TEST_F(TablesTest, SavesInOneSecondKeepEveryEvidenceFile) {
  set_session(capture_session(ride()));
  ASSERT_TRUE(save(kBike));
  // Parallel saves of one id at one wall time: each gets a file of its own.
  std::vector<std::future<std::expected<json, std::string>>> saves;
  // The plain name is already taken by the save above, so all four compete for the same stamped
  // name. If an ASSERT below leaves the test early, the futures from std::async wait for their
  // threads when destroyed, before the fixture is torn down.
  for (int i = 0; i < 4; ++i) saves.push_back(std::async(std::launch::async, [&] { return save(kBike, true); }));
  std::set<std::string> captures;
  for (auto& result : saves) {
    const auto saved = result.get();
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ((*saved)["ok"], true) << *saved;
    // A set, because the threads may finish in any order. Two saves given the same name would
    // leave it with fewer than four entries.
    captures.insert((*saved)["capture"].get<std::string>());
  }
  // The first to claim the stamp gets it bare, and the numbering of the others starts at 2.
  EXPECT_EQ(captures, (std::set<std::string>{"registry/tables/bike.20240501-100000.capture.jsonl",
                                             "registry/tables/bike.20240501-100000-2.capture.jsonl",
                                             "registry/tables/bike.20240501-100000-3.capture.jsonl",
                                             "registry/tables/bike.20240501-100000-4.capture.jsonl"}));
  // Looks at all five captures, the first save's included, to show that no parallel save overwrote
  // or cut short another's file.
  for (const std::string& name : registry.names("tables")) {
    if (name.ends_with(".capture.jsonl")) {
      EXPECT_EQ(file_text(tables() / name), capture_text(ride())) << name;
    }
  }
}

TEST_F(TablesTest, AFailedRegistryCheckPutsEverythingBack) {
  set_session(capture_session(ride()));
  // kOldBike and the ride agree, since u8[0] of "9600" is 150, so this pair is valid evidence. The
  // only thing wrong with the folder is lonely.yaml.
  registry.table("bike.yaml", kOldBike);
  const std::string old_capture = capture_text(ride()) + "";
  registry.table("bike.capture.jsonl", old_capture);
  registry.table("lonely.yaml", kLonely);
  const std::string lonely_failure =
      "table lonely: no capture and no vectors — every table ships with evidence (or is marked `status: draft`)";

  // kBike passes its own check on the capture; the failure comes from a table the save did not
  // touch, and still the save is undone.
  const auto over = save(kBike, true);
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(*over, json({{"ok", false}, {"problems", {lonely_failure}}}));
  EXPECT_EQ(file_text(tables() / "bike.yaml"), kOldBike);
  EXPECT_EQ(file_text(tables() / "bike.capture.jsonl"), old_capture);
  // The list is exact, so a stamped capture or a temporary file left by the undone save would fail
  // here.
  EXPECT_EQ(registry.names("tables"), (std::vector<std::string>{"bike.capture.jsonl", "bike.yaml", "lonely.yaml"}));

  // A first save that fails leaves neither file.
  fs::remove(tables() / "bike.yaml");
  // With both files gone there is no old text to restore, so undoing the next save means deleting
  // what it wrote.
  fs::remove(tables() / "bike.capture.jsonl");
  const auto first = save(kBike);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["ok"], false);
  EXPECT_EQ(registry.names("tables"), std::vector<std::string>{"lonely.yaml"});
}

// A table kept elsewhere and linked into the registry, directly or
// through a chain of links, is replaced where it lives and stays linked;
// a failed registry check puts its old text back there, links kept too.
TEST_F(TablesTest, ALinkedTableIsReplacedThroughItsLinks) {
  set_session(capture_session(ride()));
  // Beside the registry folder, not in it, so the real file is reached only through the link.
  const fs::path kept = registry.root / "my-tables";
  const fs::path link = tables() / "bike.yaml";
  struct Case {
    const char* what;
    std::vector<fs::path> links;  // link, then each link it points to; the last points to `file`
    fs::path file;
  };
  const Case cases[] = {
      {"one link", {link}, kept / "bike.yaml"},
      {"a chain", {link, kept / "latest.yaml"}, kept / "bike-v1.yaml"},
  };
  for (const Case& c : cases) {
    fs::remove_all(kept);
    fs::create_directories(kept);
    // Clears the last round's files, lonely.yaml among them, which would otherwise make the first
    // save of this round fail. fs::remove takes away a link itself, not what it points to.
    for (const std::string& name : registry.names("tables")) fs::remove(tables() / name);
    std::ofstream(c.file, std::ios::binary) << kOldBike;
    for (std::size_t i = 0; i < c.links.size(); ++i) {
      // The chain's inner link is relative, as people often make them.
      const fs::path to = i + 1 < c.links.size() ? c.links[i + 1] : c.file;
      // The link in the tables folder gets a full path because its target is in another folder. An
      // inner link gets just a file name, which resolves against the link's own folder:
      // latest.yaml points to "bike-v1.yaml" beside it.
      fs::create_symlink(i == 0 ? to : to.filename(), c.links[i]);
    }

    const auto saved = save(kBike, true);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["ok"], true) << c.what << ": " << *saved;
    // Replacing the link itself with a plain file would leave the right text under tables but
    // break the link, so each link is checked as well as the file at the end.
    for (const fs::path& each : c.links) EXPECT_TRUE(fs::is_symlink(each)) << c.what << ": " << each;
    EXPECT_EQ(file_text(c.file), kBike) << c.what;

    // Added only after the successful save, so the next save fails the registry check and has to
    // be undone through the same links.
    registry.table("lonely.yaml", kLonely);
    const auto undone = save(kOldBike, true);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ((*undone)["ok"], false) << c.what;
    for (const fs::path& each : c.links) EXPECT_TRUE(fs::is_symlink(each)) << c.what << ": " << each;
    // The text to restore is kBike, written by this round's first save, not the kOldBike the round
    // began with or tried to save last.
    EXPECT_EQ(file_text(c.file), kBike) << c.what;
  }
}

TEST_F(TablesTest, AnUnwritableLineRefusesAndWritesNothing) {
  std::vector<Line> lines = ride();
  // A wrong mark of a value no line can hold, excused by a later right one.
  lines.push_back(Line{Line::Confirm{.t = 2600, .source_id = "bike:capture", .field = "power",
                                     .shown = std::numeric_limits<double>::infinity(), .ok = false}});
  lines.push_back(Line{Line::Confirm{.t = 2700, .source_id = "bike:capture", .field = "power", .shown = 150,
                                     .ok = true}});
  // The later confirmation lets the capture pass the table check, so the refusal must come from
  // writing the capture out.
  set_session(capture_session(std::move(lines)));
  const auto refused = save(kBike);
  ASSERT_FALSE(refused) << *refused;
  EXPECT_EQ(refused.error(), "the shown value of a confirmation is not a finite number");
  // Not even bike.yaml is there, though its own text could have been written: a table is not left
  // behind without its capture.
  EXPECT_TRUE(registry.names("tables").empty());
}

TEST(ShownPath, RelativeToTheRegistrysParent) {
  struct Case {
    const char* registry;
    const char* path;
    const char* shown;
  };
  // A trailing slash or a leading "./" makes no difference to the result. A registry at "/" has no
  // folder name to start from, and a path outside the registry is not below its parent, so both
  // are shown whole. The byte 0xff is not valid UTF-8 and is shown as the replacement character,
  // EF BF BD.
  for (const Case& c : {
           Case{"/data/registry", "/data/registry/tables/x.yaml", "registry/tables/x.yaml"},
           Case{"/data/registry/", "/data/registry/tables/x.yaml", "registry/tables/x.yaml"},
           Case{"/registry", "/registry/tables/x.yaml", "registry/tables/x.yaml"},
           Case{"./registry", "./registry/tables/x.yaml", "registry/tables/x.yaml"},
           Case{"registry", "registry/tables/x.yaml", "registry/tables/x.yaml"},
           Case{"/", "/tables/x.yaml", "/tables/x.yaml"},
           Case{"/data/registry", "/elsewhere/x.yaml", "/elsewhere/x.yaml"},
           Case{"/data/reg\xff", "/data/reg\xff/tables/x.yaml", "reg\xEF\xBF\xBD/tables/x.yaml"},
       }) {
    EXPECT_EQ(shown_path(c.registry, c.path), c.shown) << c.registry << " " << c.path;
  }
}

// ---- the routes over a connection

TEST_F(TablesTest, RoutesOverAConnection) {
  // The server has a studio of its own on the same registry folder. The fixture's studio and its
  // listener take no part, so the session has to be set through server.studio.
  testing::TestServer server{std::vector<Route>{}, ServeOptions{}, registry.folder};
  const auto port = server.port();
  const json body = {{"yaml", kBike}};
  EXPECT_EQ(testing::post_json(port, "/api/table/check", body.dump()).body,
            json({{"error", "Choose a device or open a capture first."}}));
  // `overwrite` may be left out, as the other requests do, but null is not accepted in its place.
  // The next request lacks `yaml`, which is required.
  EXPECT_EQ(testing::post_json(port, "/api/save", R"({"yaml":"x","overwrite":null})").status, 422u);
  EXPECT_EQ(testing::post_json(port, "/api/table/check", R"({"overwrite":true})").status, 422u);
  // An array is accepted as the body, its first element taken as `yaml`. The broken text then
  // gives status 200 with `compiled` false: a table that fails is a result, not a failed request.
  const auto broken = testing::post_json(port, "/api/table/check", R"(["id: ["])");
  EXPECT_EQ(broken.status, 200u);
  EXPECT_EQ(broken.body["compiled"], false);

  server.studio->with_state([](StudioState& state) {
    state.session = capture_session(ride());
    return 0;
  });
  const auto checked = testing::post_json(port, "/api/table/check", body.dump());
  EXPECT_EQ(checked.status, 200u);
  EXPECT_EQ(checked.body["ok"], true) << checked.body;
  const auto saved = testing::post_json(port, "/api/save", body.dump());
  EXPECT_EQ(saved.status, 200u);
  EXPECT_EQ(saved.body["ok"], true) << saved.body;
  EXPECT_EQ(file_text(tables() / "bike.yaml"), kBike);
  EXPECT_NE(server.studio->with_state([](StudioState& state) { return state.core.has_value(); }), false);
}

}  // namespace
}  // namespace ivra::studio
