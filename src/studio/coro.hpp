#pragma once
// What the server's coroutines share: the completion that ends the process
// on a broken invariant, and a wake-up for a coroutine on a strand.
#include <chrono>
#include <exception>

#include "studio/asio.hpp"

namespace ivra::studio {

// The completion of the accept loop's and the connections' coroutines.
// They report every failure they expect as a value, so an exception that
// leaves one is a broken invariant: like every failure that should not
// happen, it ends the whole process at once with "Ivra Studio: {what}" on
// standard error, instead of vanishing with its coroutine.
void end_process_on_failure(std::exception_ptr failure);

// A wake-up for one coroutine that runs on a strand. `notify_here` and
// `wait_until` run on that strand only, so a wake-up that comes while the
// coroutine is busy elsewhere is kept in `notified` and never lost.
struct Wakeup {
  explicit Wakeup(const asio::any_io_executor& executor) : timer(executor) {}

  void notify_here() {
    notified = true;
    timer.cancel();
  }

  // Returns when notified (at once when notified meanwhile) or at `deadline`.
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (!notified) {
      timer.expires_at(deadline);
      beast::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    notified = false;
  }

  asio::steady_timer timer;
  bool notified = false;
};

}  // namespace ivra::studio
