#pragma once
// One HTTP connection of the studio's server: a coroutine on the socket's
// strand that reads a request header (with a timeout), checks the host and
// origin, finds the route, reads the body the route asks for (answering
// "Expect: 100-continue" first), runs the operation and writes the
// response, then reads the next request. An event stream takes over the
// connection until its client leaves or the server stops.
#include <cstdint>
#include <memory>

#include "studio/asio.hpp"
#include "studio/coro.hpp"
#include "studio/router.hpp"
#include "studio/serve_options.hpp"

namespace ivra::studio {

// One accepted connection. Its coroutine and the handlers posted by `stop`
// and `close` all run on the socket's strand.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(boost::asio::ip::tcp::socket socket) : stream(std::move(socket)), wake(stream.get_executor()) {}

  // From any thread: end after the response in progress; an idle
  // connection (waiting for a request) and an event stream end at once.
  void stop();

  // From any thread: end now, whatever it is doing.
  void close();

  boost::beast::tcp_stream stream;
  Wakeup wake;
  bool stopping = false;
  bool idle = false;         // waiting for the next request's header
  bool streaming = false;    // sending an event stream
  bool client_gone = false;  // the event stream's client watch has ended
};

// Serves the requests of `self` with `router` until the client leaves, a
// response says close, or `stop`/`close` ends it. `port` is the server's
// own, for the host and origin checks.
boost::asio::awaitable<void> run_connection(std::shared_ptr<Connection> self, std::shared_ptr<const Router> router,
                                            ServeOptions options, std::uint16_t port);

}  // namespace ivra::studio
