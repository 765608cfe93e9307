/*
 * Pins the exact JSON text that messages serialize to, first from messages built by hand and then
 * from a core driven through an advertisement, a choice of source and a notification. Comparison
 * is on whole strings, so key order, number format and the absence of optional keys all count. The
 * last test checks describe, which builds the source_appeared content from a table and an optional
 * instance.
 */
#include <gtest/gtest.h>

#include <limits>

#include "builders.hpp"

namespace ivra::core {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// Integers and decimals stay distinct in the text: 150 is written as 150, but 20.0 keeps its .0.
std::string text_of(const Message& m) { return text::json_text(m.serialize()); }

TEST(MessageJson, EachKindWithItsKeysSorted) {
  // JSON has no infinity, so this unbounded maximum is expected as null, while the minimum of 0 is
  // written as 0.0.
  Field speed = make_field("speed", FieldType::decimal, 1, 0, std::numeric_limits<double>::infinity());
  speed.id = 7;
  speed.name = "Speed";
  speed.unit = "km/h";
  speed.tier = Tier::stable;
  const Write start{"1826", "2ad2", "0102", true};

  struct Case {
    const char* what;
    Message message;
    const char* want;
  };
  // Optional keys are left out rather than written empty: instance and rssi when absent, start and
  // out_of_range when empty, and connectable, auto, repeat and stale when false. The fields key
  // stays even when it is empty. Object keys are sorted, but lists keep their given order, so
  // power stays before cadence in out_of_range. The largest u64 time must come out digit for
  // digit, which a detour through double would not allow.
  const Case cases[] = {
      {"broadcast source without instance",
       {Message::SourceAppeared{"band:d1", "band", 2, "Band", std::nullopt, std::nullopt, {speed}, false}},
       R"({"fields":[{"decimals":1,"id":7,"key":"speed","kind":"instantaneous","max":null,"min":0.0,"name":"Speed",)"
       R"("tier":"stable","type":"decimal","unit":"km/h"}],"name":"Band","source_id":"band:d1","table":"band",)"
       R"("table_version":2,"type":"source_appeared"})"},
      {"source with instance, connectable",
       {Message::SourceAppeared{"band:-3", "band", 1, "Band \u00b7 ch -3", "ch", -3, {}, true}},
       R"({"connectable":true,"fields":[],"instance":-3,"instance_label":"ch","name":"Band · ch -3",)"
       R"("source_id":"band:-3","table":"band","table_version":1,"type":"source_appeared"})"},
      {"connect without start writes",
       {Message::Connect{"s:d", "d", {Subscription{"180d", "2a37"}}, {}}},
       R"({"device_id":"d","source_id":"s:d","subscribe":[{"characteristic":"2a37","service":"180d"}],"type":"connect"})"},
      {"connect with start writes",
       {Message::Connect{"s:d", "d", {Subscription{"1826", "2ad2"}}, {start}}},
       R"({"device_id":"d","source_id":"s:d","start":[{"characteristic":"2ad2","data":"0102","service":"1826",)"
       R"("with_response":true}],"subscribe":[{"characteristic":"2ad2","service":"1826"}],"type":"connect"})"},
      {"write", {Message::Write{"s:d", "d", start}},
       R"({"device_id":"d","source_id":"s:d","type":"write","write":{"characteristic":"2ad2","data":"0102",)"
       R"("service":"1826","with_response":true}})"},
      {"plain values",
       {Message::Values{"s:d", 12, {{"power", 150}, {"speed", 20.0}, {"hr", nlohmann::json::array({60, 61})}}, {},
                        std::nullopt, false, false}},
       R"({"fields":{"hr":[60,61],"power":150,"speed":20.0},"source_id":"s:d","t":12,"type":"values"})"},
      {"values with every optional key",
       {Message::Values{"s:d", 18446744073709551615ull, {}, {"power", "cadence"}, -127, true, true}},
       R"({"fields":{},"out_of_range":["power","cadence"],"repeat":true,"rssi":-127,"source_id":"s:d","stale":true,)"
       R"("t":18446744073709551615,"type":"values"})"},
      {"stale", {Message::SourceStale{"s:d"}}, R"({"source_id":"s:d","type":"source_stale"})"},
      {"in use, chosen by the host", {Message::SourceInUse{"s:d", false}},
       R"({"source_id":"s:d","type":"source_in_use"})"},
      {"in use by itself", {Message::SourceInUse{"s:d", true}},
       R"({"auto":true,"source_id":"s:d","type":"source_in_use"})"},
      {"lost", {Message::SourceLost{"s:d"}}, R"({"source_id":"s:d","type":"source_lost"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(c.message), c.want) << c.what;
    // The accessor must agree with the serialized key for each kind in the table, so code can
    // route a message without building its JSON.
    EXPECT_EQ(c.message.source_id(), c.message.serialize()["source_id"]) << c.what;
  }
}

// Unlike the optional flags of messages, with_response is written even when false, and data is
// kept when empty.
TEST(MessageJson, WriteAlwaysHasWithResponse) {
  EXPECT_EQ(text::json_text(Write{"a", "b", "", false}.serialize()),
            R"({"characteristic":"b","data":"","service":"a","with_response":false})");
}

TEST(MessageJson, EngineMessagesEndToEnd) {
  Field power = make_field("power", FieldType::integer, 0, 0, 2000);
  power.id = 3;
  Table t = notify_table("hrm");
  t.fields = {rule("power", u8(0))};
  // The ids are given in long and upper-case form on purpose: the connect message below must show
  // them as 180d and 2a39. The two byte strings become two writes in the same order, as lower-case
  // hex, so 0xAB, 0xCD gives abcd.
  t.start = Writes{"0000180D-0000-1000-8000-00805F9B34FB", "2A39", {{0x01}, {0xAB, 0xCD}}, 0, false};
  Core core = make_core({power}, {t});
  Advertisement ad = named("dev", "Strap", 5);
  ad.rssi = -50;
  // Hearing this notify source only announces it; values come later, from a notification. The
  // signal strength set above does not appear in the announcement.
  EXPECT_EQ(texts(core.on_advertisement(ad)),
            (Strings{R"({"connectable":true,"fields":[{"decimals":0,"id":3,"key":"power","kind":"instantaneous",)"
                     R"("max":2000.0,"min":0.0,"name":"power","tier":"experimental","type":"int","unit":"u"}],)"
                     R"("name":"Heart rate · Strap","source_id":"hrm:dev","table":"hrm","table_version":1,)"
                     R"("type":"source_appeared"})"}));
  // Choosing can fail, so the result is tested before it is dereferenced. On success source_in_use
  // comes before the connect request, and it carries no auto key because the host made the choice.
  auto chosen = core.use_source("hrm:dev", 6);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(texts(*chosen),
            (Strings{R"({"source_id":"hrm:dev","type":"source_in_use"})",
                     R"({"device_id":"dev","source_id":"hrm:dev","start":[{"characteristic":"2a39","data":"01",)"
                     R"("service":"180d","with_response":false},{"characteristic":"2a39","data":"abcd","service":)"
                     R"("180d","with_response":false}],"subscribe":[{"characteristic":"2a37","service":"180d"}],)"
                     R"("type":"connect"})"}));
  // The upper-case characteristic still matches the 2a37 subscription. The single byte 150 is read
  // by u8(0) into power.
  EXPECT_EQ(texts(core.on_notification("dev", "2A37", Bytes{150}, 9)),
            (Strings{R"({"fields":{"power":150},"source_id":"hrm:dev","t":9,"type":"values"})"}));
}

TEST(Describe, NamesFieldsAndInstance) {
  Table t = broadcast_table("band");
  // Power has two rules and is expected twice: the description has one entry per rule, in rule
  // order, whereas the core is given cadence first.
  t.fields = {rule("power", u8(0)), rule("cadence", u8(1)), rule("power", u8(2))};
  t.instance = Instance{"ch", u8(0)};
  Core core = make_core({make_field("cadence"), make_field("power")}, {t});
  // The label comes from the table and is set even without an instance number; only a number
  // extends the name, as 4 turns Band into Band · ch 4.
  const Message::SourceAppeared without = describe(core, t, "band:x", std::nullopt);
  EXPECT_EQ(without.name, "Band");
  EXPECT_EQ(without.instance_label, "ch");
  EXPECT_FALSE(without.instance.has_value());
  ASSERT_EQ(without.fields.size(), 3u);
  EXPECT_EQ(without.fields[0].key, "power");
  EXPECT_EQ(without.fields[1].key, "cadence");
  EXPECT_EQ(describe(core, t, "band:4", 4).name, "Band \u00b7 ch 4");
  // A table that sets no start writes yields an empty list.
  EXPECT_TRUE(start_of(t).empty());
}

}  // namespace
}  // namespace ivra::core
