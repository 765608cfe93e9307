/*
 * Runs Asio's asynchronous operations one at a time on a private io_context, so that each call
 * blocks its caller yet still obeys a time limit. HttpClient connects in its constructor; a step
 * that fails clears `usable`, after which send and send_raw return nothing without touching the
 * socket. Both end in read_reply, which parses one reply into an HttpReply. StreamReader sends a
 * single GET, parses only the header, then appends raw body bytes to `received_` until a deadline
 * or a close. Nothing here locks, so one object must not be used from two threads at once.
 */
#include "http_client.hpp"

#include <limits>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace ivra::studio::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

template <class Fields>
std::map<std::string, std::string> headers_of(const Fields& fields) {
  std::map<std::string, std::string> out;
  // emplace keeps the first value of a repeated name and drops later ones.
  for (const auto& field : fields) out.emplace(lower(std::string(field.name_string())), std::string(field.value()));
  return out;
}

const tcp::endpoint& loopback(std::uint16_t port) {
  // One endpoint per thread, overwritten by the next call on that thread, so the returned
  // reference must be used at once.
  static thread_local tcp::endpoint endpoint;
  endpoint = tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  return endpoint;
}

}  // namespace

std::string HttpReply::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

struct HttpClient::Impl {
  net::io_context io;
  beast::tcp_stream stream{io};
  // Outlives a single reply: bytes read past the end of one are the start of the next.
  beast::flat_buffer buffer;
  std::uint16_t port = 0;
  std::chrono::milliseconds timeout{};
  // Set once, by a successful connect. Once cleared it stays false: there is no reconnecting.
  bool usable = false;

  // Runs one asynchronous operation to its end; gives its error.
  template <class Start>
  beast::error_code run(Start start) {
    // Stays an error unless the handler runs, so an operation that never completed cannot pass for
    // a success.
    beast::error_code result = net::error::would_block;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // run() leaves the context stopped once it is out of work; without a restart the next run()
    // would return at once.
    io.restart();
    // Has no limit of its own: the stream's expiry ends a stuck operation, so callers set
    // expires_after first.
    io.run();
    return result;
  }
};

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->timeout = timeout;
  impl_->stream.expires_after(timeout);
  impl_->usable = !impl_->run([&](auto handler) { impl_->stream.async_connect(loopback(port), handler); });
}

HttpClient::~HttpClient() = default;

std::optional<HttpReply> HttpClient::send(const HttpRequest& request) {
  if (!impl_->usable) return std::nullopt;
  http::request<http::string_body> message;
  message.version(11);
  message.method_string(request.method);
  message.target(request.target);
  message.set(http::field::host, request.host.value_or("127.0.0.1:" + std::to_string(impl_->port)));
  // set replaces a field of the same name, so a Host given in `headers` wins over the one above.
  for (const auto& [name, value] : request.headers) message.set(name, value);
  if (request.body) {
    message.body() = *request.body;
    if (request.chunked) {
      message.chunked(true);
    } else {
      message.content_length(request.body->size());
    }
  }
  // The limit starts anew for the write and again for the read: with 10 s, a send can take nearly
  // 20 s.
  impl_->stream.expires_after(impl_->timeout);
  if (impl_->run([&](auto handler) { http::async_write(impl_->stream, message, handler); })) {
    impl_->usable = false;
    return std::nullopt;
  }
  return read_reply(request.method == "HEAD");
}

std::optional<HttpReply> HttpClient::send_raw(const std::string& bytes) {
  if (!impl_->usable) return std::nullopt;
  impl_->stream.expires_after(impl_->timeout);
  if (impl_->run([&](auto handler) { net::async_write(impl_->stream, net::buffer(bytes), handler); })) {
    impl_->usable = false;
    return std::nullopt;
  }
  return read_reply(false);
}

