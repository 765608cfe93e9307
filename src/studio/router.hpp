#pragma once
// The studio's HTTP API as data: the route table, the groups' rows in
// order (routes.hpp). The server (server.hpp) decides with `find_route`,
// reads the body or the query the route asks for, refusing what cannot be
// read, and only then calls the handler.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "studio/route.hpp"

namespace ivra::studio {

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

}  // namespace ivra::studio
