#include "registry/replay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "../core/builders.hpp"
#include "text/number.hpp"

namespace ivra::registry {
namespace {

using namespace core::testing;
using capture::Line;
using Strings = std::vector<std::string>;

constexpr std::uint64_t kEndOfTime = std::numeric_limits<std::uint64_t>::max();

// ---- capture lines

Line header(std::vector<std::string> services, std::optional<std::string> name = "Bike 1") {
  Line::Header h;
  h.format = "ivra-capture";
  h.version = 1;
  h.device.name = std::move(name);
  h.device.services = std::move(services);
  return Line{h};
}

Line notify(std::uint64_t t, std::string data, std::string chr = "2ad2") {
  Line::Packet p;
  p.t = t;
  p.kind = capture::PacketKind::notify;
  p.chr = std::move(chr);
  p.data = std::move(data);
  return Line{p};
}

Line advert(std::uint64_t t, std::string mfr, std::string name = "Bike 1") {
  Line::Packet p;
  p.t = t;
  p.kind = capture::PacketKind::adv;
  p.name = std::move(name);
  p.mfr = std::move(mfr);
  return Line{p};
}

Line note(std::uint64_t t, std::map<std::string, double> values) { return Line{Line::Note{t, "note", std::move(values)}}; }

Line confirm(std::uint64_t t, std::string source, double shown, bool ok, std::optional<double> console = {},
             std::string field = "power") {
  return Line{Line::Confirm{t, std::move(source), std::move(field), shown, console, ok}};
}

// ---- registries

// power (int, -1000..4000) and cadence (int, 0..250).
std::vector<core::Field> ride_fields() {
  core::Field power = make_field("power", core::FieldType::integer, 0, -1000, 4000);
  core::Field cadence = make_field("cadence", core::FieldType::integer, 0, 0, 250);
  cadence.id = 2;
  return {power, cadence};
}

// A notify table on service 1826, characteristic 2ad2: power u16le[0],
// cadence u8[2] when the packet has it.
core::Table trainer_table(std::string id, std::uint64_t stale_after_ms = 5000) {
  core::Table t = notify_table(std::move(id));
  t.match = {core::MatchRule{}};
  t.match[0].service = "1826";
  t.notify = core::Notify{"1826", "2ad2", 2};
  t.stale_after_ms = stale_after_ms;
  t.fields = {rule("power", rd(core::ReadType::u16le, 0)), rule("cadence", u8(2))};
  return t;
}

Registry make_registry(std::vector<core::Table> tables, Tolerance power_tolerance = {}) {
  Registry r;
  r.bundle = core::Bundle{ride_fields(), std::move(tables), 1};
  r.tolerances["power"] = power_tolerance;
  return r;
}

// Each sample as "source@t", " stale" when stale, and its power when it has one.
Strings trace(const CaptureResult& result) {
  Strings out;
  for (const DecodedSample& s : result.samples) {
    std::string line = s.source_id + "@" + std::to_string(s.t);
    if (s.stale) line += " stale";
    if (const auto power = s.values.find("power"); power != s.values.end()) {
      line += " power=" + text::plain_number_text(power->second);
    }
    out.push_back(line);
  }
  return out;
}

TEST(Replay, NoLinesAtAll) {
  const CaptureResult result = check_lines(make_registry({trainer_table("bike")}), {}, "L", {});
  EXPECT_EQ(result.summary,
            "L: 0 packets in 0.0 min (0/min, longest gap 0.0 s), 0 decoded (0 %), 0 noted values, 0 confirmed, 0 marked "
            "wrong");
  EXPECT_EQ(result.failures, Strings{"L: no packet was decoded"});
  EXPECT_TRUE(result.samples.empty());
}

// A short ride with notes and confirmations that hold and that fail; the
// lines of the result come in line order.
TEST(Replay, NotesConfirmationsAndWrongMarks) {
  const Registry registry = make_registry({trainer_table("bike")}, {0, 2});
  const std::vector<Line> lines{
      header({"1826"}),
      confirm(900, "bike:capture", 1, true),  // nothing decoded yet
      notify(1000, "9600"),                   // power 150
      confirm(1500, "bike:capture", 150, false),  // excused: confirmed right later
      notify(2000, "9800"),                        // power 152
      confirm(2000, "bike:capture", 152, false, 151),  // excused: the console's 151 is within 2 %
      confirm(2050, "bike:capture", 150, true),        // the last sample says 152
      confirm(2100, "bike:capture", 152, true),        // holds
      confirm(2100, "bike:capture", 152, false),       // a right-confirmation at the same time does not excuse
      confirm(2300, "trainer:capture", 152, true),     // no such source
      confirm(2400, "bike:capture", 152, false, 300.5),
      note(2500, {{"power", 150}}),                 // holds
      note(3000, {{"power", 160}}),                 // 160 +- 3.2 misses 150 and 152
      note(20000, {{"power", 150}, {"speed", 3}}),  // long after; speed is no field
  };
  const CaptureResult result = check_lines(registry, "bike", "ride", lines);
  EXPECT_EQ(result.failures,
            (Strings{
                "ride: the rider confirmed power=1 at 1 s, the table now decodes nothing",
                "ride: the rider confirmed power=150 at 2 s, the table now decodes 152",
                "ride: the rider marked power wrong at 2 s (Ivra showed 152, no console value was given)",
                "ride: the rider confirmed power=152 at 2 s, the table now decodes nothing",
                "ride: the rider marked power wrong at 2 s (Ivra showed 152, the console showed 300.5)",
                "ride: at 3 s the rider noted power=160, the table decodes 152",
                "ride: at 20 s the rider noted power=150, but nothing was decoded then",
            }));
  EXPECT_EQ(result.summary,
            "ride: 2 packets in 0.3 min (6/min, longest gap 1.0 s), 2 decoded (100 %), 3 noted values, 4 confirmed, 4 "
            "marked wrong");
  EXPECT_EQ(trace(result), (Strings{"bike:capture@1000 power=150", "bike:capture@2000 power=152",
                                    "bike:capture@7000 stale power=0"}));
  EXPECT_EQ(result.decoded, 2u);
  EXPECT_EQ(result.packets, 2u);
}

TEST(Replay, NoteWindowAndTolerance) {
  struct Case {
    std::uint64_t sample_t;
    std::string data;
    Tolerance tolerance;
    std::string failure;  // empty: the note at 10 s of power=150 holds
  };
  const std::string nothing = "c: at 10 s the rider noted power=150, but nothing was decoded then";
  const Case cases[] = {
      {2000, "9600", {}, ""},
      {12000, "9600", {}, ""},
      {1999, "9600", {}, nothing},
      {12001, "9600", {}, nothing},
      {10000, "9700", {}, "c: at 10 s the rider noted power=150, the table decodes 151"},  // exact match needed
      {10000, "9300", {0, 2}, ""},  // 147
      {10000, "9900", {0, 2}, ""},  // 153
      {10000, "9200", {0, 2}, "c: at 10 s the rider noted power=150, the table decodes 146"},
      {10000, "9200", {4, 2}, ""},  // abs is the larger allowance
      {10000, "9200", {std::numeric_limits<double>::quiet_NaN(), 2},
       "c: at 10 s the rider noted power=150, the table decodes 146"},  // a NaN abs leaves the pct part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sample_t) + " " + c.data);
    const CaptureResult result = check_lines(make_registry({trainer_table("bike", 60000)}, c.tolerance), {}, "c",
                                             {{header({"1826"}), notify(c.sample_t, c.data), note(10000, {{"power", 150}})}});
    EXPECT_EQ(result.failures, c.failure.empty() ? Strings{} : Strings{c.failure});
  }
}

TEST(Replay, NearestIsTheEarliestOfEquallyCloseCandidates) {
  const Registry registry = make_registry({trainer_table("bike")});
  for (const auto& [first, second, nearest] : {std::tuple{"9400", "9800", "148"}, std::tuple{"9800", "9400", "152"}}) {
    const CaptureResult result =
        check_lines(registry, {}, "c", {{header({"1826"}), notify(9000, first), notify(9500, second), note(10000, {{"power", 150}})}});
    EXPECT_EQ(result.failures, Strings{std::string("c: at 10 s the rider noted power=150, the table decodes ") + nearest});
  }
}

// A right-confirmation looks back at its own source's last value, however
// old and even when it is the zero of a stale source.
TEST(Replay, ConfirmationComparesWithTheLastValueEvenWhenStale) {
  const Registry registry = make_registry({trainer_table("bike")});
  const CaptureResult result = check_lines(registry, {}, "c",
                                           {{header({"1826"}), notify(1000, "9600"), confirm(300000, "bike:capture", 150, true),
                                             confirm(300000, "bike:capture", 0, true)}});
  EXPECT_EQ(result.failures, Strings{"c: the rider confirmed power=150 at 300 s, the table now decodes 0"});
}

TEST(Replay, WrongMarkExcusedOnlyByALaterRightConfirmationOfTheSameTable) {
  const Registry registry = make_registry({trainer_table("bike"), trainer_table("bike-pro")});
  const Line mark = confirm(5000, "bike:capture", 150, false);
  const std::string fails = "c: the rider marked power wrong at 5 s (Ivra showed 150, no console value was given)";
  struct Case {
    Line later;
    bool excused;
  };
  const Case cases[] = {
      {confirm(5001, "bike:other", 150, true), true},           // same table, another source
      {confirm(5000, "bike:capture", 150, true), false},        // not later
      {confirm(6000, "bike-pro:capture", 150, true), false},    // another table
      {confirm(6000, "bike:capture", 150, true, {}, "cadence"), false},  // another field
      {confirm(6000, "bike:capture", 150, false), false},       // not a right-confirmation
  };
  for (const Case& c : cases) {
    const CaptureResult result = check_lines(registry, {}, "c", {{header({"1826"}), notify(4000, "9600"), mark, c.later}});
    const auto& f = result.failures;
    EXPECT_EQ(std::find(f.begin(), f.end(), fails) != f.end(), !c.excused) << text::json_text(c.later.serialize());
  }
}

// Ticks run every 1000 ms of capture time before the line they reach, a
// long silence gets one tick in its middle, and none runs after the last line.
TEST(Replay, TickSchedule) {
  const core::Table quick = trainer_table("quick", 0);  // stale at the first tick after each packet
  const core::Table slow = trainer_table("slow", 20000);
  const core::Table late = trainer_table("late", 97000);
  struct Case {
    std::string name;
    std::vector<core::Table> tables;
    std::vector<std::uint64_t> times;
    Strings trace;
  };
  const Case cases[] = {
      {"every second, the tick before the line",
       {quick},
       {500, 2500, 3000},
       {"quick:capture@500 power=150", "quick:capture@1000 stale power=0", "quick:capture@2500 power=150",
        "quick:capture@3000 stale power=0", "quick:capture@3000 power=150"}},
      {"a long gap: one tick in its middle, then the clock jumps",
       {slow, late},
       {2500, 100000},
       {"late:capture@2500 power=150", "slow:capture@2500 power=150", "slow:capture@33000 stale power=0",
        "late:capture@100000 stale power=0", "late:capture@100000 power=150", "slow:capture@100000 power=150"}},
      {"63 s is not more than 60 s after the next tick at 3 s",
       {slow, late},
       {2500, 63000},
       {"late:capture@2500 power=150", "slow:capture@2500 power=150", "slow:capture@23000 stale power=0",
        "late:capture@63000 power=150", "slow:capture@63000 power=150"}},
      // The clock saturates and stops at the end of u64 time instead of
      // wrapping around and ticking forever.
      {"the end of time",
       {slow, late},
       {2500, kEndOfTime, kEndOfTime},
       {"late:capture@2500 power=150", "slow:capture@2500 power=150", "slow:capture@33000 stale power=0",
        "late:capture@18446744073709551000 stale power=0", "late:capture@18446744073709551615 power=150",
        "slow:capture@18446744073709551615 power=150", "late:capture@18446744073709551615 power=150",
        "slow:capture@18446744073709551615 power=150"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Registry registry = make_registry(c.tables);
    std::vector<Line> lines{header({"1826"})};
    for (std::uint64_t t : c.times) lines.push_back(notify(t, "9600"));
    EXPECT_EQ(trace(check_lines(registry, {}, "c", lines)), c.trace);
  }
}

// The engine is told about the connected device before the first line only
// when the capture holds a notification.
TEST(Replay, PrimingOnlyWithNotifications) {
  core::Table band = broadcast_table("band", 0x0157);
  band.fields = {rule("power", u8(0))};
  core::Table named_band = broadcast_table("named");
  named_band.match = {core::MatchRule{}};
  named_band.match[0].name_prefix = "Bike";
  named_band.fields = {rule("power", u8(0))};
  const Registry registry = make_registry({band, named_band, trainer_table("bike")});

  const CaptureResult adverts = check_lines(registry, {}, "c", {{header({"1826"}), advert(1000, "570164")}});
  EXPECT_EQ(trace(adverts), Strings{"band:capture@1000 power=100"});

  // The priming advertisement has no manufacturer data, so only the named
  // table takes it; the late notification is read by the chosen source.
  const CaptureResult late = check_lines(registry, {}, "c",
                                         {{header({"1826"}), advert(1000, "570164"), notify(5000, "9600")}});
  EXPECT_EQ(trace(late), (Strings{"named:capture@0", "band:capture@1000 power=100", "named:capture@3000 stale power=0",
                                  "band:capture@4000 stale power=0", "bike:capture@5000 power=150"}));
  EXPECT_EQ(late.decoded, 2u);  // the priming's values carry no field
}

TEST(Replay, TableFilterReportsSourcesOfOtherTables) {
  const Registry registry = make_registry({trainer_table("bike"), trainer_table("bike-pro"), trainer_table("trainer")});
  const CaptureResult result = check_lines(registry, "bike", "c", {{header({"1826"}), notify(1000, "9600")}});
  EXPECT_EQ(result.failures, (Strings{"c: decoded by bike-pro:capture, not by table bike",
                                      "c: decoded by trainer:capture, not by table bike"}));
}

// Only values messages that carry a field count as decoded: a table whose
// fields never apply decodes nothing.
TEST(Replay, MessagesWithoutFieldsAreNotDecoded) {
  core::Table gated = trainer_table("bike");
  gated.fields = {rule("power", rd(core::ReadType::u16le, 0))};
  gated.fields[0].only_when = u8(2) == n(1);
  const CaptureResult result = check_lines(make_registry({gated}), {}, "c",
                                           {{header({"1826"}), notify(1000, "960000"), notify(2000, "960000")}});
  EXPECT_EQ(result.failures, Strings{"c: no packet was decoded"});
  EXPECT_EQ(result.summary,
            "c: 2 packets in 0.0 min (60/min, longest gap 1.0 s), 0 decoded (0 %), 0 noted values, 0 confirmed, 0 marked "
            "wrong");
  EXPECT_EQ(result.samples.size(), 2u);  // still samples, for plotting
}

TEST(Replay, OutOfRangeCountsInTheSummary) {
  const CaptureResult result = check_lines(make_registry({trainer_table("bike")}), {}, "c",
                                           {{header({"1826"}), notify(1000, "88135a"), notify(1200, "88135a"),
                                             notify(1400, "88135a"), notify(1600, "96005a")}});
  EXPECT_TRUE(result.summary.ends_with("0 marked wrong; power out of range 3x")) << result.summary;
  EXPECT_EQ(result.decoded, 4u);  // cadence decoded each time
}

// Fixed decimals round an exact half to the even digit; the rate uses the
// unrounded minutes.
TEST(Replay, SummaryNumberFormats) {
  core::Table gated = trainer_table("bike", 60000);
  gated.fields = {rule("power", rd(core::ReadType::u16le, 0))};
  gated.fields[0].only_when = u8(2) == n(1);
  const Registry registry = make_registry({gated});

  // Latest time 15 s: 0.25 min shows as 0.2, and 2 packets make 8/min.
  const CaptureResult quarter = check_lines(registry, {}, "c",
                                            {{header({"1826"}), notify(0, "960001"), notify(250, "960001"),
                                              note(2500, {{"power", 1}}), note(3500, {{"power", 1}}), note(15000, {})}});
  EXPECT_EQ(quarter.summary,
            "c: 2 packets in 0.2 min (8/min, longest gap 0.2 s), 2 decoded (100 %), 2 noted values, 0 confirmed, 0 "
            "marked wrong");
  EXPECT_EQ(quarter.failures, (Strings{"c: at 2 s the rider noted power=1, the table decodes 150",
                                       "c: at 4 s the rider noted power=1, the table decodes 150"}));

  // One packet of eight decoded: 12.5 % shows as 12.
  std::vector<Line> eighth{header({"1826"}), notify(1000, "960001")};
  for (std::uint64_t t = 2000; t <= 8000; t += 1000) eighth.push_back(notify(t, "960000"));
  EXPECT_EQ(check_lines(registry, {}, "c", eighth).summary,
            "c: 8 packets in 0.1 min (60/min, longest gap 1.0 s), 1 decoded (12 %), 0 noted values, 0 confirmed, 0 "
            "marked wrong");
}

TEST(Replay, BadHexEndsTheCheck) {
  const Registry registry = make_registry({trainer_table("bike")});
  Line::Packet read_packet = notify(500, "zz").packet()->owned();
  read_packet.kind = capture::PacketKind::read;  // never looked at
  const Line read{read_packet};
  const CaptureResult result =
      check_lines(registry, {}, "c", {{header({"1826"}), read, notify(1000, "9600"), notify(2000, "960")}});
  EXPECT_EQ(result, failed("c: hex with an odd number of digits"));
  EXPECT_EQ(check_lines(registry, {}, "c", {{header({"1826"}), advert(1000, "57xx")}}), failed("c: not hex"));
}

// ---- the judging of notes and confirmations against a plain reading of its rules

struct Judged {
  Strings failures;
  std::uint64_t noted = 0;
  std::uint64_t confirmed = 0;
  std::uint64_t wrong = 0;
};

// Every question scans every sample or every line: slow and plainly right.
Judged reference_judgement(const Registry& registry, const std::vector<Line>& lines,
                           const std::vector<DecodedSample>& samples) {
  const auto in_window = [](std::uint64_t sample_t, std::uint64_t t) {
    return sample_t <= t ? t - sample_t <= 8000 : sample_t - t <= 2000;
  };
  const auto allowed = [&registry](std::string_view key, double value) {
    const Tolerance tolerance = registry.tolerance(key);
    return std::fmax(std::fabs(value) * tolerance.pct / 100, tolerance.abs) + 1e-9;
  };
  const auto table_of = [](std::string_view source) { return source.substr(0, source.find(':')); };
  const auto number = [](double value) { return text::plain_number_text(value); };
  const auto seconds = [](std::uint64_t t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", static_cast<double>(t) / 1000);
    return std::string(text);
  };

  Judged out;
  for (const Line& line : lines) {
    if (const auto* note = line.note()) {
      for (const auto& [key, value] : note->values) {
        if (registry.bundle.field(key) == nullptr) continue;
        ++out.noted;
        std::vector<double> candidates;
        for (const DecodedSample& s : samples) {
          const auto found = s.values.find(key);
          if (!s.stale && in_window(s.t, note->t) && found != s.values.end()) candidates.push_back(found->second);
        }
        const std::string said = "L: at " + seconds(note->t) + " s the rider noted " + key + "=" + number(value);
        if (candidates.empty()) {
          out.failures.push_back(said + ", but nothing was decoded then");
        } else if (std::ranges::none_of(candidates,
                                        [&](double c) { return std::fabs(c - value) <= allowed(key, value); })) {
          double nearest = candidates.front();
          for (double c : candidates) {
            if (std::fabs(c - value) < std::fabs(nearest - value)) nearest = c;
          }
          out.failures.push_back(said + ", the table decodes " + number(nearest));
        }
      }
    } else if (const auto* confirm = line.confirm(); confirm != nullptr && confirm->ok) {
      ++out.confirmed;
      std::optional<double> last;
      for (const DecodedSample& s : samples) {
        const auto found = s.values.find(confirm->field);
        if (s.t <= confirm->t && s.source_id == confirm->source_id && found != s.values.end()) last = found->second;
      }
      const std::string said = "L: the rider confirmed " + confirm->field + "=" + number(confirm->shown) + " at " +
                               seconds(confirm->t) + " s, the table now decodes ";
      if (!last) {
        out.failures.push_back(said + "nothing");
      } else if (!(std::fabs(*last - confirm->shown) < 1e-6)) {
        out.failures.push_back(said + number(*last));
      }
    } else if (confirm != nullptr) {
      ++out.wrong;
      const bool later = std::ranges::any_of(lines, [&](const Line& other_line) {
        const auto* other = other_line.confirm();
        return other != nullptr && other->ok && other->t > confirm->t && other->field == confirm->field &&
               table_of(other->source_id) == table_of(confirm->source_id);
      });
      const bool console = confirm->console && std::ranges::any_of(samples, [&](const DecodedSample& s) {
                             const auto found = s.values.find(confirm->field);
                             return !s.stale && in_window(s.t, confirm->t) && found != s.values.end() &&
                                    std::fabs(found->second - *confirm->console) <=
                                        allowed(confirm->field, *confirm->console);
                           });
      if (later || console) continue;
      out.failures.push_back("L: the rider marked " + confirm->field + " wrong at " + seconds(confirm->t) +
                             " s (Ivra showed " + number(confirm->shown) + ", " +
                             (confirm->console ? "the console showed " + number(*confirm->console)
                                               : std::string("no console value was given")) +
                             ")");
    }
  }
  return out;
}

// Checks `lines` with label "L" and compares the judging with the reference
// over the same decoded samples: the failures and the summary's counts.
void expect_judged_as_reference(const Registry& registry, const std::vector<Line>& lines) {
  const CaptureResult result = check_lines(registry, {}, "L", lines);
  const Judged judged = reference_judgement(registry, lines, result.samples);
  CaptureResult expected = result;
  expected.failures = result.decoded == 0 ? Strings{"L: no packet was decoded"} : Strings{};
  expected.failures.insert(expected.failures.end(), judged.failures.begin(), judged.failures.end());
  const std::size_t counts = result.summary.find(" %), ") + 5;
  expected.summary = result.summary.substr(0, counts) + std::to_string(judged.noted) + " noted values, " +
                     std::to_string(judged.confirmed) + " confirmed, " + std::to_string(judged.wrong) + " marked wrong";
  EXPECT_EQ(result, expected);
}

std::string u16le(std::uint16_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t byte : {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)}) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// Two notify tables on the same characteristic and a broadcast table, so
// that several sources decode power at once.
Registry registry_of_three_sources(Tolerance power, Tolerance cadence) {
  core::Table band = broadcast_table("band", 0x0157);
  band.fields = {rule("power", u8(0))};
  Registry registry = make_registry({trainer_table("bike", 3000), trainer_table("bike-pro", 20000), band}, power);
  registry.tolerances["cadence"] = cadence;
  return registry;
}

// Small random captures, with times out of order, values that tie and
// repeat, several sources and confirmations of sources never seen.
TEST(ReplayJudging, AgreesWithThePlainReadingOnRandomCaptures) {
  std::mt19937_64 random(20240501);
  const auto pick = [&random](const auto& choices) { return choices[random() % std::size(choices)]; };
  const std::uint16_t powers[] = {0, 1, 2, 148, 150, 152, 300};
  const double noted[] = {0, 1, 1.5, 2, 148, 149, 150, 151, 152, 300, 305.5, -4};
  const std::string sources[] = {"bike:capture", "bike-pro:capture", "band:capture", "bike:other", "ghost:capture"};
  const std::string fields[] = {"power", "power", "cadence", "speed"};
  const Tolerance tolerances[] = {{0, 0}, {2, 0}, {0, 2}, {1, 1.5}, {std::numeric_limits<double>::quiet_NaN(), 3}};

  for (int round = 0; round < 3000; ++round) {
    const Registry registry = registry_of_three_sources(pick(tolerances), pick(tolerances));
    std::vector<Line> lines{header({"1826"})};
    std::uint64_t now = random() % 3000;
    const std::size_t count = random() % 60;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t roll = random() % 100;
      if (roll < 15) {
        now = random() % (now + 1);  // back in time
      } else if (roll < 17) {
        now += 70000;  // a long silence
      } else {
        now += random() % 3000;
      }
      const std::uint64_t kind = random() % 100;
      if (kind < 35) {
        std::string data = u16le(pick(powers));
        if (random() % 2 == 0) data += pick(std::array{"00", "5a", "5b"});  // cadence 0, 90, 91
        lines.push_back(notify(now, data));
      } else if (kind < 45) {
        lines.push_back(advert(now, "5701" + u16le(pick(powers)).substr(0, 2)));
      } else if (kind < 65) {
        std::map<std::string, double> values{{pick(fields), pick(noted)}};
        if (random() % 3 == 0) values[pick(fields)] = pick(noted);
        lines.push_back(note(now, values));
      } else {
        const bool ok = kind < 82;
        const std::optional<double> console = random() % 2 == 0 ? std::optional(pick(noted)) : std::nullopt;
        lines.push_back(confirm(now, pick(sources), pick(noted), ok, console, pick(fields)));
      }
    }
    SCOPED_TRACE(round);
    expect_judged_as_reference(registry, lines);
    if (HasFailure()) return;  // one case tells the story
  }
}

// Cases the random captures rarely reach: the edges of windows where the
// search cuts time into blocks, both ends of time, and distances that
// rounding makes equal.
TEST(ReplayJudging, AgreesWithThePlainReadingAtEdges) {
  const Registry registry = registry_of_three_sources({}, {});
  std::vector<std::vector<Line>> captures;
  // Notes at consecutive times, some near the start of time, the others
  // around a window that starts exactly where a block starts (blocks of
  // 10001 ms), each with samples at and just beyond both ends of its window.
  std::vector<std::uint64_t> times;
  for (std::uint64_t t = 7990; t <= 8010; ++t) times.push_back(t);
  for (std::uint64_t t = 37980; t <= 38030; ++t) times.push_back(t);
  for (std::uint64_t t : times) {
    std::vector<Line> lines{header({"1826"})};
    std::uint16_t power = 10;
    for (std::uint64_t at : {t - std::min<std::uint64_t>(t, 8001), t - std::min<std::uint64_t>(t, 8000), t,
                             t + 2000, t + 2001}) {
      lines.push_back(notify(at, u16le(power++)));
    }
    for (double value : {9.0, 10.0, 11.0, 13.0, 14.0, 15.0}) lines.push_back(note(t, {{"power", value}}));
    captures.push_back(lines);
  }
  // The last moments of time: windows cut short at the end.
  captures.push_back({header({"1826"}), notify(kEndOfTime - 9000, "0a00"), notify(kEndOfTime - 3000, "0b00"),
                      notify(kEndOfTime, "0c00"), note(kEndOfTime - 1000, {{"power", 12}}),
                      note(kEndOfTime - 1000, {{"power", 9}}), note(kEndOfTime, {{"power", 10}}),
                      confirm(kEndOfTime, "bike:capture", 7, false, 11)});
  // 1 and 2 are equally far from 1e20 once rounded, though 2 is nearer.
  captures.push_back({header({"1826"}), notify(9000, "0100"), notify(9500, "0200"), notify(9600, "0100"),
                      note(10000, {{"power", 1e20}}), note(10000, {{"power", -1e20}})});
  for (const std::vector<Line>& lines : captures) {
    SCOPED_TRACE(text::json_text(lines.back().serialize()));
    expect_judged_as_reference(registry, lines);
  }
}

// Captures made to make the judging slow: half notifications, half lines
// that each ask about many samples or lines. Each is checked well within a
// blink even in a debug build.
TEST(ReplayJudging, CraftedCapturesStayFast) {
  constexpr std::uint64_t kHalf = 20000;
  const auto power_data = [](std::uint64_t i) { return u16le(static_cast<std::uint16_t>(100 + i % 300)); };
  struct Case {
    std::string name;
    std::function<std::uint64_t(std::uint64_t)> packet_time;
    std::function<Line(std::uint64_t)> judged_line;
  };
  const std::uint64_t end = (kHalf - 1) * 250;
  const Case cases[] = {
      {"wrong marks that nothing excuses", [](std::uint64_t i) { return i * 250; },
       [end](std::uint64_t) { return confirm(end, "bike:capture", 1, false); }},
      {"notes that do not hold, all at one time", [](std::uint64_t i) { return i / 2; },
       [](std::uint64_t) { return note(8000, {{"power", 3000}}); }},
      {"right-confirmations of a source never seen", [](std::uint64_t i) { return i * 250; },
       [end](std::uint64_t) { return confirm(end, "ghost:capture", 1, true); }},
      {"notes over packets recorded backwards in time", [](std::uint64_t i) { return (kHalf - 1 - i) * 250; },
       [](std::uint64_t i) { return note(i * 250, {{"power", 3000}}); }},
      {"notes that rounding makes equally far from every value", [](std::uint64_t i) { return i / 2; },
       [](std::uint64_t) { return note(8000, {{"power", 1e20}}); }},
      {"wrong marks whose console value matches nothing", [](std::uint64_t i) { return i / 2; },
       [](std::uint64_t) { return confirm(8000, "bike:capture", 1, false, 3000); }},
  };
  const Registry registry = make_registry({trainer_table("bike")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Line> lines{header({"1826"})};
    for (std::uint64_t i = 0; i < kHalf; ++i) lines.push_back(notify(c.packet_time(i), power_data(i)));
    for (std::uint64_t i = 0; i < kHalf; ++i) lines.push_back(c.judged_line(i));
    const auto start = std::chrono::steady_clock::now();
    const CaptureResult result = check_lines(registry, {}, "c", lines);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.failures.size(), kHalf);
    EXPECT_LT(took, std::chrono::seconds(2)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                             << " ms";
  }
}

}  // namespace
}  // namespace ivra::registry
