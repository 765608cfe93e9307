// The radio task as a machine, driven in virtual time over a scripted fake
// central: starting and its retries, scanning and the device table,
// recording advertisements, connecting (the capture file rewritten with
// the GATT list), the connected link and the ways it ends, and recordings
// that lose their file.
#include "studio/radio_task.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <fstream>
#include <sstream>

#include "ble/fake_central.hpp"
#include "ble/uuid.hpp"
#include "capture/reader.hpp"
#include "capture/writer.hpp"
#include "session_fixtures.hpp"

namespace ivra::studio {
namespace {

using testing::file_text;
using testing::header;

using capture::Line;
using nlohmann::json;
using namespace std::chrono_literals;

// The registry comes from the fixtures folder that the build passes in as a macro. The tests take
// the device label in the table and the meaning of the power bytes from it, so a change of its
// trainer table shows up in their expected values.
const std::filesystem::path kCleanRegistry = std::filesystem::path(IVRA_FIXTURES) / "registry" / "clean";
// Each test that needs a capture file works in its own subfolder here. give_file deletes that
// subfolder first, so two tests sharing one would wipe each other's files.
const std::filesystem::path kTemp = std::filesystem::path(::testing::TempDir()) / "radio-task-test";

// This is the device the tests connect to. kOther is also known to the fake central but has no
// properties or services, so it stands for traffic and sessions that do not concern the link.
constexpr const char* kId = "6f1d2c3e-0000-4000-8000-00000000abcd";
constexpr const char* kOther = "0a0b0c0d-0000-4000-8000-000000000001";
constexpr const char* kNusRx = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";

// The central's side of a test speaks full UUIDs, while events and capture lines carry the short
// form. A subscription is thus checked as full("2ad2") in the central's calls and as plain "2ad2"
// in the "connected" event.
std::string full(std::string_view short16) { return ble::full_uuid(short16); }

// A virtual instant: `ms` after the clock's epoch.
Instant at(int ms) { return Instant{} + std::chrono::milliseconds(ms); }

ble::Characteristic characteristic(std::string_view uuid, std::uint8_t properties) {
  // Text of exactly four characters is taken as a short UUID and expanded; anything else is kept
  // as it is. The handle is built from the text as given, so handles differ as long as no UUID is
  // used twice in one script.
  return {.uuid = uuid.size() == 4 ? full(uuid) : std::string(uuid),
          .properties = properties,
          .handle = "/" + std::string(uuid)};
}

// A trainer that calls itself "KICKR 1234": a fitness machine service whose
// data notifies, whose control point is written and indicates and whose
// feature reads; a device information service with a name that reads; a
// vendor service written without response. Another device is known too.
void script(ble::FakeCentral& central) {
  // The order here matters: the task subscribes and reads in the order of the services and their
  // characteristics, and the tests compare whole call lists. Swapping two entries changes the
  // expected calls, the GATT list in kGatt and the order of the recorded reads.
  central.known = {
      {.id = kOther, .properties = std::nullopt, .services = {}},
      {.id = kId,
       .properties = ble::PeripheralProperties{.local_name = "KICKR 1234", .advertisement_name = std::nullopt,
                                               .rssi = -60, .services = {full("1826")}},
       .services = {
           {.uuid = full("1826"),
            .characteristics = {characteristic("2ad2", ble::Property::notify),
                                characteristic("2ad3", ble::Property::write | ble::Property::indicate),
                                characteristic("2acc", ble::Property::read)}},
           {.uuid = full("180a"), .characteristics = {characteristic("2a29", ble::Property::read)}},
           {.uuid = "6e400001-b5a3-f393-e0a9-e50e24dcca9e",
            .characteristics = {characteristic(kNusRx, ble::Property::write_without_response)}},
       }},
  };
  // The keys are full UUIDs, as in the services above. The bytes come back in the capture as hex
  // text: 0x02 0x40 as "0240", and the five letters as "5761686f6f".
  central.values = {{full("2acc"), {0x02, 0x40}}, {full("2a29"), {'W', 'a', 'h', 'o', 'o'}}};
}

// This is the service list of `script` as a capture header holds it: short UUIDs where there is
// one, the vendor's written out, and property names in place of bits. The two have to be changed
// together, since the connecting tests compare them whole.
const std::vector<capture::GattService> kGatt = {
    {.uuid = "1826",
     .characteristics = {{.uuid = "2ad2", .properties = {"notify"}},
                         {.uuid = "2ad3", .properties = {"write", "indicate"}},
                         {.uuid = "2acc", .properties = {"read"}}}},
    {.uuid = "180a", .characteristics = {{.uuid = "2a29", .properties = {"read"}}}},
    {.uuid = "6e400001-b5a3-f393-e0a9-e50e24dcca9e",
     .characteristics = {{.uuid = kNusRx, .properties = {"write_without_response"}}}},
};

// A device session of `device` with its header only, recording when asked.
Session device_session(std::string device = kId, bool recording = true, bool connect = true) {
  // The session has no file and starts with one line, so the tests count from 1: two values read
  // at connect make 3. With the default arguments it is the kind of session that takes a
  // connection in. A test wanting a file calls give_file on it before handing it to the rig.
  Session s;
  s.name = "KICKR 1234";
  s.lines = {header("KICKR 1234")};
  s.device_id = std::move(device);
  s.recording.on = recording;
  s.recording.connect = connect;
  if (recording) s.recording.started = Clock::now();
  return s;
}

// Writes the session's lines to a new capture file at `path` (in a fresh
// folder) and makes it the session's open file.
void give_file(Session& session, const std::filesystem::path& path) {
  // Clearing the folder lets O_EXCL below succeed when an earlier run left its file behind. It
  // also lets tests count the folder's entries and expect exactly one.
  std::filesystem::remove_all(path.parent_path());
  std::filesystem::create_directories(path.parent_path());
  session.file = path;
  session.recording.open_file.emplace(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  // A fatal assertion returns from this helper only, so the calling test would go on after a
  // failed open. The same holds for the write checks below.
  ASSERT_GE(session.recording.open_file->fd(), 0);
  // From here on the file and the session's lines agree. Tests rely on that when they later
  // compare the whole file with the lines in memory.
  for (const Line& line : session.lines) ASSERT_TRUE(capture::write_line(session.recording.open_file->fd(), line));
}

// The company id travels apart from the payload here, but a capture line joins them with the id's
// low byte first: 0x004c with payload 01 02 03 is recorded as "4c00010203".
ble::CentralEvent adv(std::string device, std::uint16_t company, ble::Bytes payload) {
  return ble::ManufacturerDataEvent{.peripheral = std::move(device), .data = {{company, std::move(payload)}}};
}

// The value always arrives on 2ad2, one of the two characteristics the task subscribes to. Passing
// another device tests that the task tells links apart by peripheral and not by characteristic.
ble::CentralEvent notification(ble::Bytes value, std::string device = kId) {
  return ble::NotificationEvent{
      .peripheral = std::move(device), .characteristic = full("2ad2"), .value = std::move(value)};
}

// The event as a short text: its type, with the status of "radio" events
// and "on"/"off" of "recording" events.
std::string kind(const json& event) {
  // The event is const, so indexing cannot add a key: "type" must be there, and so must "status"
  // or "on" for the two kinds that get a suffix. A failing radio status keeps its full text, as in
  // "radio error: the device disconnected".
  std::string out = event["type"];
  if (out == "radio") out += " " + event["status"].get<std::string>();
  if (out == "recording") out += event["on"].get<bool>() ? " on" : " off";
  return out;
}

std::vector<std::string> kinds_of(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& event : events) out.push_back(kind(event));
  return out;
}

// These are the calls of one complete new scan. A try that finds no adapter stops after
// "adapters", which is how the tests tell the two apart.
const std::vector<std::string> kNewScanner = {"adapters", "listen hci0", "start_scan hci0"};
// No "stop_scan" appears between leaving and scanning, because the scan was already stopped before
// the connection was made.
const std::vector<std::string> kLeaveAndScan = {"disconnect " + std::string(kId), "adapters", "listen hci0",
                                                "start_scan hci0"};

// A task over a studio of the clean registry (its trainer table knows
// "KICKR" devices) and a fake central scripted by `script`. The central's
// events go to `inbox`; `hear` hands them to the task.
struct Rig {
  // The order of these members matters. They are built from top to bottom, so the subscription
  // exists before the task can send an event, and they are destroyed in reverse, so the task goes
  // before the inbox and the central's settings that its callbacks use. Those callbacks hold
  // `this`, so a rig must stay where it was built.
  std::shared_ptr<Studio> studio = std::make_shared<Studio>(kCleanRegistry, kTemp / "captures");
  Listener events = studio->event_sender.subscribe();
  std::optional<std::string> make_error;  // while set, making the central fails with it
  std::vector<std::string> adapters = {"hci0"};  // of the central made
  int makes = 0;
  // It stays null until `make` succeeds. Anything that sets an error on the central or lets it
  // emit an event therefore has to come after `start`.
  ble::FakeCentral* central = nullptr;  // the one made; the task owns it
  // Events wait here instead of entering the task from inside the central's callback. The task is
  // thus not entered again while it is still in the middle of a call to the central.
  std::deque<ble::CentralEvent> inbox;
  RadioTask task{studio, [this] { return make(); }, [this](ble::CentralEvent e) { inbox.push_back(std::move(e)); }};

