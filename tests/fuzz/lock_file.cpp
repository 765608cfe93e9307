// Any bytes as the JSON text of a registry's fields.lock.json.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "registry/files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ivra::registry::read_lock(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
