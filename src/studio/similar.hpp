#pragma once
// Which registry tables already read the session's device: the session's
// capture replayed through every table, the tables that decoded values
// listed with their text, and one sentence of advice.
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "registry/registry.hpp"
#include "studio/line_log.hpp"
#include "studio/studio.hpp"

namespace ivra::studio {

// {"company_id", "existing_tables", "advice"} for `lines` replayed through
// every table of `registry` (check_lines, label "this capture"): one row
// {"table", "packets_decoded", "of_adverts", "yaml"} per table id that
// decoded a values message that is not stale, in ascending id order, with
// the text of `registry_folder`/tables/{id}.yaml or null when it does not
// read; the advice names the first row's table. Reads the table files and
// nothing else; never fails.
nlohmann::json similar_of(const LineSnapshot& lines, const registry::Registry& registry,
                          const std::filesystem::path& registry_folder);

// similar_of on the current session with the registry loaded afresh before
// the lock is taken. Refuses with the registry's problem lines joined by
// "\n", then "Choose a device or open a capture first." without a session.
std::expected<nlohmann::json, std::string> similar(Studio& studio);

}  // namespace ivra::studio
