#pragma once
// The studio's HTTP server task: it accepts connections on a bound
// listener, runs each one as a coroutine of its own (connection.hpp) and
// keeps a registry of the open ones, so that a shutdown can end them all.
//
// The coroutines report every failure they expect as a value; an
// exception that leaves one is a broken invariant and ends the process
// with "Ivra Studio: {what}" on standard error.
#include <functional>
#include <memory>
#include <mutex>

#include "studio/asio.hpp"
#include "studio/router.hpp"
#include "studio/serve_options.hpp"

namespace ivra::studio {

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

// Serves `router` on `listener` until `shutdown` fires: then stops
// accepting, asks every connection to end after the response in progress
// (event streams end at once, idle keep-alive connections are closed),
// waits for them at most `options.shutdown_grace`, closes the rest and
// ends. Connections that fail are dropped alone.
asio::awaitable<void> serve_task(asio::ip::tcp::acceptor listener, Router router,
                                        std::shared_ptr<ShutdownSignal> shutdown, ServeOptions options);

}  // namespace ivra::studio
