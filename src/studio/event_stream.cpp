#include "studio/event_stream.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace ivra::studio {

using Clock = std::chrono::steady_clock;

http::response<http::empty_body> event_stream_header(unsigned version) {
  http::response<http::empty_body> message{http::status::ok, version};
  message.set(http::field::content_type, "text/event-stream");
  message.set(http::field::cache_control, "no-cache");
  // The body runs until the connection closes: no length, no reuse.
  message.keep_alive(false);
  return message;
}

namespace {

// Reads what the client of an event stream sends (nothing it needs) until
// the connection ends, then marks the client as gone and wakes the stream:
// a client that leaves is unsubscribed at once, not at the next write that
// fails, which may come a whole keep-alive interval later.
awaitable<void> watch_client(std::shared_ptr<Connection> self) {
  std::array<char, 1024> ignored;
  beast::error_code ec;
  while (!ec) co_await self->stream.async_read_some(asio::buffer(ignored), asio::redirect_error(use_awaitable, ec));
  self->client_gone = true;
  self->wake.notify_here();
}

}  // namespace

awaitable<void> stream_events(std::shared_ptr<Connection> self, Listener listener, unsigned version,
                              const ServeOptions& options) {
  listener.on_send([weak = std::weak_ptr<Connection>(self), executor = self->stream.get_executor()] {
    asio::post(executor, [weak] {
      if (auto connection = weak.lock()) connection->wake.notify_here();
    });
  });
  // A listener that reads slowly must only lag and lose the oldest texts,
  // so the stream's writes have no timeout: a write waits as long as the
  // client keeps its connection open. A client that closes it is seen by
  // watch_client; TCP keep-alive lets the system end a connection whose
  // peer can no longer be reached at all.
  beast::error_code ec;
  self->stream.expires_never();
  beast::error_code no_keep_alive;  // the stream works without it
  self->stream.socket().set_option(asio::socket_base::keep_alive(true), no_keep_alive);
  self->streaming = true;
  asio::co_spawn(self->stream.get_executor(), watch_client(self), end_process_on_failure);

  auto header = event_stream_header(version);
  co_await http::async_write(self->stream, header, asio::redirect_error(use_awaitable, ec));
  auto last_frame = Clock::now();
  // The frames point into the texts the broadcast shares among all its
  // listeners; only the framing around them is this stream's own.
  static constexpr std::string_view data_prefix = "data: ", frame_end = "\n\n", keep_alive = ":\n\n";
  std::vector<SharedText> texts;
  std::vector<asio::const_buffer> frames;
  while (!ec && !self->stopping && !self->client_gone) {
    texts.clear();
    frames.clear();
    std::size_t bytes = 0;
    while (bytes < 65536) {
      SharedText text = listener.try_receive();
      if (!text) break;
      frames.insert(frames.end(), {asio::buffer(data_prefix), asio::buffer(*text), asio::buffer(frame_end)});
      bytes += text->size();
      texts.push_back(std::move(text));
    }
    if (frames.empty() && Clock::now() >= last_frame + options.keep_alive) frames.push_back(asio::buffer(keep_alive));
    if (frames.empty()) {
      co_await self->wake.wait_until(last_frame + options.keep_alive);
      continue;
    }
    co_await asio::async_write(self->stream, frames, asio::redirect_error(use_awaitable, ec));
    last_frame = Clock::now();
  }
  // The watch ends before the connection does.
  self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  self->stream.cancel();
  while (!self->client_gone) co_await self->wake.wait_until(Clock::time_point::max());
}

}  // namespace ivra::studio
