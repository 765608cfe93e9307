// Notifications from a connected trainer through the radio task and live
// decoding to "values" events: whether a sustained rate loses any, and how
// long a notification takes to become an event (median and 99th
// percentile). The central is the in-process fake, so what is measured is
// the studio's own path: inbox, studio lock, capture line, engine, events.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "ble/fake_central.hpp"
#include "registry/registry.hpp"
#include "studio/radio_task.hpp"

namespace {

using namespace ivra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTrainer = "3ca90a29-9416-5108-892b-6b0ab8cbf8e2";
const std::string kIndoorBikeData = "00002ad2-0000-1000-8000-00805f9b34fb";

std::unique_ptr<ble::FakeCentral> trainer() {
  auto central = std::make_unique<ble::FakeCentral>();
  ble::PeripheralProperties properties;
  properties.local_name = "Ivra Trainer";
  properties.services = {"00001826-0000-1000-8000-00805f9b34fb"};
  central->known.push_back(ble::FakePeripheral{
      kTrainer, properties,
      {ble::Service{"00001826-0000-1000-8000-00805f9b34fb",
                    {ble::Characteristic{kIndoorBikeData, ble::notify, "2ad2"}}}}});
  return central;
}

// A studio recording the trainer with connect set, its engine from the
// shipped registry.
std::shared_ptr<studio::Studio> recording_studio(const std::filesystem::path& captures) {
  auto made = std::make_shared<studio::Studio>(IVRA_SHIPPED_REGISTRY, captures);
  auto loaded = registry::load(IVRA_SHIPPED_REGISTRY);
  if (!loaded) throw std::runtime_error("the shipped registry does not load");
  made->with_state([&](studio::StudioState& state) {
    studio::Session session;
    session.name = "Ivra Trainer";
    capture::Line::Header header{.format = "ivra-capture", .version = 1, .tool = "bench", .host = "linux",
                                 .started = "2026-01-01T00:00:00Z"};
    header.device.name = "Ivra Trainer";
    header.device.services = {"1826"};
    session.lines = {capture::Line{header}};
    session.device_id = kTrainer;
    session.recording.on = true;
    session.recording.connect = true;
    session.recording.started = Clock::now();
    session.live.core = loaded->core();
    state.session = std::move(session);
  });
  return made;
}

// Counts "values" events as they are sent, with the instant each came.
struct ValuesClock {
  std::mutex mutex;
  std::condition_variable more;
  std::vector<Clock::time_point> arrivals;
  studio::Listener listener;

  explicit ValuesClock(studio::Studio& studio) : listener(studio.event_sender.subscribe()) {
    listener.on_send([this] { more.notify_one(); });
  }

  // Reads events until `count` values events came or `within` passed.
  void collect(std::size_t count, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    std::unique_lock lock(mutex);
    while (arrivals.size() < count && Clock::now() < deadline) {
      while (auto text = listener.try_receive()) {
        if (text->find(R"("type":"values")") != std::string::npos) arrivals.push_back(Clock::now());
      }
      more.wait_for(lock, 1ms);
    }
  }
};

void NotificationsToValues(benchmark::State& state) {
  const auto rate = static_cast<std::size_t>(state.range(0));
  const std::size_t count = std::max<std::size_t>(rate * 2, 8);  // two seconds' worth
  const auto spacing = std::chrono::nanoseconds(1'000'000'000 / rate);
  const std::filesystem::path captures = std::filesystem::temp_directory_path() / "ivra-radio-bench";
  std::filesystem::create_directories(captures);

  for (auto _ : state) {
    auto studio = recording_studio(captures);
    auto owned = trainer();
    ble::FakeCentral* central = owned.get();
    auto [radio, inbox] = studio::radio_channel();
    std::thread task(studio::run_radio, studio,
                     [&owned]() -> std::expected<std::unique_ptr<ble::Central>, std::string> { return std::move(owned); },
                     std::move(inbox));
    radio.send({studio::Radio::Connect{kTrainer}});
    while (studio->with_state([](studio::StudioState& s) { return s.radio; }) != "connected") std::this_thread::sleep_for(1ms);

    ValuesClock values(*studio);
    std::vector<Clock::time_point> sent(count);
    std::thread consumer([&] { values.collect(count, 10s + spacing * count); });
    auto next = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      std::this_thread::sleep_until(next);
      // Indoor bike data: speed, cadence and a power that changes.
      const auto power = static_cast<std::uint8_t>(100 + i % 100);
      sent[i] = Clock::now();
      central->emit(ble::NotificationEvent{kTrainer, kIndoorBikeData, {0x44, 0x00, 0xb8, 0x0b, 0xb4, 0x00, power, 0x00}});
      next += spacing;
    }
    consumer.join();
    const auto elapsed = Clock::now() - sent.front();

    std::vector<double> latency_ms;
    for (std::size_t i = 0; i < std::min(count, values.arrivals.size()); ++i) {
      latency_ms.push_back(std::chrono::duration<double, std::milli>(values.arrivals[i] - sent[i]).count());
    }
    std::ranges::sort(latency_ms);
    const auto at = [&](double q) {
      return latency_ms.empty() ? 0.0 : latency_ms[static_cast<std::size_t>(q * static_cast<double>(latency_ms.size() - 1))];
    };
    state.counters["notifications"] = static_cast<double>(count);
    state.counters["lost"] = static_cast<double>(count - std::min(count, values.arrivals.size()));
    state.counters["per_s"] = static_cast<double>(values.arrivals.size()) / std::chrono::duration<double>(elapsed).count();
    state.counters["median_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);

    { studio::RadioSender last = std::move(radio); }  // the queue closes: the task leaves the trainer and ends
    task.join();
  }
  std::filesystem::remove_all(captures);
}

BENCHMARK(NotificationsToValues)->Arg(4)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
