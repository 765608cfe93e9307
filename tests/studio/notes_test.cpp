// Notes and confirmations: the values read out of a note's text, the lines
// both add to a recording session, their refusals and events, and the two
// routes over a real connection.
#include "studio/notes.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "http_client.hpp"
#include "server_fixture.hpp"
#include "session_fixtures.hpp"
#include "text/json_text.hpp"

namespace ivra::studio {
namespace {

using testing::file_text;
using testing::header;

using capture::Line;
using nlohmann::json;
using namespace std::chrono_literals;

// These tests cover note parsing alone, then add_note and add_confirm called directly, then the
// same two operations over HTTP. A session is built by recording_session and placed in the Studio;
// an accepted call adds a line to it and to its open file if there is one, emits the JSON to
// listeners and returns that same JSON. A refused call returns a message and must leave both the
// lines and the event queue untouched. The direct calls take the instant as an argument, so line
// times are exact and no test has to wait.
const std::filesystem::path kNowhere = std::filesystem::path(::testing::TempDir()) / "notes-test-nowhere";

// The text is split at white space, Unicode spaces included, and a token counts when it is a name,
// one equals sign and a complete decimal number. Other tokens are passed over without an error,
// since a note is free text.
TEST(NoteValues, Tokens) {
  struct Case {
    const char* text;
    std::map<std::string, double> values;
  };
  // The whole rest of the token must be the number: "speed=32.5km/h" gives nothing, while in
  // "speed=32.5 km/h" the space ends the token and 32.5 is kept. Of two tokens with the same name
  // the later wins, and names differ by case.
  const std::vector<Case> cases = {
      {"DISPLAY power=150 cadence=82 (said: one fifty)", {{"cadence", 82}, {"power", 150}}},
      {"  power=150   cadence=82  ", {{"cadence", 82}, {"power", 150}}},
      {"power=1\tcadence=2\nspeed=3\r\nhr=4", {{"cadence", 2}, {"hr", 4}, {"power", 1}, {"speed", 3}}},
      {"power=1\u3000cadence=2\u00a0hr=3\u2028x=4", {{"cadence", 2}, {"hr", 3}, {"power", 1}, {"x", 4}}},
      {"power=150 power=160", {{"power", 160}}},
      {"Power=1 power=2", {{"Power", 1}, {"power", 2}}},
      {"=5 power= hr=abc x=1=2 a==1", {}},
      {"speed=32.5km/h", {}},
      {"speed=32.5 km/h", {{"speed", 32.5}}},
      {"a=.5 b=5. c=+2E-1 d=1e3 e=-3.5 f=007", {{"a", 0.5}, {"b", 5}, {"c", 0.2}, {"d", 1000}, {"e", -3.5}, {"f", 7}}},
      {"a=1,5 b=0x10 c=1_000 d=150W e=e5 f=. g=+ h=1e i=1e+ j=.e1 k=--1 l=1.2.3 m=1e2.5", {}},
      // The library readers take these; a note does not.
      {"a=inf b=-Infinity c=nan d=NAN e=0x1p3 f=infinity", {}},
      // Beyond a double: too large gives nothing, too small is zero.
      {"a=1e999 b=-1e400 c=99999999999999999999e300 d=1e-400 e=0.0001e-330 f=1e-99999999999999999999",
       {{"d", 0}, {"e", 0}, {"f", 0}}},
      {"a=1.7976931348623157e308 b=4.9e-324 c=0e999999", {{"a", 1.7976931348623157e308}, {"b", 4.9e-324}, {"c", 0}}},
      {"a=1 \x85 b=2", {{"a", 1}, {"b", 2}}},
      {"a=1\x85 b=2", {{"b", 2}}},  // a stray byte is no white space: "1\x85" is no number
      {"", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(note_values(c.text), c.values) << c.text;
}

// Negative and positive zero compare equal, so the table above cannot tell them apart and the sign
// bit is read here. -1e-400 is too small for a double and becomes zero, but keeps its minus.
TEST(NoteValues, SignsAreKept) {
  const auto values = note_values("a=-0 b=+0 c=-1e-400");
  ASSERT_EQ(values.size(), 3u);
  EXPECT_TRUE(std::signbit(values.at("a")));
  EXPECT_FALSE(std::signbit(values.at("b")));
  EXPECT_TRUE(std::signbit(values.at("c")));
}

// Gives the raw text of the events, not parsed JSON, so comparisons also cover key order and
// number format.
std::vector<std::string> drain(Listener& listener) {
  std::vector<std::string> out;
  while (auto text = listener.try_receive()) out.push_back(*text);
  return out;
}

// A device session recording since `t0` with the clock at 40 ms then, and
// "power" at 150 shown live from source "trainer:a".
Session recording_session(Instant t0) {
  Session s;
  s.name = "KICKR";
  // The header is itself a line, so a fresh session counts one line before any note is added.
  s.lines = {header("KICKR")};
  s.device_id = "6f1d2c3e-0000-4000-8000-00000000abcd";
  s.recording.on = true;
  s.recording.started = t0;
  // A line's time is this base plus the milliseconds since started: an instant of t0 + 1500 ms
  // becomes 1540.
  s.recording.base_ms = 40;
  s.live.source_id = "trainer:a";
  // These are the values a confirmation is compared with. A field missing here counts as not
  // decoded yet.
  s.live.values = {{"power", 150}, {"cadence", 82.5}};
  return s;
}

struct NotesTest : ::testing::Test {
  Studio studio{kNowhere / "registry", kNowhere / "captures"};
  Listener events = studio.event_sender.subscribe();
  // Taken once per test, so that the session start and the instants passed to the calls differ by
  // exact amounts.
  const Instant t0 = Clock::now();

  // Replaces the whole session, so cases in a loop do not see each other's lines. An empty
  // optional leaves the studio without a session.
  void set_session(std::optional<Session> session) {
    studio.with_state([&](StudioState& state) {
      state.session = std::move(session);
      return 0;
    });
  }
  // Counts the header too, and gives 0 when there is no session, so refusal cases can compare
  // before and after in either state.
  std::size_t line_count() {
    return studio.with_state([](StudioState& state) { return state.session ? state.session->lines.size() : 0; });
  }
};

// How the session of a refusal case is set up.
enum class SessionKind { none, stopped, from_file, recording };

// The stopped and from_file kinds start as a recording session and have the recording taken away.
// An opened file also loses its device id, as no device stands behind it.
std::optional<Session> session_for(SessionKind kind, Instant t0) {
  if (kind == SessionKind::none) return std::nullopt;
  Session s = recording_session(t0);
  if (kind == SessionKind::recording) return s;
  s.recording.on = false;
  s.recording.started.reset();
  if (kind == SessionKind::from_file) {
    s.from_file = true;
    s.device_id.reset();
  }
  return s;
}

// The order matters where two refusals apply: blank text without a session is reported as empty,
// not as a missing device. The ideographic and no-break spaces count as blank too.
TEST_F(NotesTest, NoteRefusalsInOrder) {
  struct Case {
    SessionKind session;
    const char* text;
    const char* error;
  };
  const char* not_recording = "Notes are saved while recording: they say what the display showed at that moment.";
  for (const Case& c : {
           Case{SessionKind::none, " \t\r\n ", "The note is empty."},
           Case{SessionKind::recording, "\u3000\u00a0\n", "The note is empty."},
           Case{SessionKind::recording, "", "The note is empty."},
           Case{SessionKind::none, "power=150", "Choose a device first."},
           Case{SessionKind::stopped, "power=150", not_recording},
           Case{SessionKind::from_file, "power=150", not_recording},
       }) {
    set_session(session_for(c.session, t0));
    const std::size_t before = line_count();
    auto noted = add_note(studio, c.text, t0 + 1s);
    ASSERT_FALSE(noted) << c.text;
    EXPECT_EQ(noted.error(), c.error) << c.text;
    // A refusal must leave no trace, neither a line in the session nor an event to the listeners.
    EXPECT_EQ(line_count(), before) << c.text;
    EXPECT_TRUE(drain(events).empty()) << c.text;
  }
}

TEST_F(NotesTest, ANoteIsAppendedEmittedAndGiven) {
  set_session(recording_session(t0));
  // White space is trimmed at both ends, but the three spaces between the tokens stay in the text.
  // The time is 40 + 1500 = 1540.
  auto noted = add_note(studio, "  power=150   cadence=82  ", t0 + 1500ms);
  ASSERT_TRUE(noted) << noted.error();
  EXPECT_EQ(*noted, json::parse(R"({"t":1540,"text":"power=150   cadence=82","type":"note",
                                     "values":{"cadence":82.0,"power":150.0}})"));
  // Listeners get one event, with the same JSON the caller was given.
  EXPECT_EQ(drain(events), std::vector<std::string>{text::json_text(*noted)});
  const Line last = studio.with_state([](StudioState& state) { return state.session->lines.back(); });
  EXPECT_EQ(last, (Line{Line::Note{.t = 1540, .text = "power=150   cadence=82", .values = {{"cadence", 82}, {"power", 150}}}}));

  // Without values the line has no "values"; overflowing numbers give none.
  auto plain = add_note(studio, "DISPLAY shows --- a=1e999 b=nan", t0 + 2s);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, json::parse(R"({"t":2040,"text":"DISPLAY shows --- a=1e999 b=nan","type":"note"})"));
  // The header and the two notes.
  EXPECT_EQ(line_count(), 3u);
}

TEST_F(NotesTest, LinesGoToTheOpenFile) {
  const auto path = std::filesystem::path(::testing::TempDir()) / "notes.capture.jsonl";
  // O_EXCL makes the open below fail if the file exists, so one left by an earlier run has to go
  // first.
  std::filesystem::remove(path);
  Session s = recording_session(t0);
  s.recording.open_file.emplace(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  // A failed open gives a negative descriptor. This has to be checked before the session, which
  // holds the file, is moved into the studio.
  ASSERT_GE(s.recording.open_file->fd(), 0);
  set_session(std::move(s));
  ASSERT_TRUE(add_note(studio, "RIGHT: power=150", t0 + 10ms));
  ASSERT_TRUE(add_confirm(studio, ConfirmReq{.field = "power", .console = 151, .wrong = false}, t0 + 20ms));
  // The file is read while the session still has it open, so each call must have written its line
  // out already. The lines put "type" first, unlike the sorted keys of the events. A console of
  // 151 against the shown 150 gives "ok":false although wrong was not set.
  EXPECT_EQ(file_text(path),
            "{\"type\":\"note\",\"t\":50,\"text\":\"RIGHT: power=150\",\"values\":{\"power\":150.0}}\n"
            "{\"type\":\"confirm\",\"t\":60,\"source_id\":\"trainer:a\",\"field\":\"power\",\"shown\":150.0,"
            "\"console\":151.0,\"ok\":false}\n");
}

TEST_F(NotesTest, AFailedWriteIsRefusedAndNothingEmitted) {
  Session s = recording_session(t0);
  // On Linux /dev/full opens normally but fails each write with "no space left", which gives a
  // write error without filling a disk.
  s.recording.open_file.emplace(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(s.recording.open_file->fd(), 0);
  set_session(std::move(s));
  auto noted = add_note(studio, "power=150", t0);
  ASSERT_FALSE(noted);
  EXPECT_EQ(noted.error(), "No space left on device");
  auto confirmed = add_confirm(studio, ConfirmReq{.field = "power"}, t0);
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error(), "No space left on device");
  // Just the header remains: a line that could not be written to the file is not kept in the
  // session either, so the two do not drift apart.
  EXPECT_EQ(line_count(), 1u);
  EXPECT_TRUE(drain(events).empty());
}

// The session is checked first, then whether it records, and the field last: an opened file with
// the unknown field "nothing" gets the recording message. Field names must match exactly, so a
// trailing space or a capital letter makes them unknown.
TEST_F(NotesTest, ConfirmRefusalsInOrder) {
  struct Case {
    SessionKind session;
    std::string field;
    const char* error;
  };
  for (const Case& c : {
           Case{SessionKind::none, "power", "Choose a device first."},
           Case{SessionKind::stopped, "power", "Confirming is done while recording, with the device in front of you."},
           Case{SessionKind::from_file, "nothing", "Confirming is done while recording, with the device in front of you."},
           Case{SessionKind::recording, "speed", "No value for 'speed' has been decoded yet."},
           Case{SessionKind::recording, "", "No value for '' has been decoded yet."},
           Case{SessionKind::recording, "power ", "No value for 'power ' has been decoded yet."},
           Case{SessionKind::recording, "Power", "No value for 'Power' has been decoded yet."},
       }) {
    set_session(session_for(c.session, t0));
    const std::size_t before = line_count();
    auto confirmed = add_confirm(studio, ConfirmReq{.field = c.field, .console = 150}, t0);
    ASSERT_FALSE(confirmed) << c.field;
    EXPECT_EQ(confirmed.error(), c.error) << c.field;
    EXPECT_EQ(line_count(), before) << c.field;
    EXPECT_TRUE(drain(events).empty()) << c.field;
  }
}

// A confirmation is ok when wrong is not set and the console value is missing or within 1e-9 of
// the shown one. With cadence at 82.5, a console 5e-10 higher passes and one 2e-9 higher does not.
// The console value goes into the line just when the verdict is not ok and a value was given.
TEST_F(NotesTest, Verdicts) {
  struct Case {
    const char* label;
    const char* field;
    std::optional<double> console;
    bool wrong;
    bool ok;
    std::optional<double> written;  // the console in the line
  };
  for (const Case& c : {
           Case{"right", "power", std::nullopt, false, true, std::nullopt},
           Case{"the same console", "power", 150, false, true, std::nullopt},
           Case{"within 1e-9", "cadence", 82.5 + 5e-10, false, true, std::nullopt},
           Case{"just beyond 1e-9", "cadence", 82.5 + 2e-9, false, false, 82.5 + 2e-9},
           Case{"a different console", "power", 151, false, false, 151},
           Case{"wrong without console", "power", std::nullopt, true, false, std::nullopt},
           Case{"wrong with the same console", "power", 150, true, false, 150},
       }) {
    set_session(recording_session(t0));
    auto confirmed = add_confirm(studio, ConfirmReq{.field = c.field, .console = c.console, .wrong = c.wrong}, t0 + 7ms);
    ASSERT_TRUE(confirmed) << c.label;
    // The view compares characters; comparing two plain char pointers with == would compare
    // addresses.
    const double shown = std::string_view(c.field) == "power" ? 150 : 82.5;
    json expected{{"type", "confirm"}, {"t", 47}, {"source_id", "trainer:a"}, {"field", c.field},
                  {"shown", shown}, {"ok", c.ok}};
    // Without a written console the key is absent from the JSON, not null.
    if (c.written) expected["console"] = *c.written;
    EXPECT_EQ(*confirmed, expected) << c.label;
    EXPECT_EQ(drain(events), std::vector<std::string>{text::json_text(*confirmed)}) << c.label;
    const Line last = studio.with_state([](StudioState& state) { return state.session->lines.back(); });
    EXPECT_EQ(last, (Line{Line::Confirm{.t = 47, .source_id = "trainer:a", .field = c.field, .shown = shown,
                                        .console = c.written, .ok = c.ok}}))
        << c.label;
  }
}

// The live values are still there, so the confirmation is accepted, and an empty string stands in
// for the missing source.
TEST_F(NotesTest, WithoutALiveSourceTheSourceIdIsEmpty) {
  Session s = recording_session(t0);
  s.live.source_id.reset();
  set_session(std::move(s));
  auto confirmed = add_confirm(studio, ConfirmReq{.field = "power"}, t0);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ((*confirmed)["source_id"], "");
}

TEST(NoteRoutes, OverAConnection) {
  testing::TestServer server;
  auto post = [&](const char* target, std::string body) {
    auto reply = testing::fetch(server.port(), {.method = "POST", .target = target,
                                                .headers = {{"Content-Type", "application/json"}},
                                                .body = std::move(body)});
    // A failed request is recorded as a test failure, and the blank reply lets the remaining
    // checks run without dereferencing nothing.
    EXPECT_TRUE(reply) << target;
    return reply.value_or(testing::HttpReply{});
  };
  auto refused = post("/api/note", R"({"text":"power=150"})");
  // A refusal from the studio comes back as status 400 with its message under "error".
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(json::parse(refused.body), json({{"error", "Choose a device first."}}));
  // A body that lacks the field or has the wrong type gives 422. There is no session yet, so the
  // body is judged before the studio could refuse for that reason.
  EXPECT_EQ(post("/api/confirm", R"({"console":1})").status, 422u);
  EXPECT_EQ(post("/api/note", R"({"text":5})").status, 422u);

  server.studio->with_state([](StudioState& state) {
    // The routes use the real clock, so the checks below look at text, values and verdict and
    // leave the time alone.
    state.session = recording_session(Clock::now());
    return 0;
  });
  auto noted = post("/api/note", R"({"text":" power=150 "})");
  EXPECT_EQ(noted.status, 200u);
  const json note = json::parse(noted.body);
  EXPECT_EQ(note["text"], "power=150");
  EXPECT_EQ(note["values"], json({{"power", 150.0}}));
  // A null console counts as no console, so the verdict is ok.
  auto confirmed = post("/api/confirm", R"({"field":"power","console":null,"wrong":false})");
  EXPECT_EQ(confirmed.status, 200u);
  EXPECT_EQ(json::parse(confirmed.body)["ok"], true);
  // Console and wrong may be left out: this request gets as far as the field check and is refused
  // there with 400, not 422.
  auto unknown = post("/api/confirm", R"({"field":"speed"})");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(json::parse(unknown.body), json({{"error", "No value for 'speed' has been decoded yet."}}));
}

}  // namespace
}  // namespace ivra::studio
