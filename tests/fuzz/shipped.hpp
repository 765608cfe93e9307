#pragma once
// The registry that ships with the app, loaded once per fuzzer process.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "registry/registry.hpp"

namespace ivra::fuzz {

// The shipped registry (resources/registry). Ends the process with the
// load's lines when it does not load: every input would be meaningless.
inline const registry::Registry& shipped_registry() {
  static const registry::Registry loaded = [] {
    auto result = registry::load(IVRA_REGISTRY);
    if (!result) {
      for (const std::string& line : result.error()) std::fprintf(stderr, "%s\n", line.c_str());
      std::abort();
    }
    return std::move(*result);
  }();
  return loaded;
}

}  // namespace ivra::fuzz
