#pragma once
// The server's sockets, close-on-exec from the moment they exist: the app's
// window starts other processes (WebKit's web and network processes, the
// opener) from another thread at any time, and a listener or connection
// they inherited would keep the port open after the studio has gone.
// Asio's own open and accept leave the descriptor inheritable until a later
// fcntl, so these open and accept by hand and hand the descriptor to Asio.
#include <cstdint>

#include "studio/asio.hpp"

namespace ivra::studio {

// Opens `listener` on 127.0.0.1:`port` (0: a port the system chooses),
// with the address reusable, bound and listening. On failure the listener
// is closed and the system's error given.
beast::error_code bind_loopback(tcp::acceptor& listener, std::uint16_t port);

// Waits for the next connection on `listener` and makes `socket` of it.
// The listener must be non-blocking. Gives the listener's error, or the
// one of a connection that could not be taken (the listener stays usable).
asio::awaitable<beast::error_code> accept_connection(tcp::acceptor& listener, tcp::socket& socket);

}  // namespace ivra::studio