  std::expected<std::unique_ptr<ble::Central>, std::string> make() {
    // Failed tries count too, since this comes before the error is returned. A test can therefore
    // tell a retry with a new central from one that keeps the central it has.
    ++makes;
    if (make_error) return std::unexpected(*make_error);
    auto made = std::make_unique<ble::FakeCentral>();
    script(*made);
    made->adapter_names = adapters;
    // The plain pointer has to be taken before the return below hands ownership over. It lets a
    // test script and inspect the central while the task uses it.
    central = made.get();
    return made;
  }

  // The task in scanning at `now`, its events and calls so far forgotten.
  void start(Instant now = at(0)) {
    // Settling makes the central and starts the scan. A session that should be there from the
    // first moment is set before this, and the events and calls of starting are then dropped, so
    // later checks can compare complete lists.
    task.settle(now);
    ASSERT_EQ(task.state(), RadioTask::State::scanning);
    central->calls.clear();
    drain();
  }

  // A command (Radio::Connect, ::Disconnect or ::Write) comes in at `now`.
  template <class Command>
  void send(Command command, Instant now) {
    // Taking a command puts it before the task, and settling lets the task carry out what its
    // state allows. While the task waits for an adapter, the command stays pending past this
    // settle and runs once a scan has begun.
    task.take(Radio{std::move(command)}, now);
    task.settle(now);
  }

  // The central emits `event`; the task takes what reached its inbox.
  void hear(const ble::CentralEvent& event, Instant now) {
    // Emitting fills the inbox through the callback given to the task. The loop then settles after
    // every single event, so the next one meets the state its predecessor led to, and it also
    // picks up events that the central emits while the task settles.
    central->emit(event);
    while (!inbox.empty()) {
      task.take(inbox.front(), now);
      inbox.pop_front();
      task.settle(now);
    }
  }

  // Scanning, then connected to the trainer at `now`; forgets events and calls.
  void connect(Instant now = at(0)) {
    // Connecting at `now` leaves the quiet check due 500 ms later: after connect(at(1000)) the
    // deadline is 1500. Set the session before this call if it should receive the values read at
    // connect.
    start(now);
    send(Radio::Connect{kId}, now);
    ASSERT_EQ(task.state(), RadioTask::State::connected);
    central->calls.clear();
    drain();
  }

  // The timer fires at `now`, as the task's driver does it.
  void fire(Instant now) {
    // Firing early does no harm: a timeout before the deadline changes nothing, as the tests show
    // by firing 1 ms ahead. Settling afterwards carries out what the timeout made due.
    task.timeout(now);
    task.settle(now);
  }

  void set_session(Session session) {
    // The session is moved into the studio. A test that still needs its last line or its file
    // descriptor has to take it beforehand.
    studio->with_state([&](StudioState& state) { state.session = std::move(session); });
  }

  // The session's lines and recording flags (a Session does not copy).
  Session session() {
    // There must be a session, because the optional is dereferenced without a check. The result is
    // a new Session holding just the lines and two flags; its device, file and the rest keep their
    // defaults, so those have to be read through with_state.
    return studio->with_state([](StudioState& state) {
      Session copy;
      copy.lines = state.session->lines.to_vector();
      copy.recording.on = state.session->recording.on;
      copy.recording.connect = state.session->recording.connect;
      return copy;
    });
  }

