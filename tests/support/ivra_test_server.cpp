// ivra-test-server --registry DIR --captures DIR [--capture FILE] [--port N]
//
// Starts the studio server as the app does, without a window: prints the
// page's address as the first line of standard output once it listens, and
// stops cleanly on SIGTERM or SIGINT. Without --port the system chooses a
// free port; with it, that port or a failure.
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/options.hpp"
#include "ble/bluez_central.hpp"
#include "studio/start.hpp"

namespace {

int usage(std::string_view problem) {
  std::cerr << "ivra-test-server: " << problem << "\n"
            << "usage: ivra-test-server --registry DIR --captures DIR [--capture FILE] [--port N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char* const> args(argv + 1, static_cast<std::size_t>(argc - 1));
  // The app's three options, read as the app reads them, and --port; every
  // argument must be one of these followed by its value.
  constexpr std::array<std::string_view, 4> known = {"--registry", "--captures", "--capture", "--port"};
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string_view flag = args[i];
    if (std::ranges::find(known, flag) == known.end()) return usage("unknown option " + std::string(flag));
    if (i + 1 >= args.size()) return usage("missing value after " + std::string(flag));
  }
  const std::optional<std::string> registry = ivra::app::arg(args, "--registry");
  const std::optional<std::string> captures = ivra::app::arg(args, "--captures");
  const std::optional<std::string> capture = ivra::app::arg(args, "--capture");
  std::uint16_t port = 0;
  if (const std::optional<std::string> value = ivra::app::arg(args, "--port")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(value->c_str(), &end, 10);
    if (value->empty() || *end != '\0' || n > 65535) return usage("not a port: " + *value);
    port = static_cast<std::uint16_t>(n);
  }
  if (!registry || !captures) return usage("--registry and --captures are required");

  // The signals are taken by sigwait below; the server's threads inherit
  // the mask, so none of them is interrupted by a signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ivra::studio::Runtime runtime;
  std::optional<std::filesystem::path> capture_file;
  if (capture) capture_file = *capture;
  auto running = ivra::studio::start(runtime, *registry, *captures, capture_file, port, false, {}, ivra::ble::bluez_system_central);
  if (!running) {
    std::cerr << "ivra-test-server: " << running.error() << "\n";
    return 1;
  }
  std::cout << running->url << std::endl;

  int signal = 0;
  sigwait(&stop_signals, &signal);
  if (auto stopped = running->stop(); !stopped) {
    std::cerr << "ivra-test-server: " << stopped.error() << "\n";
    return 1;
  }
  return 0;
}
