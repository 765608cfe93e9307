#pragma once
// One accepted HTTP connection of the studio's server and the two ways
// the server ends it.
#include <memory>

#include "studio/asio.hpp"
#include "studio/coro.hpp"

namespace ivra::studio {

// One accepted connection. Its coroutine and the handlers posted by `stop`
// and `close` all run on the socket's strand.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(asio::ip::tcp::socket socket) : stream(std::move(socket)), wake(stream.get_executor()) {}

  // From any thread: end after the response in progress; an idle
  // connection (waiting for a request) and an event stream end at once.
  void stop();

  // From any thread: end now, whatever it is doing.
  void close();

  beast::tcp_stream stream;
  Wakeup wake;
  bool stopping = false;
  bool idle = false;         // waiting for the next request's header
  bool streaming = false;    // sending an event stream
  bool client_gone = false;  // the event stream's client watch has ended
};

}  // namespace ivra::studio