  std::vector<json> drain() {
    // Receiving takes the messages off the queue until none is left. A second call returns only
    // what was sent since the first, and calling it with the result ignored is how tests forget
    // events.
    std::vector<json> out;
    while (auto text = events.try_receive()) out.push_back(json::parse(*text));
    return out;
  }

  std::vector<std::string> kinds() { return kinds_of(drain()); }

  // This reads the status kept in the studio's state, which a page opened later would need, and
  // not the "radio" event. Both have to change together when the task changes state.
  std::string radio() {
    return studio->with_state([](StudioState& state) { return state.radio; });
  }
};

// The fixture is itself a rig, so a TEST_F body uses `task`, `send` or `kinds` directly and gets a
// new one per test. Tests that loop over cases use plain TEST and build a Rig in the loop, so that
// no case inherits the state of the one before.
struct RadioTaskTest : ::testing::Test, Rig {};

// ---- starting

TEST_F(RadioTaskTest, ACentralThatCannotBeMadeIsTriedAgainEveryFiveSeconds) {
  make_error = "no system bus";
  task.settle(at(0));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"radio error: Bluetooth: no system bus"}));
  EXPECT_EQ(task.state(), RadioTask::State::waiting);
  EXPECT_EQ(task.deadline(), at(5000));

  // This settles without firing, 1 ms before the retry is due, and no second central is made. The
  // retry at 5000 fails too and sets the next deadline from its own time, 5000 + 5000 = 10000.
  task.settle(at(4999));
  EXPECT_EQ(makes, 1);
  fire(at(5000));
  EXPECT_EQ(makes, 2);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"radio error: Bluetooth: no system bus"}));
  EXPECT_EQ(task.deadline(), at(10000));

  make_error.reset();
  fire(at(10000));
  EXPECT_EQ(makes, 3);
  EXPECT_EQ(task.state(), RadioTask::State::scanning);
  EXPECT_EQ(radio(), "scanning");
  EXPECT_EQ(central->calls, kNewScanner);
  // Scanning has no deadline: the task then waits for events and commands, and no timer is needed.
  EXPECT_EQ(task.deadline(), std::nullopt);
}

// Without an adapter the status is set again with every retry, on the one
// central; commands meanwhile wait and are handled in their order once
// scanning: the first write finds nothing connected, the second the device.
TEST_F(RadioTaskTest, WithoutAnAdapterCommandsWaitForTheScan) {
  // This has to come before the first settle, because `make` copies the list into the central.
  // Later the central's own list is changed instead, since no second central is made.
  adapters.clear();
  // The session does not record, yet it is needed: a write without a session sends no "tx" event,
  // and the test follows both writes through those events.
  set_session(device_session(kId, false, false));
  task.settle(at(0));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"radio error: this computer has no Bluetooth adapter"}));
  EXPECT_EQ(task.deadline(), at(5000));

  send(Radio::Write{"2ad3", {0x01}, std::nullopt}, at(1000));
  send(Radio::Connect{kId}, at(2000));
  send(Radio::Write{"2ad3", {0x02}, std::nullopt}, at(3000));
  fire(at(5000));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"radio error: this computer has no Bluetooth adapter"}));
  EXPECT_EQ(task.state(), RadioTask::State::waiting);
  // Each of the two tries asked for the adapters once and went no further. The three commands sent
  // in between caused no call at all.
  EXPECT_EQ(central->calls, (std::vector<std::string>{"adapters", "adapters"}));

  central->adapter_names = std::vector<std::string>{"hci0"};
  // The timer fires 2 seconds after the deadline of 10000, as a late driver might. One settle then
  // goes the whole way: it starts the scan, fails the first write, connects and sends the second
  // write.
  fire(at(12000));
  EXPECT_EQ(makes, 1);
  EXPECT_EQ(task.state(), RadioTask::State::connected);
  const std::vector<json> sent = drain();
  EXPECT_EQ(kinds_of(sent), (std::vector<std::string>{"radio scanning", "tx", "radio connecting", "connected",
                                                       "radio connected", "tx"}));
  EXPECT_EQ(sent[1]["hex"], "01");
  EXPECT_EQ(sent[1]["error"], "not connected");
  EXPECT_EQ(sent[5]["hex"], "02");
  EXPECT_EQ(sent[5]["error"], nullptr);
  EXPECT_EQ(central->calls.back(), "write " + full("2ad3") + " 02 with_response");
}

// ---- scanning

TEST_F(RadioTaskTest, CommandsWhileScanning) {
  start();
  send(Radio::Disconnect{}, at(10));
  send(Radio::Write{"2ad3", {0x01}, std::nullopt}, at(20));
  EXPECT_TRUE(drain().empty()) << "without a session a write sends nothing";
  EXPECT_TRUE(central->calls.empty());

  // With a session the same write is reported, as "not connected". Only the event is sent: the
  // session still holds its header alone, so a write that did not reach the device never enters
  // the capture.
  set_session(device_session());
  send(Radio::Disconnect{}, at(30));
  send(Radio::Write{"2ad3", {0x01}, std::nullopt}, at(40));
  const std::vector<json> sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "tx");
  EXPECT_EQ(sent[0]["chr"], "2ad3");
  EXPECT_EQ(sent[0]["error"], "not connected");
  EXPECT_EQ(session().lines.size(), 1u);
  EXPECT_TRUE(central->calls.empty());
  EXPECT_EQ(task.state(), RadioTask::State::scanning);
}

TEST_F(RadioTaskTest, AnEndedEventStreamGetsANewScannerTwoSecondsLater) {
  // The pause counts from the moment the stream ended, so 1000 + 2000 gives a deadline of 3000. It
  // is shorter than the 5 seconds after a central that cannot be made or an adapter that is not
  // there.
  start(at(1000));
  hear(ble::EventsEndedEvent{}, at(1000));
  EXPECT_EQ(task.state(), RadioTask::State::waiting);
  EXPECT_EQ(task.deadline(), at(3000));
  // Advertisements meanwhile are dropped.
  hear(adv(kId, 0x004c, {0x01, 0x02}), at(2000));
  fire(at(2999));
  EXPECT_TRUE(central->calls.empty());

  fire(at(3000));
  EXPECT_EQ(central->calls, kNewScanner);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"radio scanning"}));
  EXPECT_EQ(task.state(), RadioTask::State::scanning);
  // The advertisement at 2000 was not held back until the new scan. Commands that arrive during a
  // wait are kept, whereas advertisements are lost.
  EXPECT_TRUE(studio->with_state([](StudioState& state) { return state.devices.empty(); }));
}

