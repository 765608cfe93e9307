/*
 * Checks which bundles Core::from_bundle accepts and, for the others, the exact sentence it
 * returns. One loop runs a table of cases: each takes a freshly built valid bundle, changes it
 * through its mutate function and compares the outcome with the wanted text. Many limits are tried
 * on both sides, with the last accepted value and the first refused. Cases with two problems at
 * once pin the order of the checks, since a single problem is reported.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "builders.hpp"

namespace ivra::core {
namespace {

using namespace testing;

// A valid bundle: a notify table "trainer" with a three-part layout, start
// and poll writes, and a broadcast table "band".
Bundle base() {
  Bundle b;
  b.fields = {make_field("power"), make_field("cadence"), make_field("speed", FieldType::decimal, 1),
              make_field("hr_list", FieldType::list)};
  Table trainer = notify_table("trainer");
  // Rules name parts by index, so the order counts: flags is 0, power 1 and cadence 2. A case that
  // shortens this list also has to drop the rules whose part is gone, or it adds a second problem.
  trainer.layout = Layout{1, {Part{"flags", {}, false, PartType::u8}, Part{"power", {}, false, PartType::i16le},
                              Part{"cadence", {}, false, PartType::u8}}};
  trainer.fields = {rule("power", part(1)), rule("cadence", part(2))};
  trainer.start = Writes{"1826", "2ad2", {{1, 2}}, 0, true};
  trainer.poll = Writes{"1826", "2ad2", {{3}}, 1000, false};
  Table band = broadcast_table("band");
  band.fields = {rule("cadence", u8(0))};
  b.tables = {trainer, band};
  return b;
}

// These look the table up by position at each use, so base() must keep the order. A reference held
// across a push_back on b.tables could dangle.
Table& trainer(Bundle& b) { return b.tables[0]; }
Table& band(Bundle& b) { return b.tables[1]; }

// A rate that passes the checks, for cases to spoil one member at a time. 65536 is one past the
// largest u16le value, 65535, so both readings wrap there.
RateSpec good_rate() { return RateSpec{rd(ReadType::u16le, 0), rd(ReadType::u16le, 2), 65536, 65536, 1.0 / 1024, 3000}; }

// A chain of nots `levels` deep over one read.
X deep(int levels) {
  X e = u8(0);
  // Starts at 1 because the read is a level too: deep(16) is fifteen nots over u8(0) and is
  // accepted, deep(17) is refused.
  for (int i = 1; i < levels; ++i) e = !e;
  return e;
}

// A balanced sum of `leaves` reads (2 × leaves − 1 nodes, shallow).
X wide(int leaves) {
  if (leaves == 1) return u8(0);
  // Halving keeps the tree shallow: wide(33) splits into 16 and 17 and ends with 65 nodes in 7
  // levels, so it is refused for its nodes and not its depth. leaves must be at least 1, as 0
  // would recurse without end.
  return wide(leaves / 2) + wide(leaves - leaves / 2);
}

// The trainer gets a fourth, repeating part and a list rule reading it.
void add_list(Bundle& b) {
  // Goes at the end, since only the last part may repeat. After the three base parts its index is
  // 3, the one the new rule reads.
  trainer(b).layout->parts.push_back(Part{"rr", {}, true, PartType::u8});
  trainer(b).fields.push_back(rule("hr_list", part(3)));
}

struct Case {
  const char* what;
  std::function<void(Bundle&)> mutate;
  std::string want;  // empty: the bundle is accepted
};

TEST(FromBundle, FirstProblemAsOneSentence) {
  const std::string ctl = ": that is control, which Ivra does not do";
  const std::string rate_msg =
      "table trainer: field power: the rate's counter, time, wraps (above 0) or stop time (at most 60 s) are not right";
  const std::string reads_msg = " reads a part that does not exist, or a rate it does not have";
  const std::string fixed_msg = "table trainer: match rules, only_when and instance read fixed positions only";
  const std::string list_msg = ": a list field reads the repeating part, and only a list field does";

  const std::vector<Case> cases = {
      {"the base", [](Bundle&) {}, ""},
      {"no tables", [](Bundle& b) { b.tables.clear(); }, ""},
      {"version 2 whatever the tables hold",
       [](Bundle& b) {
         b.version = 2;
         // A second problem, which must stay unreported because the version is checked before the
         // tables.
         trainer(b).reader = "x";
       },
       "bundle version 2 is not supported (this core reads 1)"},
      {"reader spelled with a capital", [](Bundle& b) { trainer(b).reader = "Notify"; },
       "table trainer: reader 'Notify' is not in this core"},
      {"notify table without notify", [](Bundle& b) { trainer(b).notify.reset(); },
       "table trainer: a notify table says which characteristic it reads"},
      {"no match rule", [](Bundle& b) { trainer(b).match.clear(); }, "table trainer: no match rule"},
      {"notify rule with nothing", [](Bundle& b) { trainer(b).match[0] = MatchRule{}; },
       "table trainer: a match rule needs a name, a company id or an advertised service"},
      {"notify rule with a service only",
       [](Bundle& b) {
         trainer(b).match[0] = MatchRule{};
         trainer(b).match[0].service = "1826";
       },
       ""},
      {"broadcast rule with a service only",
       [](Bundle& b) {
         // The service-only rule that a notify table may have is refused here: a broadcast table's
         // rule needs a company id or a name.
         band(b).match[0] = MatchRule{};
         band(b).match[0].service = "1826";
       },
       "table band: a match rule without a company id must name the device"},
      {"value 17 deep", [](Bundle& b) { trainer(b).fields[0].value = deep(17); },
       "table trainer: an expression is too large"},
      {"value 16 deep", [](Bundle& b) { trainer(b).fields[0].value = deep(16); }, ""},
      {"value of 65 nodes", [](Bundle& b) { trainer(b).fields[0].value = wide(33); },
       "table trainer: an expression is too large"},
      {"value of 64 nodes", [](Bundle& b) { trainer(b).fields[0].value = !wide(32); }, ""},
      {"match when too large", [](Bundle& b) { band(b).match[0].when = deep(17); },
       "table band: an expression is too large"},
      {"instance too large", [](Bundle& b) { band(b).instance = Instance{"ch", wide(33)}; },
       "table band: an expression is too large"},
      {"only_when of a rule too large", [](Bundle& b) { trainer(b).fields[1].only_when = deep(17); },
       "table trainer: an expression is too large"},
      {"unknown field", [](Bundle& b) { trainer(b).fields[1].key = "Power"; }, "table trainer: unknown field 'Power'"},
      {"33 parts", [](Bundle& b) { trainer(b).layout->parts.resize(33, Part{"p", {}, false, PartType::u8}); },
       "table trainer: a layout has at most 32 parts"},
      {"32 parts", [](Bundle& b) { trainer(b).layout->parts.resize(32, Part{"p", {}, false, PartType::u8}); }, ""},
      {"start on a broadcast table, before its frames",
       [](Bundle& b) { band(b).start = Writes{"1826", "2ad2", {}, 0, false}; },
       "table band: start goes with reader: notify"},
      {"poll on a broadcast table", [](Bundle& b) { band(b).poll = trainer(b).poll; },
       "table band: poll goes with reader: notify"},
      {"poll to the full form of 2ad9",
       [](Bundle& b) { trainer(b).poll->characteristic = "00002AD9-0000-1000-8000-00805F9B34FB"; },
       "table trainer: poll writes to a control point (2ad9)" + ctl},
      {"start to 2a66", [](Bundle& b) { trainer(b).start->characteristic = "2A66"; },
       "table trainer: start writes to a control point (2a66)" + ctl},
      {"start to a vendor control point",
       [](Bundle& b) { trainer(b).start->characteristic = "347B0012-7635-408B-8918-8FF3949CE592"; },
       "table trainer: start writes to a control point (347b00127635408b89188ff3949ce592)" + ctl},
      {"start with 17 frames", [](Bundle& b) { trainer(b).start->frames.assign(17, Bytes{1}); },
       "table trainer: start: 1 to 16 frames of 1 to 64 bytes"},
      {"start with 16 frames of 64 bytes", [](Bundle& b) { trainer(b).start->frames.assign(16, Bytes(64, 1)); }, ""},
      {"start with an empty frame", [](Bundle& b) { trainer(b).start->frames.push_back({}); },
       "table trainer: start: 1 to 16 frames of 1 to 64 bytes"},
      {"poll with a 65-byte frame", [](Bundle& b) { trainer(b).poll->frames[0] = Bytes(65, 1); },
       "table trainer: poll: 1 to 16 frames of 1 to 64 bytes"},
      {"poll without frames", [](Bundle& b) { trainer(b).poll->frames.clear(); },
       "table trainer: poll: 1 to 16 frames of 1 to 64 bytes"},
      {"poll every 199 ms", [](Bundle& b) { trainer(b).poll->every_ms = 199; },
       "table trainer: poll every_ms must be at least 200"},
      {"poll every 200 ms", [](Bundle& b) { trainer(b).poll->every_ms = 200; }, ""},
      {"start is checked before poll",
       [](Bundle& b) {
         // Both writes are now wrong, the poll's interval being under 200 and the start having no
         // frames; the start's sentence must win.
         trainer(b).poll->every_ms = 1;
         trainer(b).start->frames.clear();
       },
       "table trainer: start: 1 to 16 frames of 1 to 64 bytes"},
      {"first of two parts repeats",
       [](Bundle& b) {
         trainer(b).layout->parts.resize(2);
         trainer(b).layout->parts[0].repeat = true;
         // The cadence rule reads part 2, which the resize has just removed; dropping it leaves
         // the repeating first part as the sole problem.
         trainer(b).fields.pop_back();
       },
       "table trainer: only the last layout part may repeat"},
      {"a single repeating part",
       [](Bundle& b) {
         trainer(b).layout->parts = {Part{"rr", {}, true, PartType::u8}};
         // A single part is first and last at once, so it may repeat. The old rules are replaced
         // because they read parts 1 and 2, which no longer exist.
         trainer(b).fields = {rule("hr_list", part(0))};
       },
       ""},
      {"a list rule", add_list, ""},
      {"a list rule with a rate",
       [](Bundle& b) {
         // Has to come first: fields.back() on the next line is the list rule added here, not the
         // cadence rule.
         add_list(b);
         trainer(b).fields.back().rate = good_rate();
       },
       "table trainer: field hr_list: a rate cannot read a repeating part"},
      {"present_when reads a part", [](Bundle& b) { trainer(b).layout->parts[1].present_when = part(0); },
       "table trainer: layout part power: present_when reads fixed positions only"},
      {"present_when reads the rate", [](Bundle& b) { trainer(b).layout->parts[2].present_when = rate(); },
       "table trainer: layout part cadence: present_when reads fixed positions only"},
      {"present_when too deep", [](Bundle& b) { trainer(b).layout->parts[0].present_when = deep(17); },
       "table trainer: layout part flags: present_when reads fixed positions only"},
      {"present_when on fixed bytes", [](Bundle& b) { trainer(b).layout->parts[1].present_when = u8(0) & n(1); }, ""},
      {"table only_when reads a part", [](Bundle& b) { trainer(b).only_when = part(0); }, fixed_msg},
      {"match when reads the rate",
       [](Bundle& b) {
         trainer(b).match[0].when = rate();
       },
       fixed_msg},
      {"instance reads a part",
       [](Bundle& b) {
         // The band has no layout, yet the answer is about fixed positions and not about a part
         // that does not exist.
         band(b).instance = Instance{"ch", part(0)};
       },
       "table band: match rules, only_when and instance read fixed positions only"},
      {"a wheel in a condition is not refused", [](Bundle& b) { trainer(b).only_when = wheel(); }, ""},
      {"rule reads a part past the layout", [](Bundle& b) { trainer(b).fields[0].value = part(3); },
       "table trainer: field power" + reads_msg},
      {"rule reads a part without a layout", [](Bundle& b) { band(b).fields[0].value = part(0); },
       "table band: field cadence" + reads_msg},
      {"only_when reads a rate the rule lacks", [](Bundle& b) { trainer(b).fields[1].only_when = rate() > n(0); },
       "table trainer: field cadence" + reads_msg},
      {"value reads its own rate",
       [](Bundle& b) {
         // Without this the value would be refused, as rate() may be read only in a rule that has
         // a rate.
         trainer(b).fields[0].rate = good_rate();
         trainer(b).fields[0].value = rate() * n(60);
       },
       ""},
      {"rate stop 60000 ms", [](Bundle& b) {
         trainer(b).fields[0].rate = good_rate();
         trainer(b).fields[0].rate->stop_ms = 60000;
       }, ""},
      {"rate stop 60001 ms", [](Bundle& b) {
         trainer(b).fields[0].rate = good_rate();
         trainer(b).fields[0].rate->stop_ms = 60001;
       }, rate_msg},
      {"rate time unit 0", [](Bundle& b) {
         trainer(b).fields[0].rate = good_rate();
         trainer(b).fields[0].rate->time_unit = 0;
       }, rate_msg},
      {"rate count wrap NaN", [](Bundle& b) {
         trainer(b).fields[0].rate = good_rate();
         // NaN compares false with everything, so a check for count_wrap <= 0 would let it
         // through; the wrap has to be shown to be above 0.
         trainer(b).fields[0].rate->count_wrap = std::numeric_limits<double>::quiet_NaN();
       }, rate_msg},
      {"rate time wrap negative", [](Bundle& b) {
         trainer(b).fields[0].rate = good_rate();
         trainer(b).fields[0].rate->time_wrap = -1;
       }, rate_msg},
      {"rate counter reads the rate", [](Bundle& b) {
         trainer(b).fields[0].rate = good_rate();
         // The rate is worked out from this counter, so reading the rate here would be circular. A
         // rule's value may read it, its counter may not.
         trainer(b).fields[0].rate->count = rate();
       }, rate_msg},
      {"rate time reads a missing part", [](Bundle& b) {
         trainer(b).fields[0].rate = good_rate();
         // The layout has parts 0 to 2. A missing part in a rate's input gives the rate's own
         // sentence, not the one used for value and only_when.
         trainer(b).fields[0].rate->time = part(9);
       }, rate_msg},
      {"rate time too deep", [](Bundle& b) {
         trainer(b).fields[0].rate = good_rate();
         trainer(b).fields[0].rate->time = deep(17);
       }, rate_msg},
      {"list field without the repeating part", [](Bundle& b) { trainer(b).fields.push_back(rule("hr_list", part(0))); },
       "table trainer: field hr_list" + list_msg},
      {"scalar field reading the repeating part",
       [](Bundle& b) {
         add_list(b);
         // One use of part 3 anywhere in the tree is enough to refuse a scalar field, even beside
         // an ordinary part.
         trainer(b).fields[1].value = part(3) + part(0);
       },
       "table trainer: field cadence" + list_msg},
      {"duplicate table id",
       [](Bundle& b) {
         b.tables.push_back(b.tables[0]);
       },
       "table trainer: two tables have this id"},
      {"duplicate id is found at the second table's turn",
       [](Bundle& b) {
         b.tables.push_back(b.tables[0]);
         // The third table now has a repeated id and an unknown reader, but the band comes second
         // and is checked before it, so the band's missing match rule is what gets reported.
         b.tables.back().reader = "x";
         band(b).match.clear();
       },
       "table band: no match rule"},
      {"a colon in a table id could make one source id for two tables",
       [](Bundle& b) { b.tables[1].id = "band:2"; },
       "table band:2: a table id cannot hold ':'"},
      {"duplicate id comes before the table's own checks",
       [](Bundle& b) {
         b.tables.push_back(b.tables[1]);
         // The copy has two problems, and the shared id is the one reported: ids are compared
         // before match rules are looked at.
         b.tables.back().match.clear();
       },
       "table band: two tables have this id"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because mutate changes it and from_bundle takes it by move.
    Bundle b = base();
    c.mutate(b);
    auto core = Core::from_bundle(std::move(b));
    if (c.want.empty()) {
      EXPECT_TRUE(core.has_value()) << c.what << ": " << (core ? "" : core.error());
    } else {
      // ASSERT rather than EXPECT, because error() may be read only when there is no core; a
      // bundle wrongly accepted ends the test here.
      ASSERT_FALSE(core.has_value()) << c.what;
      EXPECT_EQ(core.error(), c.want) << c.what;
    }
  }
}

TEST(FromBundle, InitialState) {
  auto core = Core::from_bundle(base());
  ASSERT_TRUE(core.has_value());
  // The first bundle was handed over, so a second call to base() supplies an equal one to compare
  // with.
  EXPECT_EQ(core->bundle, base());
  EXPECT_TRUE(core->sources.empty());
  EXPECT_TRUE(core->in_use.empty());
  EXPECT_FALSE(core->notify_services.has_value());
  EXPECT_EQ(core->wheel_mm, 2105u);
  // One sum covers three settings that start at 0. With lost_ms and repeat_ms at 0, sources are
  // neither lost nor repeated.
  EXPECT_EQ(core->stale_floor_ms + core->repeat_ms + core->lost_ms, 0u);
}

}  // namespace
}  // namespace ivra::core
