/*
 * Builds and measures expression trees held in one flat vector, with children before parents and
 * the root last. The builders copy whole operand trees into a new tree and shift their child
 * indices, while push refuses a node that breaks the order. The measuring passes rely on that
 * order: size runs forward and uses runs backward, so neither needs recursion. Byte reads go to
 * the detail helpers, whose success flag becomes an optional here.
 */
#include "core/expr.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "core/bundle.hpp"
#include "core/byte_reads.hpp"
#include "core/saturate.hpp"

namespace ivra::core {
namespace {

// Looked up by the enumerator's numeric value, so the order here must follow the declaration of
// ReadType.
constexpr std::array<std::string_view, 8> read_type_spellings{"u8",    "i8",    "u16le", "u16be",
                                                              "i16le", "i16be", "u24le", "u32le"};
// Same order as BinaryOp: shl has the value 7 and so finds "<<".
constexpr std::array<std::string_view, 17> binary_op_spellings{"+",  "-",  "*", "/",  "&", "|",  "^",  "<<", ">>",
                                                               "==", "!=", "<", "<=", ">", ">=", "&&", "||"};

// A child must come before its parent; anything else is a tree built wrong
// and could make evaluation loop.
Expr::Index child(Expr::Index index, Expr::Index parent) {
  // Equality is refused too, since a node that names itself would also be a loop.
  if (index >= parent) throw std::logic_error("expression node refers to a node that does not precede it");
  return index;
}

// Calls `visit` with each child index of the node at `at`.
template <class Visit>
void for_each_child(const Expr::Node& node, Expr::Index at, Visit&& visit) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        // Kinds without a branch are leaves and visit nothing. A new kind with children needs a
        // branch here and in append_tree, or its children go unchecked, unmeasured and unshifted.
        if constexpr (std::is_same_v<N, Expr::Binary>) {
          visit(child(n.left, at));
          visit(child(n.right, at));
        } else if constexpr (std::is_same_v<N, Expr::Not> || std::is_same_v<N, Expr::Negate>) {
          visit(child(n.operand, at));
        } else if constexpr (std::is_same_v<N, Expr::Conditional>) {
          visit(child(n.condition, at));
          visit(child(n.then, at));
          visit(child(n.otherwise, at));
        }
      },
      node);
}

// Appends the nodes of `tree` to `out`, moving its child indices along.
Expr::Index append_tree(Expr& out, const Expr& tree) {
  // An empty tree has no root to return: the index computed at the end would wrap around or name
  // the previous operand's root.
  if (tree.nodes.empty()) throw std::logic_error("an empty expression cannot be an operand");
  // With 2 nodes already in `out`, a Binary{0, 1} at index 2 of `tree` becomes {2, 3} at index 4,
  // and 4 is returned.
  const auto shift = static_cast<Expr::Index>(out.nodes.size());
  for (Expr::Node node : tree.nodes) {
    std::visit(
        [&](auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, Expr::Binary>) {
            n.left += shift;
            n.right += shift;
          } else if constexpr (std::is_same_v<N, Expr::Not> || std::is_same_v<N, Expr::Negate>) {
            n.operand += shift;
          } else if constexpr (std::is_same_v<N, Expr::Conditional>) {
            n.condition += shift;
            n.then += shift;
            n.otherwise += shift;
          }
        },
        node);
    out.nodes.push_back(node);
  }
  return static_cast<Expr::Index>(out.nodes.size() - 1);
}

Expr single(Expr::Node node) {
  Expr e;
  e.push(node);
  return e;
}

}  // namespace

std::string_view spelling(ReadType type) { return read_type_spellings[static_cast<std::size_t>(type)]; }
std::string_view spelling(BinaryOp op) { return binary_op_spellings[static_cast<std::size_t>(op)]; }
std::string_view spelling(PartType type) { return part_type_spellings[static_cast<std::size_t>(type)]; }
std::uint64_t width(ReadType type) { return detail::read_type_widths[static_cast<std::size_t>(type)]; }
std::uint64_t width(PartType type) { return detail::part_type_widths[static_cast<std::size_t>(type)]; }

