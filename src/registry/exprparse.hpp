#pragma once
// The expression text of tables (u16le[2] / 10, u8[1] & 0x80 ? u8[2] : 0,
// (u8[3] << 8) | u8[4]) and its parser.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/expr.hpp"

namespace ivra::registry {

// Highest byte position a byte read may name.
inline constexpr std::uint64_t max_byte_position = 4095;

// `parse_with`: the tree of `text`, where a bare name resolves to its index
// in `part_names` (first match), then to "wheel" or "rate". Needs nothing of
// the text: any bytes are refused or parsed. On failure gives one line
// "'{text}': {reason}" with `text` exactly as passed. The tree is within
// `core::max_expr_depth` and `core::max_expr_nodes`. Text nested past the depth limit,
// or with more than 32 groups open at once, is refused without deep
// recursion: with the failure that the rest of the text meets, else as too
// large. Pure: reads no file and keeps no state.
std::expected<core::Expr, std::string> parse_with(std::string_view text, std::span<const std::string> part_names);

}  // namespace ivra::registry
