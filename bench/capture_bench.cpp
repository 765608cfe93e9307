// Reading and writing a day-long recording: 24 hours of notifications at 4
// a second (345,600 packet lines) after one header, the size of capture a
// long indoor-training session leaves behind.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/helpers.hpp"
#include "capture/reader.hpp"
#include "capture/writer.hpp"
#include "simdjson_pass.hpp"

namespace {

using namespace ivra::capture;

// Counts packet lines only; the header adds one, which is why the reserve and the read-back checks
// use kPackets + 1.
constexpr std::size_t kPackets = 24 * 3600 * 4;

std::vector<Line> day_of_notifications() {
  std::vector<Line> lines;
  lines.reserve(kPackets + 1);
  Line::Header header{.format = std::string(kFormat), .version = kVersion, .tool = std::string(kTool),
                      .host = std::string(kHost), .started = "2024-05-01T10:00:00Z",
                      .device = {.name = "KICKR CORE 5A1B", .company_id = "0a05", .services = {"1826", "1818"}}};
  header.gatt = {GattService{.uuid = "1826", .characteristics = {{.uuid = "2ad2", .properties = {"notify"}}}}};
  lines.push_back(Line{header});
  // The casts keep the low byte, so the values wrap as i grows: for i = 300 the speed bytes are 2c
  // 01, the cadence byte is 34 (2100 mod 256) and the power byte 3c (3900 mod 256).
  for (std::size_t i = 0; i < kPackets; ++i) {
    // An indoor-bike data packet: flags, speed, cadence, power, changing.
    const std::uint8_t bytes[] = {0x44, 0x00, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                  static_cast<std::uint8_t>(i * 7), 0x00, static_cast<std::uint8_t>(i * 13), 0x00};
    // Four a second puts packets 250 ms apart, so the last one, i = 345,599, is at 86,399,750 ms,
    // one step short of 24 hours.
    lines.push_back(Line{Line::Packet{.t = i * 250, .kind = PacketKind::notify, .chr = "2ad2", .data = hex_text(bytes)}});
  }
  return lines;
}

// Built on the first call and kept until exit, so the benchmarks share one set of lines and pay
// for it once.
const std::vector<Line>& lines() {
  static const auto all = day_of_notifications();
  return all;
}

std::string capture_text() {
  std::string text;
  for (const auto& line : lines()) (void)write_line(text, line);
  return text;
}

// The first call builds lines() as well, so calling this ahead of a timed loop gets both out of
// the way.
const std::string& text() {
  static const auto all = capture_text();
  return all;
}

// The process id keeps two runs at the same time off each other's file. Within one run the file
// benchmarks share this path, so each removes the file when it ends.
std::filesystem::path scratch_path() {
  return std::filesystem::temp_directory_path() / ("ivra-capture-bench-" + std::to_string(::getpid()) + ".jsonl");
}

void BM_WriteToText(benchmark::State& state) {
  (void)text();  // built before timing
  for (auto _ : state) {
    // Starts empty in each iteration, so the time includes growing the string.
    std::string out;
    for (const auto& line : lines()) (void)write_line(out, line);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_WriteToText)->Unit(benchmark::kMillisecond);

// One system call a line, as the studio appends while recording.
void BM_WriteToFile(benchmark::State& state) {
  (void)text();
  const auto path = scratch_path();
  for (auto _ : state) {
    // O_TRUNC empties what the previous iteration wrote, so each one writes the whole capture from
    // the start. Opening and closing are timed too.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      state.SkipWithError("cannot create the scratch file");
      break;
    }
    for (const auto& line : lines()) (void)write_line(fd, line);
    ::close(fd);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_WriteToFile)->Unit(benchmark::kMillisecond);

void BM_ReadText(benchmark::State& state) {
  (void)text();
  for (auto _ : state) {
    auto read = read_text(text());
    // Checking the count keeps a reader that stops early from passing as a fast one. A failed read
    // is caught first, before its size is asked for.
    if (!read || read->size() != kPackets + 1) state.SkipWithError("the capture did not read back");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ReadText)->Unit(benchmark::kMillisecond);

// The yardstick: a plain simdjson on-demand pass over the same lines.
void BM_SimdjsonLines(benchmark::State& state) {
  // Made once outside the loop, so setting it up is not timed.
  ivra::bench::SimdjsonPass pass;
  for (auto _ : state) {
    const auto seen = pass.run(text());
    if (!seen) {
      state.SkipWithError("simdjson refused a line");
      return;
    }
    benchmark::DoNotOptimize(*seen);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_SimdjsonLines)->Unit(benchmark::kMillisecond);

void BM_ReadFile(benchmark::State& state) {
  const auto path = scratch_path();
  // Written before the loop, so only reading is timed, typically from the page cache and not from
  // the disk.
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text().data(), 1, text().size(), f);
    std::fclose(f);
  }
  for (auto _ : state) {
    auto read = read_file(path);
    if (!read || read->size() != kPackets + 1) state.SkipWithError("the capture did not read back");
    benchmark::DoNotOptimize(read);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
