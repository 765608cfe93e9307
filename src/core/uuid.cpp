#include "core/uuid.hpp"

#include <algorithm>

#include "text/unicode.hpp"

namespace ivra::core {
namespace {

constexpr std::string_view base_uuid_tail = "00001000800000805f9b34fb";

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Full Unicode lower case of valid UTF-8 text; ASCII letters only in text
// that is not valid UTF-8, whose bytes must stay as they are.
std::string lower_case(std::string_view text) {
  if (text::is_valid_utf8(text)) return text::lower_case(text);
  std::string out(text);
  std::ranges::transform(out, out.begin(), text::ascii_lower);
  return out;
}

}  // namespace

std::string normalize_uuid(std::string_view text) {
  std::string without_hyphens;
  without_hyphens.reserve(text.size());
  for (char c : text) {
    if (c != '-') without_hyphens.push_back(c);
  }
  std::string n = lower_case(without_hyphens);
  if (n.size() == 32 && n.starts_with("0000") && std::string_view(n).substr(8) == base_uuid_tail) {
    return n.substr(4, 4);
  }
  return n;
}

std::string display_uuid(std::string_view text) {
  std::string n = normalize_uuid(text);
  if (n.size() != 32 || !is_ascii(n)) return n;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(n[i]);
  }
  return out;
}

}  // namespace ivra::core
