#pragma once
// The state summary: the program's version, the registry as the page
// lists it, the radio status and the session.
#include <nlohmann/json.hpp>

#include "registry/registry.hpp"
#include "studio/studio.hpp"

namespace ivra::studio {

// The registry's fields and tables as the page lists them: each field with
// its description (or null) and tolerance, each table with whether it is
// a draft.
nlohmann::json registry_json(const registry::Registry& loaded);

// {"version", "registry", "radio", "session"}: the registry loaded afresh
// (or {"error", "fields": [], "tables": []} when it does not load), read
// before the studio is locked, since loading reads and compiles the whole
// folder.
nlohmann::json state_json(Studio& studio);

}  // namespace ivra::studio
