#pragma once
// One row of the studio's HTTP API: a method, an exact path, what it reads
// of the request and the handler that answers it; with the request as the
// handler sees it, the handler's outcome and the adapters that read a
// route's input before its operation runs.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "studio/body.hpp"
#include "studio/broadcast.hpp"
#include "studio/radio.hpp"
#include "studio/reply.hpp"
#include "studio/studio.hpp"

namespace ivra::studio {

// What a route reads besides the method and the path.
enum class BodyUse {
  none,           // nothing; a body sent along is left unread
  ignored,        // the same, for POST routes that take no body
  json,           // a JSON body, required
  optional_json,  // a JSON body, or none at all when no Content-Type is sent
  query,          // the query string
};

struct Request {
  std::string method{};  // as sent: "GET", "HEAD", "POST", ...
  std::string path{};    // the target up to its first "?"
  std::string query{};   // after the first "?"; empty without one
  std::optional<std::string> host{};
  std::optional<std::string> origin{};
  std::optional<std::string> content_type{};
  std::optional<std::string> body{};  // present only when the route read one
};

// The answer of GET /api/events: the server streams what `listener`
// receives.
struct EventStream {
  Listener listener;
};

using Outcome = std::variant<Response, EventStream>;

// The shared state every operation gets.
struct App {
  std::shared_ptr<Studio> studio;
  RadioSender radio;
  bool bluetooth = true;
};

using Handler = Outcome (*)(const App&, Request&);

struct Route {
  std::string_view method;  // "GET" or "POST"
  std::string_view path;
  BodyUse body;
  Handler handler;
  std::size_t max_body = body_limit;  // the longest body read, in bytes
};

// ---- adapters that read a route's input before its operation runs

// The request's body taken out of it (empty without one), so that a
// reader lets the text go once read, before the operation runs, and a large
// one (an upload) is not held twice.
inline std::string take_body_text(Request& request) {
  return std::exchange(request.body, std::nullopt).value_or("");
}

// The request's body, taken, read as T.
template <class T>
std::expected<T, Response> take_body(Request& request) {
  return read_body<T>(take_body_text(request));
}

// A required JSON body as T, refused (400, 422) before `op` runs.
template <class T, Response (*op)(const App&, T)>
Outcome with_json(const App& app, Request& request) {
  auto value = take_body<T>(request);
  if (!value) return std::move(value.error());
  return op(app, std::move(*value));
}

// An optional JSON body: none when the request came without a Content-Type.
template <class T, Response (*op)(const App&, std::optional<T>)>
Outcome with_optional_json(const App& app, Request& request) {
  if (!request.body) return op(app, std::nullopt);
  auto value = take_body<T>(request);
  if (!value) return std::move(value.error());
  return op(app, std::move(*value));
}

// The query string as T, refused (400) before `op` runs.
template <class T, Response (*op)(const App&, T)>
Outcome with_query(const App& app, Request& request) {
  auto value = read_query<T>(request.query);
  if (!value) return std::move(value.error());
  return op(app, std::move(*value));
}

}  // namespace ivra::studio
