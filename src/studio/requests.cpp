/*
 * Turns a table design back into JSON, building the mappings first and then moving them into the
 * finished object.
 */
#include "studio/requests.hpp"

#include "text/json_text.hpp"

namespace ivra::studio {

using text::or_null;

nlohmann::json propose_json(const ProposeReq& design) {
  // Made an array from the start: a default json value is null, so a design without mappings would
  // otherwise give null instead of [].
  nlohmann::json mappings = nlohmann::json::array();
  for (const Mapping& m : design.mappings) {
    mappings.push_back({{"field", m.field}, {"expr", m.expr}, {"only_when", or_null(m.only_when)}});
  }
  return {{"id", or_null(design.id)},
          {"name", or_null(design.name)},
          {"mappings", std::move(mappings)},
          {"only_when", or_null(design.only_when)},
          {"instance_label", or_null(design.instance_label)},
          {"instance_expr", or_null(design.instance_expr)},
          {"stale_after_ms", or_null(design.stale_after_ms)},
          {"provenance", or_null(design.provenance)},
          {"verified_on", or_null(design.verified_on)},
          {"stream", or_null(design.stream)}};
}

}  // namespace ivra::studio
