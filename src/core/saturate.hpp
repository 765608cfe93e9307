#pragma once
// Unsigned 64-bit arithmetic that sticks at the ends instead of wrapping:
// offsets and times from outside must never wrap around into small values.
#include <cstdint>
#include <limits>

namespace ivra::core {

// a + b, or the largest u64 when the sum does not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// a × b, or the largest u64 when the product does not fit.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// later − earlier, or 0 when `later` is in fact earlier: a time difference.
inline std::uint64_t elapsed(std::uint64_t earlier, std::uint64_t later) {
  return later > earlier ? later - earlier : 0;
}

}  // namespace ivra::core
