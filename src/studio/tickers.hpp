#pragma once
// The studio's two periodic tasks. Both run on the runtime from the start
// until it ends, at a fixed rate whose first round comes at once; a late
// round is made up at once rather than skipped.
#include <chrono>
#include <memory>

#include "studio/asio.hpp"
#include "studio/radio.hpp"
#include "studio/studio.hpp"

namespace ivra::studio {

inline constexpr std::chrono::milliseconds kLivePeriod{200};
inline constexpr std::chrono::milliseconds kTickPeriod{1000};

// One round of the live task: ticks a recording session's engine
// (tick_session), takes every pending write out of the session (recording
// or not), emits the events, then sends the writes on the radio queue in
// order (a closed queue loses them).
void live_round(Studio& studio, const RadioSender& radio);

// live_round every 200 ms.
asio::awaitable<void> live_task(std::shared_ptr<Studio> studio, RadioSender radio);

// Studio::tick every second.
asio::awaitable<void> tick_task(std::shared_ptr<Studio> studio);

}  // namespace ivra::studio
