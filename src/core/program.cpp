#include "core/program.hpp"

#include <array>
#include <stdexcept>
#include <type_traits>

#include "core/saturate.hpp"

namespace ivra::core {
namespace {

bool nonzero(double value) { return value != 0; }  // NaN is nonzero

std::optional<double> part_value(std::uint64_t index, ByteView data, const EvalContext& context) {
  if (index >= context.parts.size()) return std::nullopt;
  const ResolvedPart& p = context.parts[index];
  if (!p.offset) return std::nullopt;
  std::uint64_t offset = *p.offset;
  if (context.repeating && index == context.repeat_part) {
    offset = saturating_add(offset, saturating_mul(context.element, width(p.type)));
  }
  return read_part(p.type, data, offset);
}

// A node being laid out: its children and the registers of those laid out.
// Left uninitialised in the walk's stack; frame_of sets every member.
struct Frame {
  Expr::Index node;
  std::uint8_t children;  // how many it has
  std::uint8_t done;      // how many are laid out
  std::array<Expr::Index, 3> child;
  std::array<std::uint8_t, 3> reg;
};

[[noreturn]] void refuse(const char* what) { throw std::logic_error(what); }

Frame frame_of(const Expr& expr, Expr::Index at) {
  Frame f;
  f.node = at;
  f.children = 0;
  f.done = 0;
  f.child = {};
  f.reg = {};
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
          s.op = Step::Op::binary;
          s.binary = n.op;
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

// The value of step `s` whose operands are in `reg`, register r holding a
// value when bit r of `has` is set.
std::optional<double> execute(const Step& s, const double* reg, std::uint64_t has, ByteView data,
                              const EvalContext& context) {
  const auto held = [&](std::uint8_t r) { return ((has >> r) & 1u) != 0; };
  switch (s.op) {
    case Step::Op::number: return s.number;
    case Step::Op::read: return read_bytes(s.read, data, s.at);
    case Step::Op::binary:
      // A missing operand means no value, for `&&` and `||` too.
      if (!held(s.a) || !held(s.b)) return std::nullopt;
      return binary_value(s.binary, reg[s.a], reg[s.b]);
    case Step::Op::logical_not:
      if (!held(s.a)) return std::nullopt;
      return reg[s.a] == 0 ? 1.0 : 0.0;
    case Step::Op::negate:
      if (!held(s.a)) return std::nullopt;
      return -reg[s.a];
    case Step::Op::select: {
      if (!held(s.a)) return std::nullopt;
      const std::uint8_t chosen = nonzero(reg[s.a]) ? s.b : s.c;
      if (!held(chosen)) return std::nullopt;
      return reg[chosen];
    }
    case Step::Op::part: return part_value(s.at, data, context);
    case Step::Op::rate: return context.rate;
    case Step::Op::wheel: return context.wheel;
  }
  return std::nullopt;
}

// Registers filled one step after another, and the value of the last.
struct Registers {
  std::array<double, max_expr_nodes> reg;  // only those marked in `has` are set
  std::uint64_t has = 0;
  std::size_t count = 0;

  void run(const Step& s, ByteView data, const EvalContext& context) {
    if (const std::optional<double> v = execute(s, reg.data(), has, data, context)) {
      reg[count] = *v;
      has |= std::uint64_t{1} << count;
    }
    ++count;
  }
  std::optional<double> last() const {
    if (count == 0 || ((has >> (count - 1)) & 1u) == 0) return std::nullopt;
    return reg[count - 1];
  }
};

// Walks the tree under the root with a stack as deep as the tree and hands
// each node's step to `emit` once all its children's are, so operands
// always come first; the steps' registers count up from 0.
template <class Emit>
void walk(const Expr& expr, Emit&& emit) {
  if (expr.nodes.empty()) return;
  std::array<Frame, max_expr_depth> stack;
  std::size_t depth = 0;
  std::size_t count = 0;
  stack[depth++] = frame_of(expr, expr.root());
  while (depth > 0) {
    Frame& top = stack[depth - 1];
    if (top.done < top.children) {
      if (depth == max_expr_depth) refuse("expression is deeper than an expression may be");
      stack[depth] = frame_of(expr, top.child[top.done]);
      ++depth;
      continue;
    }
    if (count == max_expr_nodes) refuse("expression has more nodes than an expression may have");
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
  switch (op) {
    case BinaryOp::add: return l + r;
    case BinaryOp::sub: return l - r;
    case BinaryOp::mul: return l * r;
    case BinaryOp::div:
      if (r == 0) return std::nullopt;
      return l / r;
    case BinaryOp::bit_and: return static_cast<double>(whole_number(l) & whole_number(r));
    case BinaryOp::bit_or: return static_cast<double>(whole_number(l) | whole_number(r));
    case BinaryOp::bit_xor: return static_cast<double>(whole_number(l) ^ whole_number(r));
    case BinaryOp::shl:
    case BinaryOp::shr: {
      const auto count = static_cast<std::uint64_t>(whole_number(r));
      if (count >= 33) return std::nullopt;
      const std::int64_t value = whole_number(l);
      if (op == BinaryOp::shl) {
        return static_cast<double>(static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << count));
      }
      return static_cast<double>(value >> count);
    }
    case BinaryOp::eq: return l == r ? 1.0 : 0.0;
    case BinaryOp::ne: return l != r ? 1.0 : 0.0;
    case BinaryOp::lt: return l < r ? 1.0 : 0.0;
    case BinaryOp::le: return l <= r ? 1.0 : 0.0;
    case BinaryOp::gt: return l > r ? 1.0 : 0.0;
    case BinaryOp::ge: return l >= r ? 1.0 : 0.0;
    case BinaryOp::logical_and: return nonzero(l) && nonzero(r) ? 1.0 : 0.0;
    case BinaryOp::logical_or: return nonzero(l) || nonzero(r) ? 1.0 : 0.0;
  }
  return std::nullopt;
}

std::size_t compile_steps(const Expr& expr, std::span<Step, max_expr_nodes> out) {
  std::size_t count = 0;
  walk(expr, [&](const Step& s) { out[count++] = s; });
  return count;
}

std::optional<double> run_steps(std::span<const Step> steps, ByteView data, const EvalContext& context) {
  Registers r;
  for (const Step& s : steps) r.run(s, data, context);
  return r.last();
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
  return r.last();
}

}  // namespace ivra::core
