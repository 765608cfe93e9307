#pragma once
// Full Unicode lower-casing (ICU, root locale) for sorting names as people
// read them.
#include <string>
#include <string_view>

namespace ivra::studio {

// `text` lower-cased by Unicode's full case mapping; invalid UTF-8
// sequences come out as U+FFFD.
std::string lower_case(std::string_view text);

}  // namespace ivra::studio
