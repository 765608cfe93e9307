#include "studio/router.hpp"

#include "studio/page.hpp"

namespace ivra::studio {

namespace {

// ---- page files

Response page_file(std::string_view text, std::string_view content_type) {
  Response response;
  response.set("Content-Type", content_type);
  response.set("Cache-Control", "no-store");
  response.body = std::string(text);
  return response;
}

Outcome index_page(const App&, Request&) { return page_file(page::index_html, "text/html; charset=utf-8"); }
Outcome style_sheet(const App&, Request&) { return page_file(page::studio_css, "text/css; charset=utf-8"); }
Outcome page_script(const App&, Request&) { return page_file(page::studio_js, "text/javascript; charset=utf-8"); }
Outcome tester_script(const App&, Request&) { return page_file(page::tester_js, "text/javascript; charset=utf-8"); }
Outcome guide(const App&, Request&) { return page_file(page::guide_md, "text/markdown; charset=utf-8"); }

// ---- studio

// Subscribes when the request is handled: events emitted from now on.
Outcome events(const App& app, Request&) { return EventStream{app.studio->event_sender.subscribe()}; }

Outcome devices(const App& app, Request&) { return json_reply(app.studio->devices_json()); }

nlohmann::json registry_json(const registry::Registry& loaded) {
  using nlohmann::json;
  json fields = json::array();
  for (const core::Field& field : loaded.bundle.fields) {
    const auto description = loaded.descriptions.find(field.key);
    const registry::Tolerance tolerance = loaded.tolerance(field.key);
    fields.push_back({
        {"key", field.key},
        {"id", field.id},
        {"name", field.name},
        {"unit", field.unit},
        {"type", core::spelling(field.type)},
        {"decimals", field.decimals},
        {"min", field.min},
        {"max", field.max},
        {"kind", core::spelling(field.kind)},
        {"tier", core::spelling(field.tier)},
        {"description", description == loaded.descriptions.end() ? json(nullptr) : json(description->second)},
        {"tolerance", {{"abs", tolerance.abs}, {"pct", tolerance.pct}}},
    });
  }
  json tables = json::array();
  for (const core::Table& table : loaded.bundle.tables) {
    tables.push_back({{"id", table.id},
                      {"name", table.name},
                      {"version", table.version},
                      {"reader", table.reader},
                      {"draft", loaded.drafts.contains(table.id)}});
  }
  return {{"fields", std::move(fields)}, {"tables", std::move(tables)}};
}

// The registry is loaded before the studio is locked: loading reads and
// compiles the whole folder.
Outcome state(const App& app, Request&) {
  using nlohmann::json;
  auto loaded = app.studio->registry();
  json registry = loaded ? registry_json(*loaded)
                         : json{{"error", loaded.error()}, {"fields", json::array()}, {"tables", json::array()}};
  auto [radio, session] = app.studio->with_state([](StudioState& s) {
    return std::pair(s.radio, s.session ? session_json(*s.session) : json(nullptr));
  });
  return json_reply({{"version", "0.2.3"}, {"registry", std::move(registry)}, {"radio", radio}, {"session", session}});
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "{name}:{port}" for name 127.0.0.1 or localhost (host names ignore case).
bool is_own_authority(std::string_view authority, std::uint16_t port) {
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.substr(colon + 1) != std::to_string(port)) return false;
  const std::string_view name = authority.substr(0, colon);
  return name == "127.0.0.1" || ascii_iequal(name, "localhost");
}

}  // namespace

Router router(std::shared_ptr<Studio> studio, RadioSender radio) {
  return Router{
      .routes =
          {
              {"GET", "/", BodyUse::none, index_page},
              {"GET", "/studio.css", BodyUse::none, style_sheet},
              {"GET", "/studio.js", BodyUse::none, page_script},
              {"GET", "/tester.js", BodyUse::none, tester_script},
              {"GET", "/api/guide", BodyUse::none, guide},
              {"GET", "/api/events", BodyUse::none, events},
              {"GET", "/api/state", BodyUse::none, state},
              {"GET", "/api/devices", BodyUse::none, devices},
          },
      .app = App{std::move(studio), std::move(radio), true},
  };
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
