/*
 * Brings the server up and takes it down again. Startup does everything that can be refused first
 * (opening the capture, binding the port, reading the bound address) and only then launches
 * background work, so an error return leaves no task behind. The serve task reports its end
 * through a shared future, which the returned handle waits on after firing the shutdown signal.
 */
#include "studio/start.hpp"

#include <exception>
#include <utility>

#include "studio/coro.hpp"
#include "studio/listener.hpp"
#include "studio/memory_return.hpp"
#include "studio/radio.hpp"
#include "studio/studio.hpp"
#include "studio/tickers.hpp"
#include "text/os_error.hpp"

namespace ivra::studio {

// The work guard keeps run() from returning while nothing is queued yet; without it the threads
// could end before the first task is spawned.
Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(io_)) {
  bound_arenas();
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  // Destroying a std::thread that is still joinable ends the process, so both the pool threads and
  // the adopted ones are joined here, before the members go.
  for (std::thread& thread : threads_) thread.join();
  std::lock_guard lock(adopted_mutex_);
  for (Adopted& task : adopted_) {
    task.stop();
    task.thread.join();
  }
}

void Runtime::adopt(std::thread thread, std::function<void()> stop) {
  std::lock_guard lock(adopted_mutex_);
  adopted_.push_back({std::move(thread), std::move(stop)});
}

Running::Running(std::string u, std::uint16_t p, std::shared_future<void> task, std::shared_ptr<ShutdownSignal> shutdown)
    : url(std::move(u)), port(p), task_(std::move(task)), shutdown_(std::move(shutdown)) {}

// The server held until now is told to shut down before its signal is overwritten. Moving leaves
// `other` with a null signal, so its destructor does not fire the one taken over.
Running& Running::operator=(Running&& other) noexcept {
  if (this != &other) {
    if (shutdown_) shutdown_->fire();
    url = std::move(other.url);
    port = other.port;
    task_ = std::move(other.task_);
    shutdown_ = std::move(other.shutdown_);
  }
  return *this;
}

Running::~Running() {
  if (shutdown_) shutdown_->fire();
}

std::expected<void, std::string> Running::stop() {
  if (shutdown_) shutdown_->fire();
  // A moved-from handle has no task and reports success. A shared future can be read repeatedly,
  // so a second call gives the same outcome as the first.
  if (!task_.valid()) return {};
  try {
    task_.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

Running serve(asio::io_context& io, tcp::acceptor listener, Router router, ServeOptions options) {
  beast::error_code ec;
  // Read back from the listener because the system picks the port when it was bound to 0.
  const std::uint16_t port = listener.local_endpoint(ec).port();
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto promise = std::make_shared<std::promise<void>>();
  std::shared_future<void> task = promise->get_future().share();
  asio::co_spawn(asio::make_strand(io), serve_task(std::move(listener), std::move(router), shutdown, options),
                 [promise](std::exception_ptr failure) {
                   if (failure) {
                     promise->set_exception(failure);
                   } else {
                     promise->set_value();
                   }
                 });
  return Running("http://127.0.0.1:" + std::to_string(port), port, std::move(task), std::move(shutdown));
}

std::expected<Running, std::string> start(Runtime& runtime, const std::filesystem::path& registry,
                                          const std::filesystem::path& captures,
                                          const std::optional<std::filesystem::path>& capture, std::uint16_t port,
                                          bool any_port, ServeOptions options, CentralMaker central) {
  asio::io_context& io = runtime.context();
  auto studio = std::make_shared<Studio>(registry, captures);
  if (capture) {
    if (auto opened = studio->open_capture(*capture); !opened) return std::unexpected(std::move(opened.error()));
  }
  tcp::acceptor listener(io);
  if (auto ec = bind_loopback(listener, port)) {
    if (!any_port) {
      return std::unexpected("port " + std::to_string(port) + ": " + text::os_error_text(ec.value()) +
                             " (another `ivra studio` running? try --port)");
    }
    if (auto again = bind_loopback(listener, 0)) {
      return std::unexpected("no free port: " + text::os_error_text(again.value()));
    }
  }
  beast::error_code ec;
  listener.local_endpoint(ec);
  if (ec) return std::unexpected(text::os_error_text(ec.value()));
  auto [radio, inbox] = radio_channel();
  if (central) {
    // The closer has to be taken before the inbox moves into the radio thread; the runtime calls
    // it at the end to make that thread joinable without a long wait.
    auto stop = inbox.closer();
    runtime.adopt(std::thread(run_radio, studio, std::move(central), std::move(inbox)), std::move(stop));
  }
  // Each task gets its own strand, so its steps never run at the same time on two pool threads.
  // The tasks take copies of `studio`; the last line moves the local one into the router.
  asio::co_spawn(asio::make_strand(io), tick_task(studio), end_process_on_failure);
  asio::co_spawn(asio::make_strand(io), live_task(studio, radio), end_process_on_failure);
  return serve(io, std::move(listener), router(std::move(studio), std::move(radio)), options);
}

}  // namespace ivra::studio
