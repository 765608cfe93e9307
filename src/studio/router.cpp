#include "studio/router.hpp"

#include "studio/routes.hpp"
#include "text/unicode.hpp"

namespace ivra::studio {

namespace {

// "{name}:{port}" for name 127.0.0.1 or localhost (host names ignore case).
bool is_own_authority(std::string_view authority, std::uint16_t port) {
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.substr(colon + 1) != std::to_string(port)) return false;
  const std::string_view name = authority.substr(0, colon);
  return name == "127.0.0.1" || text::ascii_iequal(name, "localhost");
}

}  // namespace

Router router(std::shared_ptr<Studio> studio, RadioSender radio) {
  std::vector<Route> routes;
  for (auto group : {page_routes, state_routes, session_routes, capture_routes, note_routes, analysis_routes, table_routes}) {
    for (Route& route : group()) routes.push_back(route);
  }
  return Router{.routes = std::move(routes), .app = App{std::move(studio), std::move(radio), true}};
}

std::variant<const Route*, Response> find_route(const std::vector<Route>& routes, std::string_view method,
                                                std::string_view path) {
  std::string allow;
  for (const Route& route : routes) {
    if (route.path != path) continue;
    if (route.method == method || (route.method == "GET" && method == "HEAD")) return &route;
    if (!allow.empty()) allow += ", ";
    allow += route.method == "GET" ? "GET, HEAD" : std::string(route.method);
  }
  if (allow.empty()) return empty_reply(404);
  Response response = empty_reply(405);
  response.set("Allow", allow);
  return response;
}

std::optional<Response> refuse_foreign(const Request& request, std::uint16_t port) {
  if (!request.host || !is_own_authority(*request.host, port)) {
    return text_reply(403, "Refused: this server answers only requests addressed to 127.0.0.1:" +
                               std::to_string(port) + " or localhost:" + std::to_string(port) + ".");
  }
  if (request.method == "POST" && request.origin) {
    const std::string_view origin = *request.origin;
    constexpr std::string_view scheme = "http://";
    if (!origin.starts_with(scheme) || !is_own_authority(origin.substr(scheme.size()), port)) {
      return text_reply(403, "Refused: requests from pages of other sites are not accepted.");
    }
  }
  return std::nullopt;
}

}  // namespace ivra::studio
