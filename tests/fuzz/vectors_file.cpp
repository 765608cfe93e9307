// Any bytes as the text of a table's test vectors file
// (tables/<id>.vectors.yaml).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "registry/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ivra::registry::read_vectors(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
