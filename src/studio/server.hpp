#pragma once
// The studio's HTTP server: the serve task, the server start and the
// handle of a started server.
//
// Everything runs on one Boost.Asio io_context served by a few threads
// (`Runtime`). Each connection is a coroutine of its own on a strand: it
// reads a request header (with a timeout), checks the host and origin,
// finds the route, reads the body the route asks for (answering
// "Expect: 100-continue" first), runs the operation and writes the
// response, then reads the next request. An event stream keeps its
// connection until the client leaves or the server stops; it notices a
// client that closes its end at once.
//
// The coroutines report every failure they expect as a value; an
// exception that leaves one is a broken invariant and ends the process
// with "Ivra Studio: {what}" on standard error.
#include <chrono>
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
#include "studio/router.hpp"

namespace ivra::studio {

struct ServeOptions {
  // An event stream sends the comment ":\n\n" after this much silence.
  std::chrono::milliseconds keep_alive{15'000};
  // At shutdown, connections still open after this long are closed.
  std::chrono::milliseconds shutdown_grace{2'000};
  // Longest wait for a request header, or for a body to arrive.
  std::chrono::milliseconds read_timeout{60'000};
  // Longest wait for one write of a response to go out. Event streams
  // have none: a slow listener lags and loses the oldest events instead.
  std::chrono::milliseconds write_timeout{60'000};
};

// The one-shot shutdown signal shared by `Running` and the serve task.
class ShutdownSignal {
 public:
  // Fires the signal; later calls do nothing.
  void fire();
  bool fired() const;
  // Calls `wake` once the signal fires (at once when it has already fired).
  void on_fire(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::function<void()> wake_;
};

// The io_context and the threads that run it. Destroying it stops the
// context and joins the threads; the studio's tasks end with it.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 4);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::io_context& context() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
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

// Serves `router` on `listener` until `shutdown` fires: then stops
// accepting, asks every connection to end after the response in progress
// (event streams end at once, idle keep-alive connections are closed),
// waits for them at most `options.shutdown_grace`, closes the rest and
// ends. Connections that fail are dropped alone.
boost::asio::awaitable<void> serve_task(boost::asio::ip::tcp::acceptor listener, Router router,
                                        std::shared_ptr<ShutdownSignal> shutdown, ServeOptions options);

// Spawns serve_task on `io` for a bound listener; gives its Running.
Running serve(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor listener, Router router,
              ServeOptions options = {});

// The server start: makes the studio over the two folders, opens `capture`
// when given (its error fails the start), binds 127.0.0.1:`port` (with
// `any_port`, a port the system chooses when that fails), and only then
// spawns the server. Fails with "port {port}: {error} (another `ivra
// studio` running? try --port)", "no free port: {error}", or the system's
// error when the bound address cannot be read.
std::expected<Running, std::string> start(boost::asio::io_context& io, const std::filesystem::path& registry,
                                          const std::filesystem::path& captures,
                                          const std::optional<std::filesystem::path>& capture, std::uint16_t port,
                                          bool any_port, ServeOptions options = {});

}  // namespace ivra::studio
