// The registry's two heavy calls at a size people will reach: loading a
// registry of 200 tables (the shipped fields, the shipped tables copied
// under new ids) and the replay check of a day-long recording (24 hours of
// indoor-bike notifications at 4 a second, a note every minute), and of
// captures crafted to make the judging of notes and confirmations costly.
// The baseline feeds the day's notifications to a bare engine, so the
// replay's own cost shows as the difference.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/format.hpp"
#include "capture/helpers.hpp"
#include "registry/registry.hpp"
#include "registry/replay.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ivra;
using capture::Line;

constexpr std::size_t kTables = 200;
constexpr std::size_t kPackets = 24 * 3600 * 4;
const fs::path kShipped = IVRA_SHIPPED_REGISTRY;

std::string file_text(const fs::path& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// A registry folder of the shipped fields and kTables tables, made once and
// removed at exit.
struct BigRegistry {
  fs::path root = fs::temp_directory_path() / ("ivra-registry-bench-" + std::to_string(::getpid()));

  BigRegistry() {
    fs::remove_all(root);
    fs::create_directories(root / "tables");
    fs::copy(kShipped / "fields", root / "fields");
    std::vector<fs::path> shipped;
    for (const auto& entry : fs::directory_iterator(kShipped / "tables")) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".yaml") && !name.ends_with(".vectors.yaml")) shipped.push_back(entry.path());
    }
    std::ranges::sort(shipped);
    for (std::size_t i = 0; i < kTables; ++i) {
      const fs::path& model = shipped[i % shipped.size()];
      const std::string old_id = model.stem().string();
      const std::string new_id = "t" + std::to_string(i) + "-" + old_id;
      std::string text = file_text(model);
      const std::string line = "\nid: " + old_id + "\n";
      text.replace(text.find(line), line.size(), "\nid: " + new_id + "\n");
      std::ofstream(root / "tables" / (new_id + ".yaml"), std::ios::binary) << text;
    }
  }
  ~BigRegistry() { fs::remove_all(root); }
};

void BM_Load200Tables(benchmark::State& state) {
  static const BigRegistry folder;
  for (auto _ : state) {
    auto registry = registry::load(folder.root);
    if (!registry) state.SkipWithError(registry.error().front().c_str());
    benchmark::DoNotOptimize(registry);
  }
}
BENCHMARK(BM_Load200Tables)->Unit(benchmark::kMillisecond);

const registry::Registry& shipped_registry() {
  static const registry::Registry registry = *registry::load(kShipped);
  return registry;
}

// An indoor-bike data packet: flags 0x0244 (speed, cadence, power, heart
// rate), every value moving.
std::vector<std::uint8_t> bike_packet(std::size_t i) {
  const std::uint16_t power = static_cast<std::uint16_t>(100 + i % 300);
  return {0x44, 0x02, static_cast<std::uint8_t>(i), 0x09, static_cast<std::uint8_t>(150 + i % 30), 0x00,
          static_cast<std::uint8_t>(power), static_cast<std::uint8_t>(power >> 8), static_cast<std::uint8_t>(120 + i % 40)};
}

const std::vector<Line>& day_of_riding() {
  static const std::vector<Line> lines = [] {
    std::vector<Line> out;
    out.reserve(kPackets + kPackets / 240 + 1);
    Line::Header header{.format = std::string(capture::kFormat), .version = capture::kVersion,
                        .tool = std::string(capture::kTool), .host = std::string(capture::kHost),
                        .started = "2024-05-01T10:00:00Z", .device = {.name = "KICKR", .services = {"1826"}}};
    out.push_back(Line{header});
    for (std::size_t i = 0; i < kPackets; ++i) {
      out.push_back(Line{Line::Packet{.t = i * 250, .kind = capture::PacketKind::notify, .chr = "2ad2",
                                      .data = capture::hex_text(bike_packet(i))}});
      if (i % 240 == 239) {
        out.push_back(Line{Line::Note{.t = i * 250, .text = "power", .values = {{"power", 100.0 + i % 300}}}});
      }
    }
    return out;
  }();
  return lines;
}

