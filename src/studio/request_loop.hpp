#pragma once
// The request loop of one connection: a coroutine on the socket's strand
// that reads a request header (with a timeout), checks the host and
// origin, finds the route, reads the body the route asks for (answering
// "Expect: 100-continue" first), runs the handler and writes the response,
// then reads the next request. An event stream takes over the connection
// until its client leaves or the server stops.
#include <cstdint>
#include <memory>

#include "studio/asio.hpp"
#include "studio/connection.hpp"
#include "studio/router.hpp"
#include "studio/serve_options.hpp"

namespace ivra::studio {

// Serves the requests of `self` with `router` until the client leaves, a
// response says close, or `stop`/`close` ends it. `port` is the server's
// own, for the host and origin checks.
asio::awaitable<void> run_connection(std::shared_ptr<Connection> self, std::shared_ptr<const Router> router,
                                            ServeOptions options, std::uint16_t port);

}  // namespace ivra::studio
