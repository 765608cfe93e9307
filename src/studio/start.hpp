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
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "studio/asio.hpp"
#include "studio/router.hpp"
#include "studio/serve_options.hpp"
#include "studio/server.hpp"

namespace ivra::studio {

// The io_context and the threads that run it. Destroying it stops the
// context and joins the threads; the studio's tasks end with it.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 4);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& context() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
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
// spawns the server. Fails with "port {port}: {error} (another `ivra
// studio` running? try --port)", "no free port: {error}", or the system's
// error when the bound address cannot be read.
std::expected<Running, std::string> start(asio::io_context& io, const std::filesystem::path& registry,
                                          const std::filesystem::path& captures,
                                          const std::optional<std::filesystem::path>& capture, std::uint16_t port,
                                          bool any_port, ServeOptions options = {});

}  // namespace ivra::studio
