#pragma once
// Memory that comes back after large requests.
//
// glibc keeps what a request freed for later allocations, in an arena per
// thread that allocated: opening a day-long capture eight times on the
// server's threads left four arenas each holding a copy's worth of free
// memory, and a gigabyte that never went back to the system. So the
// server bounds the arenas once at its start, and after a large request
// gives the free memory back (malloc_trim) once it has handled no request
// for a moment. Trimming waits for that quiet moment because the memory
// given back must be faulted in afresh by the next large request: a run of
// requests (open, solve, check, save) keeps it, an idle server does not.
#include <chrono>

#include "studio/asio.hpp"

namespace ivra::studio {

// Bounds malloc's arenas for the whole process. Call once before the
// server's threads start (they take their arenas at their first
// allocation).
void bound_arenas();

// Around the handling of one request (not an event stream): `request_began`
// when its header has been read, `request_ended` when it is over, however
// it ended.
void request_began();
void request_ended();

// After a request that was answered and took `large_request` or longer:
// gives the free memory back on `executor` once no request has been
// handled for `quiet`. Not for a request cut short at the server's end,
// when the executor may be going away.
void request_answered(const asio::any_io_executor& executor, std::chrono::steady_clock::duration took);

inline constexpr std::chrono::milliseconds large_request{50};
inline constexpr std::chrono::milliseconds quiet{1000};

}  // namespace ivra::studio
