#pragma once
// The server's waits and limits, one set per server.
#include <chrono>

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

}  // namespace ivra::studio
