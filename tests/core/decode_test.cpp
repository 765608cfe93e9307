/*
 * Covers the path from packet bytes to decoded values: rounding, conversion to JSON, layout parts,
 * gates, lists and rates. DecodeFixture holds the fields, one table and the rate states, and its
 * run() decodes a packet and returns values and out-of-range keys as one string. The rate states
 * live on between run() calls, so the order and the times of the calls matter in the rate tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "builders.hpp"
#include "core/decode.hpp"

namespace ivra::core {
namespace {

using namespace testing;

// The value is multiplied by the power of ten, rounded and divided back: 0.125 with 2 decimals
// becomes 12.5, then 13, then 0.13. A scaled magnitude of 9e15 or more gives NaN, which is why
// -9e11 fails at 4 decimals while 8.9e15 passes at 0. The case -0.4 may yield -0.0, since that
// compares equal to 0.
TEST(RoundTo, HalfAwayFromZeroByScaling) {
  struct Case {
    std::uint8_t decimals;
    double value;
    double want;
  };
  const Case cases[] = {
      {0, 2.5, 3},       {0, -2.5, -3},   {2, 0.125, 0.13}, {0, 2.4999, 2},   {1, 20, 20},
      {6, 1.23456, 1.2346},  // above 4 acts as 4
      {0, -0.4, 0}, {1, -0.25, -0.3}, {0, 8.9e15, 8.9e15},
      // 1.005 × 100 is 100.49999999999999 in binary: scaling first gives 1.
      {2, 1.005, 1.0},
  };
  for (const Case& c : cases) EXPECT_EQ(round_to(c.decimals, c.value), c.want) << c.value << " @" << int(c.decimals);
  EXPECT_TRUE(std::isnan(round_to(0, 9e15)));
  EXPECT_TRUE(std::isnan(round_to(0, 1e16)));
  EXPECT_TRUE(std::isnan(round_to(4, -9e11)));
  EXPECT_TRUE(std::isnan(round_to(0, std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(round_to(0, std::numeric_limits<double>::infinity())));
}

// Conversion cuts off and does not round: 3.7 with no decimals prints as 3, so rounding has to be
// done before. An integer field ignores its decimals, turns NaN into 0 and clamps 1e300 to the
// largest 64-bit integer, while a decimal field with decimals gives null for NaN.
TEST(ToJson, IntegersStayIntegersAndFloatsFloats) {
  struct Case {
    FieldType type;
    std::uint8_t decimals;
    double value;
    const char* want;
  };
  const Case cases[] = {
      {FieldType::decimal, 1, 20, "20.0"},
      {FieldType::integer, 2, 3.147, "3"},
      {FieldType::decimal, 0, 3.7, "3"},
      {FieldType::decimal, 2, 0.13, "0.13"},
      {FieldType::integer, 0, -0.0, "0"},
      {FieldType::decimal, 1, -0.0, "-0.0"},
      {FieldType::decimal, 1, std::numeric_limits<double>::quiet_NaN(), "null"},
      {FieldType::integer, 0, std::numeric_limits<double>::quiet_NaN(), "0"},
      {FieldType::integer, 0, 1e300, "9223372036854775807"},
      {FieldType::list, 1, 2.5, "2.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::json_text(to_json(c.type, c.decimals, c.value)), c.want) << c.value;
}

struct DecodeFixture : ::testing::Test {
  std::vector<Field> fields = {make_field("power", FieldType::integer, 0, 0, 2000),
                               make_field("speed", FieldType::decimal, 2, 0, 100),
                               make_field("hr", FieldType::list, 0, 30, 220)};
  Table table = notify_table("t");
  std::vector<RateState> rates;

  // Growing rates to the number of rules keeps the states already there. The wheel is given as
  // 2105 and reaches expressions as 2.105. Keys come out sorted, and each out-of-range key follows
  // as " !key".
  std::string run(const Bytes& data, std::uint64_t now = 0) {
    rates.resize(table.fields.size());
    Decoding d = decode(fields, table, data, rates, now, 2105);
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : d.values) j[k] = v;
    std::string out = text::json_text(j);
    for (const std::string& k : d.out_of_range) out += " !" + k;
    return out;
  }
};

// D1 07 is 0x07D1, or 2001, just above the maximum of 2000, so power is reported and not clamped.
// A rule whose key names no field gives nothing, and neither does one that reads past the end of
// the packet.
TEST_F(DecodeFixture, ScalarRulesRoundAndCheckRange) {
  table.fields = {rule("power", rd(ReadType::u16le, 0)), rule("speed", u8(2) / n(3)), rule("missing", u8(0))};
  EXPECT_EQ(run({150, 0, 10}), R"({"power":150,"speed":3.33})");
  EXPECT_EQ(run({0xD1, 0x07, 10}), "{\"speed\":3.33} !power");  // 2001 > max
  EXPECT_EQ(run({150, 0}), R"({"power":150})");                  // speed has no value
}

// A gate holds for a non-zero value: 1 & 1 passes, 2 & 1 is 0 and does not. An empty packet gives
// the gate no value, which counts as not holding.
TEST_F(DecodeFixture, OnlyWhenGatesARule) {
  table.fields = {rule("power", u8(1))};
  table.fields[0].only_when = u8(0) & n(1);
  EXPECT_EQ(run({1, 99}), R"({"power":99})");
  EXPECT_EQ(run({2, 99}), "{}");
  EXPECT_EQ(run({}), "{}");
}

// An absent part takes up no bytes. With flag 1 power fills bytes 1 and 2 and cad is byte 3; with
// flag 0 cad moves up to byte 1. Both times speed is 10 × 2.105 = 21.05.
TEST_F(DecodeFixture, PartsSkipAbsentOnesAndReadWheel) {
  // flags u8; power i16le only when bit 0 of byte 0; cadence u8.
  table.layout = Layout{0, {Part{"flags", {}, false, PartType::u8},
                            Part{"power", u8(0) & n(1), false, PartType::i16le},
                            Part{"cad", {}, false, PartType::u8}}};
  table.fields = {rule("power", part(1)), rule("speed", part(2) * wheel())};
  EXPECT_EQ(run({1, 100, 0, 10}), R"({"power":100,"speed":21.05})");
  EXPECT_EQ(run({0, 10}), R"({"speed":21.05})");
}

// The repeating part runs from byte 2 to the end of the packet. The hundred-byte packet holds 98
// elements, of which the first 16 are kept. When no element survives, the key is missing and there
// is no empty list.
TEST_F(DecodeFixture, ListRuleOverTheRepeatingPart) {
  table.layout = Layout{2, {Part{"rr", {}, true, PartType::u8}}};
  table.fields = {rule("hr", part(0))};
  EXPECT_EQ(run({0, 0, 60, 250, 70}), R"({"hr":[60,70]})");  // 250 dropped, not out of range
  EXPECT_EQ(run({0, 0, 250}), "{}");
  EXPECT_EQ(run({0}), "{}");
  Bytes hundred(100, 80);
  EXPECT_EQ(run(hundred), R"({"hr":[80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80]})");
}

TEST_F(DecodeFixture, AbsentRepeatingPartGivesNoKey) {
  table.layout = Layout{1, {Part{"rr", u8(0) == n(1), true, PartType::u8}}};
  table.fields = {rule("hr", part(0))};
  EXPECT_EQ(run({1, 60, 61}), R"({"hr":[60,61]})");
  EXPECT_EQ(run({0, 60, 61}), "{}");
}

// For a list rule the gate is asked once per element with part(0) standing for that element, so 65
// alone is dropped and the list goes on.
TEST_F(DecodeFixture, ListElementsAreFiltered) {
  table.layout = Layout{0, {Part{"rr", {}, true, PartType::u8}}};
  table.fields = {rule("hr", part(0))};
  table.fields[0].only_when = part(0) != n(65);
  EXPECT_EQ(run({60, 65, 70}), R"({"hr":[60,70]})");
}

TEST_F(DecodeFixture, HugeLayoutStartReadsNothingInsteadOfWrapping) {
  // A start near the end of u64 would wrap the next part's offset to 0 and
  // read the packet's first bytes.
  table.layout = Layout{std::numeric_limits<std::uint64_t>::max(),
                        {Part{"a", {}, false, PartType::u8}, Part{"b", {}, false, PartType::u8},
                         Part{"rr", {}, true, PartType::u8}}};
  table.fields = {rule("power", part(0)), rule("speed", part(1)), rule("hr", part(2))};
  EXPECT_EQ(run({40, 41, 42, 43}), "{}");
  const auto parts = resolve_parts(table, Bytes{1, 2, 3});
  ASSERT_EQ(parts.size(), 3u);
  // The offset stops at the largest value instead of wrapping, so later parts stay beyond the end
  // of the packet.
  EXPECT_EQ(parts[1].offset, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parts[2].offset, std::numeric_limits<std::uint64_t>::max());
}

// The packet carries a 16-bit event count and a 16-bit event time in units of 1/1024 s, both
// wrapping at 65536. A rate falls to zero after 3000 ms without a new event.
struct RateFixture : DecodeFixture {
  RateFixture() {
    // The usual maximum of 100 would put the 1024 per second of the wrap test out of range.
    fields[1].max = 1e6;
    table.fields = {rule("speed", rate())};
    table.fields[0].rate = RateSpec{rd(ReadType::u16le, 0), rd(ReadType::u16le, 2), 65536, 65536, 1.0 / 1024, 3000};
  }
  static Bytes packet(std::uint16_t count, std::uint16_t time) {
    return {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(time),
            static_cast<std::uint8_t>(time >> 8)};
  }
};

// One sample gives no difference, so the first packet just primes the state. Then 2 events in 1024
// ticks, one second, make 2.0.
TEST_F(RateFixture, NeedsTwoSamples) {
  EXPECT_EQ(run(packet(10, 1024), 0), "{}");
  EXPECT_TRUE(rates[0].primed);
  EXPECT_EQ(run(packet(12, 2048), 1000), R"({"speed":2.0})");
}

// The packet holds the two count bytes but ends before the time. Without both values the state
// must stay unprimed, or the next packet would be measured against a half-read sample.
TEST_F(RateFixture, MissingCountLeavesTheStateAlone) {
  EXPECT_EQ(run({1, 0}, 0), "{}");
  EXPECT_FALSE(rates[0].primed);
}

// Differences are taken modulo 65536: going from 65535 to 1 is 2 steps, for the count and for the
// time alike.
TEST_F(RateFixture, WrapsOfTimeAndCount) {
  run(packet(65535, 65535), 0);
  EXPECT_EQ(run(packet(1, 1), 500), R"({"speed":1024.0})");  // 2 events in 2/1024 s
}

// The last new event came at 1000, so at 3999 its age is 2999 ms and the rate holds, while at 4000
// it reaches 3000 ms and the rate is 0. The stored count stays, ready for the next event.
TEST_F(RateFixture, NoNewEventHoldsThenStops) {
  run(packet(10, 1024), 0);
  run(packet(12, 2048), 1000);
  EXPECT_EQ(run(packet(12, 2048), 3999), R"({"speed":2.0})");
  EXPECT_EQ(run(packet(12, 2048), 4000), R"({"speed":0.0})");
  EXPECT_EQ(rates[0].rate, 0.0);
  EXPECT_EQ(rates[0].last_count, 12);
}

// A repeated first sample has no rate to hold, so nothing is given until the stop time has passed;
// after 3000 ms the answer is a definite 0.
TEST_F(RateFixture, NoNewEventBeforeAnyRateYieldsNothing) {
  run(packet(10, 1024), 5000);
  EXPECT_EQ(run(packet(10, 1024), 6000), "{}");
  EXPECT_EQ(run(packet(10, 1024), 4000), "{}");  // earlier than the event: age 0
  EXPECT_EQ(run(packet(10, 1024), 8000), R"({"speed":0.0})");
}

TEST_F(RateFixture, StopZeroFallsAtOnce) {
  table.fields[0].rate->stop_ms = 0;
  run(packet(10, 1024), 0);
  run(packet(12, 2048), 0);
  EXPECT_EQ(run(packet(12, 2048), 0), R"({"speed":0.0})");
}

// The second packet gives a rate of 1, which the gate rejects, yet its sample is stored. The third
// is measured from it: 3 events in one second. Measured from the first packet it would be 4 events
// in 2 seconds, or 2.0.
TEST_F(RateFixture, OnlyWhenSeesTheRate) {
  table.fields[0].only_when = rate() > n(1);
  run(packet(10, 1024), 0);
  EXPECT_EQ(run(packet(11, 2048), 100), "{}");
  EXPECT_EQ(run(packet(14, 3072), 200), R"({"speed":3.0})");
}

// decode needs one rate state per rule, even for a rule without a rate, and throws when there are
// fewer.
TEST(DecodeArgs, TooFewRateStatesIsRefused) {
  Table t = notify_table("t");
  t.fields = {rule("power", u8(0))};
  EXPECT_THROW(decode({}, t, Bytes{1}, {}, 0, 2105), std::invalid_argument);
}

}  // namespace
}  // namespace ivra::core
