#include "core/feeder.hpp"

#include <gtest/gtest.h>

#include "builders.hpp"

namespace ivra::core {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

std::vector<Field> fields() { return {make_field("power"), make_field("hr")}; }

Writes start_frames(std::vector<Bytes> frames) { return Writes{"fff0", "fff1", std::move(frames), 0, true}; }

// A broadcast table that takes any advertisement named "Bike…", so the
// priming advertisement (no manufacturer data) makes a source that cannot
// be connected.
Table named_band() {
  Table t = broadcast_table("band");
  t.match = {MatchRule{}};
  t.match[0].name_prefix = "Bike";
  t.fields = {rule("power", u8(0))};
  return t;
}

// Notify tables: "strap" matched by name, with two start frames; "trainer"
// matched by service 1826, with one; "watch" matched by a name the device
// does not have.
Table strap() {
  Table t = notify_table("strap", "Bike");
  t.fields = {rule("hr", u8(1))};
  t.start = start_frames({{0x01}, {0x02}});
  return t;
}

Table trainer() {
  Table t = notify_table("trainer");
  t.match = {MatchRule{}};
  t.match[0].service = "1826";
  t.notify = Notify{"1826", "2ad2", 0};
  t.fields = {rule("power", u8(0))};
  t.start = start_frames({{0xaa}});
  return t;
}

Table watch() {
  Table t = notify_table("watch", "Watch");
  t.fields = {rule("hr", u8(0))};
  return t;
}

Core engine() { return make_core(fields(), {named_band(), strap(), trainer(), watch()}); }

// Each message as its type and the source it is about.
std::vector<std::string> about(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(std::string(m.type()) + " " + m.source_id());
  return out;
}

std::vector<std::string> data_of(const std::vector<Write>& writes) {
  std::vector<std::string> out;
  for (const Write& w : writes) out.push_back(w.data);
  return out;
}

// What priming answers and chooses, by the device presented and the choice.
TEST(Prime, ChoosesSourcesAndCollectsTheirStartWrites) {
  struct Case {
    std::string name;
    Device device;
    Choice choice;
    Strings messages;  // type and source of each message
    Strings in_use;
    Strings start_data;
  };
  const Device live{"live", {"180d", "1826"}, "Bike 1"};
  const Strings live_appeared{"source_appeared band:live", "values band:live", "source_appeared strap:live",
                              "source_appeared trainer:live"};
  const Case cases[] = {
      {"every connectable source, start writes in table order", live, EveryConnectable{}, live_appeared,
       {"strap:live", "trainer:live"}, {"01", "02", "aa"}},
      {"one named notify source", live, OneSource{"trainer:live"}, live_appeared, {"trainer:live"}, {"aa"}},
      {"one named broadcast source asks no connection", live, OneSource{"band:live"}, live_appeared,
       {"band:live"}, {}},
      {"services make the sources: without 1826 no trainer", {"capture", {"180d"}, "Bike 1"}, EveryConnectable{},
       {"source_appeared band:capture", "values band:capture", "source_appeared strap:capture"},
       {"strap:capture"}, {"01", "02"}},
      {"without a name only the services match", {"vector", {"1826"}, std::nullopt}, EveryConnectable{},
       {"source_appeared trainer:vector"}, {"trainer:vector"}, {"aa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core core = engine();
    const auto primed = prime(core, c.device, c.choice, 5000);
    ASSERT_TRUE(primed.has_value()) << primed.error();
    EXPECT_EQ(about(primed->messages), c.messages);
    EXPECT_EQ(core.in_use, c.in_use);
    EXPECT_EQ(data_of(primed->start_writes), c.start_data);
    // Every source was heard at `now`; every notify source of the device is
    // connected from then on, chosen or not.
    for (const auto& [id, source] : core.sources) {
      EXPECT_EQ(source.last_heard, 5000u) << id;
      if (!source.notify) continue;
      EXPECT_TRUE(source.notify->connected) << id;
      EXPECT_EQ(source.notify->next_poll_at, 5000u) << id;
    }
  }
}

// A named source the advertisement did not make fails the priming, which
// then neither chooses nor connects anything.
TEST(Prime, UnknownNamedSourceFailsBeforeConnecting) {
  Core core = engine();
  const auto primed = prime(core, {"live", {"180d"}, "Bike 1"}, OneSource{"strap:vector"}, 0);
  ASSERT_FALSE(primed.has_value());
  EXPECT_EQ(primed.error(), "no source 'strap:vector' has been heard");
  EXPECT_TRUE(core.in_use.empty());
  EXPECT_FALSE(core.sources.at("strap:live").notify->connected);
}

// Start writes come only from the connect asks that choosing makes: a
// source already chosen and connected asks none.
TEST(Prime, SourceAlreadyInUseGivesNoStartWrites) {
  Core core = engine();
  const Device live{"live", {"1826"}, std::nullopt};
  ASSERT_TRUE(prime(core, live, EveryConnectable{}, 0).has_value());
  const auto again = prime(core, live, EveryConnectable{}, 9000);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->messages.empty());
  EXPECT_TRUE(again->start_writes.empty());
}

TEST(Feed, AdvertisementsAndNotificationsSpeakOfTheDevice) {
  Core core = engine();
  const Device live{"live", {"180d"}, "Bike 1"};
  ASSERT_TRUE(prime(core, live, EveryConnectable{}, 0).has_value());

  // The device's services and name go with the manufacturer data heard.
  const Device seen{"aa:bb", {"1826"}, "Bike 2"};
  const std::vector<Message> heard = advertise(core, seen, Bytes{7}, 300, -60);
  EXPECT_EQ(about(heard), (Strings{"source_appeared band:aa:bb", "values band:aa:bb", "source_appeared strap:aa:bb",
                                   "source_appeared trainer:aa:bb"}));
  EXPECT_EQ(texts(heard)[1], R"({"fields":{"power":7},"rssi":-60,"source_id":"band:aa:bb","t":300,"type":"values"})");
  EXPECT_EQ(std::get<Message::SourceAppeared>(heard[2].kind).name, "Heart rate · Bike 2");

  const Bytes beat{0, 72};
  EXPECT_EQ(texts(notify(core, live, "2a37", beat, 1000)),
            Strings{R"({"fields":{"hr":72},"source_id":"strap:live","t":1000,"type":"values"})"});
  EXPECT_TRUE(notify(core, Device{"other", {}, std::nullopt}, "2a37", beat, 1000).empty());
}

}  // namespace
}  // namespace ivra::core
