#pragma once
// Expression evaluation as it was before expressions were compiled: a
// recursive walk of the tree, lazy in the conditional's branches. Kept only
// as the reference the compiled steps are compared with (the core tests and
// the expression fuzz target).
#include <optional>
#include <variant>

#include "core/expr.hpp"
#include "core/saturate.hpp"

namespace ivra::core::reference {

inline bool ref_nonzero(double value) { return value != 0; }

inline std::optional<double> ref_apply(BinaryOp op, double l, double r) {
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
    case BinaryOp::logical_and: return ref_nonzero(l) && ref_nonzero(r) ? 1.0 : 0.0;
    case BinaryOp::logical_or: return ref_nonzero(l) || ref_nonzero(r) ? 1.0 : 0.0;
  }
  return std::nullopt;
}

// Recursive, lazy in the conditional's branches, as evaluation used to be.
struct Reference {
  const Expr& expr;
  ByteView data;
  const EvalContext& context;

  std::optional<double> at(Expr::Index i) const {
    return std::visit([&](const auto& node) { return eval(node); }, expr.nodes[i]);
  }
  std::optional<double> eval(const Expr::Number& n) const { return n.value; }
  std::optional<double> eval(const Expr::ByteRead& n) const { return read_bytes(n.type, data, n.position); }
  std::optional<double> eval(const Expr::Binary& n) const {
    const std::optional<double> l = at(n.left);
    const std::optional<double> r = at(n.right);
    if (!l || !r) return std::nullopt;
    return ref_apply(n.op, *l, *r);
  }
  std::optional<double> eval(const Expr::Not& n) const {
    const std::optional<double> v = at(n.operand);
    if (!v) return std::nullopt;
    return *v == 0 ? 1.0 : 0.0;
  }
  std::optional<double> eval(const Expr::Negate& n) const {
    const std::optional<double> v = at(n.operand);
    if (!v) return std::nullopt;
    return -*v;
  }
  std::optional<double> eval(const Expr::Conditional& n) const {
    const std::optional<double> condition = at(n.condition);
    if (!condition) return std::nullopt;
    return ref_nonzero(*condition) ? at(n.then) : at(n.otherwise);
  }
  std::optional<double> eval(const Expr::PartRef& n) const {
    if (n.index >= context.parts.size()) return std::nullopt;
    const ResolvedPart& p = context.parts[n.index];
    if (!p.offset) return std::nullopt;
    std::uint64_t offset = *p.offset;
    if (context.repeating && n.index == context.repeat_part) {
      offset = saturating_add(offset, saturating_mul(context.element, width(p.type)));
    }
    return read_part(p.type, data, offset);
  }
  std::optional<double> eval(const Expr::Rate&) const { return context.rate; }
  std::optional<double> eval(const Expr::Wheel&) const { return context.wheel; }
};

inline std::optional<double> reference_eval(const Expr& e, ByteView data, const EvalContext& context) {
  if (e.nodes.empty()) return std::nullopt;
  return Reference{e, data, context}.at(e.root());
}

}  // namespace ivra::core::reference
