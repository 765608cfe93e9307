// A realistic day through the studio, measured in one run against a plain
// simdjson on-demand pass over the same file: the file read into memory,
// then every line's fields parsed (day_capture.hpp describes the day; it
// is written into a scratch folder at the start). Measured:
// - reading it with read_file, the day and its first hour;
// - opening it through the server's routes as the page does (POST
//   /api/session with the file, then GET /api/capture);
// - POST /api/solve for the vendor characteristic, POST /api/table/check
//   and POST /api/save of a table that reads it;
// - the server's resident memory after one open, and after eight opens
//   followed by a solve, a check and a save;
// - uploading it as the page does (POST /api/capture/upload with the file's
//   name and text as JSON) to a fresh server: the time, and the server's
//   highest resident memory, which the upload sets;
// - one event to 100 listeners of GET /api/events.
// The server runs as the app starts it, in a child process of its own (this
// program started with --serve), so that its memory is its own; a fresh one
// for the memory figures. A table of every figure, its ratio and its goal
// closes the run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "capture/reader.hpp"
#include "day_capture.hpp"
#include "event_listeners.hpp"
#include "http_client.hpp"
#include "simdjson_pass.hpp"
#include "studio/start.hpp"
#include "text/json_text.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ivra::studio::testing::HttpClient;
using ivra::studio::testing::HttpReply;
using ivra::studio::testing::HttpRequest;

const fs::path kShippedRegistry = IVRA_SHIPPED_REGISTRY;
constexpr std::string_view kTableId = "vt-trainer";
constexpr std::size_t kListeners = 100;

// The scratch folder of the run: a copy of the shipped registry (the save
// writes into it), a captures folder, the day and its first hour. Removed
// at exit.
struct Scratch {
  fs::path root = fs::temp_directory_path() / ("ivra-day-bench-" + std::to_string(::getpid()));
  fs::path registry = root / "registry";
  fs::path captures = root / "captures";
  fs::path day = root / "day.capture.jsonl";
  fs::path hour = root / "hour.capture.jsonl";

  Scratch() {
    fs::remove_all(root);
    fs::create_directories(captures);
    fs::copy(kShippedRegistry, registry, fs::copy_options::recursive);
    for (const auto& [path, hours] : {std::pair{day, 24}, std::pair{hour, 1}}) {
      if (auto written = ivra::support::write_day(path, hours); !written) throw std::runtime_error(written.error());
    }
  }
  ~Scratch() { fs::remove_all(root); }
};

// The whole file as text, empty when it cannot be read.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(fs::file_size(path), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) text.clear();
  return text;
}

const Scratch& scratch() {
  static const Scratch made;
  return made;
}

// Every timed run of each figure, in seconds (bytes for memory), for the
// closing table.
std::map<std::string, std::vector<double>>& figures() {
  static std::map<std::string, std::vector<double>> all;
  return all;
}

std::optional<double> median(const std::string& name) {
  const auto found = figures().find(name);
  if (found == figures().end() || found->second.empty()) return std::nullopt;
  std::vector<double> runs = found->second;
  std::ranges::sort(runs);
  const std::size_t n = runs.size();
  return n % 2 == 1 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2;
}

// Runs `work` once per iteration, timing it by hand (work that fails ends
// the benchmark with its text) and recording the time under `name`.
void timed(benchmark::State& state, const std::string& name, const std::function<std::optional<std::string>()>& work,
           const std::function<void()>& after = {}) {
  for (auto _ : state) {
    const auto begin = Clock::now();
    const std::optional<std::string> failure = work();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (failure) {
      state.SkipWithError(failure->c_str());
      return;
    }
    state.SetIterationTime(seconds);
    figures()[name].push_back(seconds);
    if (after) after();
  }
}

// ----------------------------------------------------------------- server

// This program started with --serve: the server as the app starts it (same
// runtime, same `start`), over the scratch folders, without Bluetooth. It
// prints its port and serves until its standard input closes.
int serve(const fs::path& registry, const fs::path& captures) {
  ivra::studio::Runtime runtime;
  auto running = ivra::studio::start(runtime, registry, captures, std::nullopt, 0, false);
  if (!running) {
    std::fprintf(stderr, "ivra_day_bench --serve: %s\n", running.error().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(running->port));
  std::fflush(stdout);
  char ignored[64];
  while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
  return running->stop() ? 0 : 1;
}

// A child process running `serve`; its end closes the child's input and
// waits for it.
class ServerProcess {
 public:
  ServerProcess() {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      throw std::runtime_error("no pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {program, "--serve", scratch().registry.string(), scratch().captures.string()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    if (failed != 0) {
      ::close(from_child[0]);
      throw std::runtime_error("the server did not start");
    }
    std::string line;
    char c = 0;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(from_child[0]);
    port = static_cast<std::uint16_t>(std::stoul(line.empty() ? "0" : line));
    if (port == 0) throw std::runtime_error("the server gave no port");
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // The child's resident memory now ("VmRSS") or at its highest ("VmHWM"),
  // in bytes.
  double memory(std::string_view key) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
        return std::stod(line.substr(key.size() + 1)) * 1024;  // given in kB
      }
    }
    return 0;
  }

  std::uint16_t port = 0;

 private:
  pid_t pid_ = 0;
  int input_ = -1;
};

