#pragma once
// Expressions compiled for evaluation: the tree under the root laid out as a
// straight list of steps, operands before the step that uses them, each
// step filling one register; a number on the right of a binary operator is
// part of the operator's step. Running a program is one loop over its
// steps: no recursion, no allocation, no variant dispatch.
//
// Results are those of the expression's own rules (expr.hpp) bit for bit.
// Both branches of a conditional are computed and the unused one dropped:
// every step is a pure function of the packet and the context that cannot
// fail or trap, so computing it changes nothing but the time taken.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/expr.hpp"

namespace ivra::core {

// Which register holds the no-value mark is a bit of one word.
static_assert(max_expr_nodes <= 64, "a program's registers are marked in one 64-bit word");

struct Step {
  enum class Op : std::uint8_t { number, read, binary, binary_number, logical_not, negate, select, part, rate, wheel };

  Op op = Op::number;
  ReadType read = ReadType::u8;    // Op::read
  BinaryOp binary = BinaryOp::add;  // Op::binary
  // Registers of the operands (earlier steps): left/right (left alone for
  // Op::binary_number), the operand, or condition/then/otherwise.
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  std::uint8_t c = 0;
  double number = 0;      // Op::number; Op::binary_number: the right operand
  std::uint64_t at = 0;   // Op::read: the byte position; Op::part: the part index
};

// Lays out the tree under `expr`'s root into `out`, shared children once
// per use, and gives the number of steps (0 for an empty tree; never more
// than the tree's nodes). Throws
// std::logic_error when a node refers to a child that does not precede it,
// or when the tree is deeper than max_expr_depth or holds more than
// max_expr_nodes nodes (as Expr::size measures), which no parsed expression
// and no validated bundle holds. Allocates nothing.
std::size_t compile_steps(const Expr& expr, std::span<Step, max_expr_nodes> out);

// The value of the last step of `steps` (made by compile_steps) on `data`
// into `out`: false for no value (and for no steps), `out` then unspecified.
// Allocates nothing.
bool run_steps(std::span<const Step> steps, ByteView data, const EvalContext& context, double& out);

// `l op r` as every evaluation computes it: none for a division by zero
// and for a shift by 33 or more; bit operations on the whole numbers of
// both sides; comparisons and logic give 1 or 0 (NaN counts as true).
std::optional<double> binary_value(BinaryOp op, double l, double r);

// An expression compiled once and run many times (the engine's tables).
class Program {
 public:
  Program() = default;  // the empty tree: no value
  // Throws std::logic_error as compile_steps does.
  explicit Program(const Expr& expr);

  // The expression's value, exactly as Expr::eval_in gives it. Allocates
  // nothing.
  std::optional<double> run(ByteView data, const EvalContext& context) const {
    double value = 0;
    if (!run_steps(steps_, data, context, value)) return std::nullopt;
    return value;
  }
  // The same into `out`: false for no value. The form for hot loops, where
  // an optional passed through memory costs more than the steps.
  bool run(ByteView data, const EvalContext& context, double& out) const {
    return run_steps(steps_, data, context, out);
  }
  // The value is there and not 0 (NaN counts as true), as a condition reads it.
  bool holds(ByteView data, const EvalContext& context) const {
    double value = 0;
    return run_steps(steps_, data, context, value) && value != 0;
  }

 private:
  std::vector<Step> steps_;
};

}  // namespace ivra::core
