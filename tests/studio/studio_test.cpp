// The studio and its session: the summary, adding lines, the clock of a
// recording and its stop, opening capture files, the radio status and
// emitted events.
#include "studio/studio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "capture/format.hpp"
#include "registry/registry.hpp"
#include "session_fixtures.hpp"
#include "text/json_text.hpp"

namespace ivra::studio {
namespace {

using testing::file_text;
using testing::header;

using capture::Line;
using namespace std::chrono_literals;

const std::filesystem::path kFixtures = std::filesystem::path(IVRA_FIXTURES) / "studio";
// Folders that do not exist, whatever the working directory.
const std::filesystem::path kNowhere = std::filesystem::path(::testing::TempDir()) / "studio-test-nowhere";

// Takes what has already been sent without waiting for more, and leaves the queue empty, so a
// later call returns only the events sent since this one.
std::vector<std::string> drain(Listener& listener) {
  std::vector<std::string> out;
  while (auto text = listener.try_receive()) out.push_back(*text);
  return out;
}

// A device session that is not recording, with only its header.
Session device_session() {
  Session s;
  s.name = "KICKR";
  s.lines = {header("KICKR", "0a05")};
  s.device_id = "6f1d2c3e-0000-4000-8000-00000000abcd";
  return s;
}

// The studio has to be declared before the listener, since members are initialised in that order
// and the listener subscribes to it. Subscribing here, before the test body runs, means that no
// event of the body is missed.
struct Fixture : ::testing::Test {
  Studio studio{kNowhere / "registry", kNowhere / "captures"};
  Listener events = studio.event_sender.subscribe();
};

using StudioTest = Fixture;

TEST_F(StudioTest, ANewStudio) {
  EXPECT_EQ(studio.registry_folder, kNowhere / "registry");
  EXPECT_EQ(studio.captures_folder, kNowhere / "captures");
  // The registry folder does not exist, so there is no engine, yet the studio is still built and
  // usable.
  studio.with_state([](StudioState& state) {
    EXPECT_EQ(state.radio, "off");
    EXPECT_FALSE(state.session);
    EXPECT_FALSE(state.core);
    EXPECT_TRUE(state.devices.empty());
  });
  EXPECT_TRUE(drain(events).empty());
}

TEST_F(StudioTest, EventsAreCompactWithSortedKeys) {
  // The keys are given out of order, and one value is NaN, which JSON cannot hold and which comes
  // out as null.
  studio.emit({{"type", "values"},
               {"t", 5},
               {"stale", false},
               {"fields", {{"speed", 25.5}, {"power", 150}, {"bad", std::nan("")}}},
               {"out_of_range", nlohmann::json::array()}});
  studio.set_radio("scanning");
  EXPECT_EQ(drain(events),
            (std::vector<std::string>{
                R"({"fields":{"bad":null,"power":150,"speed":25.5},"out_of_range":[],"stale":false,"t":5,"type":"values"})",
                R"({"status":"scanning","type":"radio"})"}));
  EXPECT_EQ(studio.with_state([](StudioState& state) { return state.radio; }), "scanning");
}

// Parts that are not set are written as null and not left out, so a reader finds the same keys in
// each session.
TEST(SessionJson, ASessionWithOnlyItsHeader) {
  Session s = device_session();
  EXPECT_EQ(
      text::json_text(session_json(s)),
      R"({"company_id":"0a05","confirms":0,"connect":false,"design":null,"device_id":"6f1d2c3e-0000-4000-8000-00000000abcd","draft":null,"draft_edited":false,"duration_ms":0,"file":null,"from_file":false,"live":{"source":null,"values":{}},"name":"KICKR","notes":0,"recording":false,"streams":[]})");
}

// The counts come from the lines: two notes, one confirm, and one packet in each of two streams.
// The 2a37 packet has data that is not hex, so its key is not listed.
TEST(SessionJson, EveryPartOfASession) {
  Session s = device_session();
  s.lines.push_back(Line{Line::Packet{.t = 10, .kind = capture::PacketKind::adv, .mfr = "050a01"}});
  s.lines.push_back(Line{Line::Packet{.t = 20, .kind = capture::PacketKind::notify, .chr = "2ad2", .data = "00"}});
  s.lines.push_back(Line{Line::Packet{.t = 25, .kind = capture::PacketKind::notify, .chr = "2a37", .data = "zz"}});
  s.lines.push_back(Line{Line::Note{.t = 30, .text = "power=150", .values = {{"power", 150}}}});
  s.lines.push_back(Line{Line::Note{.t = 31, .text = "hello"}});
  s.lines.push_back(Line{Line::Confirm{.t = 40, .source_id = "ftms:live", .field = "power", .shown = 150, .ok = true}});
  // This last line is earlier than the confirm at 40, and the summary gives a duration of 35: the
  // time of the last line, not the greatest time.
  s.lines.push_back(Line{Line::Packet{.t = 35, .kind = capture::PacketKind::write, .chr = "2ad9", .data = "00"}});
  s.file = "captures/kickr-20240501-100000.capture.jsonl";
  s.table.draft = "id: bike\n";
  s.table.design = ProposeReq{.id = "bike", .mappings = {{.field = "power", .expr = "u16le(2)"}}};
  s.table.draft_edited = true;
  s.recording.on = true;
  // The recording clock is running here, but the duration still comes from the lines alone.
  s.recording.started = Clock::now();
  s.recording.connect = true;
  s.live.source = nlohmann::json{{"type", "source_appeared"}, {"id", "ftms:live"}};
  // Live values are doubles, so 150 is written as 150.0, and they are listed by name whatever the
  // order they are given in.
  s.live.values = {{"power", 150}, {"cadence", 82.5}};
  EXPECT_EQ(
      text::json_text(session_json(s)),
      R"j({"company_id":"0a05","confirms":1,"connect":true,"design":{"id":"bike","instance_expr":null,"instance_label":null,"mappings":[{"expr":"u16le(2)","field":"power","only_when":null}],"name":null,"only_when":null,"provenance":null,"stale_after_ms":null,"stream":null,"verified_on":null},"device_id":"6f1d2c3e-0000-4000-8000-00000000abcd","draft":"id: bike\n","draft_edited":true,"duration_ms":35,"file":"captures/kickr-20240501-100000.capture.jsonl","from_file":false,"live":{"source":{"id":"ftms:live","type":"source_appeared"},"values":{"cadence":82.5,"power":150.0}},"name":"KICKR","notes":2,"recording":true,"streams":[{"key":"adv","packets":1},{"key":"2ad2","packets":1}]})j");
}

TEST(SessionJson, NoLinesAndNoHeader) {
  Session s;
  s.name = "device";
  EXPECT_EQ(session_json(s)["duration_ms"], 0);
  EXPECT_EQ(session_json(s)["company_id"], nullptr);
  // The only line is a note, so the duration is its time, 7, and with no header the company id
  // stays null.
  s.lines = {Line{Line::Note{.t = 7, .text = "x"}}};
  EXPECT_EQ(session_json(s)["duration_ms"], 7);
  EXPECT_EQ(session_json(s)["company_id"], nullptr);
}

// The clock is base_ms plus the whole milliseconds since the start, and it moves when a start is
// set; recording.on stays false throughout this test.
TEST(SessionClock, RunsOnlyWhileRecording) {
  Session s = device_session();
  const Instant t0 = Clock::now();
  EXPECT_EQ(s.now(t0), 0u);
  s.recording.base_ms = 40;
  EXPECT_EQ(s.now(t0 + 10s), 40u);
  s.recording.started = t0;
  // 40 + 2500 gives 2540, and the extra 999 microseconds are cut, not rounded.
  EXPECT_EQ(s.now(t0 + 2500ms + 999us), 2540u);
  EXPECT_EQ(s.now(t0 - 1s), 40u);  // an instant before the start counts as none elapsed
}

// With no open file, a line goes only into memory and the call succeeds. The two lines are the
// header and the note.
TEST(SessionAppend, WithoutAFileTheLineIsKept) {
  Session s = device_session();
  ASSERT_TRUE(s.append(Line{Line::Note{.t = 1, .text = "a"}}));
  EXPECT_EQ(s.lines.size(), 2u);
}

TEST(SessionAppend, TheFileFirst) {
  const auto path = std::filesystem::path(::testing::TempDir()) / "append.capture.jsonl";
  // O_EXCL makes the open fail if the file exists, so one left by an earlier run has to go first.
  std::filesystem::remove(path);
  Session s = device_session();
  s.recording.open_file.emplace(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_GE(s.recording.open_file->fd(), 0);
  ASSERT_TRUE(s.append(Line{Line::Note{.t = 5, .text = "power=150", .values = {{"power", 150}}}}));
  EXPECT_EQ(s.lines.size(), 2u);
  // The file is read while still open, so the line has reached it without a close. Only the
  // appended line is there: the header already in memory is not written by append.
  EXPECT_EQ(file_text(path), "{\"type\":\"note\",\"t\":5,\"text\":\"power=150\",\"values\":{\"power\":150.0}}\n");
}

TEST(SessionAppend, AFailedWriteKeepsNothingAndGivesTheFilesError) {
  Session s = device_session();
  // Each write to this device fails as if the disk were full, which gives a real system error to
  // pass on.
  s.recording.open_file.emplace(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(s.recording.open_file->fd(), 0);
  auto appended = s.append(Line{Line::Note{.t = 5, .text = "lost"}});
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), "No space left on device");
  // Only the header is left. The write comes before the line is added to memory, so the session
  // never holds a line that its file lacks.
  EXPECT_EQ(s.lines.size(), 1u);

  // A line the file format cannot hold is refused the same way.
  s.recording.open_file.reset();
  const auto path = std::filesystem::path(::testing::TempDir()) / "refused.capture.jsonl";
  std::filesystem::remove(path);
  s.recording.open_file.emplace(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  // Infinity has no JSON form. The line is refused before anything is written, so the file stays
  // empty and not left with half a line.
  auto refused = s.append(Line{Line::Confirm{.t = 1, .field = "power", .shown = std::numeric_limits<double>::infinity()}});
  EXPECT_FALSE(refused);
  EXPECT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(file_text(path), "");
}

// With no session there is nothing to stop, so the caller gets an error and the listeners hear
// nothing.
TEST_F(StudioTest, RecordStopWithoutASession) {
  auto stopped = studio.record_stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Nothing is being recorded.");
  EXPECT_TRUE(drain(events).empty());
}

// A stop at 2500 ms stores 2501 as the base and clears the start, so the clock then stands at 2501
// whatever instant is asked for, and any line stamped with the last reading is behind it.
TEST_F(StudioTest, RecordStopLeavesTheClockOneAfterItsLastReading) {
  const Instant t0 = Clock::now();
  studio.with_state([&](StudioState& state) {
    Session s = device_session();
    s.recording.on = true;
    s.recording.started = t0;
    state.session = std::move(s);
  });
  auto stopped = studio.record_stop(t0 + 2500ms);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["recording"], false);
  EXPECT_EQ(drain(events), std::vector<std::string>{R"({"on":false,"type":"recording"})"});
  studio.with_state([&](StudioState& state) {
    const Session& s = *state.session;
    EXPECT_FALSE(s.recording.on);
    EXPECT_FALSE(s.recording.started);
    EXPECT_EQ(s.recording.base_ms, 2501u);
    EXPECT_EQ(s.now(t0 + 1h), 2501u);
  });

  // Stopping again changes nothing but still tells the listeners.
  ASSERT_TRUE(studio.record_stop(t0 + 1h));
  // The start was cleared by the first stop, so the second has no reading to add one to, and the
  // base does not become 2502 or jump by an hour.
  studio.with_state([](StudioState& state) { EXPECT_EQ(state.session->recording.base_ms, 2501u); });
  EXPECT_EQ(drain(events), std::vector<std::string>{R"({"on":false,"type":"recording"})"});
}

// A stop ends the clock and the flag but leaves the rest of the session: the open file, the
// engine, the queued write and the latest values must all outlive it.
TEST_F(StudioTest, RecordStopKeepsTheFileTheEngineStateAndThePendingWrites) {
  const auto path = std::filesystem::path(::testing::TempDir()) / "kept.capture.jsonl";
  std::filesystem::remove(path);
  // A registry that loads is needed here because the session's engine is taken from it.
  auto loaded = registry::load(kFixtures / "registry");
  ASSERT_TRUE(loaded);
  studio.with_state([&](StudioState& state) {
    Session s = device_session();
    s.recording.on = true;
    s.recording.started = Clock::now();
    s.recording.open_file.emplace(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    s.live.pending = {PendingWrite{"2ad9", {0}, true}};
    s.live.values = {{"power", 100}};
    s.live.core = loaded->core();
    state.session = std::move(s);
  });
  ASSERT_TRUE(studio.record_stop());
  studio.with_state([](StudioState& state) {
    EXPECT_TRUE(state.session->recording.open_file);
    EXPECT_TRUE(state.session->live.core);
    EXPECT_EQ(state.session->live.pending.size(), 1u);
    EXPECT_EQ(state.session->live.values.size(), 1u);
  });
}

// A call that has to wait for the lock reads the clock after the wait:
// while another holder keeps the studio locked for a while, the readings of
// record_stop and devices_json that come after it are at least that late.
// (A caller that read the clock before waiting would stop the session
// clock behind lines added during the wait.)
TEST_F(StudioTest, WithoutATimeTheClockIsReadUnderTheLock) {
  const Instant t0 = Clock::now();
  studio.with_state([&](StudioState& state) {
    Session s = device_session();
    s.recording.on = true;
    s.recording.started = t0;
    state.session = std::move(s);
    // Heard 59.9 s ago: listed only by a reading taken less than 0.1 s from now.
    DeviceEntry& entry = state.devices["a"];
    entry.adverts = 1;
    entry.first_seen = entry.last_seen = t0 - 59900ms;
  });
  // The results and threads are declared outside the locked block because the threads are started
  // inside it and finish only after it ends.
  std::expected<nlohmann::json, std::string> stopped;
  nlohmann::json devices;
  Instant released;
  std::thread stopper, lister;
  // Both threads start while the lock is held, so neither can get its answer before the release.
  // They are joined after the block, since a join inside it would wait for threads that are
  // themselves waiting for the lock.
  studio.with_state([&](StudioState&) {
    stopper = std::thread([&] { stopped = studio.record_stop(); });
    lister = std::thread([&] { devices = studio.devices_json(); });
    std::this_thread::sleep_for(300ms);
    // Taken while the lock is still held, so a clock reading made under the lock by either thread
    // cannot be earlier than this.
    released = Clock::now();
  });
  stopper.join();
  lister.join();
  ASSERT_TRUE(stopped);
  // The time held is about 300 ms, and a stop adds one, so the base must be at least 301 or so. A
  // reading taken before the wait would leave it near 1.
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(released - t0).count();
  EXPECT_GE(studio.with_state([](StudioState& state) { return state.session->recording.base_ms; }),
            static_cast<std::uint64_t>(held) + 1);
  // By the release the device was last heard about 60.2 s ago, so it has dropped out of the list.
  // A reading from before the wait would still have shown it.
  EXPECT_EQ(text::json_text(devices), "[]");
}

// An opened capture becomes the session, marked from_file and not recording. The duration of 350
// comes from its lines, and the listeners are told only that the session changed, without its
// contents.
TEST_F(StudioTest, OpeningACapture) {
  const auto path = kFixtures / "ride.capture.jsonl";
  auto opened = studio.open_capture(path);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(
      text::json_text(*opened),
      R"({"company_id":"0a05","confirms":1,"connect":false,"design":null,"device_id":null,"draft":null,"draft_edited":false,"duration_ms":350,"file":")" +
          path.string() +
          R"(","from_file":true,"live":{"source":null,"values":{}},"name":"KICKR CORE","notes":1,"recording":false,"streams":[{"key":"adv","packets":1},{"key":"2ad2","packets":2},{"key":"2a37","packets":1}]})");
  EXPECT_EQ(drain(events), std::vector<std::string>{R"({"type":"session"})"});
  studio.with_state([&](StudioState& state) {
    EXPECT_EQ(state.session->lines.size(), 8u);
    EXPECT_EQ(state.session->file, path);
    // The path is kept for display, but no file is held open for adding lines.
    EXPECT_FALSE(state.session->recording.open_file);
  });
}

TEST_F(StudioTest, ACaptureWithoutADeviceNameIsCalledDevice) {
  // The path exactly as passed, relative and with its "./".
  const auto path = std::filesystem::relative(kFixtures / "nameless.capture.jsonl") .lexically_normal();
  // The "./" is put back after the path was normalised, so the check on "file" fails if the studio
  // tidies the path it was given.
  const auto passed = std::filesystem::path(".") / path;
  auto opened = studio.open_capture(passed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["name"], "device");
  EXPECT_EQ((*opened)["file"], passed.string());
  EXPECT_EQ((*opened)["device_id"], nullptr);
  EXPECT_EQ((*opened)["company_id"], nullptr);
}

// A capture that fails to open must leave the current session as it was and send no event, so a
// session is set up first to show that it survives.
TEST_F(StudioTest, CapturesThatDoNotOpen) {
  studio.with_state([](StudioState& state) { state.session = device_session(); });
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  const auto missing = kFixtures / "missing.capture.jsonl";
  const auto headless = kFixtures / "headless.capture.jsonl";
  // The cases fail at different stages: no such file, a path that opens but is not a regular file,
  // and a readable file whose first line is wrong. The last name is built with its length, 19,
  // because without it the string would end at the NUL and be just "ride".
  for (const Case& c : {
           Case{missing, missing.string() + ": No such file or directory (os error 2)"},
           Case{"/dev/null", "/dev/null: not a regular file"},
           Case{headless, headless.string() + ": the first line is not a capture header"},
           Case{std::string("ride\0.capture.jsonl", 19),
                std::string("ride\0.capture.jsonl", 19) + ": a file name cannot hold a NUL byte"},
       }) {
    auto opened = studio.open_capture(c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error(), c.error);
  }
  EXPECT_EQ(studio.with_state([](StudioState& state) { return state.session->name; }), "KICKR");
  EXPECT_TRUE(drain(events).empty());
}

// An open is refused while a recording runs, so the recorded session cannot be replaced. An
// unreadable file gives its own error even then, and neither refusal stops the recording or sends
// an event.
TEST_F(StudioTest, NoCaptureOpensWhileRecording) {
  studio.with_state([](StudioState& state) {
    Session s = device_session();
    s.recording.on = true;
    s.recording.started = Clock::now();
    state.session = std::move(s);
  });
  // The file is read first: one that cannot be read says so.
  const auto missing = kFixtures / "missing.capture.jsonl";
  EXPECT_EQ(studio.open_capture(missing).error(), missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(studio.open_capture(kFixtures / "ride.capture.jsonl").error(), "Stop the recording first.");
  EXPECT_TRUE(studio.with_state([](StudioState& state) { return state.session->recording.on; }));
  EXPECT_TRUE(drain(events).empty());
}

}  // namespace
}  // namespace ivra::studio