// The requests of the page and of an assistant on the day.
HttpRequest post(std::string target, const nlohmann::json& body) {
  return {.method = "POST",
          .target = std::move(target),
          .headers = {{"Content-Type", "application/json"}},
          .body = ivra::text::json_text(body)};
}

const HttpRequest& open_request() {
  static const HttpRequest request = post("/api/session", {{"capture", scratch().day.string()}});
  return request;
}

const HttpRequest& solve_request() {
  static const HttpRequest request = post("/api/solve", {{"stream", std::string(ivra::support::kDayCharacteristic)}});
  return request;
}

const HttpRequest& table_request() {
  static const HttpRequest request = post("/api/table/check", {{"yaml", ivra::support::day_table_yaml(kTableId)}});
  return request;
}

const HttpRequest& save_request() {
  static const HttpRequest request = post("/api/save", {{"yaml", ivra::support::day_table_yaml(kTableId)}});
  return request;
}

// The day as the page sends a file: its name and its text as JSON.
const HttpRequest& upload_request() {
  static const HttpRequest request = post("/api/capture/upload", {{"name", "day.capture.jsonl"}, {"text", read_whole(scratch().day)}});
  return request;
}

// A failure text when the reply is missing, not 200, or (for the routes
// that answer "ok") not ok.
std::optional<std::string> refused(std::string_view what, const std::optional<HttpReply>& reply, bool needs_ok) {
  if (!reply) return std::string(what) + ": no reply";
  if (reply->status != 200) return std::string(what) + ": " + std::to_string(reply->status) + " " + reply->body;
  if (needs_ok) {
    const auto body = nlohmann::json::parse(reply->body, nullptr, false);
    if (!body.is_object() || body.value("ok", false) != true) return std::string(what) + ": " + reply->body;
  }
  return std::nullopt;
}

std::optional<std::string> open_day(HttpClient& client) {
  if (auto failure = refused("POST /api/session", client.send(open_request()), false)) return failure;
  return refused("GET /api/capture", client.send({.target = "/api/capture"}), false);
}

// The save writes the table and its evidence into the registry; they are
// removed again so that every save is a first one.
void undo_save() {
  const fs::path tables = scratch().registry / "tables";
  for (const auto& entry : fs::directory_iterator(tables)) {
    if (entry.path().filename().string().starts_with(std::string(kTableId) + ".")) fs::remove(entry.path());
  }
}

constexpr auto kLongRequest = std::chrono::seconds(300);

// The server for the timed routes, with the day open.
struct DayServer {
  ServerProcess process;
  HttpClient client{process.port, kLongRequest};
  DayServer() {
    if (auto failure = open_day(client)) throw std::runtime_error(*failure);
  }
};

DayServer& day_server() {
  static DayServer server;
  return server;
}

// ------------------------------------------------------------- benchmarks

