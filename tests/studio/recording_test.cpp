// Choosing what the session works on and recording it: the session made
// for a device, the capture file a recording starts, the second recording,
// the recording's engine, the refusals and the radio commands the routes
// send.
#include "studio/recording.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "capture/helpers.hpp"
#include "capture/writer.hpp"
#include "http_client.hpp"
#include "studio/captures.hpp"
#include "server_fixture.hpp"
#include "session_fixtures.hpp"
#include "text/json_text.hpp"

namespace ivra::studio {
namespace {

namespace fs = std::filesystem;
using capture::Line;
using nlohmann::json;
using testing::file_text;
using namespace std::chrono_literals;

// The shipped registry folder comes in as a build-time macro. The engine test also reads
// tables/std-heart-rate.yaml from it.
const fs::path kShipped = IVRA_SHIPPED_REGISTRY;
// Key of the device in the state, and the id a Connect command must carry.
const std::string kTrainer = "3ca90a29-9416-5108-892b-6b0ab8cbf8e2";

// 2026-01-02 03:04:05 UTC.
const std::chrono::system_clock::time_point kWall = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s;

// The process id and the test's name keep runs side by side apart, and the removal clears what an
// earlier process with the same id left. It needs a running test, since current_test_info() is
// null outside one.
fs::path fresh_folder() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path root = fs::path(::testing::TempDir()) /
                  ("recording-test-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

// Takes what is already queued without waiting, so an event must have been sent before the call.
// It also empties the listener, which lets the next drain show later events alone.
std::vector<std::string> drain(Listener& listener) {
  std::vector<std::string> out;
  while (auto text = listener.try_receive()) out.push_back(*text);
  return out;
}

// Expected file text goes through capture::write_line, so a comparison checks which lines a file
// holds rather than how they are spelled.
std::string line_text(const Line& line) {
  std::string out;
  EXPECT_TRUE(capture::write_line(out, line));
  return out;
}

// Directory order is unspecified, hence the sort. The folder must exist, or the iterator throws.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  return files;
}

// Two companies, of which the session's header takes the first, and has_data set, which makes a
// session that does not connect unless asked to.
DeviceEntry trainer_entry() {
  DeviceEntry entry;
  entry.name = "Bike Trainer 7";
  entry.companies = {"ffff", "004c"};
  entry.services = {"1826", "1818"};
  entry.has_data = true;
  return entry;
}

// Members are built in the order declared: the studio needs the captures path, and the listener
// needs the studio. Only root exists at first; captures is just a path, which the failure test
// relies on to put a file there. Subscribing here lets a test see its events from the start.
struct RecordingTest : ::testing::Test {
  fs::path root = fresh_folder();
  fs::path captures = root / "captures";
  Studio studio{kShipped, captures};
  Listener events = studio.event_sender.subscribe();