// A closed queue ends the task at once while it scans or waits, without a
// new scan only to end it.
TEST(RadioTaskClose, EndsTheTaskWhileScanningOrWaiting) {
  for (const bool scanning : {true, false}) {
    Rig rig;
    rig.start();
    if (!scanning) rig.hear(ble::EventsEndedEvent{}, at(0));
    rig.task.close();
    // By 10000 the 2 second pause of the waiting case is long over, so a new scan would be due.
    // The empty call list shows that closing comes first.
    rig.task.settle(at(10000));
    EXPECT_EQ(rig.task.state(), RadioTask::State::ended) << scanning;
    EXPECT_TRUE(rig.central->calls.empty()) << scanning;
    EXPECT_EQ(rig.task.deadline(), std::nullopt);
  }
}

// ---- advertisements

TEST_F(RadioTaskTest, TheDeviceTable) {
  start();
  hear(adv(kId, 0x004c, {0x01, 0x02}), at(1000));
  DeviceEntry entry = studio->with_state([](StudioState& state) { return state.devices.at(kId); });
  EXPECT_EQ(entry.companies, (std::vector<std::string>{"004c"}));
  EXPECT_FALSE(entry.has_data) << "a company id with two bytes of payload";
  EXPECT_EQ(entry.name, "KICKR 1234");
  EXPECT_EQ(entry.rssi, -60);
  EXPECT_EQ(entry.services, (std::vector<std::string>{"1826"}));
  EXPECT_EQ(entry.known, "Trainer · KICKR 1234");

  // The adverts at 1000, 2500 and 2800 leave gaps of 1500 and 300 ms, of which the longer is kept.
  // has_data turns true with the three-byte payload and stays so after the two-byte one that
  // follows, and the repeated company is listed once.
  hear(adv(kId, 0x004c, {0x01, 0x02, 0x03}), at(2500));
  hear(adv(kId, 0x004c, {0x01, 0x02}), at(2800));
  entry = studio->with_state([](StudioState& state) { return state.devices.at(kId); });
  EXPECT_EQ(entry.adverts, 3u);
  EXPECT_EQ(entry.longest_gap_ms, 1500u);
  EXPECT_TRUE(entry.has_data);
  EXPECT_EQ(entry.first_seen, at(1000));
  EXPECT_EQ(entry.last_seen, at(2800));
  EXPECT_EQ(entry.companies, (std::vector<std::string>{"004c"}));

  // A device the registry does not know stays unknown.
  hear(adv(kOther, 0x0006, {0x01}), at(3000));
  EXPECT_EQ(studio->with_state([](StudioState& state) { return state.devices.at(kOther).known; }), std::nullopt);
}

// Which advertisements become adv lines and "packet" events.
TEST(RadioTaskAdvertisements, AreRecordedOnlyForTheSessionThatRecordsThem) {
  const ble::CentralEvent mfr = adv(kId, 0x004c, {0x01, 0x02, 0x03});
  const ble::CentralEvent service_data =
      ble::ServiceDataEvent{.peripheral = kId, .data = {{full("fe95"), {0x0a, 0x0b}}}};
  const ble::CentralEvent services = ble::ServicesEvent{.peripheral = kId, .services = {full("1826")}};
  struct Case {
    const char* label;
    std::optional<std::string> session;  // its device, when there is one
    bool recording, connect;
    std::optional<std::string> company;  // the header's
    ble::CentralEvent event;
    std::optional<Line::Packet> line;
    std::optional<std::string> packet_hex;
  };
  // The time is left at 0 here, and the loop clears it in the recorded line before comparing. The
  // name and signal strength come from the central's properties for the device, not from the
  // advertisement event itself.
  const Line::Packet mfr_line{.kind = capture::PacketKind::adv, .name = "KICKR 1234", .rssi = -60, .mfr = "4c00010203"};
  const Line::Packet service_data_line{
      .kind = capture::PacketKind::adv, .name = "KICKR 1234", .rssi = -60, .service_data = {{"fe95", "0a0b"}}};
  // Recording and sending are two decisions. Service data alone gives a capture line but no
  // "packet" event, and a header that names the company shortens the event's hex to the payload
  // while the line keeps the company bytes "4c00" in front.
  const std::vector<Case> cases = {
      {"manufacturer data", kId, true, false, std::nullopt, mfr, mfr_line, "4c00010203"},
      {"the company's payload under a header naming it", kId, true, false, "004c", mfr, mfr_line, "010203"},
      {"service data only", kId, true, false, std::nullopt, service_data, service_data_line, std::nullopt},
      {"neither", kId, true, false, std::nullopt, services, std::nullopt, std::nullopt},
      {"no session", std::nullopt, false, false, std::nullopt, mfr, std::nullopt, std::nullopt},
      {"not recording", kId, false, false, std::nullopt, mfr, std::nullopt, std::nullopt},
      {"recording a connection", kId, true, true, std::nullopt, mfr, std::nullopt, std::nullopt},
      {"another device's session", kOther, true, false, std::nullopt, mfr, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.start();
    if (c.session) {
      Session session = device_session(*c.session, c.recording, c.connect);
      session.lines = {header("KICKR 1234", c.company)};
      rig.set_session(std::move(session));
    }
    rig.hear(c.event, at(100));
    const std::vector<json> sent = rig.drain();
    // Without a session there are no lines to look at, and rig.session() would dereference an
    // empty optional, so this case ends here.
    if (!c.session) {
      EXPECT_TRUE(sent.empty()) << c.label;
      continue;
    }
    const std::vector<Line> lines = rig.session().lines.to_vector();
    ASSERT_EQ(lines.size(), c.line ? 2u : 1u) << c.label;
    if (c.line) {
      Line::Packet got = lines.back().packet()->owned();
      // The test cannot know the time in advance. It is saved before being cleared, so the
      // "packet" event can be checked to carry the same time as the recorded line.
      const std::uint64_t t = got.t;
      got.t = 0;
      EXPECT_EQ(got, *c.line) << c.label;
      if (c.packet_hex) {
        ASSERT_EQ(sent.size(), 1u) << c.label;
        EXPECT_EQ(sent[0],
                  (json{{"type", "packet"}, {"t", t}, {"stream", "adv"}, {"hex", *c.packet_hex}, {"rssi", -60}}))
            << c.label;
        // A case with a packet event is finished here. One that records a line without an event
        // goes on to the last check, which wants nothing sent.
        continue;
      }
    }
    EXPECT_TRUE(sent.empty()) << c.label;
  }
}

// ---- connecting

TEST_F(RadioTaskTest, ConnectingStopsTheScanThenReadsAndSubscribes) {
  Session recording = device_session();
  // The session gets the registry's core because this test also wants the "source" event, which
  // comes from the engine once it hears of the device.
  recording.live.core = studio->registry()->core();
  set_session(std::move(recording));
  start();
  send(Radio::Connect{kId}, at(100));

  // The order is part of the contract: the device is looked up, the scan stops before the
  // connection is opened, and both subscriptions are in place before the first read. 2ad3 is
  // subscribed because it indicates, and the vendor's characteristic gets no call because it can
  // only be written.
  EXPECT_EQ(central->calls,
            (std::vector<std::string>{"peripherals hci0", "stop_scan hci0", "connect " + std::string(kId),
                                      "services " + std::string(kId), "subscribe " + full("2ad2"),
                                      "subscribe " + full("2ad3"), "read " + full("2acc"), "read " + full("2a29")}));
  const std::vector<json> sent = drain();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], (json{{"type", "radio"}, {"status", "connecting"}}));
  EXPECT_EQ(sent[1], json::parse(R"({"type":"connected","subscribed":["2ad2","2ad3"],"gatt":[
      {"uuid":"1826","characteristics":[{"uuid":"2ad2","properties":["notify"]},
                                        {"uuid":"2ad3","properties":["write","indicate"]},
                                        {"uuid":"2acc","properties":["read"]}]},
      {"uuid":"180a","characteristics":[{"uuid":"2a29","properties":["read"]}]},
      {"uuid":"6e400001-b5a3-f393-e0a9-e50e24dcca9e",
       "characteristics":[{"uuid":"6e400002-b5a3-f393-e0a9-e50e24dcca9e","properties":["write_without_response"]}]}]})"));
  EXPECT_EQ(sent[2]["type"], "source") << "the engine was told of the device";
  EXPECT_EQ(sent[3], (json{{"type", "radio"}, {"status", "connected"}}));
  EXPECT_EQ(task.state(), RadioTask::State::connected);
  EXPECT_EQ(task.deadline(), at(600));

  // Without a file the lines are only kept: the header with the GATT list,
  // then the values read, at one time.
  const std::vector<Line> lines = session().lines.to_vector();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ((*lines[0].header()).gatt, kGatt);
  const auto feature = *lines[1].packet();
  const auto maker = *lines[2].packet();
  EXPECT_EQ(feature.kind, capture::PacketKind::read);
  EXPECT_EQ(feature.chr, "2acc");
  EXPECT_EQ(feature.data, "0240");
  EXPECT_EQ(maker.chr, "2a29");
  EXPECT_EQ(maker.data, "5761686f6f");
  EXPECT_EQ(feature.t, maker.t);
}