namespace ivra::studio {
namespace {

// The engine is there only when the registry loads. A registry with faults still gives a working
// studio, which reports the faults when asked for the registry.
TEST(StudioRegistry, TheRecognisingEngineFollowsTheRegistry) {
  Studio loads(kFixtures / "registry", kNowhere / "captures");
  EXPECT_TRUE(loads.with_state([](StudioState& state) { return state.core.has_value(); }));
  auto registry = loads.registry();
  ASSERT_TRUE(registry) << registry.error();
  EXPECT_EQ(registry->bundle.tables.size(), 1u);

  Studio broken(kFixtures / "broken-registry", kNowhere / "captures");
  EXPECT_FALSE(broken.with_state([](StudioState& state) { return state.core.has_value(); }));
  // The faults are gathered, one to a line, and not cut short at the first: two bad field files
  // and then the missing tables folder. Files inside the registry are named relative to it, while
  // the missing folder has its full path.
  EXPECT_EQ(broken.registry().error(),
            "fields/power.yaml: unknown field `colour`, expected one of `id`, `key`, `name`, `unit`, `type`, "
            "`decimals`, `min`, `max`, `kind`, `tier`, `tolerance`, `description` at line 4 column 1\n"
            "fields/speed.yaml: id: invalid type: string \"x\", expected u32 at line 1 column 5\n" +
                (kFixtures / "broken-registry" / "tables").string() + ": No such file or directory (os error 2)");
}

// Reloading clears the recognised name of each device but keeps the devices themselves. It does so
// even when the registry fails to load, so no name from an earlier engine is left behind.
TEST(StudioRegistry, ReloadingForgetsWhichDevicesWereRecognised) {
  Studio studio(kFixtures / "broken-registry", kNowhere / "captures");
  studio.with_state([](StudioState& state) {
    state.devices["a"].known = "Heart rate strap";
    state.devices["b"].known = "Other";
  });
  studio.reload_known();
  studio.with_state([](StudioState& state) {
    EXPECT_FALSE(state.core);
    for (const auto& [id, entry] : state.devices) EXPECT_FALSE(entry.known) << id;
    EXPECT_EQ(state.devices.size(), 2u);
  });
}

}  // namespace
}  // namespace ivra::studio

