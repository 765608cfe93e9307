// Live decoding of a recording session: which source is shown live, the
// values it keeps, the engine's writes on their way to the radio, finished
// writes and the two tickers.
#include "studio/live.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "registry/registry.hpp"
#include "studio/studio.hpp"
#include "studio/tickers.hpp"
#include "text/json_text.hpp"

namespace ivra::studio {
namespace {

using capture::Line;
using core::Message;
using nlohmann::json;

// These tests exercise live decoding at three levels. Hand-built messages go into live_messages
// with a bare Session, which updates session.live and fills a vector of JSON events. The Recording
// fixture adds a Studio and a real engine core, so that writes can be followed from
// session.live.pending through live_round to the radio channel, and back in through on_write as
// capture lines and "tx" events. The last test runs the ticker coroutine on a real clock. Events
// stay queued until they are read, so the steps clear or drain them before the next check.
const std::filesystem::path kCleanRegistry = std::filesystem::path(IVRA_FIXTURES) / "registry" / "clean";
// A path under the temporary directory that nothing here creates. The studios need directories to
// be constructed with, while the registry data of these tests is loaded from kCleanRegistry.
const std::filesystem::path kNowhere = std::filesystem::path(::testing::TempDir()) / "live-test-nowhere";

// Table and name are fixed because the checks depend on the source id, whose part before the colon
// tells standard sources from others.
Message appeared(std::string id) {
  Message::SourceAppeared m;
  m.source_id = std::move(id);
  m.table = "t";
  m.name = "T";
  return Message{m};
}

// The time defaults to 10, which is the "t" expected in the event when the message comes from the
// source already live.
Message values(std::string id, core::FieldValues fields, std::vector<std::string> out_of_range = {},
               std::uint64_t t = 10) {
  Message::Values m;
  m.source_id = std::move(id);
  m.t = t;
  m.fields = std::move(fields);
  m.out_of_range = std::move(out_of_range);
  return Message{m};
}

// The types of the events, with the source id of "source" events.
std::vector<std::string> kinds(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) {
    std::string kind = e["type"];
    if (kind == "source") kind += " " + e["source"]["source_id"].get<std::string>();
    out.push_back(kind);
  }
  return out;
}

// The first source announced becomes live. A later one replaces it at once when the live source is
// standard and the newcomer is not; in the other cases shown the newcomer gets no event.
TEST(LiveMessages, WhichSourceIsShownLive) {
  struct Case {
    const char* label;
    std::vector<std::string> appear;  // in this order
    std::vector<std::string> events;
    std::string live;
  };
  const std::vector<Case> cases = {
      {"standard, then another table", {"std-ftms-bike:a", "trainer:a"}, {"source std-ftms-bike:a", "source trainer:a"},
       "trainer:a"},
      {"another table, then standard", {"trainer:a", "std-ftms-bike:a"}, {"source trainer:a"}, "trainer:a"},
      {"two standard", {"std-heart-rate:a", "std-ftms-bike:a"}, {"source std-heart-rate:a"}, "std-heart-rate:a"},
      {"two other tables", {"trainer:a", "bike:a"}, {"source trainer:a"}, "trainer:a"},
      {"short ids are not standard", {"std:a", "std-x:a"}, {"source std:a"}, "std:a"},
  };
  for (const Case& c : cases) {
    Session session;
    std::vector<json> events;
    std::vector<Message> messages;
    for (const std::string& id : c.appear) messages.push_back(appeared(id));
    live_messages(session, std::move(messages), events);
    EXPECT_EQ(kinds(events), c.events) << c.label;
    EXPECT_EQ(session.live.source_id, c.live) << c.label;
    // Sources that lost the choice are kept as well, since one of them may take over later, when
    // it sends values and nothing is shown.
    EXPECT_EQ(session.live.sources.size(), c.appear.size()) << c.label;
  }
}

TEST(LiveMessages, ValuesOfTheLiveSource) {
  Session session;
  std::vector<json> events;
  live_messages(session, {appeared("trainer:a")}, events);
  // Drops the "source" event of the announcement, so that the count below covers the values alone.
  events.clear();
  live_messages(session, {values("trainer:a", {{"power", 150}, {"cadence", 82.5}, {"rr", json::array({1, 2})}})},
                events);
  ASSERT_EQ(events.size(), 1u);
  // The list field is in the event, not among the live values.
  EXPECT_EQ(text::json_text(events[0]),
            R"({"fields":{"cadence":82.5,"power":150,"rr":[1,2]},"out_of_range":[],"stale":false,"t":10,"type":"values"})");
  EXPECT_EQ(session.live.values, (std::map<std::string, double>{{"cadence", 82.5}, {"power", 150}}));

  // An out-of-range key leaves the live values; the event names it.
  events.clear();
  // Cadence is named as out of range without being among the fields. That is enough to remove the
  // 82.5 kept from the message before, while power moves from 150 to 160.
  live_messages(session, {values("trainer:a", {{"power", 160}}, {"cadence"})}, events);
  EXPECT_EQ(events.at(0)["out_of_range"], json::array({"cadence"}));
  EXPECT_EQ(session.live.values, (std::map<std::string, double>{{"power", 160}}));

  // Another source's values while values are shown: nothing.
  events.clear();
  // Announcing bike:b does not make it live, because trainer:a is not a standard source, and its
  // 999 must not overwrite the 160 being shown.
  live_messages(session, {appeared("bike:b"), values("bike:b", {{"power", 999}})}, events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(session.live.values, (std::map<std::string, double>{{"power", 160}}));
}

// Here trainer:a is live but has sent no values, so the first announced source with real values
// may take its place.
TEST(LiveMessages, AnAnnouncedSourceBecomesLiveWhenNothingIsShown) {
  Session session;
  std::vector<json> events;
  live_messages(session, {appeared("trainer:a"), appeared("bike:b")}, events);
  events.clear();
  // Values of an unknown source and empty values change nothing.
  live_messages(session, {values("nobody:x", {{"power", 1}}), values("bike:b", {})}, events);
  EXPECT_TRUE(events.empty());
  // The takeover sends the new source first and its values second, so a listener knows whose
  // values follow. That values event does not carry the message's own time or range list: 5000 and
  // "cadence" go in, t 0 and an empty list come out.
  live_messages(session, {values("bike:b", {{"power", 120}}, {"cadence"}, 5000)}, events);
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"source bike:b", "values"}));
  EXPECT_EQ(text::json_text(events[1]),
            R"({"fields":{"power":120},"out_of_range":[],"stale":false,"t":0,"type":"values"})");
  EXPECT_EQ(session.live.source_id, "bike:b");
  EXPECT_EQ(session.live.values, (std::map<std::string, double>{{"power", 120}}));
}

