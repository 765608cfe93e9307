#include "studio/request_loop.hpp"

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "studio/body.hpp"
#include "studio/event_stream.hpp"
#include "studio/memory_return.hpp"

namespace ivra::studio {

using Clock = std::chrono::steady_clock;

namespace {

std::optional<std::string> field_of(const http::request<http::string_body>& header, http::field field) {
  auto it = header.find(field);
  if (it == header.end()) return std::nullopt;
  return std::string(it->value());
}

Request request_of(const http::request<http::string_body>& header) {
  Request request;
  request.method = std::string(header.method_string());
  const std::string_view target = header.target();
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  request.host = field_of(header, http::field::host);
  request.origin = field_of(header, http::field::origin);
  request.content_type = field_of(header, http::field::content_type);
  return request;
}

// Reads the rest of the request, its body of at most `limit` bytes, into
// `request.body`; gives the refusal when it cannot be read.
awaitable<std::optional<Response>> read_body(Connection& connection, beast::flat_buffer& buffer,
                                             http::request_parser<http::string_body>& parser, Request& request,
                                             std::size_t limit, const ServeOptions& options) {
  if (const auto length = parser.content_length(); length && *length > limit) co_return body_too_long();
  parser.body_limit(std::uint64_t{limit});
  beast::error_code ec;
  // A client that asked to be told before it sends its body waits for this
  // interim answer; without it, the body would come only after the
  // client's own wait, or never.
  const auto& header = parser.get();
  const auto expect = header.find(http::field::expect);
  if (expect != header.end() && beast::iequals(expect->value(), "100-continue") && header.version() >= 11 &&
      !parser.is_done()) {
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    connection.stream.expires_after(options.write_timeout);
    co_await asio::async_write(connection.stream, asio::buffer(go_on), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return body_unreadable(ec.message());
  }
  connection.stream.expires_after(options.read_timeout);
  co_await http::async_read(connection.stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
  if (ec == http::error::body_limit) co_return body_too_long();
  if (ec) co_return body_unreadable(ec.message());
  request.body = std::move(parser.get().body());
  co_return std::nullopt;
}

// Sends `response` (for HEAD its headers only, with the length the body
// would have). False when the write failed.
awaitable<bool> write_response(Connection& connection, Response response, bool head, unsigned version,
                               bool keep_alive, const ServeOptions& options) {
  http::response<http::string_body> message{http::status::ok, version};
  message.result(response.status);
  for (const auto& [name, value] : response.headers) message.set(name, value);
  message.keep_alive(keep_alive);
  beast::error_code ec;
  connection.stream.expires_after(options.write_timeout);
  if (head) {
    http::response<http::empty_body> head_only{std::move(message.base())};
    head_only.content_length(response.body.size());
    co_await http::async_write(connection.stream, head_only, asio::redirect_error(use_awaitable, ec));
  } else {
    message.body() = std::move(response.body);
    message.prepare_payload();
    co_await http::async_write(connection.stream, message, asio::redirect_error(use_awaitable, ec));
  }
  co_return !ec;
}

// One request from its header to its response, for the memory given back
// after large requests (memory_return.hpp).
class RequestInFlight {
 public:
  RequestInFlight() { request_began(); }
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;
  ~RequestInFlight() { request_ended(); }

  // The response is written.
  void answered(const asio::any_io_executor& executor) const { request_answered(executor, Clock::now() - began_); }

 private:
  Clock::time_point began_ = Clock::now();
};

// Ends a connection whose request body was left unread: stops sending,
// then reads and drops what the client still sends for a short while, so
// that the response is not lost to a reset.
awaitable<void> linger_close(Connection& connection) {
  beast::error_code ec;
  connection.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::vector<char> sink(65536);
  while (!ec && Clock::now() < deadline) {
    connection.stream.expires_after(std::chrono::seconds(1));
    co_await connection.stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
  }
  connection.stream.socket().close(ec);
}

}  // namespace

awaitable<void> run_connection(std::shared_ptr<Connection> self, std::shared_ptr<const Router> router,
                               ServeOptions options, std::uint16_t port) {
  beast::flat_buffer buffer;
  while (!self->stopping) {
    http::request_parser<http::string_body> parser;
    // The route decides what to read (see read_body). Not boost::none: this
    // Beast compares a Content-Length with an absent limit as too long.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    self->idle = true;
    self->stream.expires_after(options.read_timeout);
    co_await http::async_read_header(self->stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    self->idle = false;
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await write_response(*self, text_reply(400, "Bad request: " + ec.message()), false, 11, false, options);
        co_await linger_close(*self);
      }
      co_return;
    }
    std::optional<RequestInFlight> in_flight(std::in_place);
    const auto& header = parser.get();
    const unsigned version = header.version();
    const bool head = header.method() == http::verb::head;
    Request request = request_of(header);

    Outcome outcome = Response{};
    if (auto refusal = refuse_foreign(request, port)) {
      outcome = std::move(*refusal);
    } else {
      auto found = find_route(router->routes, request.method, request.path);
      if (auto* response = std::get_if<Response>(&found)) {
        outcome = std::move(*response);
      } else {
        const Route& route = *std::get<const Route*>(found);
        std::optional<Response> refusal;
        if (route.body == BodyUse::json || (route.body == BodyUse::optional_json && request.content_type)) {
          if (!request.content_type || !is_json_content_type(*request.content_type)) {
            refusal = unsupported_media_type();
          } else {
            refusal = co_await read_body(*self, buffer, parser, request, route.max_body, options);
          }
        }
        outcome = refusal ? Outcome(std::move(*refusal)) : route.handler(router->app, request);
      }
    }

    if (auto* events = std::get_if<EventStream>(&outcome)) {
      in_flight.reset();  // a stream is no request in progress, however long it lasts
      if (head) {
        {
          Listener unsubscribed = std::move(events->listener);  // a HEAD request streams nothing
        }
        auto message = event_stream_header(version);
        self->stream.expires_after(options.write_timeout);
        co_await http::async_write(self->stream, message, asio::redirect_error(use_awaitable, ec));
      } else {
        co_await stream_events(self, std::move(events->listener), version, options);
      }
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }

    const bool body_done = parser.is_done();
    const bool keep_alive = header.keep_alive() && body_done && !self->stopping;
    if (!co_await write_response(*self, std::move(std::get<Response>(outcome)), head, version, keep_alive, options)) {
      co_return;
    }
    in_flight->answered(self->stream.get_executor());
    if (!keep_alive) {
      if (!body_done) {
        co_await linger_close(*self);
      } else {
        self->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      }
      co_return;
    }
  }
}

}  // namespace ivra::studio
