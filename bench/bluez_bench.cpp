// Notifications of a trainer, from the fake BlueZ on a private bus through
// the GDBus backend, the radio task and live decoding, to "values" events on
// GET /api/events, while recording, driven over HTTP as a person drives the
// app: the trainer shows in Devices, is chosen, and a recording that
// connects starts. The fake then sends Indoor Bike Data at a sustained 4/s
// and 1000/s; each power value carries a counter, so every "values" event
// is matched to its notification. Reported per rate: notifications sent,
// events received, lost, latency (the fake's send to the event's arrival
// here, both on CLOCK_MONOTONIC) median, 99th percentile and maximum, the
// part of it until the radio task took the notification, how many of the
// notifications the capture file holds, and how many recordings it took
// until Indoor Bike Data was the live source.
#include <gio/gio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ble/bluez_central.hpp"
#include "http_client.hpp"
#include "studio/start.hpp"
#include "support/fake_bluez_session.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ivra::studio;
using namespace std::chrono_literals;
using ivra::ble::testing::FakeBluezSession;

constexpr const char* kIndoorBikeData = "00002ad2-0000-1000-8000-00805f9b34fb";
// The counter's first power: far from the script's own 195..210 W, and
// 1000 + the largest count stays within the power field's range (to 4000 W).
constexpr int kFirstPower = 1000;

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Indoor Bike Data as the script's trainer sends it (speed, cadence,
// power), with power `watts`.
std::vector<std::uint8_t> bike_data(int watts) {
  return {0x44, 0x00, 0xb8, 0x0b, 0xb4, 0x00, static_cast<std::uint8_t>(watts & 0xff),
          static_cast<std::uint8_t>((watts >> 8) & 0xff)};
}

// The power of Indoor Bike Data in that layout, from its hex text; none
// for another layout.
std::optional<int> power_of_hex(const std::string& hex) {
  if (hex.size() != 16 || !hex.starts_with("4400")) return std::nullopt;
  return static_cast<int>(std::stoul(hex.substr(14, 2) + hex.substr(12, 2), nullptr, 16));
}

// The object path of the fake's characteristic `uuid`.
std::string characteristic_path(const FakeBluezSession& bluez, const std::string& uuid) {
  GDBusConnection* connection = bluez.connect();
  if (connection == nullptr) throw std::runtime_error("no connection to the private bus");
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                                                "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                                                G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr, nullptr);
  std::string found;
  if (reply != nullptr) {
    GVariantIter* objects = nullptr;
    const char* path = nullptr;
    GVariant* interfaces = nullptr;
    g_variant_get(reply, "(a{oa{sa{sv}}})", &objects);
    while (found.empty() && g_variant_iter_next(objects, "{&o@a{sa{sv}}}", &path, &interfaces)) {
      GVariant* properties =
          g_variant_lookup_value(interfaces, "org.bluez.GattCharacteristic1", G_VARIANT_TYPE_VARDICT);
      const char* value = nullptr;
      if (properties != nullptr && g_variant_lookup(properties, "UUID", "&s", &value) && value == uuid) found = path;
      if (properties != nullptr) g_variant_unref(properties);
      g_variant_unref(interfaces);
    }
    g_variant_iter_free(objects);
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  if (found.empty()) throw std::runtime_error("the fake has no characteristic " + uuid);
  return found;
}

// The "data: ..." texts of an event stream from `offset` on, each whole
// frame once; `offset` moves past them.
std::vector<std::string> frames_from(const std::string& received, std::size_t& offset) {
  std::vector<std::string> frames;
  for (;;) {
    const auto end = received.find("\n\n", offset);
    if (end == std::string::npos) return frames;
    if (received.compare(offset, 6, "data: ") == 0) frames.push_back(received.substr(offset + 6, end - offset - 6));
    offset = end + 2;
  }
}

// The fake on its private bus playing the trainer script, and the studio
// server over the shipped registry with the BlueZ backend on that bus, a
// captures folder of its own and one event stream, kept for both rates.
// The trainer is chosen in the session once.
struct Stack {
  fs::path captures = fs::temp_directory_path() / ("ivra-bluez-bench-" + std::to_string(::getpid()));
  FakeBluezSession bluez;
  std::string characteristic;
  std::unique_ptr<Runtime> runtime;
  std::optional<Running> running;
  std::unique_ptr<testing::StreamReader> events;
  std::size_t read_offset = 0;

  Stack() {
    fs::remove_all(captures);
    fs::create_directories(captures);
    if (auto missing = FakeBluezSession::missing()) throw std::runtime_error(*missing);
    if (auto failed = bluez.start(true, {"--script", IVRA_TEST_SUPPORT "/fake_bluez/trainer.json"})) {
      throw std::runtime_error(*failed);
    }
    characteristic = characteristic_path(bluez, kIndoorBikeData);
    // The backend opens the system bus, which is the fake's here.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bluez.address().c_str(), 1);
    runtime = std::make_unique<Runtime>();
    auto started = start(*runtime, IVRA_SHIPPED_REGISTRY, captures, std::nullopt, 0, false, {},
                         ivra::ble::bluez_system_central);
    if (!started) throw std::runtime_error(started.error());
    running.emplace(std::move(*started));
    events = std::make_unique<testing::StreamReader>(running->port, "/api/events");
    if (events->head().status != 200) throw std::runtime_error("GET /api/events failed");

    const std::string device = trainer_id();
    post("/api/session", json{{"device_id", device}});
  }

  ~Stack() {
    events.reset();
    if (running) (void)running->stop();
    runtime.reset();
    fs::remove_all(captures);
  }

  json get(const std::string& target) const {
    auto reply = testing::fetch(running->port, {.target = target});
    if (!reply || reply->status != 200) throw std::runtime_error("GET " + target + " failed");
    return json::parse(reply->body);
  }

  json post(const std::string& target, const json& body) const {
    auto reply = testing::fetch(running->port, {.method = "POST",
                                                .target = target,
                                                .headers = {{"Content-Type", "application/json"}},
                                                .body = body.dump()});
    if (!reply || reply->status != 200) {
      throw std::runtime_error("POST " + target + " failed: " + (reply ? reply->body : "no reply"));
    }
    return json::parse(reply->body);
  }

  // The trainer's id once it shows in GET /api/devices.
  std::string trainer_id() const {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const json& row : get("/api/devices")) {
        if (row.value("name", json()).is_string() && row["name"] == "Ivra Trainer") return row["device_id"];
      }
      std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("the trainer did not show in /api/devices");
  }

  // Reads the event stream, each event after what was read so far handed to
  // `take`, until `take` says it has what it waits for; fails with `what`
  // when that does not come in time.
  template <class Take>
  void read_events(Take take, const std::string& what) {
    bool done = false;
    events->read_until(
        [&](const std::string& received) {
          for (const std::string& frame : frames_from(received, read_offset)) {
            if (!done) done = take(json::parse(frame));
          }
          return done;
        },
        20s);
    if (!done) throw std::runtime_error(what + " did not come");
  }

  // Starts a recording that connects, waits until the trainer is connected
  // and gives the table of the live source once the first "values" event
  // has settled it.
  std::string record() {
    post("/api/record/start", json{{"connect", true}});
    read_events([](const json& event) { return event["type"] == "connected"; }, "the \"connected\" event");
    std::string live;
    read_events(
        [&](const json& event) {
          if (event["type"] == "source") live = event["source"].value("table", "");
          return event["type"] == "values";
        },
        "a \"values\" event");
    return live;
  }
};