namespace ivra::studio {
namespace {

// Every operation that emits does so after releasing the studio lock: at
// the moment each event is sent, another thread can take the lock. The
// sending thread waits (boundedly) in the listener's wake for a thread that
// takes the lock; had the event been sent under the lock, that thread
// could not get it before the wait ran out.
TEST(StudioEvents, AreSentWithTheLockReleased) {
  struct Case {
    const char* label;
    std::function<void(Studio&)> run;
  };
  const Case cases[] = {
      {"open_capture", [](Studio& s) { ASSERT_TRUE(s.open_capture(kFixtures / "ride.capture.jsonl")); }},
      {"record_stop",
       [](Studio& s) {
         // A stop without a session returns an error and sends nothing, so one is put in place
         // first.
         s.with_state([](StudioState& state) { state.session = device_session(); });
         ASSERT_TRUE(s.record_stop());
       }},
      {"set_radio", [](Studio& s) { s.set_radio("scanning"); }},
  };
  for (const Case& c : cases) {
    Studio studio(kNowhere / "registry", kNowhere / "captures");
    Listener listener = studio.event_sender.subscribe();
    // This mutex guards the three flags shared with the prober and is separate from the studio
    // lock being tested.
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, locked = false, done = false;
    std::thread prober([&] {
      std::unique_lock lock(mutex);
      for (;;) {
        // A request is served before the end is noticed: with both flags set, the thread takes the
        // lock once more, answers, and leaves on the next round.
        changed.wait(lock, [&] { return asked || done; });
        if (!asked) return;
        asked = false;
        // The mutex is released before asking for the studio lock. If the prober held it while
        // blocked there, a sender holding the studio lock could not get the mutex back when its
        // wait ran out, and the two would hang.
        lock.unlock();
        studio.with_state([](StudioState&) {});
        lock.lock();
        locked = true;
        changed.notify_all();
      }
    });
    int sent = 0, sent_unlocked = 0;
    listener.on_send([&] {
      std::unique_lock lock(mutex);
      asked = true;
      // Cleared with each request, so the answer to an earlier event cannot count for this one.
      locked = false;
      changed.notify_all();
      // The wait gives up the mutex, which lets the prober see the request. If the lock is not
      // free within a second, only the total goes up and the two counts differ.
      if (changed.wait_for(lock, 1s, [&] { return locked; })) ++sent_unlocked;
      ++sent;
    });
    // A failed assertion inside the operation returns only from that lambda, so the prober is
    // still told to finish and is joined.
    c.run(studio);
    {
      std::lock_guard lock(mutex);
      done = true;
      changed.notify_all();
    }
    // The thread uses the studio and the flags of this round by reference, so it has to end before
    // they go out of scope.
    prober.join();
    // Without this check, an operation that sent nothing would pass the next one with 0 equal to
    // 0.
    EXPECT_EQ(sent, 1) << c.label;
    EXPECT_EQ(sent_unlocked, sent) << c.label;
  }
}

}  // namespace
}  // namespace ivra::studio
