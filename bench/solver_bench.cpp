// The byte-position solver on captures of three sizes:
// (a) one hour at 4 packets a second, 20-byte payloads, 50 notes naming
//     three fields; (b) 24 hours of the same; (c) 100,000 packets of 64
//     bytes with the same notes.
// For each: the solver alone (samples and notes given), the whole POST
// /api/solve over HTTP (registry load, snapshot, samples, solver, reply),
// and the time the studio's mutex is held by that request (the snapshot of
// the lines). The plain reference solver of the tests runs on (a) in the
// same process, as the baseline.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/helpers.hpp"
#include "http_client.hpp"
#include "reference_solver.hpp"
#include "studio/solver.hpp"
#include "studio/start.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace ivra::studio;
using ivra::capture::Line;

const fs::path kRegistry = IVRA_SHIPPED_REGISTRY;

struct Shape {
  std::uint64_t packets;
  std::uint64_t every_ms;
  std::size_t bytes;
};
constexpr Shape kShapes[] = {{4 * 3600, 250, 20}, {4 * 3600 * 24, 250, 20}, {100000, 250, 64}};

// A capture of `shape`: power u16le[2], cadence u8[4], speed u16le[6] in
// 0.01 km/h, noise elsewhere; 50 notes spread over it naming all three.
std::vector<Line> capture_of(const Shape& shape) {
  std::mt19937 random(1);
  Line::Header h{.format = "ivra-capture", .version = 1, .tool = "bench", .host = "linux", .started = "2024-05-01T10:00:00Z"};
  std::vector<Line> lines{Line{h}};
  const std::uint64_t note_every = shape.packets / 50;
  for (std::uint64_t i = 0; i < shape.packets; ++i) {
    const std::uint64_t t = i * shape.every_ms;
    const double s = static_cast<double>(t) / 1000;
    const auto power = static_cast<unsigned>(250 + 120 * std::sin(s / 9));
    const auto cadence = static_cast<unsigned>(80 + 15 * std::sin(s / 13));
    const auto speed = static_cast<unsigned>(3000 + 900 * std::sin(s / 17));
    std::vector<std::uint8_t> bytes(shape.bytes);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    bytes[2] = static_cast<std::uint8_t>(power);
    bytes[3] = static_cast<std::uint8_t>(power >> 8);
    bytes[4] = static_cast<std::uint8_t>(cadence);
    bytes[6] = static_cast<std::uint8_t>(speed);
    bytes[7] = static_cast<std::uint8_t>(speed >> 8);
    lines.push_back(Line{Line::Packet{.t = t, .kind = ivra::capture::PacketKind::notify, .chr = "2ad2",
                                      .data = ivra::capture::hex_text(bytes)}});
    if (i % note_every == note_every / 2) {
      lines.push_back(Line{Line::Note{.t = t, .text = "DISPLAY", .values = {{"power", power}, {"cadence", cadence},
                                                                         {"speed", std::round(speed / 10.0) / 10}}}});
    }
  }
  return lines;
}

struct Prepared {
  std::vector<Line> lines;
  std::vector<Sample> samples;
  NotedValues notes;
};

const Prepared& prepared(std::size_t shape) {
  static std::unique_ptr<Prepared> cache[3];
  if (!cache[shape]) {
    auto p = std::make_unique<Prepared>();
    p->lines = capture_of(kShapes[shape]);
    p->samples = Session::samples(p->lines, "2ad2");
    p->notes = noted_values(p->lines);
    cache[shape] = std::move(p);
  }
  return *cache[shape];
}

void BM_Solver(benchmark::State& state) {
  const Prepared& p = prepared(static_cast<std::size_t>(state.range(0)));
  const auto registry = ivra::registry::load(kRegistry);
  for (auto _ : state) benchmark::DoNotOptimize(solve_fields(p.samples, p.notes, registry ? &*registry : nullptr));
}

void BM_Reference(benchmark::State& state) {
  const Prepared& p = prepared(static_cast<std::size_t>(state.range(0)));
  const auto registry = ivra::registry::load(kRegistry);
  for (auto _ : state) {
    benchmark::DoNotOptimize(testing::reference_solve(p.lines, "2ad2", registry ? &*registry : nullptr));
  }
}

// A server over a studio whose session is the capture of `shape`.
struct SolveServer {
  Runtime runtime{2};
  std::shared_ptr<Studio> studio = std::make_shared<Studio>(kRegistry, fs::temp_directory_path());
  Running running = serve(runtime.context(), tcp::acceptor(runtime.context(), {net::ip::make_address_v4("127.0.0.1"), 0}),
                          router(studio, radio_channel().first));
  explicit SolveServer(const std::vector<Line>& lines) {
    Session s;
    s.name = "bench";
    s.from_file = true;
    LineLog log(lines);
    studio->with_state([&](StudioState& state) {
      s.lines = std::move(log);
      state.session = std::move(s);
    });
  }
  ~SolveServer() { (void)running.stop(); }
};

void BM_Route(benchmark::State& state) {
  SolveServer server(prepared(static_cast<std::size_t>(state.range(0))).lines);
  testing::HttpClient client(server.running.port, std::chrono::seconds(60));
  const testing::HttpRequest request{.method = "POST", .target = "/api/solve"};
  for (auto _ : state) {
    const auto reply = client.send(request);
    if (!reply || reply->status != 200) {
      state.SkipWithError("POST /api/solve failed");
      break;
    }
  }
}

// The one step of the route that holds the studio's mutex.
void BM_MutexHeld(benchmark::State& state) {
  SolveServer server(prepared(static_cast<std::size_t>(state.range(0))).lines);
  for (auto _ : state) benchmark::DoNotOptimize(server.studio->session_lines());
}

}  // namespace

BENCHMARK(BM_Solver)->DenseRange(0, 2)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Route)->DenseRange(0, 2)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexHeld)->DenseRange(0, 2)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reference)->Arg(0)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
