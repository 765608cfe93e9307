/*
 * Gives enumeration values their text by array position and finds fields by a linear search over
 * their keys.
 */
#include "core/bundle.hpp"

namespace ivra::core {

// The value is the index, so each array must follow its enumerators' order: Tier::stable is 1 and
// gives "stable".
std::string_view spelling(FieldType type) { return field_type_spellings[static_cast<std::size_t>(type)]; }
std::string_view spelling(SampleKind kind) { return sample_kind_spellings[static_cast<std::size_t>(kind)]; }
std::string_view spelling(Tier tier) { return tier_spellings[static_cast<std::size_t>(tier)]; }

const Field* find_field(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

const Field* Bundle::field(std::string_view key) const { return find_field(fields, key); }

}  // namespace ivra::core