std::optional<HttpReply> HttpClient::read_reply(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A reply to HEAD may announce a length with no body behind it; without the skip, the parser
  // would wait for those bytes until the timeout.
  if (head) parser.skip(true);
  impl_->stream.expires_after(impl_->timeout);
  if (impl_->run([&](auto handler) { http::async_read(impl_->stream, impl_->buffer, parser, handler); })) {
    impl_->usable = false;
    return std::nullopt;
  }
  const auto& response = parser.get();
  HttpReply reply{response.result_int(), headers_of(response), response.body(), !response.keep_alive()};
  if (reply.server_closes) impl_->usable = false;
  return reply;
}

bool HttpClient::closed_by_server(std::chrono::milliseconds within) {
  char byte = 0;
  impl_->stream.expires_after(within);
  const auto ec = impl_->run([&](auto handler) { impl_->stream.async_read_some(net::buffer(&byte, 1), handler); });
  // The read may have swallowed a byte of a reply, or its timeout closed the socket, so no request
  // may follow.
  impl_->usable = false;
  return ec == net::error::eof || ec == net::error::connection_reset;
}

std::optional<HttpReply> fetch(std::uint16_t port, const HttpRequest& request, std::chrono::milliseconds timeout) {
  HttpClient client(port, timeout);
  return client.send(request);
}

struct StreamReader::Impl {
  net::io_context io;
  // A plain socket, because a beast::tcp_stream closes its socket on timeout, while a read here
  // must be able to run out of time and be resumed.
  tcp::socket socket{io};
  HttpReply head;

  // Runs one asynchronous operation until it ends or `deadline` passes
  // (then it is cancelled, leaving the socket open); gives its error and
  // the bytes it moved.
  template <class Start>
  std::pair<beast::error_code, std::size_t> run(Start start, std::chrono::steady_clock::time_point deadline) {
    beast::error_code result = net::error::would_block;
    std::size_t moved = 0;
    bool done = false;
    start([&](beast::error_code ec, std::size_t n) {
      result = ec;
      moved = n;
      done = true;
    });
    io.restart();
    io.run_until(deadline);
    if (!done) {
      // The handler refers to this call's locals, so the cancelled operation must be run to its
      // end before returning.
      socket.cancel();
      io.restart();
      io.run();
    }
    return {result, moved};
  }
};

StreamReader::StreamReader(std::uint16_t port, const std::string& target) : impl_(std::make_unique<Impl>()) {
  // One deadline for connect, write and header together. Each early return below leaves the status
  // at 0.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto [connected, ignored] = impl_->run(
      [&](auto handler) {
        impl_->socket.async_connect(loopback(port), [handler](beast::error_code ec) mutable { handler(ec, 0); });
      },
      deadline);
  if (connected) return;
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (impl_->run([&](auto handler) { net::async_write(impl_->socket, net::buffer(request), handler); }, deadline)
          .first) {
    return;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // only the header: the body is read raw below
  if (impl_->run([&](auto handler) { http::async_read_header(impl_->socket, buffer, parser, handler); }, deadline)
          .first) {
    return;
  }
  impl_->head.status = parser.get().result_int();
  impl_->head.headers = headers_of(parser.get());
  impl_->head.server_closes = !parser.get().keep_alive();
  // Reading the header may have taken in the first body bytes too; they would be lost if not kept
  // here.
  received_ = beast::buffers_to_string(buffer.data());
}

StreamReader::~StreamReader() = default;

const HttpReply& StreamReader::head() const { return impl_->head; }

void StreamReader::read_some(std::chrono::steady_clock::time_point deadline) {
  char chunk[65536];
  auto [ec, n] = impl_->run([&](auto handler) { impl_->socket.async_read_some(net::buffer(chunk), handler); },
                            deadline);
  received_.append(chunk, n);
  // An aborted read only means the deadline passed; other errors count as closed.
  if (ec && ec != net::error::operation_aborted) closed_ = true;
}

std::string StreamReader::read_for(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (!closed_ && std::chrono::steady_clock::now() < deadline) read_some(deadline);
  return received_;
}

bool StreamReader::wait_closed(std::chrono::milliseconds within) {
  read_for(within);
  return closed_;
}

}  // namespace ivra::studio::testing