void BM_CheckLinesDay(benchmark::State& state) {
  const registry::Registry& registry = shipped_registry();
  const std::vector<Line>& lines = day_of_riding();
  for (auto _ : state) {
    const registry::CaptureResult result = registry::check_lines(registry, "std-ftms-bike", "day", lines);
    if (!result.failures.empty()) state.SkipWithError(result.failures.front().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CheckLinesDay)->Unit(benchmark::kMillisecond);

// Captures made to cost the check the most: 40000 lines, half of them
// notifications and half lines of the rider that the check must judge.
enum class Crafted {
  wrong_marks,        // wrong marks that no later right-confirmation excuses
  notes_at_one_time,  // notes that do not hold, all in one window of samples
  unseen_source,      // right-confirmations of a source that never appeared
  out_of_order,       // notes that do not hold, over packets recorded backwards in time
};

std::vector<Line> crafted_capture(Crafted kind) {
  constexpr std::size_t kHalf = 20000;
  std::vector<Line> out;
  out.reserve(2 * kHalf + 1);
  Line::Header header{.format = std::string(capture::kFormat), .version = capture::kVersion,
                      .tool = std::string(capture::kTool), .host = std::string(capture::kHost),
                      .started = "2024-05-01T10:00:00Z", .device = {.name = "KICKR", .services = {"1826"}}};
  out.push_back(Line{header});
  // For the notes at one time, packets 0.5 ms apart, all within the notes'
  // window of 10 s; out of order, packets every 250 ms from the last time back.
  const auto packet_time = [kind](std::size_t i) -> std::uint64_t {
    if (kind == Crafted::notes_at_one_time) return i / 2;
    if (kind == Crafted::out_of_order) return (kHalf - 1 - i) * 250;
    return i * 250;
  };
  for (std::size_t i = 0; i < kHalf; ++i) {
    out.push_back(Line{Line::Packet{.t = packet_time(i), .kind = capture::PacketKind::notify, .chr = "2ad2",
                                    .data = capture::hex_text(bike_packet(i))}});
  }
  const std::uint64_t end = (kHalf - 1) * 250;
  for (std::size_t i = 0; i < kHalf; ++i) {
    switch (kind) {
      case Crafted::wrong_marks:
        out.push_back(Line{Line::Confirm{.t = end, .source_id = "std-ftms-bike:capture", .field = "power",
                                         .shown = 1, .console = {}, .ok = false}});
        break;
      case Crafted::notes_at_one_time:
        out.push_back(Line{Line::Note{.t = 8000, .text = "power", .values = {{"power", 5000.0}}}});
        break;
      case Crafted::unseen_source:
        out.push_back(Line{Line::Confirm{.t = end, .source_id = "ghost:capture", .field = "power", .shown = 1,
                                         .console = {}, .ok = true}});
        break;
      case Crafted::out_of_order:
        out.push_back(Line{Line::Note{.t = i * 250, .text = "power", .values = {{"power", 5000.0}}}});
        break;
    }
  }
  return out;
}

void BM_CheckLinesCrafted(benchmark::State& state, Crafted kind) {
  const registry::Registry& registry = shipped_registry();
  const std::vector<Line> lines = crafted_capture(kind);
  for (auto _ : state) {
    const registry::CaptureResult result = registry::check_lines(registry, "std-ftms-bike", "crafted", lines);
    if (result.failures.size() != 20000) state.SkipWithError("not one failure per judged line");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK_CAPTURE(BM_CheckLinesCrafted, wrong_marks, Crafted::wrong_marks)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckLinesCrafted, notes_at_one_time, Crafted::notes_at_one_time)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckLinesCrafted, unseen_source, Crafted::unseen_source)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckLinesCrafted, out_of_order, Crafted::out_of_order)->Unit(benchmark::kMillisecond);

// Baseline: the same notifications fed to a fresh engine, ticked every second.
void BM_EngineOnlyDay(benchmark::State& state) {
  const registry::Registry& registry = shipped_registry();
  const std::vector<Line>& lines = day_of_riding();
  for (auto _ : state) {
    core::Core engine = registry.core();
    core::Advertisement ad;
    ad.device_id = "capture";
    ad.services = {"1826"};
    ad.name = "KICKR";
    for (const core::Message& m : engine.on_advertisement(ad)) (void)engine.use_source(m.source_id(), 0);
    engine.on_connected("capture", 0);
    std::size_t messages = 0;
    for (const Line& line : lines) {
      const auto packet = line.packet();
      if (!packet) continue;
      if (packet->t % 1000 == 0) messages += engine.tick(packet->t).size();
      messages += engine.on_notification("capture", *packet->chr, packet->data->bytes, packet->t).size();
    }
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_EngineOnlyDay)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