  // Writes the device straight into the state, with no radio and no event. A second call with the
  // same id replaces the entry, which the looping tests use.
  void hear(const std::string& id, DeviceEntry entry) {
    studio.with_state([&](StudioState& state) {
      state.devices[id] = std::move(entry);
      return 0;
    });
  }
  // Call it once a session exists: EXPECT_TRUE reports a failure but does not return, so the
  // dereference runs either way. The auto return type yields a copy, which stays valid after
  // with_state ends.
  template <class F>
  auto session(F&& read) {
    return studio.with_state([&](StudioState& state) {
      EXPECT_TRUE(state.session);
      return read(*state.session);
    });
  }
  // Leaving connect out keeps the session's own setting. The fixed time makes header times and
  // file names predictable.
  std::expected<RecordStarted, std::string> start(std::optional<bool> connect = std::nullopt,
                                                  std::chrono::system_clock::time_point wall = kWall) {
    return record_start(studio, connect, studio.registry(), wall);
  }
};

// Both cases use one id, so the second pass replaces the first session. With no name the summary
// falls back to "device" while the header's name stays empty, and a device without manufacturer
// data gets a session that connects.
TEST_F(RecordingTest, ChoosingADeviceMakesItsSession) {
  DeviceEntry silent;  // no name, no company, no manufacturer data
  silent.services = {"180d"};
  struct Case {
    DeviceEntry entry;
    std::string name;
    capture::DeviceInfo device;
    bool connect;
  };
  for (const Case& c : {
           Case{trainer_entry(), "Bike Trainer 7", {.name = "Bike Trainer 7", .company_id = "ffff", .services = {"1826", "1818"}}, false},
           Case{silent, "device", {.services = {"180d"}}, true},
       }) {
    hear(kTrainer, c.entry);
    auto summary = choose_device(studio, kTrainer, kWall);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["name"], c.name);
    EXPECT_EQ((*summary)["device_id"], kTrainer);
    EXPECT_EQ((*summary)["connect"], c.connect);
    EXPECT_EQ((*summary)["recording"], false);
    EXPECT_EQ((*summary)["from_file"], false);
    EXPECT_EQ((*summary)["file"], nullptr);
    const Line expected{Line::Header{.format = "ivra-capture", .version = 1, .tool = "ivra studio 0.2.3",
                                     .host = "linux", .started = "2026-01-02T03:04:05Z", .device = c.device}};
    // The header is the session's sole line until something is recorded.
    EXPECT_EQ(session([](Session& s) { return s.lines.to_vector(); }), std::vector<Line>{expected});
    EXPECT_EQ(drain(events), std::vector<std::string>{R"({"type":"session"})"});
  }
}

// A refusal must change nothing: the chosen session stays, the recording goes on and no event is
// sent.
TEST_F(RecordingTest, ChoosingRefusesWhileRecordingAndForDevicesNotHeard) {
  hear(kTrainer, trainer_entry());
  ASSERT_TRUE(choose_device(studio, kTrainer, kWall));
  EXPECT_EQ(choose_device(studio, "0000aaaa-0000-4000-8000-000000000000", kWall).error(),
            "That device is no longer in range.");
  EXPECT_EQ(session([](Session& s) { return s.device_id; }), kTrainer);
  ASSERT_TRUE(start());
  // Drops the events of the choice and the start, so that the empty drain below speaks for the
  // refusals alone.
  drain(events);
  EXPECT_EQ(choose_device(studio, kTrainer, kWall).error(), "Stop the recording first.");
  EXPECT_EQ(clear_session(studio).error(), "Stop the recording first.");
  EXPECT_TRUE(session([](Session& s) { return s.recording.on; }));
  EXPECT_TRUE(drain(events).empty());

  ASSERT_TRUE(studio.record_stop());
  drain(events);
  EXPECT_EQ(clear_session(studio), json::object());
  // Asks the state directly, because session() expects a session to be there.
  EXPECT_FALSE(studio.with_state([](StudioState& state) { return state.session.has_value(); }));
  EXPECT_EQ(drain(events), std::vector<std::string>{R"({"type":"session"})"});
}

// Walks through the states in turn: no session, a session opened from a file, then a recording
// under way.
TEST_F(RecordingTest, RecordStartRefusalsInOrder) {
  EXPECT_EQ(start().error(), "Choose a device first.");
  ASSERT_TRUE(studio.open_capture(std::string(IVRA_FIXTURES) + "/studio/ride.capture.jsonl"));
  EXPECT_EQ(start(true).error(), "This is a capture file. Choose the device in Devices to record more.");
  // The refused start asked to connect, and that wish must not stick to the session.
  EXPECT_FALSE(session([](Session& s) { return s.recording.connect; }));
  hear(kTrainer, trainer_entry());
  ASSERT_TRUE(choose_device(studio, kTrainer, kWall));
  ASSERT_TRUE(start());
  EXPECT_EQ(start().error(), "Already recording.");
  // The refused second start must not leave a file behind.
  EXPECT_EQ(files_in(captures).size(), 1u);
}

TEST_F(RecordingTest, RecordStartWritesTheHeaderToANewFile) {
  hear(kTrainer, trainer_entry());
  ASSERT_TRUE(choose_device(studio, kTrainer, kWall));
  // Read before the start, so the file is compared with the header the session already had.
  const Line header = session([](Session& s) { return s.lines.front(); });
  drain(events);

  auto started = start();
  ASSERT_TRUE(started) << started.error();
  // The name is the device name in lower case with dashes for spaces, then the date and time of
  // the start: 2026-01-02 03:04:05 gives 20260102-030405.
  const fs::path file = captures / "bike-trainer-7-20260102-030405.capture.jsonl";
  EXPECT_EQ(started->summary["file"], file.string());
  EXPECT_EQ(started->summary["recording"], true);
  EXPECT_EQ(file_text(file), line_text(header));
  EXPECT_EQ(drain(events), std::vector<std::string>{R"({"on":true,"type":"recording"})"});
  EXPECT_EQ(session([](Session& s) { return s.file; }), file);
}

// An explicit choice wins over the session's default, which is to connect when the device sends no
// manufacturer data. connect_to carries the device id when the radio is to connect and is empty
// otherwise.
TEST_F(RecordingTest, ConnectsOnlyWhenTheSessionConnects) {
  DeviceEntry without_data = trainer_entry();
  without_data.has_data = false;
  struct Case {
    DeviceEntry entry;
    std::optional<bool> connect;
    bool connects;
  };
  for (const Case& c : {
           Case{trainer_entry(), std::nullopt, false},
           Case{trainer_entry(), true, true},
           Case{without_data, std::nullopt, true},
           Case{without_data, false, false},
       }) {
    hear(kTrainer, c.entry);
    ASSERT_TRUE(choose_device(studio, kTrainer, kWall));
    auto started = start(c.connect);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->connect_to, c.connects ? std::optional(kTrainer) : std::nullopt);
    EXPECT_EQ(started->summary["connect"], c.connects);
    // Needed for the next pass: choose_device refuses while a recording is on.
    ASSERT_TRUE(studio.record_stop());
  }
}

