// The device table as GET /api/devices lists it: which devices, their rows
// with rates and gaps, and their order.
#include <gtest/gtest.h>

#include <filesystem>

#include "studio/studio.hpp"
#include "text/json_text.hpp"

namespace ivra::studio {
namespace {

using namespace std::chrono_literals;

// Folders that do not exist, whatever the working directory.
const std::filesystem::path kNowhere = std::filesystem::path(::testing::TempDir()) / "devices-test-nowhere";

// Each test gets its own studio and one fixed `now`. The entries' times and the query use that
// same instant, so ages come out exact however slowly the test runs.
struct Devices : ::testing::Test {
  Studio studio{kNowhere / "registry", kNowhere / "captures"};
  const Instant now = Clock::now();

  // Goes through `with_state`, as the tests' other table accesses do. Adding an id a second time
  // replaces its entry.
  void add(const std::string& id, DeviceEntry entry) {
    studio.with_state([&](StudioState& state) { state.devices[id] = std::move(entry); });
  }
  // Both ages count back from `now`, so a negative one places the time in the future. `first_ago`
  // should be no smaller than `last_ago`, or the device would be last heard before it was first
  // heard.
  DeviceEntry heard(Clock::duration first_ago, Clock::duration last_ago, std::uint64_t adverts = 1) const {
    DeviceEntry entry;
    entry.first_seen = now - first_ago;
    entry.last_seen = now - last_ago;
    entry.adverts = adverts;
    return entry;
  }
  std::vector<std::string> order() {
    std::vector<std::string> ids;
    for (const auto& row : studio.devices_json(now)) ids.push_back(row["device_id"]);
    return ids;
  }
};

TEST_F(Devices, ARowInFull) {
  DeviceEntry entry = heard(0s, 0s);
  entry.name = "KICKR CORE";
  entry.companies = {"0a05"};
  entry.services = {"1826", "1818"};
  entry.rssi = -61;
  entry.known = "Wahoo KICKR";
  entry.has_data = true;
  add("6f1d2c3e-0000-4000-8000-00000000abcd", entry);
  EXPECT_EQ(
      text::json_text(studio.devices_json(now)),
      R"([{"adverts":1,"companies":["0a05"],"device_id":"6f1d2c3e-0000-4000-8000-00000000abcd","has_data":true,"known":"Wahoo KICKR","longest_gap_s":0.0,"name":"KICKR CORE","per_min":60.0,"rssi":-61,"services":["1826","1818"],"silent_s":0}])");
  // The bare entry shows which fields become null and which become an empty list. It is row 1
  // because the recognised device sorts ahead of it. First heard 1 s ago with one advert, it gives
  // 60.0 per minute.
  add("b", heard(1s, 0s));
  EXPECT_EQ(text::json_text(studio.devices_json(now)[1]),
            R"({"adverts":1,"companies":[],"device_id":"b","has_data":false,"known":null,"longest_gap_s":0.0,"name":null,"per_min":60.0,"rssi":null,"services":[],"silent_s":0})");
}

// The rate is adverts over the time from first heard to `now`, not to last heard: 100 adverts over
// 100 s give 60.0 even with the last 59.9 s silent. That time counts as at least 1 s, so 3 adverts
// from the future give 180.0. Rates round to whole numbers and gaps to tenths, while silence drops
// its fraction and never goes below 0.
TEST_F(Devices, RatesGapsAndSilence) {
  struct Case {
    const char* label;
    DeviceEntry entry;
    double per_min;
    double longest_gap_s;
    long silent_s;
  };
  auto with_gap = [&](std::uint64_t gap) {
    DeviceEntry e = heard(0s, 0s);
    e.longest_gap_ms = gap;
    return e;
  };
  for (const Case& c : {
           Case{"ten over 20.5 s", heard(20500ms, 0s, 10), 29.0, 0.0, 0},
           Case{"half a minute rounds away from zero", heard(240s, 0s, 2), 1.0, 0.0, 0},  // 0.5 per minute
           Case{"gap 1450", with_gap(1450), 60.0, 1.5, 0},
           Case{"gap 1549", with_gap(1549), 60.0, 1.5, 0},
           Case{"gap 1550", with_gap(1550), 60.0, 1.6, 0},
           Case{"59.9 s silent", heard(100s, 59900ms, 100), 60.0, 0.0, 59},
           Case{"heard in the future", heard(-5s, -5s, 3), 180.0, 0.0, 0},
       }) {
    // The cases share one studio, so the table is emptied to leave a single row for each.
    studio.with_state([](StudioState& state) { state.devices.clear(); });
    add("d", c.entry);
    const auto rows = studio.devices_json(now);
    // Must stop the test on failure, since the lines below index `rows[0]`.
    ASSERT_EQ(rows.size(), 1u) << c.label;
    // Compared as text because JSON numbers compare by value, which would let an integer 60 pass
    // for 60.0.
    EXPECT_EQ(text::json_text(rows[0]["per_min"]), text::json_text(nlohmann::json(c.per_min))) << c.label;
    EXPECT_EQ(text::json_text(rows[0]["longest_gap_s"]), text::json_text(nlohmann::json(c.longest_gap_s))) << c.label;
    EXPECT_EQ(rows[0]["silent_s"], c.silent_s) << c.label;
  }
}

TEST_F(Devices, SilentDevicesAreHiddenNotForgotten) {
  // Exactly 60 s of silence already hides a device, while 59.9 s in the test above still lists it.
  add("silent", heard(120s, 60s, 5));
  add("fresh", heard(1s, 0s));
  EXPECT_EQ(order(), std::vector<std::string>{"fresh"});
  EXPECT_EQ(studio.with_state([](StudioState& state) { return state.devices.size(); }), 2u);
  studio.with_state([&](StudioState& state) {
    // Hearing the device again brings its row back with the old count carried on, 5 to 6.
    state.devices["silent"].last_seen = now;
    ++state.devices["silent"].adverts;
  });
  const auto rows = studio.devices_json(now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["adverts"], 6);
}

TEST_F(Devices, AnEmptyOrSilentTableListsNothing) {
  EXPECT_EQ(text::json_text(studio.devices_json(now)), "[]");
  add("a", heard(90s, 60s));
  EXPECT_EQ(text::json_text(studio.devices_json(now)), "[]");
}

TEST_F(Devices, Order) {
  auto named = [&](std::optional<std::string> name, std::optional<std::string> known = std::nullopt) {
    DeviceEntry e = heard(0s, 0s);
    e.name = std::move(name);
    e.known = std::move(known);
    return e;
  };
  add("id-1", named("zwift hub"));
  add("id-2", named(std::nullopt));
  add("id-3", named(std::nullopt, "Polar H10"));
  add("id-4", named("Wahoo"));
  // Ids 4, 5 and 0 tie once lower-cased, so id alone orders them: id-0, id-4, id-5.
  add("id-5", named("wahoo"));
  add("id-0", named("wahoo"));
  add("id-6", named("Éclair"));
  add("id-7", named("eclair"));
  add("id-8", named("KICKR", "Wahoo KICKR"));
  // Recognised first (named before unnamed), then named by lower-cased name
  // compared byte by byte ("é" sorts after every ASCII letter), then by id.
  EXPECT_EQ(order(), (std::vector<std::string>{"id-8", "id-3", "id-7", "id-0", "id-4", "id-5", "id-1", "id-6",
                                               "id-2"}));
}

}  // namespace
}  // namespace ivra::studio
