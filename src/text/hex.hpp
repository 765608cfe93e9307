#pragma once
// Bytes as text: lower-case hexadecimal, two digits a byte, no separators.
// The one hex writer of the program (engine messages and capture lines).
#include <cstdint>
#include <span>
#include <string>

namespace ivra::text {

std::string hex_text(std::span<const std::uint8_t> bytes);

}  // namespace ivra::text
