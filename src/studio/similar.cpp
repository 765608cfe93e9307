/*
 * Replays a capture's lines through the registry and counts, per table, the samples that decoded
 * and are not stale. Those counts become one row each, with the table's YAML text read from disk,
 * and the first row settles the advice. The session entry point only gathers the inputs, passing a
 * registry or session failure back as an error, and leaves the work to the function that takes
 * them as arguments.
 */
#include "studio/similar.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "registry/files.hpp"
#include "registry/replay.hpp"

namespace ivra::studio {

using capture::Line;
using nlohmann::json;

nlohmann::json similar_of(const LineSnapshot& lines, const registry::Registry& registry,
                          const std::filesystem::path& registry_folder) {
  const registry::CaptureResult replay = registry::check_lines(registry, std::nullopt, "this capture", lines.lines());

  std::map<std::string, std::uint64_t> decoded;  // by table id, in byte order
  for (const registry::DecodedSample& sample : replay.samples) {
    if (sample.stale) continue;
    const std::string_view id = sample.source_id;
    // The table id is the part of the source id before the first colon, so "abc:1" and "abc:2"
    // both count under "abc". Without a colon, find gives npos and substr keeps the whole id.
    ++decoded[std::string(id.substr(0, id.find(':')))];
  }

  json company = nullptr;
  if (const auto* header = lines.empty() ? nullptr : lines.front().header()) {
    if (header->device.company_id) company = *header->device.company_id;
  }

  json rows = json::array();
  for (const auto& [table, count] : decoded) {
    auto yaml = registry::read_text_file(registry_folder / "tables" / (table + ".yaml"));
    rows.push_back({{"table", table},
                    {"packets_decoded", count},
                    {"of_adverts", replay.packets},
                    {"yaml", yaml ? json(std::move(*yaml)) : json(nullptr)}});
  }
  // The advice copies the table name out of the first row, so it has to be built before the return
  // moves the rows away.
  std::string advice = rows.empty()
                           ? "No table in the registry decodes this device. A new table is the right thing."
                           : "The registry already decodes this device with table '" +
                                 rows.front()["table"].get<std::string>() +
                                 "'. Extend that table (bump its version) instead of adding a second one.";
  return {{"company_id", std::move(company)}, {"existing_tables", std::move(rows)}, {"advice", std::move(advice)}};
}

std::expected<json, std::string> similar(Studio& studio) {
  auto loaded = studio.registry();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const std::optional<LineSnapshot> lines = studio.session_lines();
  if (!lines) return std::unexpected("Choose a device or open a capture first.");
  return similar_of(*lines, *loaded, studio.registry_folder);
}

}  // namespace ivra::studio
