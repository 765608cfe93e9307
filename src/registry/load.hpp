#pragma once
// Loading a registry folder (`load` and `Registry::with_only_table` are
// declared with `Registry` in registry.hpp) and the rule for field keys,
// which the studio applies too when it adds a field.
#include <string_view>

#include "registry/registry.hpp"

namespace ivra::registry {

// True for a field key: 1 to 40 bytes, each a lower-case ASCII letter, an
// ASCII digit or '_', the first a lower-case letter.
bool is_field_key(std::string_view key);

}  // namespace ivra::registry
