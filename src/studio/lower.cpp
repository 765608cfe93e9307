/*
 * Lower-cases UTF-8 through an ICU string, using the root locale so the result does not depend on
 * the user's language.
 */
#include "studio/lower.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ivra::studio {

std::string lower_case(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace ivra::studio
