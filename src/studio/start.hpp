#pragma once
// Starting the studio: the runtime that carries every task, the handle of
// a started server and `start`, which makes the studio, binds the port and
// spawns the server.
//
// Everything runs on one Boost.Asio io_context served by a few threads
// (`Runtime`): the server task, one coroutine per connection, and the
// studio's own tasks.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "studio/asio.hpp"
#include "studio/radio_task.hpp"
#include "studio/router.hpp"
#include "studio/serve_options.hpp"
#include "studio/server.hpp"

namespace ivra::studio {

// The io_context and the threads that run it, and the tasks that need a
// thread of their own (the radio). Destroying it stops the context, joins
// its threads, then asks each adopted task to end and joins it; the
// studio's tasks end with it.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 4);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& context() { return io_; }

  // Keeps `thread` until the runtime ends; `stop` then asks it to end.
  void adopt(std::thread thread, std::function<void()> stop);

 private:
  struct Adopted {
    std::thread thread;
    std::function<void()> stop;
  };

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::mutex adopted_mutex_;
  std::vector<Adopted> adopted_;
};

// A started server as the app holds it. Move-only. Destroying it without
// `stop` fires the shutdown signal (the server then ends by itself, and
// nobody waits for it). It must not outlive the io_context it runs on.
class Running {
 public:
  Running(std::string url, std::uint16_t port, std::shared_future<void> task, std::shared_ptr<ShutdownSignal> shutdown);
  Running(Running&&) noexcept = default;
  Running& operator=(Running&&) noexcept;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();

  std::string url;  // "http://127.0.0.1:{port}"
  std::uint16_t port = 0;

  // Fires the shutdown signal and blocks until the serve task has ended:
  // nothing when it ended cleanly, else the text of its failure. Call it
  // from a thread that does not run the io_context.
  std::expected<void, std::string> stop();

 private:
  std::shared_future<void> task_;
  std::shared_ptr<ShutdownSignal> shutdown_;
};

// Spawns serve_task on `io` for a bound listener; gives its Running.
Running serve(asio::io_context& io, asio::ip::tcp::acceptor listener, Router router,
              ServeOptions options = {});

// The server start: makes the studio over the two folders, opens `capture`
// when given (its error fails the start), binds 127.0.0.1:`port` (with
// `any_port`, a port the system chooses when that fails), and only then
// spawns the tick and live tasks, the radio task on a thread of its own
// (only with a `central` maker: tests of the server alone leave Bluetooth
// out) and the server. Fails with "port {port}: {error} (another `ivra
// studio` running? try --port)", "no free port: {error}", or the system's
// error alone when the bound address cannot be read ({error} as
// text::os_error_text writes it); or with the capture's own failure.
std::expected<Running, std::string> start(Runtime& runtime, const std::filesystem::path& registry,
                                          const std::filesystem::path& captures,
                                          const std::optional<std::filesystem::path>& capture, std::uint16_t port,
                                          bool any_port, ServeOptions options = {}, CentralMaker central = {});

}  // namespace ivra::studio