// The yardstick reads the file too, as read_file does.
void BM_Pass(benchmark::State& state, bool day) {
  const fs::path& path = day ? scratch().day : scratch().hour;
  ivra::bench::SimdjsonPass pass;
  timed(state, day ? "pass day" : "pass hour", [&]() -> std::optional<std::string> {
    const auto seen = pass.run(read_whole(path));
    if (!seen) return "simdjson refused a line";
    benchmark::DoNotOptimize(*seen);
    return std::nullopt;
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK_CAPTURE(BM_Pass, day, true)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pass, hour, false)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReadFile(benchmark::State& state, bool day) {
  const fs::path& path = day ? scratch().day : scratch().hour;
  timed(state, day ? "read day" : "read hour", [&]() -> std::optional<std::string> {
    auto lines = ivra::capture::read_file(path);
    if (!lines) return lines.error();
    benchmark::DoNotOptimize(lines->data());
    return std::nullopt;
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK_CAPTURE(BM_ReadFile, day, true)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadFile, hour, false)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Open(benchmark::State& state) {
  DayServer& server = day_server();
  timed(state, "open", [&] { return open_day(server.client); });
}
BENCHMARK(BM_Open)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Solve(benchmark::State& state) {
  DayServer& server = day_server();
  timed(state, "solve", [&] { return refused("POST /api/solve", server.client.send(solve_request()), false); });
}
BENCHMARK(BM_Solve)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Check(benchmark::State& state) {
  DayServer& server = day_server();
  timed(state, "check", [&] { return refused("POST /api/table/check", server.client.send(table_request()), true); });
}
BENCHMARK(BM_Check)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  DayServer& server = day_server();
  undo_save();
  timed(
      state, "save", [&] { return refused("POST /api/save", server.client.send(save_request()), true); }, undo_save);
}
BENCHMARK(BM_Save)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each upload goes to a fresh server, whose highest resident memory is
// then what receiving, checking, storing and opening the day took; the
// stored copy is removed again.
void BM_Upload(benchmark::State& state) {
  (void)upload_request();  // made before anything is timed
  for (auto _ : state) {
    ServerProcess process;
    HttpClient client(process.port, kLongRequest);
    const auto begin = Clock::now();
    const auto failure = refused("POST /api/capture/upload", client.send(upload_request()), false);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    for (const auto& entry : fs::directory_iterator(scratch().captures)) fs::remove(entry.path());
    if (failure) {
      state.SkipWithError(failure->c_str());
      return;
    }
    state.SetIterationTime(seconds);
    figures()["upload"].push_back(seconds);
    figures()["resident at most, upload"].push_back(process.memory("VmHWM"));
  }
}
BENCHMARK(BM_Upload)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A fresh server: one open, seven more, then a solve, a check and a save.
// Each figure is taken once the server has been left alone for 2 s, as a
// person looking at what the requests brought leaves it: its last frees
// come after the reply is sent, and it gives memory back once quiet.
void BM_Memory(benchmark::State& state) {
  const auto settled = [](const ServerProcess& process) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return process.memory("VmRSS");
  };
  for (auto _ : state) {
    ServerProcess process;
    HttpClient client(process.port, kLongRequest);
    figures()["resident at start"] = {settled(process)};
    std::optional<std::string> failure = open_day(client);
    if (!failure) figures()["resident after one open"] = {settled(process)};
    for (int i = 1; i < 8 && !failure; ++i) failure = open_day(client);
    if (!failure) figures()["resident after 8 opens"] = {settled(process)};
    if (!failure) failure = refused("POST /api/solve", client.send(solve_request()), false);
    if (!failure) failure = refused("POST /api/table/check", client.send(table_request()), true);
    undo_save();
    if (!failure) failure = refused("POST /api/save", client.send(save_request()), true);
    undo_save();
    if (failure) {
      state.SkipWithError(failure->c_str());
      return;
    }
    figures()["resident after 8 opens, solve, check, save"] = {settled(process)};
    figures()["resident at most"] = {process.memory("VmHWM")};
  }
  state.counters["resident_MB"] = *median("resident after 8 opens, solve, check, save") / 1e6;
}
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kMillisecond);

double cpu_seconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One event from `Studio::emit` until every listener has read its frame;
// besides, the processor time the server's threads spent per listener (the
// process's time without this thread's, which emits and reads).
void BM_EventToListeners(benchmark::State& state) {
  ivra::bench::EmittingServer server(kShippedRegistry, scratch().captures);
  ivra::bench::EventListeners listeners(server.running.port, kListeners);
  if (!listeners.all_read("\r\n\r\n") || server.studio->event_sender.listeners() != kListeners) {
    state.SkipWithError("the event streams did not open");
    return;
  }
  const nlohmann::json event = {{"type", "bench"}};
  const std::string frame = "data: " + ivra::text::json_text(event) + "\n\n";
  const double process_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), thread_before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  timed(state, "event", [&]() -> std::optional<std::string> {
    server.studio->emit(event);
    if (!listeners.all_read(frame)) return "a listener missed the event";
    return std::nullopt;
  });
  const double server_cpu = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before) -
                            (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread_before);
  const double per_listener = server_cpu / static_cast<double>(state.iterations() * kListeners);
  figures()["event server cpu"] = {per_listener};
  state.counters["server_cpu_us_per_listener"] = per_listener * 1e6;
}
BENCHMARK(BM_EventToListeners)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------------ table

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// One figure: what it is, its value, what it is compared with, the ratio,
// the goal for the ratio and what the goal comes to in the figure's unit.
void print_row(const std::string& what, const std::string& measured, const std::string& against, double ratio,
               double goal, bool at_least, const std::string& goal_value) {
  const bool met = at_least ? ratio >= goal : ratio <= goal;
  std::printf("%-46s %12s %20s %8s  %s %-6s %-12s %s\n", what.c_str(), measured.c_str(), against.c_str(),
              (fixed(ratio, 2) + "x").c_str(), at_least ? ">=" : "<=", (fixed(goal, 2) + "x").c_str(),
              ("(" + goal_value + ")").c_str(), met ? "met" : "NOT MET");
}

