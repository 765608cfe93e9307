#pragma once
// The event stream of GET /api/events: server-sent events of what a
// broadcast listener receives, on a connection of its own.
#include <memory>

#include "studio/asio.hpp"
#include "studio/broadcast.hpp"
#include "studio/connection.hpp"
#include "studio/serve_options.hpp"

namespace ivra::studio {

// The response header that opens a stream: text/event-stream, no cache,
// no length, no reuse of the connection.
http::response<http::empty_body> event_stream_header(unsigned version);

// Streams what `listener` receives as server-sent events until the client
// goes away or the server stops: one "data: {text}\n\n" frame per text,
// ":\n\n" after `options.keep_alive` without a frame. A slow client only
// lags (the broadcast drops what it missed); a client that closes its end
// is noticed at once.
asio::awaitable<void> stream_events(std::shared_ptr<Connection> self, Listener listener, unsigned version,
                                           const ServeOptions& options);

}  // namespace ivra::studio