// A second recording of one session is a capture of its own, in a file of
// its own, even within the same second; the first file stays complete.
TEST_F(RecordingTest, SecondRecordingStartsAfresh) {
  hear(kTrainer, trainer_entry());
  // Chosen an hour earlier, at 02:04:05, so the 03:04:05 expected in the fresh header has to come
  // from the start of the recording.
  ASSERT_TRUE(choose_device(studio, kTrainer, kWall - 1h));
  ASSERT_TRUE(start());
  const Line packet{Line::Packet{.t = 250, .kind = capture::PacketKind::notify, .chr = "2ad2", .data = "4400"}};
  // Gives the session a service list and a packet at 250 ms, both of which the second recording
  // must drop from its lines.
  session([&](Session& s) {
    (*s.lines.front_for_update().header()).gatt = {{.uuid = "1826"}};
    return s.append(packet).has_value();
  });
  ASSERT_TRUE(studio.record_stop());
  const fs::path first = captures / "bike-trainer-7-20260102-030405.capture.jsonl";
  const std::string first_text = file_text(first);
  // Shows that the packet reached the first file; otherwise finding that file unchanged later
  // would prove little.
  ASSERT_NE(first_text.find("4400"), std::string::npos);

  auto again = start();
  ASSERT_TRUE(again) << again.error();
  // Both starts carry the same second, so the plain name is taken and the counter makes it -2.
  const fs::path second = captures / "bike-trainer-7-20260102-030405-2.capture.jsonl";
  EXPECT_EQ(again->summary["file"], second.string());
  // The packet at 250 ms no longer counts.
  EXPECT_EQ(again->summary["duration_ms"], 0);
  EXPECT_EQ(file_text(first), first_text);
  const Line fresh{Line::Header{.format = "ivra-capture", .version = 1, .tool = "ivra studio 0.2.3", .host = "linux",
                                .started = "2026-01-02T03:04:05Z",
                                .device = {.name = "Bike Trainer 7", .company_id = "ffff", .services = {"1826", "1818"}}}};
  EXPECT_EQ(session([](Session& s) { return s.lines.to_vector(); }), std::vector<Line>{fresh});
  EXPECT_EQ(file_text(second), line_text(fresh));
  // The session's clock starts again as well. The check allows up to 1000 rather than exactly 0
  // because time passes between the start and the reading.
  EXPECT_LT(session([](Session& s) { return s.now(); }), 1000u);
}

