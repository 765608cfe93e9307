/*
 * Turns the registry and the studio's state into one JSON value. state_json has the registry
 * loaded, passes it to registry_json for the listing, then takes the radio status and the session
 * summary in a single with_state step and joins the parts. A registry that does not load still
 * leaves the radio and session parts in the reply.
 */
#include "studio/state.hpp"

#include <utility>

#include "text/version.hpp"

namespace ivra::studio {

using nlohmann::json;

json registry_json(const registry::Registry& loaded) {
  // Starts as an array so that a registry without fields gives []; a default json would be null.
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

json state_json(Studio& studio) {
  auto loaded = studio.registry();
  json registry = loaded ? registry_json(*loaded)
                         : json{{"error", loaded.error()}, {"fields", json::array()}, {"tables", json::array()}};
  // Both values are copied in one locked step, so they describe the same moment, and the session
  // JSON is finished before the lock is released.
  auto [radio, session] = studio.with_state([](StudioState& s) {
    return std::pair(s.radio, s.session ? session_json(*s.session) : json(nullptr));
  });
  return {{"version", ivra::version}, {"registry", std::move(registry)}, {"radio", radio}, {"session", session}};
}

}  // namespace ivra::studio
