#include "studio/memory_return.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace ivra::studio {

namespace {

// With the trim, eight reopenings of a day-long capture level off at about
// the same size with one arena or two, where unbounded arenas keep
// growing; one arena makes every thread wait for every other's
// allocations, which slowed many small requests at once.
constexpr int kArenas = 2;

std::atomic<int> requests_in_flight{0};
// Counts the trims scheduled; only the latest one runs.
std::atomic<std::uint64_t> trims_scheduled{0};

void trim_when_quiet(const asio::any_io_executor& executor, std::uint64_t trim) {
  auto timer = std::make_shared<asio::steady_timer>(executor, quiet);
  timer->async_wait([timer, trim](const beast::error_code& ec) {
    if (ec || trims_scheduled.load() != trim) return;
    // A request still running may have been a small one that schedules
    // nothing when it ends: look again after another quiet while.
    if (requests_in_flight.load() > 0) return trim_when_quiet(timer->get_executor(), trim);
    malloc_trim(0);
  });
}

}  // namespace

void bound_arenas() { mallopt(M_ARENA_MAX, kArenas); }

void request_began() { ++requests_in_flight; }

void request_ended() { --requests_in_flight; }

void request_answered(const asio::any_io_executor& executor, std::chrono::steady_clock::duration took) {
  if (took >= large_request) trim_when_quiet(executor, ++trims_scheduled);
}

}  // namespace ivra::studio