TEST(WriteOf, ReadsTheDataInPairs) {
  struct Case {
    const char* data;
    std::vector<std::uint8_t> bytes;
  };
  // Pairs are cut by position, two characters at a time, and a bad pair does not shift the next
  // one. "0 12" is therefore read as "0 " and "12", which leaves the single byte 0x12.
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"0aFFz", {0x0a, 0xff}},  // the odd last character is ignored
           {"01zz02", {0x01, 0x02}},  // a pair that is no byte is skipped
           {"0 12", {0x12}},
       }) {
    const PendingWrite w = write_of(core::Write{.service = "1826", .characteristic = "2ad9", .data = c.data,
                                                .with_response = true});
    EXPECT_EQ(w.bytes, c.bytes) << c.data;
    EXPECT_EQ(w.characteristic, "2ad9");
    EXPECT_TRUE(w.with_response);
  }
}

// A studio over the clean registry with a device session of "KICKR"
// (recognised by the trainer table), recording with an engine.
struct Recording : ::testing::Test {
  Studio studio{kNowhere / "registry", kNowhere / "captures"};
  // Must be declared after studio: members are initialised in order, and the subscription is taken
  // from the studio's sender.
  Listener events = studio.event_sender.subscribe();
  static constexpr const char* kId = "6f1d2c3e-0000-4000-8000-00000000abcd";

