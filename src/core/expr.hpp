#pragma once
// Expressions over the bytes of one packet: the tree, its evaluation and the
// two measures bundle validation uses.
//
// A tree is stored flat: children always precede their parent in `nodes`
// and the root is the last node. That keeps an `Expr` a plain copyable
// value and lets evaluation run without allocating.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/byte_reads.hpp"

namespace ivra::core {

// Binary operators, in this order.
enum class BinaryOp : std::uint8_t {
  add, sub, mul, div, bit_and, bit_or, bit_xor, shl, shr,
  eq, ne, lt, le, gt, ge, logical_and, logical_or,
};

std::string_view spelling(ReadType type);
std::string_view spelling(BinaryOp op);
std::string_view spelling(PartType type);
std::uint64_t width(ReadType type);
std::uint64_t width(PartType type);

// `PartType::read`: the part's value at `offset`, or no value when the data
// is too short (overflowing sums included) or the type is a skip type.
std::optional<double> read_part(PartType type, ByteView data, std::uint64_t offset);

// The byte read of an expression node, with the same rules.
std::optional<double> read_bytes(ReadType type, ByteView data, std::uint64_t position);

// Whole-number conversion: truncation toward zero, saturating at the ends
// of the signed 64-bit range, NaN to 0.
inline std::int64_t whole_number(double value) {
  if (value != value) return 0;  // NaN
  // 2^63 is exact as a double; every double below it and above -2^63
  // truncates into range.
  constexpr double limit = 9223372036854775808.0;
  if (value >= limit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// A layout part as found in one packet.
struct ResolvedPart {
  PartType type = PartType::u8;
  std::optional<std::uint64_t> offset;  // absent: the part is not in this packet
};

// What an expression may read besides the bytes. Default-constructed it is
// the fixed context: no rate, no wheel, no parts.
struct EvalContext {
  std::optional<double> rate;
  std::optional<double> wheel;
  bool repeating = false;
  std::uint64_t repeat_part = 0;
  std::uint64_t element = 0;
  std::span<const ResolvedPart> parts;
};

// The largest tree a table may hold, as `Expr::size` measures it: the
// parser refuses larger texts and bundle validation refuses larger trees.
inline constexpr std::uint64_t max_expr_depth = 16;
inline constexpr std::uint64_t max_expr_nodes = 64;

struct ExprSize {
  std::uint64_t depth = 0;
  std::uint64_t nodes = 0;
};

struct ExprUses {
  std::optional<std::uint64_t> highest_part;
  bool rate = false;
};

struct Expr {
  using Index = std::uint32_t;

  struct Number {
    double value = 0;
    bool operator==(const Number&) const = default;
  };
  struct ByteRead {
    ReadType type = ReadType::u8;
    std::uint64_t position = 0;
    bool operator==(const ByteRead&) const = default;
  };
  struct Binary {
    BinaryOp op = BinaryOp::add;
    Index left = 0;
    Index right = 0;
    bool operator==(const Binary&) const = default;
  };
  struct Not {
    Index operand = 0;
    bool operator==(const Not&) const = default;
  };
  struct Negate {
    Index operand = 0;
    bool operator==(const Negate&) const = default;
  };
  struct Conditional {
    Index condition = 0;
    Index then = 0;
    Index otherwise = 0;
    bool operator==(const Conditional&) const = default;
  };
  struct PartRef {
    std::uint64_t index = 0;
    bool operator==(const PartRef&) const = default;
  };
  struct Rate {
    bool operator==(const Rate&) const = default;
  };
  struct Wheel {
    bool operator==(const Wheel&) const = default;
  };
  using Node = std::variant<Number, ByteRead, Binary, Not, Negate, Conditional, PartRef, Rate, Wheel>;

  std::vector<Node> nodes;  // children before parents; the root is last

  // Appends a node whose children are already in `nodes`; gives its index.
  // Throws std::logic_error for a child index that is not below it.
  Index push(Node node);
  Index root() const { return static_cast<Index>(nodes.size() - 1); }

  // The value on `data`, or no value; an empty tree has none. Allocates
  // nothing. Runs the tree's steps (program.hpp) as it lays them out; keep
  // a Program to evaluate one tree many times. Throws std::logic_error when a node
  // refers to a child that does not precede it, or when the tree is beyond
  // max_expr_depth or max_expr_nodes (no parsed or validated tree is).
  std::optional<double> eval_in(ByteView data, const EvalContext& context) const;
  // Depth and node count of the tree under the root, a shared child counted
  // once per use; zero for an empty tree.
  ExprSize size() const;
  // The highest part index and whether a rate is read, under the root.
  ExprUses uses() const;

  bool operator==(const Expr&) const = default;
};

// Builders for whole trees (tests and compiled constants).
Expr number(double value);
Expr byte_read(ReadType type, std::uint64_t position);
Expr part_ref(std::uint64_t index);
Expr rate_node();
Expr wheel_node();
Expr binary(BinaryOp op, const Expr& left, const Expr& right);
Expr logical_not(const Expr& operand);
Expr negate(const Expr& operand);
Expr conditional(const Expr& condition, const Expr& then, const Expr& otherwise);

}  // namespace ivra::core
