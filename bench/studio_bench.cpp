// The studio's HTTP server driven by clients in the same process, over the
// shipped registry and an empty captures folder:
// - GET /api/state over 1 and 8 keep-alive connections at once, against the
//   same request answered by the router in-process, without HTTP;
// - the time one event takes to reach 100 listeners of /api/events, against
//   the time it takes to reach one.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <benchmark/benchmark.h>

#include "event_listeners.hpp"
#include "http_client.hpp"
#include "studio/start.hpp"
#include "text/json_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ivra::studio;
using namespace std::chrono_literals;

const fs::path kRegistry = IVRA_SHIPPED_REGISTRY;

// An empty captures folder for the whole run, removed at exit.
const fs::path& captures_folder() {
  struct TempFolder {
    fs::path path = fs::temp_directory_path() / ("ivra-studio-bench-" + std::to_string(::getpid()));
    TempFolder() {
      fs::remove_all(path);
      fs::create_directories(path);
    }
    ~TempFolder() { fs::remove_all(path); }
  };
  static const TempFolder folder;
  return folder.path;
}

// The server as the app starts it, on a port the system chooses.
struct AppServer {
  Runtime runtime;
  Running running = started(runtime);
  ~AppServer() { (void)running.stop(); }

  static Running started(Runtime& runtime) {
    auto running = start(runtime, kRegistry, captures_folder(), std::nullopt, 0, false);
    if (!running) throw std::runtime_error(running.error());
    return std::move(*running);
  }
};

void BM_StateOverHttp(benchmark::State& state) {
  static AppServer server;  // shared by the threads, stopped at exit
  ivra::studio::testing::HttpClient client(server.running.port);
  const ivra::studio::testing::HttpRequest request{.target = "/api/state"};
  for (auto _ : state) {
    const auto reply = client.send(request);
    if (!reply || reply->status != 200) {
      state.SkipWithError("GET /api/state failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateOverHttp)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What the server does for the request besides HTTP: the host check, the
// route lookup and the handler.
void BM_StateInProcess(benchmark::State& state) {
  const Router routes = router(std::make_shared<Studio>(kRegistry, captures_folder()), radio_channel().first);
  const std::uint16_t port = 8000;
  for (auto _ : state) {
    Request request{.method = "GET", .path = "/api/state", .host = "127.0.0.1:" + std::to_string(port)};
    if (refuse_foreign(request, port)) {
      state.SkipWithError("host refused");
      break;
    }
    const Route* route = std::get<const Route*>(find_route(routes.routes, request.method, request.path));
    Outcome outcome = route->handler(routes.app, request);
    if (std::get<Response>(outcome).status != 200) {
      state.SkipWithError("GET /api/state failed");
      break;
    }
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateInProcess)->Unit(benchmark::kMicrosecond);

// One event from `Studio::emit` until every listener has read its frame.
void BM_EventToListeners(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  ivra::bench::EmittingServer server(kRegistry, captures_folder());
  ivra::bench::EventListeners listeners(server.running.port, count);
  if (!listeners.all_read("\r\n\r\n") || server.studio->event_sender.listeners() != count) {
    state.SkipWithError("the event streams did not open");
    return;
  }
  const nlohmann::json event = {{"type", "bench"}};
  const std::string frame = "data: " + ivra::text::json_text(event) + "\n\n";
  for (auto _ : state) {
    server.studio->emit(event);
    if (!listeners.all_read(frame)) {
      state.SkipWithError("a listener missed the event");
      break;
    }
  }
  state.counters["deliveries"] =
      benchmark::Counter(static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventToListeners)->ArgName("listeners")->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
