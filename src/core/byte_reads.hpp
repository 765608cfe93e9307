#pragma once
// Packet bytes and the integer reads of expressions and layout parts. The
// reads are inline for the compiled steps' loop: each writes the value and
// says whether there is one, so that no optional passes through memory on
// the way (expr.hpp has the forms that give an optional).
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace ivra::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Integer reads of the expression text, in this order (also their words).
enum class ReadType : std::uint8_t { u8, i8, u16le, u16be, i16le, i16be, u24le, u32le };

// How a layout part's bytes are read; the skip types only take room.
enum class PartType : std::uint8_t { u8, i8, u16le, i16le, u24le, i24le, u32le, skip1, skip2, skip3, skip4 };

}  // namespace ivra::core

namespace ivra::core::detail {

inline constexpr std::array<std::uint8_t, 8> read_type_widths{1, 1, 2, 2, 2, 2, 3, 4};
inline constexpr std::array<std::uint8_t, 11> part_type_widths{1, 1, 2, 2, 3, 3, 4, 1, 2, 3, 4};

// True when `width` bytes starting at `position` lie inside `data`; a range
// whose end overflows never does.
inline bool fits(ByteView data, std::uint64_t position, std::uint64_t width) {
  return position <= data.size() && width <= data.size() - position;
}

// The unsigned little-endian integer of `width` bytes at `position`.
inline std::uint64_t little_endian(ByteView data, std::uint64_t position, std::uint64_t width) {
  std::uint64_t value = 0;
  for (std::uint64_t i = width; i-- > 0;) value = (value << 8) | data[position + i];
  return value;
}

inline std::uint64_t big_endian(ByteView data, std::uint64_t position, std::uint64_t width) {
  std::uint64_t value = 0;
  for (std::uint64_t i = 0; i < width; ++i) value = (value << 8) | data[position + i];
  return value;
}

// `value` read as a two's complement integer of `bits` bits.
inline double signed_of(std::uint64_t value, unsigned bits) {
  const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  return static_cast<double>(static_cast<std::int64_t>(value ^ sign) - static_cast<std::int64_t>(sign));
}

// read_part into `out`: false for no value.
inline bool read_part_to(PartType type, ByteView data, std::uint64_t offset, double& out) {
  const std::uint64_t w = part_type_widths[static_cast<std::size_t>(type)];
  if (!fits(data, offset, w)) return false;
  switch (type) {
    case PartType::u8:
    case PartType::u16le:
    case PartType::u24le:
    case PartType::u32le: out = static_cast<double>(little_endian(data, offset, w)); return true;
    case PartType::i8:
    case PartType::i16le:
    case PartType::i24le: out = signed_of(little_endian(data, offset, w), static_cast<unsigned>(w * 8)); return true;
    case PartType::skip1:
    case PartType::skip2:
    case PartType::skip3:
    case PartType::skip4: return false;
  }
  return false;
}

// read_bytes into `out`: false for no value.
inline bool read_bytes_to(ReadType type, ByteView data, std::uint64_t position, double& out) {
  const std::uint64_t w = read_type_widths[static_cast<std::size_t>(type)];
  if (!fits(data, position, w)) return false;
  switch (type) {
    case ReadType::u8:
    case ReadType::u16le:
    case ReadType::u24le:
    case ReadType::u32le: out = static_cast<double>(little_endian(data, position, w)); return true;
    case ReadType::u16be: out = static_cast<double>(big_endian(data, position, w)); return true;
    case ReadType::i8:
    case ReadType::i16le: out = signed_of(little_endian(data, position, w), static_cast<unsigned>(w * 8)); return true;
    case ReadType::i16be: out = signed_of(big_endian(data, position, w), 16); return true;
  }
  return false;
}

}  // namespace ivra::core::detail
