#include "studio/analysis.hpp"
#include "studio/requests.hpp"
#include "studio/routes.hpp"
#include "studio/similar.hpp"

namespace ivra::studio {

namespace {

Response series_route(const App& app, SeriesReq request) { return reply(series(*app.studio, request)); }

Response solve_route(const App& app, std::optional<StreamReq> request) {
  return reply(solve(*app.studio, request ? request->stream : std::nullopt));
}

Outcome similar_route(const App& app, Request&) { return reply(similar(*app.studio)); }

}  // namespace

std::vector<Route> analysis_routes() {
  return {
      {"POST", "/api/series", BodyUse::json, with_json<SeriesReq, series_route>},
      {"POST", "/api/solve", BodyUse::optional_json, with_optional_json<StreamReq, solve_route>},
      {"GET", "/api/similar", BodyUse::none, similar_route},
  };
}

}  // namespace ivra::studio