TEST_F(RadioTaskTest, ConnectingRewritesTheCaptureFileWithTheGattList) {
  const auto path = kTemp / "rewrite" / "kickr.capture.jsonl";
  Session recording = device_session();
  // A line recorded before the connection has to survive the rewrite. It must end up between the
  // new header and the values read, which gives 1 + 1 + 2 = 4 lines on disk.
  recording.lines.push_back(Line{Line::Packet{.t = 5, .kind = capture::PacketKind::adv, .mfr = "4c000102"}});
  give_file(recording, path);
  const Line earlier = recording.lines.back();
  set_session(std::move(recording));
  start();
  send(Radio::Connect{kId}, at(100));

  auto on_disk = capture::read_file(path);
  ASSERT_TRUE(on_disk) << on_disk.error();
  ASSERT_EQ(on_disk->size(), 4u);
  EXPECT_EQ((*(*on_disk)[0].header()).gatt, kGatt);
  EXPECT_EQ((*on_disk)[1], earlier);
  EXPECT_EQ((*(*on_disk)[2].packet()).chr, "2acc");
  EXPECT_EQ((*(*on_disk)[3].packet()).chr, "2a29");
  EXPECT_EQ(capture::time_of((*on_disk)[2]), capture::time_of((*on_disk)[3]));
  EXPECT_EQ(*on_disk, session().lines);
  // Only the capture is left in the folder, no new file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

  // Later lines go to the rewritten file.
  hear(notification({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x00}), at(200));
  // The file is read by its path again on purpose. If the session still wrote through a descriptor
  // of the replaced file, the notification would go there and the count here would stay at 4.
  on_disk = capture::read_file(path);
  ASSERT_TRUE(on_disk) << on_disk.error();
  ASSERT_EQ(on_disk->size(), 5u);
  EXPECT_EQ((*on_disk->back().packet()).kind, capture::PacketKind::notify);
  EXPECT_EQ((*on_disk->back().packet()).data, "0000000000009600");
}

// Only a device session of the connected device that records with connect
// set takes the connection in; the page is told of it all the same.
TEST(RadioTaskConnect, LeavesOtherSessionsAlone) {
  struct Case {
    const char* label;
    Session session;
  };
  Session from_file;
  from_file.name = "KICKR 1234";
  from_file.lines = {header("KICKR 1234")};
  from_file.from_file = true;
  std::vector<Case> cases;
  cases.push_back({"from a file", std::move(from_file)});
  cases.push_back({"of another device", device_session(kOther)});
  cases.push_back({"not recording", device_session(kId, false, true)});
  cases.push_back({"recording advertisements", device_session(kId, true, false)});
  for (Case& c : cases) {
    Rig rig;
    const auto path = kTemp / "left-alone" / "kickr.capture.jsonl";
    give_file(c.session, path);
    // A session opened from a file has no handle to write with. The file itself is still created
    // above, so that this case too can show that nothing rewrote it.
    if (c.session.from_file) c.session.recording.open_file.reset();
    const std::string before = file_text(path);
    rig.set_session(std::move(c.session));
    rig.start();
    rig.send(Radio::Connect{kId}, at(100));

    EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"radio connecting", "connected", "radio connected"})) << c.label;
    EXPECT_EQ(rig.task.state(), RadioTask::State::connected) << c.label;
    const std::vector<Line> lines = rig.session().lines.to_vector();
    // The values read at connect would have made this 3. These sessions take in neither the values
    // nor the GATT list, although the link itself comes up and the "connected" event is sent.
    EXPECT_EQ(lines.size(), 1u) << c.label;
    EXPECT_TRUE((*lines[0].header()).gatt.empty()) << c.label;
    EXPECT_EQ(file_text(path), before) << c.label;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1) << c.label;
  }
}

