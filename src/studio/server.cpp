#include "studio/server.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <variant>

namespace ivra::studio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// The completion of the accept loop's and the connections' coroutines.
// They report every failure they expect as a value, so an exception that
// leaves one is a broken invariant: like every failure that should not
// happen, it ends the whole process at once with its message on standard
// error, instead of vanishing with its coroutine.
void end_process_on_failure(std::exception_ptr failure) {
  if (!failure) return;
  std::string text = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  std::fputs(("Ivra Studio: " + text + "\n").c_str(), stderr);
  std::abort();
}

// A wake-up for one coroutine that runs on a strand. `notify_here` and
// `wait_until` run on that strand only, so a wake-up that comes while the
// coroutine is busy elsewhere is kept in `notified` and never lost.
struct Wakeup {
  explicit Wakeup(const asio::any_io_executor& executor) : timer(executor) {}

  void notify_here() {
    notified = true;
    timer.cancel();
  }

  // Returns when notified (at once when notified meanwhile) or at `deadline`.
  awaitable<void> wait_until(Clock::time_point deadline) {
    if (!notified) {
      timer.expires_at(deadline);
      beast::error_code ec;
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    notified = false;
  }

  asio::steady_timer timer;
  bool notified = false;
};

// One accepted connection. Its coroutine and the handlers posted by `stop`
// and `close` all run on the socket's strand.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)), wake(stream.get_executor()) {}

  // From any thread: end after the response in progress; an idle
  // connection (waiting for a request) and an event stream end at once.
  void stop() {
    asio::post(stream.get_executor(), [self = shared_from_this()] {
      self->stopping = true;
      if (self->idle || self->streaming) self->stream.cancel();
      self->wake.notify_here();
    });
  }

  // From any thread: end now, whatever it is doing.
  void close() {
    asio::post(stream.get_executor(), [self = shared_from_this()] {
      self->stopping = true;
      beast::error_code ec;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream.socket().close(ec);
      self->wake.notify_here();
    });
  }

  beast::tcp_stream stream;
  Wakeup wake;
  bool stopping = false;
  bool idle = false;         // waiting for the next request's header
  bool streaming = false;    // sending an event stream
  bool client_gone = false;  // the event stream's client watch has ended
};

// The open connections of one server, for its shutdown.
struct ServerState {
  std::mutex mutex;
  std::map<std::uint64_t, std::weak_ptr<Connection>> open;
  std::uint64_t next_id = 0;
  bool stopping = false;
  std::function<void()> changed;  // wakes the serve task

  // Registers `connection`; none when the server is stopping.
  std::optional<std::uint64_t> add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex);
    if (stopping) return std::nullopt;
    open.emplace(next_id, connection);
    return next_id++;
  }

  void remove(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      open.erase(id);
    }
    changed();
  }

  std::vector<std::shared_ptr<Connection>> connections(bool stop_accepting) {
    std::lock_guard lock(mutex);
    if (stop_accepting) stopping = true;
    std::vector<std::shared_ptr<Connection>> out;
    for (const auto& [id, weak] : open) {
      if (auto connection = weak.lock()) out.push_back(std::move(connection));
    }
    return out;
  }

  bool empty() {
    std::lock_guard lock(mutex);
    return open.empty();
  }
};

// Unregisters its connection when the connection's coroutine ends.
struct Registration {
  Registration(std::shared_ptr<ServerState> s, std::uint64_t i) : server(std::move(s)), id(i) {}
  Registration(Registration&& other) noexcept : server(std::move(other.server)), id(other.id) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  Registration& operator=(Registration&&) = delete;
  ~Registration() {
    if (server) server->remove(id);
  }

  std::shared_ptr<ServerState> server;
  std::uint64_t id;
};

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

// Reads the rest of the request, its body, into `request.body`; gives the
// refusal when it cannot be read.
awaitable<std::optional<Response>> read_body(Connection& connection, beast::flat_buffer& buffer,
                                             http::request_parser<http::string_body>& parser, Request& request,
                                             const ServeOptions& options) {
  if (const auto length = parser.content_length(); length && *length > body_limit) co_return body_too_long();
  parser.body_limit(std::uint64_t{body_limit});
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

http::response<http::empty_body> event_stream_header(unsigned version) {
  http::response<http::empty_body> message{http::status::ok, version};
  message.set(http::field::content_type, "text/event-stream");
  message.set(http::field::cache_control, "no-cache");
  // The body runs until the connection closes: no length, no reuse.
  message.keep_alive(false);
  return message;
}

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

// Streams what `listener` receives as server-sent events until the client
// goes away or the server stops: one "data: {text}\n\n" frame per text,
// ":\n\n" after `keep_alive` without a frame.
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
  while (!ec && !self->stopping && !self->client_gone) {
    std::string frames;
    while (frames.size() < 65536) {
      auto text = listener.try_receive();
      if (!text) break;
      frames += "data: ";
      frames += *text;
      frames += "\n\n";
    }
    if (frames.empty() && Clock::now() >= last_frame + options.keep_alive) frames = ":\n\n";
    if (frames.empty()) {
      co_await self->wake.wait_until(last_frame + options.keep_alive);
      continue;
    }
    co_await asio::async_write(self->stream, asio::buffer(frames), asio::redirect_error(use_awaitable, ec));
    last_frame = Clock::now();
  }
  // The watch ends before the connection does.
  self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  self->stream.cancel();
  while (!self->client_gone) co_await self->wake.wait_until(Clock::time_point::max());
}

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