  void SetUp() override {
    auto loaded = registry::load(kCleanRegistry);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
    // state.session without checking it.
    ASSERT_TRUE(loaded);
    studio.with_state([&](StudioState& state) {
      Session s;
      s.name = "KICKR";
      Line::Header header{.format = "ivra-capture", .version = 1, .tool = "t", .host = "linux", .started = "s"};
      header.device.name = "KICKR";
      header.gatt = {capture::GattService{.uuid = "1826", .characteristics = {}}};
      s.lines = {Line{header}};
      s.device_id = kId;
      s.recording.on = true;
      s.recording.connect = true;
      // The session clock counts from this instant. A test can move it back to make time pass
      // without sleeping.
      s.recording.started = Clock::now();
      s.live.core = loaded->core();
      state.session = std::move(s);
    });
  }

  // Empties the queue without waiting. Calling it between steps keeps the events of one step out
  // of the checks of the next.
  std::vector<json> drain() {
    std::vector<json> out;
    while (auto text = events.try_receive()) out.push_back(json::parse(*text));
    return out;
  }
};

TEST_F(Recording, PrimingAConnectedDeviceQueuesItsStartWrites) {
  std::vector<json> primed;
  // Priming puts its events into the caller's vector, which is why they are checked there and not
  // through the listener.
  studio.with_state([&](StudioState& state) { prime_connected(*state.session, primed); });
  EXPECT_EQ(kinds(primed), (std::vector<std::string>{"source trainer:live"}));
  const auto pending = studio.with_state([](StudioState& state) { return state.session->live.pending.size(); });
  ASSERT_EQ(pending, 1u);

  // The live round sends it on the radio queue, recording or not.
  auto [radio, receiver] = radio_channel();
  studio.with_state([](StudioState& state) { state.session->recording.on = false; });
  live_round(studio, radio);
  // With a deadline of now the receive cannot wait for a late write: live_round must have queued
  // it before returning.
  const auto sent = receiver.receive_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, RadioInput(Radio{Radio::Write{"2ad3", {0x00}, false}}));
  // A sent write has to leave the pending list, or the next round would send it again.
  EXPECT_EQ(studio.with_state([](StudioState& state) { return state.session->live.pending.size(); }), 0u);
}

TEST_F(Recording, PollWritesOfTheSecondTickLeaveWithTheNextLiveRound) {
  std::vector<json> primed;
  studio.with_state([&](StudioState& state) { prime_connected(*state.session, primed); });
  auto [radio, receiver] = radio_channel();
  live_round(studio, radio);  // the start write
  // Takes the start write off the channel, so that the next thing received can only be the poll
  // frame.
  ASSERT_TRUE(receiver.receive_until(std::chrono::steady_clock::now()));
  // With a listener the tick sends the devices in range.
  studio.tick();
  EXPECT_EQ(kinds(drain()), (std::vector<std::string>{"devices"}));
  // Without one it still ticks the engine. The poll cycle started at the
  // connection: two seconds later its first frame is due.
  { Listener gone = std::move(events); }
  // The listener was moved into a scope that has ended, so its subscription is gone. This makes
  // sure the next tick really runs without listeners.
  ASSERT_EQ(studio.event_sender.listeners(), 0u);
  // Moving the start back by two seconds makes the first poll frame due now. The tick then queues
  // it and the live round sends it, so the two calls must keep this order.
  studio.with_state([](StudioState& state) { state.session->recording.started = Clock::now() - std::chrono::seconds(2); });
  studio.tick();
  live_round(studio, radio);
  const auto poll = receiver.receive_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(poll);
  EXPECT_EQ(std::get<Radio::Write>(std::get<Radio>(*poll).command).chr, "2ad3");
  EXPECT_EQ(std::get<Radio::Write>(std::get<Radio>(*poll).command).bytes, (std::vector<std::uint8_t>{0x01, 0x02}));
}

