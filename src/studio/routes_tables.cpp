#include <chrono>

#include "studio/drafts.hpp"
#include "studio/fields.hpp"
#include "studio/requests.hpp"
#include "studio/routes.hpp"

namespace ivra::studio {

namespace {

Response field(const App& app, FieldReq request) { return reply(add_field(*app.studio, request)); }

Response table_propose(const App& app, ProposeReq request) { return reply(propose(*app.studio, request)); }

Response table_design(const App& app, ProposeReq request) {
  return reply(keep_design(*app.studio, std::move(request)));
}

// `overwrite` is read with the body and has no use in a check.
Response table_check(const App& app, YamlReq request) { return reply(app.studio->check_table(request.yaml)); }

Response save(const App& app, YamlReq request) {
  return reply(app.studio->save(request, std::chrono::system_clock::now()));
}

}  // namespace

std::vector<Route> table_routes() {
  return {
      {"POST", "/api/table/propose", BodyUse::json, with_json<ProposeReq, table_propose>},
      {"POST", "/api/table/design", BodyUse::json, with_json<ProposeReq, table_design>},
      {"POST", "/api/table/check", BodyUse::json, with_json<YamlReq, table_check>},
      {"POST", "/api/field", BodyUse::json, with_json<FieldReq, field>},
      {"POST", "/api/save", BodyUse::json, with_json<YamlReq, save>},
  };
}

}  // namespace ivra::studio