// The folder of the capture moved away: the new file cannot be made. The
// file and its handle stay as they were, the session's lines still match
// the file, the recording ends and the link is left.
TEST_F(RadioTaskTest, AFailedRewriteEndsTheRecording) {
  const auto path = kTemp / "moved" / "kickr.capture.jsonl";
  const auto moved = kTemp / "moved-away";
  // A folder left by an earlier run has to go first, because a directory cannot be renamed onto
  // one that is not empty.
  std::filesystem::remove_all(moved);
  Session recording = device_session();
  give_file(recording, path);
  const int fd = recording.recording.open_file->fd();
  set_session(std::move(recording));
  // The open descriptor follows the file to its new folder, while the session's path now names a
  // folder that no longer exists. Creating a new file beside the old one therefore fails with "No
  // such file or directory", though writing through the handle would still work.
  std::filesystem::rename(path.parent_path(), moved);
  const std::string before = file_text(moved / path.filename());
  start();

  ::testing::internal::CaptureStderr();
  send(Radio::Connect{kId}, at(100));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::ranges::count(said, '\n'), 1) << said;
  EXPECT_NE(said.find("could not be rewritten: " + path.string() + ": No such file or directory"), std::string::npos)
      << said;

  EXPECT_EQ(kinds(), (std::vector<std::string>{"radio connecting", "connected", "radio connected", "recording off",
                                               "radio scanning"}));
  EXPECT_EQ(file_text(moved / path.filename()), before);
  const auto on_disk = capture::read_file(moved / path.filename());
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(session().lines, *on_disk);
  EXPECT_FALSE(session().recording.on);
  EXPECT_EQ(studio->with_state([](StudioState& state) { return state.session->recording.open_file->fd(); }), fd);
  // This guards the iterator below: with fewer than four calls, counting back from the end would
  // start before the list. The tail alone is compared because the calls of connecting come before
  // it.
  ASSERT_GE(central->calls.size(), kLeaveAndScan.size());
  EXPECT_EQ(std::vector(central->calls.end() - std::ssize(kLeaveAndScan), central->calls.end()), kLeaveAndScan);
  EXPECT_EQ(task.state(), RadioTask::State::scanning);
}

TEST(RadioTaskConnect, AFailedConnectStopsTheRecordingAndScansAgainTwoSecondsLater) {
  struct Case {
    const char* label;
    std::string device;
    std::optional<std::string> connect_error, services_error;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"refused", kId, "le-connection-abort-by-local", std::nullopt,
       "error: could not connect: le-connection-abort-by-local"},
      {"no services", kId, std::nullopt, "gone", "error: could not list the services: gone"},
      {"unknown", "ffffffff-0000-4000-8000-000000000000", std::nullopt, std::nullopt,
       "error: the device is no longer known"},
  };
  for (const Case& c : cases) {
    for (const bool with_session : {true, false}) {
      Rig rig;
      if (with_session) rig.set_session(device_session());
      rig.start(at(1000));
      // The errors are set after the start, since the central does not exist earlier. The scan
      // itself is not affected by them; they show first when the connect command runs.
      rig.central->connect_error = c.connect_error;
      rig.central->services_error = c.services_error;
      rig.send(Radio::Connect{c.device}, at(1000));

      std::vector<std::string> want = {"radio connecting", "radio " + c.status};
      // The recording ends in every case, even where the command names an unknown device while the
      // session belongs to kId. Without a session the two radio events are all that is sent.
      if (with_session) want.push_back("recording off");
      EXPECT_EQ(rig.kinds(), want) << c.label;
      if (with_session) {
        EXPECT_FALSE(rig.session().recording.on) << c.label;
      }
      EXPECT_EQ(rig.task.state(), RadioTask::State::waiting) << c.label;
      EXPECT_EQ(rig.task.deadline(), at(3000)) << c.label;
      rig.central->calls.clear();
      rig.fire(at(3000));
      EXPECT_EQ(rig.central->calls, kNewScanner) << c.label;
      EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"radio scanning"})) << c.label;
    }
  }
}

// ---- connected

TEST_F(RadioTaskTest, NotificationsAreRecordedWhileTheSessionRecords) {
  Session recording = device_session();
  recording.live.core = studio->registry()->core();
  set_session(std::move(recording));
  connect();

  // Power 150 W, as the trainer table reads it.
  hear(notification({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x00}), at(100));
  std::vector<json> sent = drain();
  ASSERT_EQ(sent.size(), 2u);
  Line last = session().lines.back();
  const std::uint64_t t = capture::time_of(last);
  EXPECT_EQ(sent[0], (json{{"type", "packet"}, {"t", t}, {"stream", "2ad2"}, {"hex", "0000000000009600"}}));
  EXPECT_EQ(sent[1]["type"], "values");
  EXPECT_EQ(sent[1]["fields"]["power"], 150);
  EXPECT_EQ(last, (Line{Line::Packet{.t = t, .kind = capture::PacketKind::notify, .chr = "2ad2",
                                     .data = "0000000000009600"}}));
  EXPECT_EQ(task.deadline(), at(600));

  // Another device's notification is not this link's.
  const std::size_t count = session().lines.size();
  hear(notification({0x01}, kOther), at(200));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(session().lines.size(), count);
  // The foreign notification at 200 did not push the deadline to 700. Only traffic of this link
  // counts as a sign that it is in use.
  EXPECT_EQ(task.deadline(), at(600));

  // Once the recording stops they are dropped, and the link stays.
  ASSERT_TRUE(studio->record_stop());
  drain();
  // At 300 the quiet check is not due yet, so the link is still there although the recording has
  // ended. The value is dropped without an event, a line or a call to the central.
  hear(notification({0x01}), at(300));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(session().lines.size(), count);
  EXPECT_EQ(task.state(), RadioTask::State::connected);
  EXPECT_TRUE(central->calls.empty());
}

