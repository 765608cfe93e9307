#include "registry/registry.hpp"

#include <stdexcept>

namespace ivra::registry {

Tolerance Registry::tolerance(std::string_view key) const {
  const auto it = tolerances.find(key);
  return it == tolerances.end() ? Tolerance{} : it->second;
}

core::Core Registry::core() const {
  auto made = core::Core::from_bundle(bundle);
  // Every registry is made from a bundle the engine accepted.
  if (!made) throw std::logic_error("bundle was validated on load: " + made.error());
  return std::move(*made);
}

}  // namespace ivra::registry
