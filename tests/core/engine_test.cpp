/*
 * Drives a Core the way a host would, with advertisements, notifications, connections, source
 * choices and ticks, and checks the messages returned and the sources stored. An advertisement
 * goes through a broadcast pass, which decodes its payload at once, and a notify pass, which makes
 * a source that gets values later from notifications. Sources stay in the Core between calls, so
 * most tests are short histories in which times and order matter. Times are plain numbers handed
 * in by the test; nothing waits.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "builders.hpp"

namespace ivra::core {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// The upper limits matter to the tests: hr ends at 250, so 251 is the first value out of range.
std::vector<Field> fields() {
  return {make_field("power", FieldType::integer, 0, 0, 2000), make_field("cadence", FieldType::integer, 0, 0, 250),
          make_field("hr", FieldType::integer, 0, 0, 250)};
}

// The rule reads byte 0 of the payload, which begins after the company id.
Table band(std::string id = "band", std::uint16_t company = 0x0157) {
  Table t = broadcast_table(std::move(id), company);
  t.fields = {rule("cadence", u8(0))};
  return t;
}

// The rule reads byte 1, so a one-byte notification is accepted but gives no hr.
Table strap(std::string id = "strap") {
  Table t = notify_table(std::move(id), "Strap");
  t.fields = {rule("hr", u8(1))};
  return t;
}

// Puts 57 01, the default company id 0x0157 with its low byte first, in front of the payload.
Bytes company(std::initializer_list<std::uint8_t> rest) {
  Bytes b(rest.size() + 2);
  b[0] = 0x57;
  b[1] = 0x01;
  std::copy(rest.begin(), rest.end(), b.begin() + 2);
  return b;
}

// Both tables match, but the first in bundle order takes the advertisement and the second gets no
// source. The source id is the table id and the device id joined by a colon.
TEST(Advertisement, FirstMatchingBroadcastTableOnly) {
  Core core = make_core(fields(), {band("first"), band("second")});
  const auto out = core.on_advertisement(with_data("d1", company({90}), 100));
  EXPECT_EQ(types(out), (Strings{"source_appeared", "values"}));
  EXPECT_EQ(texts(out)[1], R"({"fields":{"cadence":90},"source_id":"first:d1","t":100,"type":"values"})");
  EXPECT_EQ(core.sources.count("second:d1"), 0u);
  const Source& s = core.sources.at("first:d1");
  EXPECT_FALSE(s.stale);
  EXPECT_FALSE(s.notify.has_value());
  EXPECT_EQ(core.stored_values(s).at("cadence"), 90);
}

// The table "gated" matches but its gate rejects payload byte 0, and that ends the broadcast pass:
// "later" is not tried although it would accept the packet. The notify pass runs all the same and
// makes the strap source.
TEST(Advertisement, OnlyWhenEndsTheBroadcastPassButNotTheNotifyPass) {
  Table gated = band("gated");
  gated.only_when = u8(0) == n(1);
  Core core = make_core(fields(), {gated, band("later"), strap()});
  Advertisement ad = with_data("d1", company({0}), 100);
  ad.name = "Strap 7";
  const auto out = core.on_advertisement(ad);
  ASSERT_EQ(types(out), (Strings{"source_appeared"}));
  EXPECT_EQ(out[0].source_id(), "strap:d1");
}

// The name is trimmed and then compared with the prefix. An empty prefix accepts an empty name but
// not a missing one, so a name must be present for the test to hold.
TEST(Advertisement, NameTest) {
  struct Case {
    const char* prefix;
    std::optional<std::string> name;
    bool matches;
  };
  const Case cases[] = {
      {"abc", " ABC-12 ", true},
      {"abc", "\u3000\u00a0abc-12\u2029", true},  // Unicode white space trimmed
      {"abc", "ab", false},
      {"abc", "xabc", false},
      {"abc", std::nullopt, false},
      {"", "", true},
      {"", std::nullopt, false},
      {"\u00e9t", "\u00c9T", false},  // only ASCII letters ignore case
      {"\u00e9t", "\u00e9T1", true},
  };
  for (const Case& c : cases) {
    Table t = band("named");
    // A fresh rule drops the company id from the builder, which leaves the name as the one
    // condition under test.
    t.match[0] = MatchRule{};
    t.match[0].name_prefix = c.prefix;
    Core core = make_core(fields(), {t});
    Advertisement ad = with_data("d1", {1}, 5);
    ad.name = c.name;
    EXPECT_EQ(!core.on_advertisement(ad).empty(), c.matches) << c.prefix << " / " << c.name.value_or("(none)");
  }
}

// The minimum counts payload bytes without the company id: two bytes are refused although the data
// is four bytes long, and three are accepted. Data of a single byte is too short to hold an id and
// does not match.
TEST(Advertisement, CompanyIdAndMinimumLength) {
  Table t = band();
  t.match[0].min_length = 3;
  Core core = make_core(fields(), {t});
  EXPECT_TRUE(core.on_advertisement(with_data("d1", company({1, 2}), 0)).empty());
  EXPECT_TRUE(core.on_advertisement(with_data("d1", {0x58, 0x01, 1, 2, 3}, 0)).empty());
  EXPECT_TRUE(core.on_advertisement(with_data("d1", {0x57}, 0)).empty());
  const auto out = core.on_advertisement(with_data("d1", company({7, 2, 3}), 0));
  ASSERT_EQ(out.size(), 2u);
  // The payload starts after the company id.
  EXPECT_EQ(std::get<Message::Values>(out[1].kind).fields.at("cadence"), 7);
}

// The condition reads the payload, so u8(0) is the byte after the id, 4 in the first advertisement
// and 5 in the last. A condition without a value counts as false, as the wheel rule shows even
// though its name matches.
TEST(Advertisement, WhenIsEvaluatedOnThePayload) {
  Table t = band();
  t.match[0].when = u8(0) == n(5);
  t.match.push_back(MatchRule{});
  t.match[1].name_prefix = "Wheel";
  t.match[1].when = wheel();  // no value in the fixed context: never holds
  Core core = make_core(fields(), {t});
  EXPECT_TRUE(core.on_advertisement(with_data("d1", company({4}), 0)).empty());
  Advertisement wheel_ad = with_data("d1", {9}, 0);
  wheel_ad.name = "Wheel";
  EXPECT_TRUE(core.on_advertisement(wheel_ad).empty());
  EXPECT_EQ(core.on_advertisement(with_data("d1", company({5}), 0)).size(), 2u);
}

TEST(Advertisement, InstanceNumbers) {
  Table t = band();
  t.instance = Instance{"ch", u8(1) / n(10) - n(1)};
  Core core = make_core(fields(), {t});
  struct Case {
    std::uint8_t byte;
    const char* id;
    const char* name;
  };
  const Case cases[] = {{47, "band:3", "Band \u00b7 ch 3"}, {5, "band:0", "Band \u00b7 ch 0"},
                        {0, "band:-1", "Band \u00b7 ch -1"}};
  for (const Case& c : cases) {
    const auto out = core.on_advertisement(with_data("any", company({1, c.byte}), 0));
    ASSERT_EQ(out.size(), 2u) << c.id;
    const auto& appeared = std::get<Message::SourceAppeared>(out[0].kind);
    EXPECT_EQ(appeared.source_id, c.id);
    EXPECT_EQ(appeared.name, c.name);
    EXPECT_EQ(appeared.instance_label, "ch");
  }
  // The same instance from another device feeds the same source.
  const auto again = core.on_advertisement(with_data("other", company({2, 47}), 10));
  EXPECT_EQ(types(again), (Strings{"values"}));
  EXPECT_EQ(core.sources.at("band:3").last_heard, 10u);
}

// The payload has one byte, so the instance expression has no value. Without a number there is no
// source id, and the advertisement yields nothing.
TEST(Advertisement, InstanceWithoutValueEndsThePass) {
  Table t = band();
  t.instance = Instance{"ch", u8(5)};
  Core core = make_core(fields(), {t});
  EXPECT_TRUE(core.on_advertisement(with_data("d1", company({1}), 0)).empty());
}

// The device name is trimmed and added after the table's name to tell devices apart. "Heart" adds
// nothing to "Heart rate" and is left out, as are blank and missing names. The rule's short "180D"
// also has to match the full 128-bit form whatever the case of its letters.
TEST(Advertisement, NotifySourceNames) {
  Table t = strap();
  t.match[0] = MatchRule{};
  t.match[0].service = "180D";
  Core core = make_core(fields(), {t});
  auto ad = [](std::string device, std::optional<std::string> name) {
    Advertisement a;
    a.device_id = std::move(device);
    a.services = {"0000180d-0000-1000-8000-00805F9B34FB"};
    a.name = std::move(name);
    return a;
  };
  // Expects the first message to be source_appeared, which needs a device not heard before; that
  // is why each check uses a new device id.
  const auto name_of = [&](const Advertisement& a) {
    const auto out = core.on_advertisement(a);
    return std::get<Message::SourceAppeared>(out.at(0).kind).name;
  };
  EXPECT_EQ(name_of(ad("a", "Heart")), "Heart rate");
  EXPECT_EQ(name_of(ad("b", "  Strap 12\t")), "Heart rate \u00b7 Strap 12");
  EXPECT_EQ(name_of(ad("c", " ")), "Heart rate");
  EXPECT_EQ(name_of(ad("d", std::nullopt)), "Heart rate");
  EXPECT_EQ(name_of(ad("e", "heart")), "Heart rate \u00b7 heart");  // case-sensitive
}

// A notify source has no values when it appears, so it starts out stale, unlike a broadcast
// source. No connection is asked for until someone chooses it.
TEST(Advertisement, NewNotifySourceIsStaleAndConnectable) {
  Core core = make_core(fields(), {strap()});
  Advertisement ad = named("d1", "Strap", 100);
  ad.rssi = -60;
  const auto out = core.on_advertisement(ad);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::get<Message::SourceAppeared>(out[0].kind).connectable);
  const Source& s = core.sources.at("strap:d1");
  EXPECT_TRUE(s.stale);
  EXPECT_EQ(s.rssi, -60);
  ASSERT_TRUE(s.notify.has_value());
  EXPECT_EQ(s.notify->device_id, "d1");
  EXPECT_FALSE(s.notify->connect_asked_at.has_value());
}

// A table whose service is on the notify_services list gets no source. The list holds the full
// form in mixed case and the table the short one, so both must be brought to one form before
// comparing.
TEST(Advertisement, NotifyServicesPassATableOver) {
  Core core = make_core(fields(), {strap()});
  core.notify_services = std::vector<std::string>{"0000180D-0000-1000-8000-00805f9b34fb"};
  EXPECT_TRUE(core.on_advertisement(named("d1", "Strap", 0)).empty());
}

// Choosing the source asks at 1000, and further asks wait 5000 ms: 5999 is too early and 6000 is
// not. A time before the last ask counts as no time passed, so a clock that goes back cannot wrap
// into a huge interval. Once connected, the source is not asked for again.
TEST(Advertisement, ConnectAsksAreSpaced) {
  Core core = make_core(fields(), {strap()});
  core.on_advertisement(named("d1", "Strap", 0));
  const auto chosen = core.use_source("strap:d1", 1000);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(types(*chosen), (Strings{"source_in_use", "connect"}));
  EXPECT_TRUE(core.on_advertisement(named("d1", "Strap", 5999)).empty());
  EXPECT_TRUE(core.on_advertisement(named("d1", "Strap", 500)).empty());  // earlier: 0 ms since
  EXPECT_EQ(types(core.on_advertisement(named("d1", "Strap", 6000))), (Strings{"connect"}));
  core.on_connected("d1", 6500);
  EXPECT_TRUE(core.on_advertisement(named("d1", "Strap", 20000)).empty());
}

TEST(UseSource, UnknownIdIsRefused) {
  Core core = make_core(fields(), {strap()});
  const auto r = core.use_source("strap:nobody", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no source 'strap:nobody' has been heard");
  EXPECT_TRUE(core.in_use.empty());
}

// The stored values are sent again with the time of the choice, 50 and not 10, and are marked as a
// repeat so that they are not taken for a new reading. Choosing the same source again succeeds
// without messages and adds no second entry to in_use.
TEST(UseSource, BroadcastSourceRepeatsItsValuesOnceAndNeverConnects) {
  Core core = make_core(fields(), {band()});
  Advertisement ad = with_data("d1", company({88}), 10);
  ad.rssi = -70;
  core.on_advertisement(ad);
  const auto first = core.use_source("band:d1", 50);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(texts(*first), (Strings{R"({"source_id":"band:d1","type":"source_in_use"})",
                                    R"({"fields":{"cadence":88},"repeat":true,"rssi":-70,"source_id":"band:d1","t":50,"type":"values"})"}));
  const auto second = core.use_source("band:d1", 60);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(core.in_use, (Strings{"band:d1"}));
}

TEST(UseSource, ChosenSourceComesBackInUseByItself) {
  Core core = make_core(fields(), {band(), strap()});
  core.lost_ms = 1;
  // Carries both the company data and the name, so one advertisement feeds both sources.
  Advertisement ad = with_data("d1", company({88}), 0);
  ad.name = "Strap";
  core.on_advertisement(ad);
  ASSERT_TRUE(core.use_source("band:d1", 0).has_value());
  ASSERT_TRUE(core.use_source("strap:d1", 0).has_value());
  // There is just one source_stale, because the strap source never received values and was stale
  // from the start. Both sources are lost but stay in the table.
  EXPECT_EQ(types(core.tick(100000)), (Strings{"values", "source_stale", "source_lost", "source_lost"}));
  EXPECT_FALSE(core.sources.at("band:d1").in_use);
  EXPECT_FALSE(core.sources.at("strap:d1").in_use);
  // As the sources were kept, no source_appeared comes back. Each returns to use by itself, marked
  // as automatic for the band source, and the strap source asks for a connection again.
  ad.now = 200000;
  const auto back = core.on_advertisement(ad);
  EXPECT_EQ(types(back), (Strings{"source_in_use", "values", "source_in_use", "connect"}));
  EXPECT_EQ(texts(back)[0], R"({"auto":true,"source_id":"band:d1","type":"source_in_use"})");
  EXPECT_EQ(core.sources.at("strap:d1").last_heard, 200000u);
}

// One notification feeds both sources of the device, and each table reads its own byte. The order
// follows from the characters after "strap": "2" sorts before ":".
TEST(Notification, DecodesForConnectedDeviceSources) {
  Table other = strap("strap2");
  other.fields = {rule("power", u8(0))};
  Core core = make_core(fields(), {strap(), other});
  core.on_advertisement(named("d1", "Strap", 0));
  // on_connected was not called; the notification itself proves the connection and marks the
  // source connected. The full form of the characteristic must match the table's short "2a37".
  const auto out = core.on_notification("d1", "00002A37-0000-1000-8000-00805F9B34FB", Bytes{1, 72}, 500);
  // Sources in id order: "strap2:d1" sorts before "strap:d1".
  EXPECT_EQ(texts(out), (Strings{R"({"fields":{"power":1},"source_id":"strap2:d1","t":500,"type":"values"})",
                                 R"({"fields":{"hr":72},"source_id":"strap:d1","t":500,"type":"values"})"}));
  const Source& s = core.sources.at("strap:d1");
  EXPECT_TRUE(s.notify->connected);
  EXPECT_FALSE(s.stale);
  EXPECT_EQ(s.last_heard, 500u);
  EXPECT_EQ(s.values_at, 500u);
}

// The three calls fail on length, characteristic and device in turn. None of them may mark the
// source connected, so the checks come before any change of state.
TEST(Notification, IgnoredWhenShortOrOnAnotherCharacteristic) {
  Table t = strap();
  t.notify->min_length = 2;
  Core core = make_core(fields(), {t});
  core.on_advertisement(named("d1", "Strap", 0));
  EXPECT_TRUE(core.on_notification("d1", "2a37", Bytes{1}, 10).empty());
  EXPECT_TRUE(core.on_notification("d1", "2a38", Bytes{1, 2}, 10).empty());
  EXPECT_TRUE(core.on_notification("d2", "2a37", Bytes{1, 2}, 10).empty());
  EXPECT_FALSE(core.sources.at("strap:d1").notify->connected);
}

// A closed gate still shows that the device is connected, but it stores no values and leaves the
// source stale. With Bytes{1} the gate opens and hr lies beyond the end, so the message has no
// fields, yet the source counts as fresh.
TEST(Notification, OnlyWhenConnectsButDecodesNothing) {
  Table t = strap();
  t.only_when = u8(0);
  Core core = make_core(fields(), {t});
  core.on_advertisement(named("d1", "Strap", 0));
  EXPECT_TRUE(core.on_notification("d1", "2a37", Bytes{0, 70}, 10).empty());
  const Source& s = core.sources.at("strap:d1");
  EXPECT_TRUE(s.notify->connected);
  EXPECT_TRUE(s.stale);
  EXPECT_EQ(core.on_notification("d1", "2a37", Bytes{0}, 20).size(), 0u);
  // Fresh even when nothing decodes.
  const auto out = core.on_notification("d1", "2a37", Bytes{1}, 30);
  EXPECT_EQ(texts(out), (Strings{R"({"fields":{},"source_id":"strap:d1","t":30,"type":"values"})"}));
  EXPECT_FALSE(core.sources.at("strap:d1").stale);
}

// The old 70 must not stay behind as if it were current once the device has sent 251, so the
// stored value is removed and the message names the key.
TEST(Notification, OutOfRangeDropsTheStoredValue) {
  Core core = make_core(fields(), {strap()});
  core.on_advertisement(named("d1", "Strap", 0));
  core.on_notification("d1", "2a37", Bytes{0, 70}, 10);
  EXPECT_EQ(core.stored_values(core.sources.at("strap:d1")).count("hr"), 1u);
  const auto out = core.on_notification("d1", "2a37", Bytes{0, 251}, 20);
  EXPECT_EQ(texts(out),
            (Strings{R"({"fields":{},"out_of_range":["hr"],"source_id":"strap:d1","t":20,"type":"values"})"}));
  EXPECT_EQ(core.stored_values(core.sources.at("strap:d1")).count("hr"), 0u);
}

// A repeated on_connected must not restart the cycle: the first poll time of 700 and the position
// reached, set to 2 by hand here, both stay.
TEST(Connected, StartsThePollCycleOnce) {
  Core core = make_core(fields(), {strap()});
  core.on_advertisement(named("d1", "Strap", 0));
  core.on_connected("d1", 700);
  EXPECT_EQ(core.sources.at("strap:d1").notify->next_poll_at, 700u);
  core.sources.at("strap:d1").notify->poll_index = 2;
  core.on_connected("d1", 900);
  EXPECT_EQ(core.sources.at("strap:d1").notify->next_poll_at, 700u);
  EXPECT_EQ(core.sources.at("strap:d1").notify->poll_index, 2u);
}

// Fills the source table to its limit and checks which source makes room for a new one. The
// instance number comes from payload byte 1, so a single device can create as many sources as
// needed.
struct SourceLimit : ::testing::Test {
  Core core = make_core(fields(), {instanced(), strap()});

  static Table instanced() {
    Table t = band();
    t.instance = Instance{"ch", u8(1)};
    return t;
  }
  // Broadcast sources band:0 … band:63, band:k heard at time 10 + k.
  void fill() {
    // The counter is a std::uint8_t, so max_sources must stay below 256, or the loop would not
    // end.
    for (std::uint8_t k = 0; k < Core::max_sources; ++k) core.on_advertisement(with_data("x", company({1, k}), 10 + k));
    // A failed ASSERT leaves fill() but not the test that called it.
    ASSERT_EQ(core.sources.size(), Core::max_sources);
  }
};

// Hearing band:0 again at 500 makes band:1, heard at 11, the oldest, so band:1 goes. Its removal
// sends no message: the caller sees only the new source and its values.
TEST_F(SourceLimit, FullTableForgetsTheLeastRecentlyHeardSource) {
  fill();
  core.on_advertisement(with_data("x", company({1, 0}), 500));  // band:0 heard again
  const auto out = core.on_advertisement(with_data("x", company({1, 200}), 600));
  EXPECT_EQ(types(out), (Strings{"source_appeared", "values"}));
  EXPECT_EQ(core.sources.size(), Core::max_sources);
  EXPECT_EQ(core.sources.count("band:200"), 1u);
  EXPECT_EQ(core.sources.count("band:1"), 0u);
  EXPECT_EQ(core.sources.count("band:0"), 1u);
}

// band:0 and band:1 are the oldest but are protected, one as in use and one as chosen, so the next
// oldest, band:2, makes room. The new source comes from a notify table, so the limit covers both
// kinds.
TEST_F(SourceLimit, SourcesInUseOrChosenAreKept) {
  fill();
  ASSERT_TRUE(core.use_source("band:0", 0).has_value());
  ASSERT_TRUE(core.use_source("band:1", 0).has_value());
  // Set by hand to get a source that is chosen but not in use without running the clock. Dropping
  // it would lose the user's choice before the device returns.
  core.sources.at("band:1").in_use = false;  // lost, but still chosen
  core.on_advertisement(named("dev", "Strap", 700));
  EXPECT_EQ(core.sources.count("band:0"), 1u);
  EXPECT_EQ(core.sources.count("band:1"), 1u);
  EXPECT_EQ(core.sources.count("band:2"), 0u);
  EXPECT_EQ(core.sources.count("strap:dev"), 1u);
}

// With nothing that may be forgotten, the new source is refused and the table stays at its limit.
// Both passes are tried with one advertisement, band:99 for the first and strap:dev for the
// second.
TEST_F(SourceLimit, WhenEverySourceIsChosenNoneIsMade) {
  fill();
  // Walks the sources while choosing them, so use_source must not remove the entry it is called
  // for.
  for (const auto& entry : core.sources) ASSERT_TRUE(core.use_source(entry.first, 0).has_value());
  // A broadcast match for a new id makes no source, but the notify pass
  // still runs; the notify pass then ends at its first new source.
  Advertisement ad = with_data("dev", company({1, 99}), 900);
  ad.name = "Strap";
  EXPECT_TRUE(core.on_advertisement(ad).empty());
  EXPECT_EQ(core.sources.size(), Core::max_sources);
  EXPECT_EQ(core.sources.count("band:99"), 0u);
  EXPECT_EQ(core.sources.count("strap:dev"), 0u);
  // Known sources are still fed.
  EXPECT_EQ(types(core.on_advertisement(with_data("x", company({1, 5}), 950))), (Strings{"values"}));
}

}  // namespace
}  // namespace ivra::core