TEST(RadioTaskConnected, WritesGoToTheDevice) {
  struct Case {
    const char* label;
    Radio::Write write;
    std::optional<std::string> write_error;
    std::optional<std::string> call;  // the central's write
    std::optional<std::string> error;  // of the "tx" event
  };
  // The kind of write follows from the characteristic's properties: 2ad3 is written with a
  // response even when the command asks for none. The last two cases fail before the central is
  // called, so they have an error but no call, while a refusal by the device has both.
  const std::vector<Case> cases = {
      {"acknowledged", {"2ad3", {0x00, 0x01}, std::nullopt}, std::nullopt,
       "write " + full("2ad3") + " 0001 with_response", std::nullopt},
      {"acknowledged though not asked", {"2ad3", {0x07}, false}, std::nullopt,
       "write " + full("2ad3") + " 07 with_response", std::nullopt},
      {"without response, by full UUID", {kNusRx, {0x07}, std::nullopt}, std::nullopt,
       "write " + std::string(kNusRx) + " 07 without_response", std::nullopt},
      {"refused by the device", {"2ad3", {0x07}, std::nullopt}, "busy", "write " + full("2ad3") + " 07 with_response",
       "write failed: busy"},
      {"not writable", {"2acc", {0x07}, std::nullopt}, std::nullopt, std::nullopt,
       "characteristic 2acc cannot be written"},
      {"no such characteristic", {"2a00", {0x07}, std::nullopt}, std::nullopt, std::nullopt,
       "the device has no characteristic 2a00"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.set_session(device_session());
    rig.connect();
    rig.central->write_error = c.write_error;
    rig.send(Radio::Write{c.write}, at(300));

    std::vector<std::string> writes;
    std::ranges::copy_if(rig.central->calls, std::back_inserter(writes), [](const std::string& call) {
      return call.starts_with("write ");
    });
    EXPECT_EQ(writes, c.call ? std::vector<std::string>{*c.call} : std::vector<std::string>{}) << c.label;
    const std::vector<json> sent = rig.drain();
    ASSERT_EQ(sent.size(), 1u) << c.label;
    EXPECT_EQ(sent[0]["type"], "tx") << c.label;
    EXPECT_EQ(sent[0]["chr"], c.write.chr) << c.label;
    EXPECT_EQ(sent[0]["error"], c.error ? json(*c.error) : json(nullptr)) << c.label;
    const std::vector<Line> lines = rig.session().lines.to_vector();
    if (c.error) {
      // After a failed write the last line is still a value read at connect, so the attempt left
      // nothing in the capture.
      EXPECT_EQ((*lines.back().packet()).kind, capture::PacketKind::read) << c.label;
    } else {
      const auto line = *lines.back().packet();
      EXPECT_EQ(line.kind, capture::PacketKind::write) << c.label;
      EXPECT_EQ(line.chr, c.write.chr) << c.label;
    }
    // The write at 300 sets the quiet check to 300 + 500 = 800. This holds for failed writes as
    // well, and none of them costs the link.
    EXPECT_EQ(rig.task.deadline(), at(800)) << c.label;
    EXPECT_EQ(rig.task.state(), RadioTask::State::connected) << c.label;
  }
}

TEST_F(RadioTaskTest, AConnectWhileConnectedIsIgnored) {
  connect();
  send(Radio::Connect{kOther}, at(100));
  EXPECT_TRUE(central->calls.empty());
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(task.state(), RadioTask::State::connected);
}

TEST_F(RadioTaskTest, ADisconnectLeavesTheDeviceAndScansAgain) {
  set_session(device_session());
  connect();
  send(Radio::Disconnect{}, at(100));
  EXPECT_EQ(central->calls, kLeaveAndScan);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"radio scanning"}));
  EXPECT_TRUE(session().recording.on) << "leaving on command is no fault";
  EXPECT_EQ(task.state(), RadioTask::State::scanning);
}

TEST(RadioTaskConnected, ALostLinkStopsTheRecordingAndScansAgain) {
  // While connected, an ended event stream counts as a lost link and is handled just like a
  // disconnect. The task goes straight back to scanning, without the 2 second pause that follows
  // when the stream ends during a scan.
  for (const ble::CentralEvent& lost : {ble::CentralEvent(ble::DisconnectedEvent{kId}),
                                        ble::CentralEvent(ble::EventsEndedEvent{})}) {
    Rig rig;
    rig.set_session(device_session());
    rig.connect();
    rig.hear(ble::DisconnectedEvent{kOther}, at(100));
    EXPECT_TRUE(rig.central->calls.empty()) << "another device's link is not this one";
    EXPECT_EQ(rig.task.state(), RadioTask::State::connected);

    rig.hear(lost, at(200));
    EXPECT_EQ(rig.kinds(),
              (std::vector<std::string>{"radio error: the device disconnected", "recording off", "radio scanning"}));
    // The device is told to disconnect even though the link is already gone, so both ways of
    // losing it leave through the same steps as a disconnect on command.
    EXPECT_EQ(rig.central->calls, kLeaveAndScan);
    EXPECT_FALSE(rig.session().recording.on);
    EXPECT_EQ(rig.task.state(), RadioTask::State::scanning);
  }
}

// Every 500 ms without a notification or command the task asks whether the
// session still wants the link.
TEST(RadioTaskConnected, AQuietLinkStaysOnlyWhileTheSessionRecordsWithConnect) {
  struct Case {
    const char* label;
    std::optional<Session> session;
    bool stays;
  };
  std::vector<Case> cases;
  cases.push_back({"recording with connect", device_session(kId, true, true), true});
  cases.push_back({"no session", std::nullopt, false});
  cases.push_back({"recording advertisements", device_session(kId, true, false), false});
  cases.push_back({"stopped with connect set", device_session(kId, false, true), false});
  for (Case& c : cases) {
    Rig rig;
    // In the case without a session the rig must stay without one, so nothing is set.
    if (c.session) rig.set_session(std::move(*c.session));
    rig.connect(at(1000));
    rig.fire(at(1499));
    EXPECT_EQ(rig.task.state(), RadioTask::State::connected) << c.label;
    EXPECT_TRUE(rig.central->calls.empty()) << c.label;

    rig.fire(at(1500));
    if (c.stays) {
      EXPECT_EQ(rig.task.state(), RadioTask::State::connected) << c.label;
      // The check renews itself: asked at 1500 and told to stay, the task asks again at 2000.
      // Nothing is sent to the device for it.
      EXPECT_EQ(rig.task.deadline(), at(2000)) << c.label;
      EXPECT_TRUE(rig.central->calls.empty()) << c.label;
    } else {
      EXPECT_EQ(rig.task.state(), RadioTask::State::scanning) << c.label;
      EXPECT_EQ(rig.central->calls.front(), "disconnect " + std::string(kId)) << c.label;
    }
  }
}