// A draft that parses gives an engine with its table alone, and one that does not, such as "id:
// [", falls back to the whole registry. When the registry fails to load there is no engine even
// with a good draft, yet the recording still starts.
TEST_F(RecordingTest, RecordingEngineFromTheDraftOrTheWholeRegistry) {
  const std::string heart_rate = file_text(kShipped / "tables/std-heart-rate.yaml");
  ASSERT_FALSE(heart_rate.empty());
  const std::vector<std::string> all = {"std-cycling-power", "std-ftms-bike", "std-heart-rate", "std-speed-cadence"};
  struct Case {
    std::optional<std::string> draft;
    bool registry_loads;
    // Empty means no engine at all, as distinct from an engine without tables.
    std::optional<std::vector<std::string>> tables;
  };
  for (const Case& c : {
           Case{std::nullopt, true, all},
           Case{heart_rate, true, std::vector<std::string>{"std-heart-rate"}},
           Case{"id: [", true, all},
           Case{heart_rate, false, std::nullopt},
       }) {
    hear(kTrainer, trainer_entry());
    ASSERT_TRUE(choose_device(studio, kTrainer, kWall));
    session([&](Session& s) {
      s.table.draft = c.draft;
      return 0;
    });
    const std::expected<registry::Registry, std::string> registry =
        c.registry_loads ? studio.registry() : std::unexpected("broken");
    ASSERT_TRUE(record_start(studio, std::nullopt, registry, kWall));
    const auto tables = session([](Session& s) -> std::optional<std::vector<std::string>> {
      if (!s.live.core) return std::nullopt;
      std::vector<std::string> ids;
      for (const auto& table : s.live.core->bundle.tables) ids.push_back(table.id);
      // Sorted to match the expected list, so the order of the bundle does not matter.
      std::sort(ids.begin(), ids.end());
      return ids;
    });
    EXPECT_EQ(tables, c.tables) << c.draft.value_or("no draft");
    ASSERT_TRUE(studio.record_stop());
  }
}

TEST_F(RecordingTest, RecordStartClearsTheLiveState) {
  hear(kTrainer, trainer_entry());
  ASSERT_TRUE(choose_device(studio, kTrainer, kWall));
  // Each field is filled by hand first, since one that was empty anyway would pass the checks
  // below without being cleared.
  session([](Session& s) {
    s.live.source_id = "std-ftms-bike:x";
    s.live.source = json{{"source_id", "std-ftms-bike:x"}};
    s.live.values = {{"power", 150}};
    s.live.sources = {{"std-ftms-bike:x", json::object()}};
    return 0;
  });
  ASSERT_TRUE(start());
  session([](Session& s) {
    EXPECT_FALSE(s.live.source_id);
    EXPECT_FALSE(s.live.source);
    EXPECT_TRUE(s.live.values.empty());
    EXPECT_TRUE(s.live.sources.empty());
    return 0;
  });
}

// Device names reach 248 bytes, and a file name only 255: the stem is cut
// so that the name fits with its stamp, a counter and the extension, for
// a recording, a download and an upload alike. Every non-ASCII character
// of the name is one "-" of the stem, so these names put 2-, 3- and 4-byte
// characters where the stem is cut.
TEST_F(RecordingTest, LongDeviceNamesRecordDownloadAndUpload) {
  const auto repeated = [](std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  // Each name is 248 bytes: 210 + 19 × 2, 218 + 10 × 3 and 220 + 7 × 4. With one dash per
  // non-ASCII character their stems are 229, 228 and 227 long.
  const struct {
    const char* what;
    std::string name;
  } cases[] = {
      {"ASCII", repeated("A", 248)},
      {"2-byte characters", repeated("B", 210) + repeated("\xC3\xA9", 19)},
      {"3-byte characters", repeated("C", 218) + repeated("\xE6\x97\xA5", 10)},
      {"4-byte characters", repeated("D", 220) + repeated("\xF0\x9F\x9A\xB4", 7)},
  };
  // Cuts the stem to what the ending leaves of 255 bytes. The download's 14-byte ending leaves
  // 241, a recording's 30 bytes leave 225, or 223 with "-2", and an upload's 39 leave 216. A
  // shorter stem passes through whole, as substr stops at its end.
  const auto fitted = [](const std::string& stem, const std::string& rest) {
    return stem.substr(0, 255 - rest.size()) + rest;
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.name.size(), 248u) << c.what;
    DeviceEntry entry = trainer_entry();
    entry.name = c.name;
    hear(kTrainer, entry);
    ASSERT_TRUE(choose_device(studio, kTrainer, kWall));
    const std::string stem = capture::file_stem_for(c.name);
    // Above 225, so that the recording and the upload really have to cut every one of these stems.
    ASSERT_GT(stem.size(), 225u) << c.what;

    // Taken before this session has a file, so the name is built from the device name.
    const auto download = session_file(studio);
    ASSERT_TRUE(download) << download.error();
    EXPECT_EQ(download->name, fitted(stem, ".capture.jsonl")) << c.what;

    fs::path recorded;
    // Two starts at the same time: the second must find room for its counter by cutting two more
    // bytes of the stem.
    for (const std::string counter : {"", "-2"}) {
      auto started = start();
      ASSERT_TRUE(started) << c.what << counter << ": " << started.error();
      recorded = captures / fitted(stem, "-20260102-030405" + counter + ".capture.jsonl");
      EXPECT_EQ(started->summary["file"], recorded.string()) << c.what << counter;
      EXPECT_TRUE(fs::is_regular_file(recorded)) << c.what << counter;
      ASSERT_TRUE(studio.record_stop());
    }

    // Uploads the text of the last recording, which is a complete capture, under the uncut device
    // name.
    auto uploaded = store_upload(captures, {.name = c.name + ".capture.jsonl", .text = file_text(recorded)}, kWall);
    ASSERT_TRUE(uploaded) << c.what << ": " << uploaded.error();
    EXPECT_EQ(uploaded->path, captures / fitted(stem, "-received-20260102-030405.capture.jsonl")) << c.what;
  }
}

