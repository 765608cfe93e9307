/*
 * Two endless coroutines share one timer loop that calls a plain function at a steady pace. The
 * live round changes session state inside with_state, then emits and sends after that call
 * returns, working on data moved out.
 */
#include "studio/tickers.hpp"

#include <utility>
#include <vector>

#include "studio/live.hpp"

namespace ivra::studio {

namespace {

// Runs `round` every `period`, the first at once.
template <class Round>
awaitable<void> every(std::chrono::milliseconds period, Round round) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    round();
    // Stepping from the previous due time, not from the present, keeps delays from adding up: a 50
    // ms round leaves a 150 ms wait of a 200 ms period.
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(use_awaitable);
  }
}

}  // namespace

void live_round(Studio& studio, const RadioSender& radio) {
  std::vector<nlohmann::json> events;
  std::vector<PendingWrite> writes = studio.with_state([&](StudioState& state) {
    if (!state.session) return std::vector<PendingWrite>{};
    tick_session(*state.session, events);
    // The exchange leaves the session's list empty, so a later round can't send these again.
    return std::exchange(state.session->live.pending, {});
  });
  for (const nlohmann::json& event : events) studio.emit(event);
  for (PendingWrite& write : writes) {
    (void)radio.send(Radio{Radio::Write{std::move(write.characteristic), std::move(write.bytes), write.with_response}});
  }
}

awaitable<void> live_task(std::shared_ptr<Studio> studio, RadioSender radio) {
  co_await every(kLivePeriod, [&] { live_round(*studio, radio); });
}

awaitable<void> tick_task(std::shared_ptr<Studio> studio) {
  co_await every(kTickPeriod, [&] { studio->tick(); });
}

}  // namespace ivra::studio