std::optional<double> read_part(PartType type, ByteView data, std::uint64_t offset) {
  double value = 0;
  if (!detail::read_part_to(type, data, offset, value)) return std::nullopt;
  return value;
}

std::optional<double> read_bytes(ReadType type, ByteView data, std::uint64_t position) {
  double value = 0;
  if (!detail::read_bytes_to(type, data, position, value)) return std::nullopt;
  return value;
}

Expr::Index Expr::push(Node node) {
  const auto at = static_cast<Index>(nodes.size());
  // The visitor does nothing because only the order check inside for_each_child matters. It throws
  // before the append, so a refused node leaves the tree unchanged.
  for_each_child(node, at, [](Index) {});
  nodes.push_back(node);
  return at;
}

ExprSize Expr::size() const {
  // Children precede parents, so one forward pass sees every child's measure
  // before its parent's. Shared children count once per use, as in a tree.
  std::vector<ExprSize> sizes(nodes.size());
  for (Index i = 0; i < nodes.size(); ++i) {
    // A leaf keeps this measure. Two nodes, a Number and a Binary{0, 0} using it twice, give depth
    // 2 and a count of 3.
    ExprSize s{1, 1};
    for_each_child(nodes[i], i, [&](Index c) {
      s.depth = std::max(s.depth, saturating_add(sizes[c].depth, 1));
      // Sharing can double the count with each further node, so a short vector can exceed 64 bits.
      // Saturating keeps such a count huge instead of letting it wrap to a small one that would
      // pass a limit.
      s.nodes = saturating_add(s.nodes, sizes[c].nodes);
    });
    sizes[i] = s;
  }
  return nodes.empty() ? ExprSize{} : sizes.back();
}

ExprUses Expr::uses() const {
  // Only nodes reachable from the root count; walking from the root down
  // marks them, since every child has a lower index than its parent.
  ExprUses uses;
  // root() would wrap on an empty tree, so this return must come first.
  if (nodes.empty()) return uses;
  std::vector<bool> reached(nodes.size(), false);
  reached.back() = true;
  // The decrement sits in the test so that the unsigned index ends at 0 without wrapping. By the
  // time a node is tested, every node that could refer to it has been handled.
  for (Index i = root() + 1; i-- > 0;) {
    if (!reached[i]) continue;
    const Node& node = nodes[i];
    if (const auto* p = std::get_if<PartRef>(&node)) {
      // An unset value means no part is read, which differs from 0, where the first part is read.
      uses.highest_part = std::max(uses.highest_part.value_or(0), p->index);
    } else if (std::holds_alternative<Rate>(node)) {
      uses.rate = true;
    }
    for_each_child(node, i, [&](Index c) { reached[c] = true; });
  }
  return uses;
}

Expr number(double value) { return single(Expr::Number{value}); }
Expr byte_read(ReadType type, std::uint64_t position) { return single(Expr::ByteRead{type, position}); }
Expr part_ref(std::uint64_t index) { return single(Expr::PartRef{index}); }
Expr rate_node() { return single(Expr::Rate{}); }
Expr wheel_node() { return single(Expr::Wheel{}); }

// The left operand is laid out first, then the right, then the operator as root. Later appends
// only add at the end, so `l` stays valid. Passing one tree as both operands copies it twice.
Expr binary(BinaryOp op, const Expr& left, const Expr& right) {
  Expr e;
  const Expr::Index l = append_tree(e, left);
  const Expr::Index r = append_tree(e, right);
  e.push(Expr::Binary{op, l, r});
  return e;
}

Expr logical_not(const Expr& operand) {
  Expr e;
  const Expr::Index o = append_tree(e, operand);
  e.push(Expr::Not{o});
  return e;
}

Expr negate(const Expr& operand) {
  Expr e;
  const Expr::Index o = append_tree(e, operand);
  e.push(Expr::Negate{o});
  return e;
}

Expr conditional(const Expr& condition, const Expr& then, const Expr& otherwise) {
  Expr e;
  const Expr::Index c = append_tree(e, condition);
  const Expr::Index t = append_tree(e, then);
  const Expr::Index o = append_tree(e, otherwise);
  e.push(Expr::Conditional{c, t, o});
  return e;
}

}  // namespace ivra::core
