#pragma once
// The studio's HTTP API as data: a table of routes, each a method, an exact
// path, what it reads of the request and the operation that answers it.
// The server (server.hpp) decides with `find_route`, reads the body or the
// query the route asks for, refusing what cannot be read, and only then
// calls the operation.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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
};

struct Router {
  std::vector<Route> routes;  // in registration order
  App app;
};

// The studio's router: its routes in their order over `studio` and the
// radio queue's sender.
Router router(std::shared_ptr<Studio> studio, RadioSender radio);

// The route for `method` and `path`, or the response when there is none:
// 404 with an empty body for an unknown path; 405 with an `Allow` header
// ("GET, HEAD" for a GET route, "POST" for a POST route) for a method the
// path does not take. A GET route also takes HEAD.
std::variant<const Route*, Response> find_route(const std::vector<Route>& routes, std::string_view method,
                                                std::string_view path);

// 403 (plain text) for a request addressed to another host than
// 127.0.0.1:{port} or localhost:{port}, or a POST sent from a page of
// another origin than http://127.0.0.1:{port} or http://localhost:{port}
// (an `Origin` header is checked when present); none when it may pass.
// This keeps pages of other sites, also through DNS rebinding, from
// driving the studio.
std::optional<Response> refuse_foreign(const Request& request, std::uint16_t port);

// ---- adapters that read a route's input before its operation runs

// A required JSON body as T, refused (400, 422) before `op` runs.
template <class T, Response (*op)(const App&, T)>
Outcome with_json(const App& app, Request& request) {
  auto value = read_body<T>(request.body.value_or(""));
  if (!value) return std::move(value.error());
  return op(app, std::move(*value));
}

// An optional JSON body: none when the request came without a Content-Type.
template <class T, Response (*op)(const App&, std::optional<T>)>
Outcome with_optional_json(const App& app, Request& request) {
  if (!request.body) return op(app, std::nullopt);
  auto value = read_body<T>(*request.body);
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