TEST_F(RadioTaskTest, AQuietLinkIsLeftOnceTheRecordingStops) {
  set_session(device_session());
  connect(at(0));
  fire(at(500));
  // The check at 500 had put the next one at 1000, and this notification at 800 moves it to 1300.
  hear(notification({0x01}), at(800));
  EXPECT_EQ(task.deadline(), at(1300));
  // Stopping the recording does not end the link by itself. The task learns of it at the next
  // check, so the device is left at 1300 and not at once.
  ASSERT_TRUE(studio->record_stop());
  fire(at(1300));
  EXPECT_EQ(central->calls, kLeaveAndScan);
  EXPECT_EQ(task.state(), RadioTask::State::scanning);
}

TEST_F(RadioTaskTest, ClosingWhileConnectedLeavesTheDeviceAndEnds) {
  set_session(device_session());
  connect();
  task.close();
  task.settle(at(100));
  // The disconnect is the only call: a closed task leaves the device but does not scan again,
  // unlike one that got a disconnect command.
  EXPECT_EQ(central->calls, (std::vector<std::string>{"disconnect " + std::string(kId)}));
  EXPECT_EQ(task.state(), RadioTask::State::ended);
  EXPECT_EQ(task.deadline(), std::nullopt);
}

// ---- a recording that loses its file

// The capture file is full: one line on standard error, the recording
// ends, and a connection that only served it is left.
TEST(RadioTaskCapture, AFullFileEndsTheRecording) {
  // These are three different moments at which a line is written to the capture. The ending should
  // be the same whichever of them meets the full file first.
  enum class When { advertising, reading_at_connect, notifying };
  struct Case {
    const char* label;
    When when;
    bool connect;
  };
  for (const Case& c : std::vector<Case>{{"an advertisement", When::advertising, false},
                                         {"the values read at connect", When::reading_at_connect, true},
                                         {"a notification", When::notifying, true}}) {
    Rig rig;
    rig.set_session(device_session(kId, true, c.connect));
    rig.start();
    // Here the connection comes before the file is swapped. Otherwise the values read at connect
    // would hit the full file first and the notification would never be the line that fails.
    if (c.when == When::notifying) rig.send(Radio::Connect{kId}, at(0));
    rig.studio->with_state([](StudioState& state) {
      // On Linux this device opens normally but fails each write with "No space left on device",
      // so the failure comes at the write and not at the open.
      state.session->recording.open_file.emplace(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    });
    const std::size_t kept = rig.session().lines.size();
    ::testing::internal::CaptureStderr();
    switch (c.when) {
      case When::advertising:
        rig.hear(adv(kId, 0x004c, {0x01}), at(100));
        break;
      case When::reading_at_connect:
        rig.send(Radio::Connect{kId}, at(100));
        break;
      case When::notifying:
        rig.hear(notification({0x01}), at(100));
        break;
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "Ivra Studio: recording stopped, the capture file could not be written: No space left on device\n")
        << c.label;
    std::vector<std::string> kinds = rig.kinds();
    EXPECT_EQ(std::ranges::count(kinds, "recording off"), 1) << c.label;
    EXPECT_FALSE(rig.session().recording.on) << c.label;
    EXPECT_EQ(rig.session().lines.size(), kept) << c.label << ": nothing kept that the file lacks";
    // A recording of advertisements has no link to leave, so the count is 0 there. The two
    // connected cases must disconnect exactly once, because the connection served the recording
    // alone.
    const bool left = std::ranges::count(rig.central->calls, "disconnect " + std::string(kId)) == 1;
    EXPECT_EQ(left, c.connect) << c.label;
    EXPECT_EQ(rig.task.state(), RadioTask::State::scanning) << c.label;
  }
}

// Sets the largest file this process may write, and puts it back.
struct FileSizeLimit {
  rlimit before{};
  void (*handler)(int);
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before);
    // The signal has to be ignored before the limit drops, because its default action ends the
    // process. With it ignored, the write returns the error "File too large".
    handler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
    rlimit limit = before;
    // Just the soft limit is lowered. The hard one stays, so the destructor can raise the soft
    // limit again without special rights.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before);
    // The old handler returns only after the old limit is back, so no write can meet the lowered
    // limit with the signal active.
    std::signal(SIGXFSZ, handler);
  }
  // A copy would restore the limit a second time when it is destroyed, perhaps while another is
  // still meant to hold.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
};

// A line that only partly fits is cut off again, so the file stays readable.
TEST_F(RadioTaskTest, AFailedNotifyLineLeavesNoPartOfItInTheFile) {
  const auto path = kTemp / "cut" / "kickr.capture.jsonl";
  Session recording = device_session();
  give_file(recording, path);
  set_session(std::move(recording));
  connect();
  const std::string before = file_text(path);
  ASSERT_GT(before.size(), 200u);  // more than standard error's line, which the limit also bounds

  ::testing::internal::CaptureStderr();
  {
    // Ten bytes of room are too few for the notify line, whose hex value alone has 16 characters,
    // so the write can succeed in part before it fails. The inner scope lifts the limit before the
    // test reads the captured output and the file.
    const FileSizeLimit limit(before.size() + 10);
    hear(notification({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x00}), at(100));
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("could not be written: File too large"), std::string::npos) << said;
  // The comparison is of the whole text, so a single byte left over from the failed line would
  // show. The lines recorded up to then must still be there unchanged.
  EXPECT_EQ(file_text(path), before);
  EXPECT_FALSE(session().recording.on);
  EXPECT_EQ(task.state(), RadioTask::State::scanning);
}

}  // namespace
}  // namespace ivra::studio