std::string seconds_text(double seconds) {
  return seconds >= 1 ? fixed(seconds, 2) + " s" : seconds >= 1e-3 ? fixed(seconds * 1e3, 1) + " ms" : fixed(seconds * 1e6, 0) + " us";
}

std::string megabytes(double bytes) { return fixed(bytes / 1e6, 1) + " MB"; }

void print_table() {
  const auto day = ivra::support::day_counts(24);
  const auto day_bytes = static_cast<double>(fs::file_size(scratch().day));
  const auto hour_bytes = static_cast<double>(fs::file_size(scratch().hour));
  std::printf("\nThe day: %llu notifications of 20 bytes, %llu advertisements of 26 bytes, %llu notes: %s "
              "(its first hour %s)\n",
              static_cast<unsigned long long>(day.notifications), static_cast<unsigned long long>(day.advertisements),
              static_cast<unsigned long long>(day.notes), megabytes(day_bytes).c_str(),
              megabytes(hour_bytes).c_str());
  std::printf("%-46s %12s %20s %8s  %s\n", "figure (median)", "measured", "against", "ratio", "goal");

  const auto rate = [](double bytes, double seconds) { return fixed(bytes / seconds / 1e6, 0) + " MB/s"; };
  for (const auto& [name, label, bytes] : {std::tuple{"day", "read_file, the day", day_bytes},
                                           std::tuple{"hour", "read_file, its first hour", hour_bytes}}) {
    const auto pass = median(std::string("pass ") + name), read = median(std::string("read ") + name);
    if (pass && read) {
      print_row(label, rate(bytes, *read), "pass " + rate(bytes, *pass), *pass / *read, 0.6, true,
                rate(bytes * 0.6, *pass));
    }
  }
  if (const auto pass = median("pass day")) {
    for (const auto& [name, label, goal] : {std::tuple{"open", "open: POST /api/session + GET /api/capture", 3.0},
                                            std::tuple{"solve", "POST /api/solve", 2.0},
                                            std::tuple{"check", "POST /api/table/check", 2.0},
                                            std::tuple{"save", "POST /api/save", 3.0}}) {
      if (const auto took = median(name)) {
        print_row(label, seconds_text(*took), "pass " + seconds_text(*pass), *took / *pass, goal, false,
                  seconds_text(*pass * goal));
      }
    }
    if (const auto took = median("upload")) {
      std::printf("%-46s %12s %20s %8s\n", "POST /api/capture/upload", seconds_text(*took).c_str(),
                  ("pass " + seconds_text(*pass)).c_str(), (fixed(*took / *pass, 2) + "x").c_str());
    }
  }
  for (const auto& [name, goal] : {std::pair{"resident at start", 0.0}, std::pair{"resident after one open", 1.5},
                                   std::pair{"resident after 8 opens", 0.0},
                                   std::pair{"resident after 8 opens, solve, check, save", 2.0},
                                   std::pair{"resident at most", 0.0}, std::pair{"resident at most, upload", 4.0}}) {
    const auto bytes = median(name);
    if (!bytes) continue;
    if (goal > 0) {
      print_row(name, megabytes(*bytes), "file " + megabytes(day_bytes), *bytes / day_bytes, goal, false,
                megabytes(day_bytes * goal));
    } else {
      std::printf("%-46s %12s %20s %8s\n", name, megabytes(*bytes).c_str(), ("file " + megabytes(day_bytes)).c_str(),
                  (fixed(*bytes / day_bytes, 2) + "x").c_str());
    }
  }
  if (const auto event = median("event")) {
    std::printf("%-46s %12s %20s %8s  <= 0.5 ms %14s %s\n", "one event to 100 listeners", seconds_text(*event).c_str(),
                "", "", "", *event <= 0.5e-3 ? "met" : "NOT MET");
  }
  if (const auto cpu = median("event server cpu")) {
    std::printf("%-46s %12s\n", "  the server's processor time per listener", seconds_text(*cpu).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)scratch();  // the day is written before anything is timed
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_table();
  return 0;
}
