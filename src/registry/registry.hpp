#pragma once
// The loaded registry: the compiled bundle and what the checks and the
// studio need beside it. Made by loading a registry folder or by compiling
// one table text against a loaded registry, and never changed afterwards.
#include <map>
#include <set>
#include <string>
#include <string_view>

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
};

}  // namespace ivra::registry
