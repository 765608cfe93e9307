/*
 * Steps a Core through hand-picked times and checks what each tick returns: stale, repeat and lost
 * messages for a broadcast source, poll writes for a connected one. Time enters through the
 * arguments, so a test can stop one millisecond before a limit and then step onto it. An
 * advertisement comes first, then use_source, then the connection; each tick changes state the
 * core keeps, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <limits>

#include "builders.hpp"

namespace ivra::core {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// The cumulative kind sets distance apart when a source goes silent: power and speed drop to zero
// while distance keeps its last value.
std::vector<Field> fields() {
  return {make_field("power", FieldType::integer, 0, 0, 2000),
          make_field("speed", FieldType::decimal, 1, 0, 100),
          make_field("distance", FieldType::integer, 0, 0, 1e9, SampleKind::cumulative),
          make_field("hr_list", FieldType::list, 0, 0, 250)};
}

// A broadcast table with every kind of field: power u8[0], speed u8[1]/10,
// distance u8[2] and a list over bytes 3 onwards.
Table band() {
  Table t = broadcast_table("band");
  t.layout = Layout{3, {Part{"rr", {}, true, PartType::u8}}};
  t.fields = {rule("power", u8(0)), rule("speed", u8(1) / n(10)), rule("distance", u8(2)), rule("hr_list", part(0))};
  return t;
}

// The expressions count from after the first two bytes: u8(0) is 150, u8(1) / 10 is 20.5, u8(2) is
// 42 and the list is 60, 61.
Advertisement band_ad(std::uint64_t now) { return with_data("d1", {0x57, 0x01, 150, 205, 42, 60, 61}, now); }

TEST(Tick, StaleOncePerSilenceWithZeros) {
  Core core = make_core(fields(), {band()});
  core.on_advertisement(band_ad(1000));
  EXPECT_TRUE(core.tick(3999).empty());
  EXPECT_TRUE(core.tick(500).empty());  // earlier than last heard: age 0
  // Heard at 1000, so 4000 is an age of 3000, the first that is stale. The message carries just
  // the zeroed fields; distance stays stored as 42 and the list is gone from the stored values.
  EXPECT_EQ(texts(core.tick(4000)),
            (Strings{R"({"fields":{"power":0,"speed":0.0},"source_id":"band:d1","stale":true,"t":4000,"type":"values"})",
                     R"({"source_id":"band:d1","type":"source_stale"})"}));
  EXPECT_TRUE(core.tick(5000).empty());
  const Source& s = core.sources.at("band:d1");
  EXPECT_EQ(text::json_text(nlohmann::json(core.stored_values(s))), R"({"distance":42,"power":0,"speed":0.0})");
  EXPECT_EQ(s.values_at, 4000u);

  // Heard again: fresh, and stale again after the next silence.
  core.on_advertisement(band_ad(6000));
  EXPECT_EQ(types(core.tick(9000)), (Strings{"values", "source_stale"}));
}

TEST(Tick, StaleFloorRaisesTheStaleTime) {
  Core core = make_core(fields(), {band()});
  core.stale_floor_ms = 10000;
  core.on_advertisement(band_ad(0));
  // Without the floor this table is stale at an age of 3000; the floor moves that to 10000
  // exactly.
  EXPECT_TRUE(core.tick(9999).empty());
  EXPECT_EQ(core.tick(10000).size(), 2u);
}

struct PollFixture : ::testing::Test {
  Core core = make_core(fields(), {polled(1000)});

  static Table polled(std::uint64_t every_ms) {
    Table t = notify_table("trainer");
    t.fields = {rule("power", u8(0))};
    // Far beyond the times the fixture's own tests reach, so silence adds no stale messages to the
    // writes they look for.
    t.stale_after_ms = 100000000;
    t.poll = Writes{"00001826-0000-1000-8000-00805f9b34fb", "E9410201B4344D5AAE7CFB2C3E4F7C7A", {{1}, {2, 3}, {4}},
                    every_ms, false};
    return t;
  }
  void connect(std::uint64_t at) {
    core.on_advertisement(named("d1", "Strap", 0));
    ASSERT_TRUE(core.use_source("trainer:d1", 0).has_value());
    core.on_connected("d1", at);
  }
  // Ticks at 0, step, 2 × step and so on, end included, and notes each write as its time and hex
  // data. Other messages are dropped. A step of 0 would loop for ever.
  Strings writes_until(std::uint64_t end, std::uint64_t step) {
    Strings sent;
    for (std::uint64_t t = 0; t <= end; t += step) {
      for (const Message& m : core.tick(t)) {
        if (const auto* w = std::get_if<Message::Write>(&m.kind)) sent.push_back(std::to_string(t) + " " + w->write.data);
      }
    }
    return sent;
  }
};

TEST_F(PollFixture, FramesGoOutInTurn) {
  connect(0);
  // Of the five ticks from 0 to 800 only the first sends. After the third frame the turn returns
  // to the first, so the tick at 4000 sends the second, 0203.
  EXPECT_EQ(writes_until(3000, 200), (Strings{"0 01", "1000 0203", "2000 04", "3000 01"}));
  const auto more = core.tick(4000);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(text::json_text(more[0].serialize()),
            R"({"device_id":"d1","source_id":"trainer:d1","type":"write","write":{"characteristic":)"
            R"("e9410201-b434-4d5a-ae7c-fb2c3e4f7c7a","data":"0203","service":"1826","with_response":false}})");
}

TEST_F(PollFixture, NotInUseOrNotConnectedMeansNoPolls) {
  core.on_advertisement(named("d1", "Strap", 0));
  core.on_connected("d1", 0);
  EXPECT_TRUE(writes_until(3000, 200).empty());  // connected, not in use
  Core other = make_core(fields(), {polled(1000)});
  other.on_advertisement(named("d1", "Strap", 0));
  ASSERT_TRUE(other.use_source("trainer:d1", 0).has_value());
  EXPECT_TRUE(other.tick(5000).empty());  // in use, not connected
}

TEST_F(PollFixture, NotificationConnectsWithThePollDueAtOnce) {
  core.on_advertisement(named("d1", "Strap", 0));
  ASSERT_TRUE(core.use_source("trainer:d1", 0).has_value());
  // No on_connected call is made: the notification alone counts as the connection, and the first
  // poll is due at 7000, not an interval later.
  core.on_notification("d1", "2a37", Bytes{5}, 7000);
  EXPECT_EQ(types(core.tick(7000)), (Strings{"write"}));
}

TEST(PollSaturation, HugeIntervalDoesNotWrapToNow) {
  // now + every_ms past the end of u64 must not wrap to a time already past.
  Core core = make_core(fields(), {PollFixture::polled(std::numeric_limits<std::uint64_t>::max())});
  core.on_advertisement(named("d1", "Strap", 0));
  ASSERT_TRUE(core.use_source("trainer:d1", 0).has_value());
  core.on_connected("d1", 1000);
  EXPECT_EQ(types(core.tick(1000)), (Strings{"write"}));
  // 1000 plus 2^64 − 1 would wrap to 999 and the tick at 1200 would poll again; the sum stops at
  // the maximum instead.
  EXPECT_EQ(core.sources.at("trainer:d1").notify->next_poll_at, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(core.tick(1200).empty());
  EXPECT_TRUE(core.tick(std::numeric_limits<std::uint64_t>::max() - 1).empty());
}

TEST(Tick, BroadcastSourceNeverPolls) {
  Core core = make_core(fields(), {band()});
  core.on_advertisement(band_ad(0));
  ASSERT_TRUE(core.use_source("band:d1", 0).has_value());
  EXPECT_TRUE(core.tick(100).empty());
}

TEST(Tick, SettingsInForceNeverLoseNorRepeat) {
  Core core = make_core(fields(), {band()});
  core.on_advertisement(band_ad(0));
  ASSERT_TRUE(core.use_source("band:d1", 0).has_value());
  EXPECT_EQ(types(core.tick(2000)), Strings{});
  EXPECT_EQ(types(core.tick(3000)), (Strings{"values", "source_stale"}));
  // lost_ms and repeat_ms are left at 0, which turns both off, so even the largest time does not
  // lose the source.
  EXPECT_TRUE(core.tick(std::numeric_limits<std::uint64_t>::max()).empty());
  EXPECT_TRUE(core.sources.at("band:d1").in_use);
}

TEST(Tick, LostAndRepeatWhenSet) {
  Core core = make_core(fields(), {band()});
  core.lost_ms = 5000;
  core.repeat_ms = 1000;
  core.on_advertisement(band_ad(0));
  ASSERT_TRUE(core.use_source("band:d1", 0).has_value());
  EXPECT_TRUE(core.tick(999).empty());
  const auto repeated = core.tick(1000);
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_TRUE(std::get<Message::Values>(repeated[0].kind).repeat);
  // The repeat at 1000 did not refresh the age, which still counts from the advertisement at 0.
  EXPECT_EQ(types(core.tick(3000)), (Strings{"values", "source_stale"}));
  // The last values went out 1999 ms ago and repeat_ms is 1000, yet nothing comes: a stale source
  // is not repeated.
  EXPECT_TRUE(core.tick(4999).empty());
  EXPECT_EQ(texts(core.tick(5000)), (Strings{R"({"source_id":"band:d1","type":"source_lost"})"}));
  EXPECT_FALSE(core.sources.at("band:d1").in_use);
  EXPECT_TRUE(core.tick(9000).empty());
}

TEST(Tick, StaleAndLostInOneTick) {
  Core core = make_core(fields(), {band()});
  core.lost_ms = 3000;
  core.on_advertisement(band_ad(0));
  ASSERT_TRUE(core.use_source("band:d1", 0).has_value());
  EXPECT_EQ(types(core.tick(3000)), (Strings{"values", "source_stale", "source_lost"}));
}

}  // namespace
}  // namespace ivra::core