TEST_F(RecordingTest, RecordStartFailuresLeaveTheSessionStopped) {
  hear(kTrainer, trainer_entry());
  ASSERT_TRUE(choose_device(studio, kTrainer, kWall));

  // The captures folder cannot be made: a file stands in its place.
  std::ofstream(captures) << "not a folder";
  auto refused = start(true);
  ASSERT_FALSE(refused);
  // The message must not show the folder's path.
  EXPECT_EQ(refused.error().find(captures.string()), std::string::npos) << refused.error();
  EXPECT_FALSE(session([](Session& s) { return s.recording.on; }));
  // Unlike a refusal for a capture file, a failure to make the file comes after the choice to
  // connect was stored, and the choice stays.
  EXPECT_TRUE(session([](Session& s) { return s.recording.connect; }));
  // Clears the way for the next start to make the folder.
  fs::remove(captures);

  // The header cannot be written: the file holding no whole capture goes.
  struct rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const struct rlimit old = limit;
  ::signal(SIGXFSZ, SIG_IGN);
  // Ten bytes are too few for the header line. With SIGXFSZ ignored, the write fails with EFBIG
  // instead of ending the process. Lowering just the soft limit lets it be raised again without
  // privileges.
  limit.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  refused = start();
  // The limit holds for the whole process, so it is put back before any check on the result can
  // leave the test.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::error_code(EFBIG, std::system_category()).message());
  // The folder was made this time, and the partly written file was removed from it.
  EXPECT_TRUE(files_in(captures).empty());
  EXPECT_FALSE(session([](Session& s) { return s.recording.on || s.file.has_value(); }));
  EXPECT_TRUE(drain(events).size() == 1);  // the session chosen; no recording began

  // Neither failure spoils the session: the same one can still record.
  auto started = start();
  ASSERT_TRUE(started) << started.error();
}

// The same refusal covers no session, a session that is not recording, and a recording that does
// not connect.
TEST_F(RecordingTest, WriteCommandNeedsAConnectingRecording) {
  const WriteReq good{.chr = "2AD9", .hex = "00 0a 0B", .response = false};
  const std::string not_connected = "Connect to the device first (Tester → Connect).";
  EXPECT_EQ(write_command(studio, good).error(), not_connected);
  hear(kTrainer, trainer_entry());
  ASSERT_TRUE(choose_device(studio, kTrainer, kWall));
  EXPECT_EQ(write_command(studio, good).error(), not_connected);
  ASSERT_TRUE(start(false));
  EXPECT_EQ(write_command(studio, good).error(), not_connected);
  ASSERT_TRUE(studio.record_stop());
  ASSERT_TRUE(start(true));

  struct Case {
    WriteReq request;
    // Holds either the command or the message, so one comparison serves both outcomes.
    std::expected<Radio::Write, std::string> command;
  };
  // Spaces and either letter case are accepted in the hex, while the characteristic keeps its
  // spelling. Empty hex is a valid write of no bytes. "0a0" fails for its three digits, and "zz"
  // has an even count but is not hex.
  for (const Case& c : {
           Case{good, Radio::Write{.chr = "2AD9", .bytes = {0x00, 0x0a, 0x0b}, .with_response = false}},
           Case{{.chr = "2ad9", .hex = "", .response = std::nullopt}, Radio::Write{.chr = "2ad9", .bytes = {}, .with_response = std::nullopt}},
           Case{{.chr = "2ad9", .hex = "0a0", .response = true}, std::unexpected("hex with an odd number of digits")},
           Case{{.chr = "2ad9", .hex = "zz", .response = true}, std::unexpected("not hex")},
       }) {
    EXPECT_EQ(write_command(studio, c.request), c.command) << c.request.hex;
  }
}