Stack& stack() {
  static Stack made;
  return made;
}

double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0;
  std::sort(sorted.begin(), sorted.end());
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5)];
}

// The capture files in the folder.
std::set<fs::path> capture_files(const fs::path& folder) {
  std::set<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.insert(entry.path());
  }
  return files;
}

// The counters whose Indoor Bike Data notify lines `file` holds, each
// as often as it is there.
std::multiset<int> captured_counters(const fs::path& file) {
  std::multiset<int> counters;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const json parsed = json::parse(line, nullptr, false);
    if (!parsed.is_object() || parsed.value("kind", "") != "notify" || parsed.value("chr", "") != "2ad2") continue;
    if (auto power = power_of_hex(parsed.value("data", "")); power && *power >= kFirstPower) {
      counters.insert(*power - kFirstPower);
    }
  }
  return counters;
}

// What one run at one rate gave.
struct Run {
  std::vector<std::int64_t> sent;            // when each notification went out
  std::map<int, std::int64_t> arrived;       // counter -> its first "values" event's arrival
  int values_events = 0;                     // "values" events that carried a counter
  std::size_t captured = 0;                  // counters the capture file holds
  std::map<int, std::int64_t> radio_t;       // counter -> the event's "t": when the radio task took it (ms)
  int attempts = 0;                          // recordings started until the live source was right
};