TEST_F(Recording, FinishedWritesGoToTheDeviceTheyWereWrittenTo) {
  const std::vector<std::uint8_t> bytes{0x00, 0x2a};
  struct Case {
    const char* label;
    std::string device;
    std::optional<std::string> error;
    bool line;
  };
  for (const Case& c : std::vector<Case>{
           {"a good write to the session's device", kId, std::nullopt, true},
           {"a failed write", kId, "write failed: no", false},
           {"not connected", "", "not connected", false},
           {"a write to another device", "another", std::nullopt, false},
       }) {
    const auto before = studio.with_state([](StudioState& state) { return state.session->lines.size(); });
    // The "tx" event goes out whatever the outcome, but a capture line is added just when there is
    // no error and the device id equals the session's.
    studio.on_write(c.device, "2ad9", bytes, c.error);
    const auto after = studio.with_state([](StudioState& state) { return state.session->lines.size(); });
    EXPECT_EQ(after - before, c.line ? 1u : 0u) << c.label;
    const std::vector<json> sent = drain();
    ASSERT_EQ(sent.size(), 1u) << c.label;
    EXPECT_EQ(sent[0]["type"], "tx");
    EXPECT_EQ(sent[0]["chr"], "2ad9");
    EXPECT_EQ(sent[0]["hex"], "002a");
    EXPECT_EQ(sent[0]["error"], c.error ? json(*c.error) : json(nullptr)) << c.label;
  }
  // A stopped recording still keeps a good write, at the stopped clock's time.
  ASSERT_TRUE(studio.record_stop());
  drain();
  // A stopped session clock stands still, so the time read here is still the time of the line that
  // on_write adds next.
  const auto stopped_at = studio.with_state([](StudioState& state) { return state.session->now(); });
  studio.on_write(kId, "2ad9", bytes, std::nullopt);
  const auto last = studio.with_state([](StudioState& state) { return state.session->lines.back(); });
  EXPECT_EQ(capture::time_of(last), stopped_at);
  EXPECT_EQ((*last.packet()).kind, capture::PacketKind::write);
  EXPECT_EQ((*last.packet()).data, "002a");

  // An opened capture file is never written to; without a session nothing is sent.
  studio.with_state([](StudioState& state) { state.session->from_file = true; });
  studio.on_write(kId, "2ad9", bytes, std::nullopt);
  EXPECT_EQ(studio.with_state([](StudioState& state) { return state.session->lines.back(); }), last);
  // Removes the event of the write above, so that the final emptiness check speaks for the call
  // without a session.
  drain();
  studio.with_state([](StudioState& state) { state.session.reset(); });
  studio.on_write(kId, "2ad9", bytes, std::nullopt);
  EXPECT_TRUE(drain().empty());
}

TEST(Tickers, LiveRoundsComeEveryTwoHundredMilliseconds) {
  auto studio = std::make_shared<Studio>(kNowhere / "registry", kNowhere / "captures");
  auto [radio, receiver] = radio_channel();
  asio::io_context io;
  // Spawning only schedules the coroutine. It runs inside run_for, so the write queued below is in
  // place before the first round.
  asio::co_spawn(io, live_task(studio, radio), asio::detached);
  // A pending write queued from outside leaves with the next round.
  studio->with_state([](StudioState& state) {
    state.session.emplace();
    state.session->live.pending.push_back(PendingWrite{"2ad9", {7}, true});
  });
  const auto start = std::chrono::steady_clock::now();
  // Long enough for rounds at 200 and 400 ms. The ticker does not end by itself, so the time limit
  // is what returns control to the test.
  io.run_for(std::chrono::milliseconds(450));
  const auto sent = receiver.receive_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, RadioInput(Radio{Radio::Write{"2ad9", {7}, true}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace ivra::studio