// ---- the routes, over a real connection

struct RecordingRoutes : ::testing::Test {
  fs::path root = fresh_folder();
  testing::TestServer server{{}, {}, kShipped, root / "captures"};
  Listener events = server.studio->event_sender.subscribe();

  // Without a body no Content-Type is sent either. If the fetch fails, the test records it and
  // goes on with an empty reply.
  testing::HttpReply post(const std::string& target, std::optional<std::string> body) {
    testing::HttpRequest request{.method = "POST", .target = target, .body = body};
    if (body) request.headers.emplace_back("Content-Type", "application/json");
    auto reply = testing::fetch(server.port(), request);
    EXPECT_TRUE(reply);
    return reply.value_or(testing::HttpReply{});
  }
  // The deadline is the present moment, so this takes what is queued without waiting. std::get
  // throws if the input is an event of the central rather than a command.
  std::vector<Radio> commands() {
    std::vector<Radio> out;
    while (auto input = server.radio_inbox->receive_until(std::chrono::steady_clock::now())) {
      out.push_back(std::get<Radio>(*input));
    }
    return out;
  }
};

TEST_F(RecordingRoutes, SessionRecordStopAndWrite) {
  DeviceEntry entry = trainer_entry();
  // Makes the session connect by default, which the start without a body depends on.
  entry.has_data = false;
  server.studio->with_state([&](StudioState& state) {
    state.devices[kTrainer] = entry;
    return 0;
  });
  const Radio disconnect{Radio::Disconnect{}};

  // Without a session nothing records; the radio is told to let go all the same.
  EXPECT_EQ(post("/api/record/stop", std::nullopt).body, R"({"error":"Nothing is being recorded."})");
  EXPECT_EQ(commands(), std::vector<Radio>{disconnect});

  // The device wins over a capture named with it.
  auto chosen = post("/api/session", R"({"capture":"/nowhere.capture.jsonl","device_id":")" + kTrainer + R"("})");
  EXPECT_EQ(chosen.status, 200u);
  EXPECT_EQ(json::parse(chosen.body)["device_id"], kTrainer);
  // Choosing a device also tells the radio to let go of whatever it held.
  EXPECT_EQ(commands(), std::vector<Radio>{disconnect});
  EXPECT_EQ(drain(events), std::vector<std::string>{R"({"type":"session"})"});

  // A start without a body: the session's own setting connects.
  auto started = post("/api/record/start", std::nullopt);
  EXPECT_EQ(started.status, 200u) << started.body;
  EXPECT_EQ(json::parse(started.body)["recording"], true);
  EXPECT_EQ(drain(events), std::vector<std::string>{R"({"on":true,"type":"recording"})"});
  EXPECT_EQ(commands(), std::vector<Radio>{Radio{Radio::Connect{kTrainer}}});
  // This refusal must not queue a command; the next look at the queue finds the write alone.
  EXPECT_EQ(post("/api/record/start", "{}").body, R"({"error":"Already recording."})");

  auto written = post("/api/write", R"({"chr":"2ad9","hex":"00"})");
  EXPECT_EQ(written.body, R"({"sent":true})");
  // The request names no response, so the choice is passed on as unset rather than as false.
  const Radio write{Radio::Write{.chr = "2ad9", .bytes = {0}, .with_response = std::nullopt}};
  EXPECT_EQ(commands(), std::vector<Radio>{write});
  EXPECT_EQ(post("/api/write", R"({"chr":"2ad9","hex":"0"})").body,
            R"({"error":"hex with an odd number of digits"})");
  // A write that cannot be parsed never reaches the radio.
  EXPECT_TRUE(commands().empty());

  // Clearing stops the recording first.
  auto cleared = post("/api/session", "{}");
  EXPECT_EQ(cleared.status, 200u);
  EXPECT_EQ(cleared.body, "{}");
  EXPECT_EQ(commands(), std::vector<Radio>{disconnect});
  // The order matters: listeners hear that the recording ended before they hear that the session
  // changed.
  EXPECT_EQ(drain(events),
            (std::vector<std::string>{R"({"on":false,"type":"recording"})", R"({"type":"session"})"}));
  EXPECT_EQ(post("/api/write", R"({"chr":"2ad9","hex":"00"})").body,
            R"({"error":"Connect to the device first (Tester → Connect)."})");
}

}  // namespace
}  // namespace ivra::studio
