#include "core/program.hpp"

#include <array>
#include <stdexcept>
#include <type_traits>

#include "core/byte_reads.hpp"
#include "core/saturate.hpp"

namespace ivra::core {
namespace {

bool nonzero(double value) { return value != 0; }  // NaN is nonzero

// The value of part `index` into `out`: false for none.
bool part_value(std::uint64_t index, ByteView data, const EvalContext& context, double& out) {
  if (index >= context.parts.size()) return false;
  const ResolvedPart& p = context.parts[index];
  if (!p.offset) return false;
  std::uint64_t offset = *p.offset;
  if (context.repeating && index == context.repeat_part) {
    offset = saturating_add(offset, saturating_mul(context.element, width(p.type)));
  }
  return detail::read_part_to(p.type, data, offset, out);
}

// `l op r` into `out`, as binary_value gives it: false for no value.
bool binary_to(BinaryOp op, double l, double r, double& out) {
  switch (op) {
    case BinaryOp::add: out = l + r; return true;
    case BinaryOp::sub: out = l - r; return true;
    case BinaryOp::mul: out = l * r; return true;
    case BinaryOp::div:
      if (r == 0) return false;
      out = l / r;
      return true;
    case BinaryOp::bit_and: out = static_cast<double>(whole_number(l) & whole_number(r)); return true;
    case BinaryOp::bit_or: out = static_cast<double>(whole_number(l) | whole_number(r)); return true;
    case BinaryOp::bit_xor: out = static_cast<double>(whole_number(l) ^ whole_number(r)); return true;
    case BinaryOp::shl:
    case BinaryOp::shr: {
      const auto count = static_cast<std::uint64_t>(whole_number(r));
      if (count >= 33) return false;
      const std::int64_t value = whole_number(l);
      out = op == BinaryOp::shl
                ? static_cast<double>(static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << count))
                : static_cast<double>(value >> count);
      return true;
    }
    case BinaryOp::eq: out = l == r ? 1.0 : 0.0; return true;
    case BinaryOp::ne: out = l != r ? 1.0 : 0.0; return true;
    case BinaryOp::lt: out = l < r ? 1.0 : 0.0; return true;
    case BinaryOp::le: out = l <= r ? 1.0 : 0.0; return true;
    case BinaryOp::gt: out = l > r ? 1.0 : 0.0; return true;
    case BinaryOp::ge: out = l >= r ? 1.0 : 0.0; return true;
    case BinaryOp::logical_and: out = nonzero(l) && nonzero(r) ? 1.0 : 0.0; return true;
    case BinaryOp::logical_or: out = nonzero(l) || nonzero(r) ? 1.0 : 0.0; return true;
  }
  return false;
}

// An optional value into `out`: false for none.
bool given(const std::optional<double>& value, double& out) {
  if (!value) return false;
  out = *value;
  return true;
}

// A node being laid out: its children and the registers of those laid out.
// Left uninitialised in the walk's stack; frame_of sets every member.
struct Frame {
  Expr::Index node;
  std::uint8_t children;  // how many it has
  std::uint8_t done;      // how many are laid out
  std::array<Expr::Index, 3> child;
  std::array<std::uint8_t, 3> reg;
  bool right_number;  // a binary node's right operand is a number, kept in `number`
  double number;
};

[[noreturn]] void refuse(const char* what) { throw std::logic_error(what); }

Frame frame_of(const Expr& expr, Expr::Index at) {
  Frame f;
  f.node = at;
  f.children = 0;
  f.done = 0;
  f.child = {};
  f.reg = {};
  f.right_number = false;
  f.number = 0;
  const auto add = [&](Expr::Index c) {
    if (c >= at) refuse("expression node refers to a node that does not precede it");
    f.child[f.children++] = c;
  };
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Binary>) {
          add(n.left);
          add(n.right);
        } else if constexpr (std::is_same_v<N, Expr::Not> || std::is_same_v<N, Expr::Negate>) {
          add(n.operand);
        } else if constexpr (std::is_same_v<N, Expr::Conditional>) {
          add(n.condition);
          add(n.then);
          add(n.otherwise);
        }
      },
      expr.nodes[at]);
  return f;
}

Step step_of(const Expr::Node& node, const Frame& f) {
  Step s;
  s.a = f.reg[0];
  s.b = f.reg[1];
  s.c = f.reg[2];
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Number>) {
          s.op = Step::Op::number;
          s.number = n.value;
        } else if constexpr (std::is_same_v<N, Expr::ByteRead>) {
          s.op = Step::Op::read;
          s.read = n.type;
          s.at = n.position;
        } else if constexpr (std::is_same_v<N, Expr::Binary>) {
          s.op = f.right_number ? Step::Op::binary_number : Step::Op::binary;
          s.binary = n.op;
          s.number = f.number;
        } else if constexpr (std::is_same_v<N, Expr::Not>) {
          s.op = Step::Op::logical_not;
        } else if constexpr (std::is_same_v<N, Expr::Negate>) {
          s.op = Step::Op::negate;
        } else if constexpr (std::is_same_v<N, Expr::Conditional>) {
          s.op = Step::Op::select;
        } else if constexpr (std::is_same_v<N, Expr::PartRef>) {
          s.op = Step::Op::part;
          s.at = n.index;
        } else if constexpr (std::is_same_v<N, Expr::Rate>) {
          s.op = Step::Op::rate;
        } else {
          static_assert(std::is_same_v<N, Expr::Wheel>);
          s.op = Step::Op::wheel;
        }
      },
      node);
  return s;
}

