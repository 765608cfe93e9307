#pragma once
// Unicode helpers over UTF-8 text (ICU character properties, never the C
// locale's isspace/tolower).
#include <string>
#include <string_view>

namespace ivra::text {

// `text` without the Unicode White_Space characters at both ends. Invalid
// UTF-8 is never white space.
std::string_view trim_white_space(std::string_view text);

// True when `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD; a valid text
// comes back unchanged.
std::string valid_utf8(std::string_view text);

}  // namespace ivra::text
