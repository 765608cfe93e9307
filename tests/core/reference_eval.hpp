#pragma once
// Expression evaluation as it was before expressions were compiled: a
// recursive walk of the tree, lazy in the conditional's branches. Kept only
// as the reference the compiled steps are compared with (the core tests and
// the expression fuzz target).
#include <optional>
#include <variant>

#include "core/expr.hpp"
#include "core/program.hpp"
#include "core/saturate.hpp"

namespace ivra::core::reference {

inline bool ref_nonzero(double value) { return value != 0; }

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
    // The operators themselves are shared; the expression tests pin their values.
    return binary_value(n.op, *l, *r);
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
