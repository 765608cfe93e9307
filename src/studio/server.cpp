#include "studio/server.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "studio/connection.hpp"
#include "studio/listener.hpp"
#include "studio/request_loop.hpp"
#include "studio/coro.hpp"

namespace ivra::studio {

using Clock = std::chrono::steady_clock;

namespace {

// The open connections of one server, for its shutdown.
struct ServerState {
  std::mutex mutex;
  std::map<std::uint64_t, std::weak_ptr<Connection>> open;
  std::uint64_t next_id = 0;
  bool stopping = false;
  std::function<void()> changed;  // wakes the serve task

  // Registers `connection`; none when the server is stopping.
  std::optional<std::uint64_t> add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex);
    if (stopping) return std::nullopt;
    open.emplace(next_id, connection);
    return next_id++;
  }

  void remove(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      open.erase(id);
    }
    changed();
  }

  std::vector<std::shared_ptr<Connection>> connections(bool stop_accepting) {
    std::lock_guard lock(mutex);
    if (stop_accepting) stopping = true;
    std::vector<std::shared_ptr<Connection>> out;
    for (const auto& [id, weak] : open) {
      if (auto connection = weak.lock()) out.push_back(std::move(connection));
    }
    return out;
  }

  bool empty() {
    std::lock_guard lock(mutex);
    return open.empty();
  }
};

// Unregisters its connection when the connection's coroutine ends.
struct Registration {
  Registration(std::shared_ptr<ServerState> s, std::uint64_t i) : server(std::move(s)), id(i) {}
  Registration(Registration&& other) noexcept : server(std::move(other.server)), id(other.id) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  Registration& operator=(Registration&&) = delete;
  ~Registration() {
    if (server) server->remove(id);
  }

  std::shared_ptr<ServerState> server;
  std::uint64_t id;
};

// A connection's coroutine, registered with the server while it runs.
awaitable<void> registered_connection(std::shared_ptr<Connection> connection, std::shared_ptr<const Router> router,
                                      ServeOptions options, std::uint16_t port,
                                      [[maybe_unused]] Registration registration /* held until the end */) {
  co_await run_connection(std::move(connection), std::move(router), options, port);
}

awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Router> router,
                            std::shared_ptr<ServerState> server, ServeOptions options, std::uint16_t port) {
  for (;;) {
    tcp::socket socket(asio::make_strand(acceptor->get_executor()));
    beast::error_code ec;
    ec = co_await accept_connection(*acceptor, socket);
    if (!acceptor->is_open()) co_return;
    if (ec) {
      // A connection that failed while being accepted, or no descriptor
      // left for one: the server goes on, after a breath.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    const auto id = server->add(connection);
    if (!id) co_return;
    auto executor = connection->stream.get_executor();
    asio::co_spawn(executor,
                   registered_connection(std::move(connection), router, options, port, Registration(server, *id)),
                   end_process_on_failure);
  }
}

}  // namespace

void ShutdownSignal::fire() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    wake = std::move(wake_);
  }
  if (wake) wake();
}

bool ShutdownSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void ShutdownSignal::on_fire(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      wake_ = std::move(wake);
      return;
    }
  }
  wake();
}

awaitable<void> serve_task(tcp::acceptor listener, Router router, std::shared_ptr<ShutdownSignal> shutdown,
                           ServeOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  beast::error_code ec;
  const std::uint16_t port = listener.local_endpoint(ec).port();
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener));
  // The accept loop takes connections itself and must never block.
  acceptor->non_blocking(true, ec);
  auto server = std::make_shared<ServerState>();
  auto wake = std::make_shared<Wakeup>(executor);
  auto notify = [executor, weak = std::weak_ptr<Wakeup>(wake)] {
    asio::post(executor, [weak] {
      if (auto w = weak.lock()) w->notify_here();
    });
  };
  server->changed = notify;
  shutdown->on_fire(notify);
  asio::co_spawn(executor,
                 accept_loop(acceptor, std::make_shared<const Router>(std::move(router)), server, options, port),
                 end_process_on_failure);

  while (!shutdown->fired()) co_await wake->wait_until(Clock::time_point::max());
  acceptor->close(ec);
  for (const auto& connection : server->connections(true)) connection->stop();
  const auto deadline = Clock::now() + options.shutdown_grace;
  while (!server->empty() && Clock::now() < deadline) co_await wake->wait_until(deadline);
  for (const auto& connection : server->connections(false)) connection->close();
  while (!server->empty()) co_await wake->wait_until(Clock::time_point::max());
}

}  // namespace ivra::studio
