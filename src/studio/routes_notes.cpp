#include "studio/notes.hpp"
#include "studio/requests.hpp"
#include "studio/routes.hpp"

namespace ivra::studio {

namespace {

Response note(const App& app, TextReq request) { return reply(add_note(*app.studio, request.text)); }

Response confirm(const App& app, ConfirmReq request) { return reply(add_confirm(*app.studio, request)); }

}  // namespace

std::vector<Route> note_routes() {
  return {
      {"POST", "/api/note", BodyUse::json, with_json<TextReq, note>},
      {"POST", "/api/confirm", BodyUse::json, with_json<ConfirmReq, confirm>},
  };
}

}  // namespace ivra::studio
