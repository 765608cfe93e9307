#pragma once
// The loaded registry: the compiled bundle and what the checks and the
// studio need beside it. Made by loading a registry folder or by compiling
// one table text against a loaded registry, and never changed afterwards.
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bundle.hpp"
#include "core/engine.hpp"

namespace ivra::registry {

// The allowance when a value noted from a display is compared with a
// decoded one: within max(|noted| * pct / 100, abs).
struct Tolerance {
  double abs = 0;
  double pct = 0;

  bool operator==(const Tolerance&) const = default;
};

struct Registry {
  core::Bundle bundle;  // validated by the engine
  std::map<std::string, Tolerance, std::less<>> tolerances;    // by field key
  std::map<std::string, std::string, std::less<>> descriptions;  // by field key, trimmed
  std::set<std::string, std::less<>> drafts;                     // ids of the draft tables

  // `Registry::tolerance`: the field's tolerance, (0, 0) when it has none.
  Tolerance tolerance(std::string_view key) const;

  // `Registry::core`: a fresh engine of the bundle. The bundle was validated
  // when the registry was made, so this does not fail.
  core::Core core() const;

  // `Registry::with_only_table`: a registry with this registry's fields,
  // tolerances and descriptions and `table_text` compiled as its only table
  // (lines labelled "table", no file name to match), validated by the
  // engine. Its drafts set is empty, whatever the table's status. On
  // failure the compilation's lines, or the engine's refusal as the one line.
  std::expected<Registry, std::vector<std::string>> with_only_table(std::string_view table_text) const;
};

// `load`: the registry in folder `root` (fields/, the optional
// fields.lock.json, tables/). Reads and never writes. On failure every
// problem found, one line each, in this order: the fields folder and field
// files, the lock file and its rules, the tables folder and table files;
// lines about a file start with its path relative to `root` and ": ". Only
// when there is no such line does the engine validate the bundle, and its
// refusal is then the one line. The list is never empty.
std::expected<Registry, std::vector<std::string>> load(const std::filesystem::path& root);

}  // namespace ivra::registry