awaitable<void> run_connection(std::shared_ptr<Connection> self, std::shared_ptr<const Router> router,
                               ServeOptions options, std::uint16_t port,
                               [[maybe_unused]] Registration registration /* held until the connection ends */) {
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
            refusal = co_await read_body(*self, buffer, parser, request, options);
          }
        }
        outcome = refusal ? Outcome(std::move(*refusal)) : route.handler(router->app, request);
      }
    }

    if (auto* events = std::get_if<EventStream>(&outcome)) {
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

awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Router> router,
                            std::shared_ptr<ServerState> server, ServeOptions options, std::uint16_t port) {
  for (;;) {
    tcp::socket socket(asio::make_strand(acceptor->get_executor()));
    beast::error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(use_awaitable, ec));
    if (!acceptor->is_open()) co_return;
    if (ec) {
      // A connection that failed while being accepted, or no descriptor
      // left for one: the server goes on, after a breath.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    const auto id = server->add(connection);
    if (!id) co_return;
    auto executor = connection->stream.get_executor();
    asio::co_spawn(executor,
                   run_connection(std::move(connection), router, options, port, Registration(server, *id)),
                   end_process_on_failure);
  }
}

}  // namespace

void ShutdownSignal::fire() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    wake = std::move(wake_);
  }
  if (wake) wake();
}

bool ShutdownSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void ShutdownSignal::on_fire(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      wake_ = std::move(wake);
      return;
    }
  }
  wake();
}

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(io_)) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (std::thread& thread : threads_) thread.join();
}

Running::Running(std::string u, std::uint16_t p, std::shared_future<void> task, std::shared_ptr<ShutdownSignal> shutdown)
    : url(std::move(u)), port(p), task_(std::move(task)), shutdown_(std::move(shutdown)) {}

Running& Running::operator=(Running&& other) noexcept {
  if (this != &other) {
    if (shutdown_) shutdown_->fire();
    url = std::move(other.url);
    port = other.port;
    task_ = std::move(other.task_);
    shutdown_ = std::move(other.shutdown_);
  }
  return *this;
}

Running::~Running() {
  if (shutdown_) shutdown_->fire();
}

std::expected<void, std::string> Running::stop() {
  if (shutdown_) shutdown_->fire();
  if (!task_.valid()) return {};
  try {
    task_.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

awaitable<void> serve_task(tcp::acceptor listener, Router router, std::shared_ptr<ShutdownSignal> shutdown,
                           ServeOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  beast::error_code ec;
  const std::uint16_t port = listener.local_endpoint(ec).port();
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener));
  auto server = std::make_shared<ServerState>();
  auto wake = std::make_shared<Wakeup>(executor);
  auto notify = [executor, weak = std::weak_ptr<Wakeup>(wake)] {
    asio::post(executor, [weak] {
      if (auto w = weak.lock()) w->notify_here();
    });
  };
  server->changed = notify;
  shutdown->on_fire(notify);
  asio::co_spawn(executor,
                 accept_loop(acceptor, std::make_shared<const Router>(std::move(router)), server, options, port),
                 end_process_on_failure);

  while (!shutdown->fired()) co_await wake->wait_until(Clock::time_point::max());
  acceptor->close(ec);
  for (const auto& connection : server->connections(true)) connection->stop();
  const auto deadline = Clock::now() + options.shutdown_grace;
  while (!server->empty() && Clock::now() < deadline) co_await wake->wait_until(deadline);
  for (const auto& connection : server->connections(false)) connection->close();
  while (!server->empty()) co_await wake->wait_until(Clock::time_point::max());
}

Running serve(asio::io_context& io, tcp::acceptor listener, Router router, ServeOptions options) {
  beast::error_code ec;
  const std::uint16_t port = listener.local_endpoint(ec).port();
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto promise = std::make_shared<std::promise<void>>();
  std::shared_future<void> task = promise->get_future().share();
  asio::co_spawn(asio::make_strand(io), serve_task(std::move(listener), std::move(router), shutdown, options),
                 [promise](std::exception_ptr failure) {
                   if (failure) {
                     promise->set_exception(failure);
                   } else {
                     promise->set_value();
                   }
                 });
  return Running("http://127.0.0.1:" + std::to_string(port), port, std::move(task), std::move(shutdown));
}

namespace {

beast::error_code bind_loopback(tcp::acceptor& listener, std::uint16_t port) {
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    listener.close(ignored);
  }
  return ec;
}

}  // namespace

std::expected<Running, std::string> start(asio::io_context& io, const std::filesystem::path& registry,
                                          const std::filesystem::path& captures,
                                          const std::optional<std::filesystem::path>& capture, std::uint16_t port,
                                          bool any_port, ServeOptions options) {
  auto studio = std::make_shared<Studio>(registry, captures);
  if (capture) {
    if (auto opened = studio->open_capture(*capture); !opened) return std::unexpected(std::move(opened.error()));
  }
  tcp::acceptor listener(io);
  if (auto ec = bind_loopback(listener, port)) {
    if (!any_port) {
      return std::unexpected("port " + std::to_string(port) + ": " + ec.message() +
                             " (another `ivra studio` running? try --port)");
    }
    if (auto again = bind_loopback(listener, 0)) return std::unexpected("no free port: " + again.message());
  }
  beast::error_code ec;
  listener.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  // The radio task that receives these commands is not part of the server
  // yet; until it is, sends to the queue fail and are ignored.
  auto [radio, receiver] = radio_channel();
  return serve(io, std::move(listener), router(std::move(studio), std::move(radio)), options);
}

}  // namespace ivra::studio
