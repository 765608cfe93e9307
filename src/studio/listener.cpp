/*
 * Makes both descriptors with raw system calls and then hands them to Asio, which owns them from
 * then on; failures of either kind come back as one beast::error_code.
 */
#include "studio/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ivra::studio {

namespace {

beast::error_code system_error(int error) { return {error, asio::error::get_system_category()}; }

}  // namespace

beast::error_code bind_loopback(tcp::acceptor& listener, std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return system_error(errno);
  beast::error_code ec;
  // Until this succeeds the descriptor is not the acceptor's, so a failure closes it by hand.
  listener.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  // Address reuse only helps when set before the bind. Each step runs only if the previous one
  // succeeded.
  listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Closing reports into its own code, so `ec` keeps the first failure.
    beast::error_code ignored;
    listener.close(ignored);
  }
  return ec;
}

asio::awaitable<beast::error_code> accept_connection(tcp::acceptor& listener, tcp::socket& socket) {
  for (;;) {
    beast::error_code ec;
    co_await listener.async_wait(tcp::acceptor::wait_read, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return ec;
    // On a blocking listener this would stall the thread when the announced connection has
    // vanished.
    const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Woken for a connection that was gone again (or by a signal): wait on.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      co_return system_error(errno);
    }
    socket.assign(tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    co_return ec;
  }
}

}  // namespace ivra::studio