// Records while the fake sends `count` notifications at `rate` a second.
Run measure(Stack& s, double rate, int count) {
  Run run;
  // Only the live source's values become events, and of the trainer's
  // standard sources (Indoor Bike Data, Cycling Power, Heart Rate) the one
  // whose values come first after connecting takes the live place: the
  // recording starts afresh until that is Indoor Bike Data.
  std::vector<fs::path> fresh;
  for (std::string live; live != "std-ftms-bike";) {
    if (++run.attempts > 10) throw std::runtime_error("Indoor Bike Data never became the live source");
    if (!fresh.empty()) s.post("/api/record/stop", json::object());
    const std::set<fs::path> before = capture_files(s.captures);
    live = s.record();
    const std::set<fs::path> after = capture_files(s.captures);
    fresh.clear();
    std::ranges::set_difference(after, before, std::back_inserter(fresh));
    if (fresh.size() != 1) throw std::runtime_error("the recording made no capture file of its own");
  }

  // Arrivals are read on a thread of their own and stamped as each read
  // returns. It stops once every counter came or when told to give up.
  std::atomic<std::int64_t> give_up_at = std::numeric_limits<std::int64_t>::max();
  std::thread reader([&] {
    s.events->read_until(
        [&](const std::string& received) {
          const std::int64_t now = monotonic_ns();
          for (const std::string& frame : frames_from(received, s.read_offset)) {
            if (frame.find(R"("type":"values")") == std::string::npos) continue;
            const json event = json::parse(frame);
            const json& power = event.at("fields").value("power", json());
            if (!power.is_number() || power.get<int>() < kFirstPower) continue;
            ++run.values_events;
            run.arrived.try_emplace(power.get<int>() - kFirstPower, now);
            run.radio_t.try_emplace(power.get<int>() - kFirstPower, event.at("t").get<std::int64_t>());
          }
          return static_cast<int>(run.arrived.size()) >= count || now >= give_up_at.load();
        },
        std::chrono::milliseconds(static_cast<long>(count / rate * 1000)) + 30s);
  });
  struct JoinReader {
    std::thread& reader;
    std::atomic<std::int64_t>& give_up_at;
    // Late events may still come: five seconds more at most.
    ~JoinReader() {
      give_up_at = monotonic_ns() + 5'000'000'000;
      reader.join();
    }
  };
  {
    JoinReader join{reader, give_up_at};
    GVariantBuilder payloads;
    g_variant_builder_init(&payloads, G_VARIANT_TYPE("aay"));
    for (int i = 0; i < count; ++i) {
      g_variant_builder_add_value(&payloads, ivra::ble::testing::byte_array(bike_data(kFirstPower + i)));
    }
    GVariant* started =
        s.bluez.control("NotifySequence", g_variant_new("(oaayd)", s.characteristic.c_str(), &payloads, rate));
    if (started == nullptr) throw std::runtime_error("the fake did not start the sequence");
    g_variant_unref(started);

    for (bool finished = false; !finished;) {
      std::this_thread::sleep_for(100ms);
      GVariant* reply = s.bluez.control("SequenceSent", nullptr);
      if (reply == nullptr) throw std::runtime_error("the fake does not tell what it sent");
      gboolean done = FALSE;
      GVariant* times = nullptr;
      g_variant_get(reply, "(b@ax)", &done, &times);
      gsize n = 0;
      const auto* data = static_cast<const std::int64_t*>(g_variant_get_fixed_array(times, &n, sizeof(std::int64_t)));
      run.sent.assign(data, data + n);
      g_variant_unref(times);
      g_variant_unref(reply);
      finished = done;
    }
  }

  s.post("/api/record/stop", json::object());
  const std::multiset<int> captured = captured_counters(fresh.front());
  for (int i = 0; i < count; ++i) run.captured += captured.contains(i) ? 1 : 0;
  return run;
}

void BluezNotificationsToValues(benchmark::State& state) {
  const auto rate = static_cast<double>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Run run;
    try {
      run = measure(stack(), rate, count);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    std::vector<double> latencies_ms;
    // Where the time goes: an event's "t" is the recording's clock when the
    // radio task took the notification, in whole ms from an instant this
    // program does not know. Taking the quickest notification's hop to the
    // radio task as 0 puts the clocks together (to within a millisecond):
    // what is left of each latency is the way from the radio task out
    // through the server to here.
    std::vector<double> to_radio_ms;
    double clock_gap_ms = std::numeric_limits<double>::max();
    for (const auto& [counter, at] : run.arrived) {
      if (counter < 0 || counter >= static_cast<int>(run.sent.size())) continue;
      const double sent_ms = static_cast<double>(run.sent[static_cast<std::size_t>(counter)]) / 1e6;
      latencies_ms.push_back(static_cast<double>(at) / 1e6 - sent_ms);
      to_radio_ms.push_back(static_cast<double>(run.radio_t[counter]) - sent_ms);
      clock_gap_ms = std::min(clock_gap_ms, to_radio_ms.back());
    }
    for (double& ms : to_radio_ms) ms -= clock_gap_ms;
    const std::size_t sent = run.sent.size();
    const double send_span_s = sent > 1 ? static_cast<double>(run.sent.back() - run.sent.front()) / 1e9 : 0;
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["sent_per_s"] = send_span_s > 0 ? static_cast<double>(sent - 1) / send_span_s : 0;
    state.counters["values"] = static_cast<double>(run.values_events);
    state.counters["lost"] = static_cast<double>(sent - std::min(sent, run.arrived.size()));
    state.counters["median_ms"] = percentile(latencies_ms, 0.5);
    state.counters["p99_ms"] = percentile(latencies_ms, 0.99);
    state.counters["max_ms"] = percentile(latencies_ms, 1.0);
    state.counters["radio_p99_ms"] = percentile(to_radio_ms, 0.99);
    state.counters["radio_max_ms"] = percentile(to_radio_ms, 1.0);
    state.counters["captured"] = static_cast<double>(run.captured);
    state.counters["attempts"] = run.attempts;
    state.counters["capture_missing"] = static_cast<double>(static_cast<std::size_t>(count) - run.captured);
  }
}

// Arguments: notifications a second, and how many: ten seconds at 4/s,
// three at 1000/s.
BENCHMARK(BluezNotificationsToValues)
    ->ArgNames({"rate", "count"})
    ->Args({4, 40})
    ->Args({1000, 3000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
