#include "studio/routes.hpp"
#include "studio/state.hpp"

namespace ivra::studio {

namespace {

// Subscribes when the request is handled: events emitted from now on.
Outcome events(const App& app, Request&) { return EventStream{app.studio->event_sender.subscribe()}; }

Outcome state(const App& app, Request&) { return json_reply(state_json(*app.studio)); }

Outcome devices(const App& app, Request&) { return json_reply(app.studio->devices_json()); }

}  // namespace

std::vector<Route> state_routes() {
  return {
      {"GET", "/api/events", BodyUse::none, events},
      {"GET", "/api/state", BodyUse::none, state},
      {"GET", "/api/devices", BodyUse::none, devices},
  };
}

}  // namespace ivra::studio
