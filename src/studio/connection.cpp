/*
 * Ends a connection by posting the work to its strand, where its flags and stream are used without
 * a lock; the captured shared pointer keeps the connection alive until the handler has run.
 */
#include "studio/connection.hpp"

namespace ivra::studio {

void Connection::stop() {
  asio::post(stream.get_executor(), [self = shared_from_this()] {
    self->stopping = true;
    if (self->idle || self->streaming) self->stream.cancel();
    self->wake.notify_here();
  });
}

void Connection::close() {
  asio::post(stream.get_executor(), [self = shared_from_this()] {
    self->stopping = true;
    beast::error_code ec;
    self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    self->stream.socket().close(ec);
    self->wake.notify_here();
  });
}

}  // namespace ivra::studio
