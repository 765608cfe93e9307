// ivra-test-server --registry DIR --captures DIR [--capture FILE] [--port N]
//
// Starts the studio server as the app does, without a window: prints the
// page's address as the first line of standard output once it listens, and
// stops cleanly on SIGTERM or SIGINT. Without --port the system chooses a
// free port; with it, that port or a failure.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "studio/start.hpp"

namespace {

int usage(std::string_view problem) {
  std::cerr << "ivra-test-server: " << problem << "\n"
            << "usage: ivra-test-server --registry DIR --captures DIR [--capture FILE] [--port N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> registry, captures, capture;
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + std::string(flag));
    const char* value = argv[++i];
    if (flag == "--registry") {
      registry = value;
    } else if (flag == "--captures") {
      captures = value;
    } else if (flag == "--capture") {
      capture = value;
    } else if (flag == "--port") {
      char* end = nullptr;
      const unsigned long n = std::strtoul(value, &end, 10);
      if (*value == '\0' || *end != '\0' || n > 65535) return usage("not a port: " + std::string(value));
      port = static_cast<std::uint16_t>(n);
    } else {
      return usage("unknown option " + std::string(flag));
    }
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
  auto running = ivra::studio::start(runtime.context(), *registry, *captures, capture, port, false);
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
