#include "ble/uuid.hpp"

#include "text/unicode.hpp"

namespace ivra::ble {

namespace {

// What follows the 32 bits that differ between UUIDs on the Base UUID.
constexpr std::string_view base_tail = "-0000-1000-8000-00805f9b34fb";

}  // namespace

std::string full_uuid(std::string_view uuid) {
  std::string lower;
  lower.reserve(uuid.size());
  for (const char c : uuid) lower += text::ascii_lower(c);
  return lower;
}

std::string short_uuid(std::string_view uuid) {
  std::string lower = full_uuid(uuid);
  const std::string_view view = lower;
  if (view.size() == 36 && view.starts_with("0000") && view.ends_with(base_tail)) return lower.substr(4, 4);
  return lower;
}

}  // namespace ivra::ble
