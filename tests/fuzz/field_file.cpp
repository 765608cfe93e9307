// Any bytes as the text of a registry field file (fields/<key>.yaml), and
// the key rule applied to the key it names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "registry/files.hpp"
#include "registry/load.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto field = ivra::registry::read_field_src(text);
  if (field) (void)ivra::registry::is_field_key(field->key);
  return 0;
}