// The value of step `s` into `out`, whose operands are in `reg`, register
// r holding a value when bit r of `has` is set; false for no value. Values
// pass as a flag and a double, never as an optional in memory: writing an
// optional whole and reading its flag alone stalls the processor.
bool execute(const Step& s, const double* reg, std::uint64_t has, ByteView data, const EvalContext& context,
             double& out) {
  const auto held = [&](std::uint8_t r) { return ((has >> r) & 1u) != 0; };
  switch (s.op) {
    case Step::Op::number: out = s.number; return true;
    case Step::Op::read: return detail::read_bytes_to(s.read, data, s.at, out);
    case Step::Op::binary:
      // A missing operand means no value, for `&&` and `||` too.
      return held(s.a) && held(s.b) && binary_to(s.binary, reg[s.a], reg[s.b], out);
    case Step::Op::binary_number: return held(s.a) && binary_to(s.binary, reg[s.a], s.number, out);
    case Step::Op::logical_not:
      if (!held(s.a)) return false;
      out = reg[s.a] == 0 ? 1.0 : 0.0;
      return true;
    case Step::Op::negate:
      if (!held(s.a)) return false;
      out = -reg[s.a];
      return true;
    case Step::Op::select: {
      if (!held(s.a)) return false;
      const std::uint8_t chosen = nonzero(reg[s.a]) ? s.b : s.c;
      if (!held(chosen)) return false;
      out = reg[chosen];
      return true;
    }
    case Step::Op::part: return part_value(s.at, data, context, out);
    case Step::Op::rate: return given(context.rate, out);
    case Step::Op::wheel: return given(context.wheel, out);
  }
  return false;
}

// Registers filled one step after another, and the value of the last.
struct Registers {
  std::array<double, max_expr_nodes> reg;  // only those marked in `has` are set
  std::uint64_t has = 0;
  std::size_t count = 0;

  void run(const Step& s, ByteView data, const EvalContext& context) {
    const bool ok = execute(s, reg.data(), has, data, context, reg[count]);
    has |= std::uint64_t{ok} << count;
    ++count;
  }
  bool last(double& out) const {
    if (count == 0 || ((has >> (count - 1)) & 1u) == 0) return false;
    out = reg[count - 1];
    return true;
  }
};

// Walks the tree under the root with a stack as deep as the tree and hands
// each node's step to `emit` once all its children's are, so operands
// always come first; the steps' registers count up from 0. A number on the
// right of a binary node (a scale, a mask, a bound: most numbers) becomes
// part of that node's step rather than a step of its own.
template <class Emit>
void walk(const Expr& expr, Emit&& emit) {
  if (expr.nodes.empty()) return;
  std::array<Frame, max_expr_depth> stack;
  std::size_t depth = 0;
  std::size_t count = 0;  // steps made
  std::size_t nodes = 0;  // nodes laid out, numbers taken into a step included
  const auto one_more_node = [&] {
    if (nodes == max_expr_nodes) refuse("expression has more nodes than an expression may have");
    ++nodes;
  };
  stack[depth++] = frame_of(expr, expr.root());
  while (depth > 0) {
    Frame& top = stack[depth - 1];
    if (top.done < top.children) {
      if (depth == max_expr_depth) refuse("expression is deeper than an expression may be");
      const Expr::Node& child = expr.nodes[top.child[top.done]];
      if (top.done == 1 && std::holds_alternative<Expr::Binary>(expr.nodes[top.node]) &&
          std::holds_alternative<Expr::Number>(child)) {
        one_more_node();
        top.right_number = true;
        top.number = std::get<Expr::Number>(child).value;
        ++top.done;
        continue;
      }
      stack[depth] = frame_of(expr, top.child[top.done]);
      ++depth;
      continue;
    }
    one_more_node();
    emit(step_of(expr.nodes[top.node], top));
    --depth;
    if (depth > 0) {
      Frame& parent = stack[depth - 1];
      parent.reg[parent.done++] = static_cast<std::uint8_t>(count);
    }
    ++count;
  }
}

}  // namespace

std::optional<double> binary_value(BinaryOp op, double l, double r) {
  double value = 0;
  if (!binary_to(op, l, r, value)) return std::nullopt;
  return value;
}

std::size_t compile_steps(const Expr& expr, std::span<Step, max_expr_nodes> out) {
  std::size_t count = 0;
  walk(expr, [&](const Step& s) { out[count++] = s; });
  return count;
}

bool run_steps(std::span<const Step> steps, ByteView data, const EvalContext& context, double& out) {
  // Most of a table's expressions are a read, or a read and one operator
  // (a scale, a mask, a test): those run without the registers. A lone step
  // has no operands, and the second of two has the first as its only one.
  if (steps.size() == 1) return execute(steps[0], nullptr, 0, data, context, out);
  if (steps.size() == 2) {
    double first = 0;
    return execute(steps[0], nullptr, 0, data, context, first) && execute(steps[1], &first, 1, data, context, out);
  }
  Registers r;
  for (const Step& s : steps) r.run(s, data, context);
  return r.last(out);
}

Program::Program(const Expr& expr) {
  std::array<Step, max_expr_nodes> steps;
  const std::size_t count = compile_steps(expr, steps);
  steps_.assign(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(count));
}

// Evaluating an expression once runs each step as the walk makes it.
std::optional<double> Expr::eval_in(ByteView data, const EvalContext& context) const {
  Registers r;
  walk(*this, [&](const Step& s) { r.run(s, data, context); });
  double value = 0;
  if (!r.last(value)) return std::nullopt;
  return value;
}

}  // namespace ivra::core
