// The compiled evaluator against the tree walk it replaced
// (reference_eval.hpp): random trees within the size limits, shared children
// included, on random packets and contexts, must give bit-identical values
// or both no value.
#include "core/program.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <type_traits>

#include <gtest/gtest.h>

#include "builders.hpp"
#include "reference_eval.hpp"

namespace ivra::core {
namespace {

using reference::reference_eval;

// ------------------------------------------------------------ random inputs

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values that find the edges: signed zeros, NaN, the infinities, the ends
// of the whole-number conversion and of the shift counts.
const double kNumbers[] = {0.0,  -0.0, 1.0,   -1.0, 2.0,  0.5,   -0.5,  3.0,     32.0,   33.0,   100.0, 255.0,
                           1e-300, -2.5, 7.75, kNaN, kInf, -kInf, 9.2e18, -9.3e18, 9007199254740993.0, 65535.0,
                           1e308, 4.9e-324};

struct Generator {
  std::mt19937_64 rng;

  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); }

  Expr::Node leaf() {
    switch (below(6)) {
      case 0:
      case 1: return Expr::Number{kNumbers[below(std::size(kNumbers))]};
      case 2: {
        const std::uint64_t positions[] = {0, 1, 2, 5, 9, 18, 19, 20, 0xFFFFFFFFFFFFFFFFu};
        return Expr::ByteRead{static_cast<ReadType>(below(8)), positions[below(std::size(positions))]};
      }
      case 3: return Expr::PartRef{below(6)};
      case 4: return Expr::Rate{};
      default: return Expr::Wheel{};
    }
  }

  // A tree of at most `budget` nodes (counted per use) and `depth` levels;
  // some children are nodes already made, so subtrees are shared.
  Expr::Index grow(Expr& e, std::uint64_t& budget, std::uint64_t depth) {
    --budget;
    if (depth <= 1 || budget < 3 || below(4) == 0) return e.push(leaf());
    const auto child = [&]() -> Expr::Index {
      if (!e.nodes.empty() && below(6) == 0) {
        // Reuse a node made before; the measures below keep the tree legal.
        return static_cast<Expr::Index>(below(e.nodes.size()));
      }
      return grow(e, budget, depth - 1);
    };
    switch (below(4)) {
      case 0: {
        const Expr::Index o = child();
        return e.push(below(2) ? Expr::Node{Expr::Not{o}} : Expr::Node{Expr::Negate{o}});
      }
      case 1: {
        const Expr::Index c = child();
        const Expr::Index t = child();
        const Expr::Index o = child();
        return e.push(Expr::Conditional{c, t, o});
      }
      default: {
        const Expr::Index l = child();
        const Expr::Index r = child();
        return e.push(Expr::Binary{static_cast<BinaryOp>(below(17)), l, r});
      }
    }
  }

  Expr tree() {
    for (;;) {
      Expr e;
      std::uint64_t budget = 1 + below(max_expr_nodes);
      grow(e, budget, 1 + below(max_expr_depth));
      const ExprSize s = e.size();
      if (s.depth <= max_expr_depth && s.nodes <= max_expr_nodes) return e;
    }
  }

  Bytes packet() {
    Bytes out(below(22));
    for (auto& b : out) b = static_cast<std::uint8_t>(below(4) == 0 ? (below(2) ? 0x00 : 0xFF) : below(256));
    return out;
  }

  std::optional<double> maybe() {
    if (below(4) == 0) return std::nullopt;
    return kNumbers[below(std::size(kNumbers))];
  }
};

bool same(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return !a && !b;
  return std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b);
}

std::string shown(const std::optional<double>& v) {
  if (!v) return "no value";
  return std::to_string(*v) + " (bits " + std::to_string(std::bit_cast<std::uint64_t>(*v)) + ")";
}

TEST(Program, MatchesTheTreeWalkOnRandomTrees) {
  Generator g{std::mt19937_64{20240501}};
  const std::vector<std::vector<ResolvedPart>> part_sets = {
      {},
      {{PartType::u16le, 0}, {PartType::i8, 2}, {PartType::u8, std::nullopt}},
      {{PartType::i24le, 1}, {PartType::skip2, 4}, {PartType::u32le, 6}, {PartType::i16le, 0xFFFFFFFFFFFFFFF0u},
       {PartType::u16le, 3}},
  };
  std::size_t with_value = 0;
  for (int round = 0; round < 4000; ++round) {
    const Expr e = g.tree();
    const Program program(e);
    for (int k = 0; k < 8; ++k) {
      const Bytes data = g.packet();
      const auto& parts = part_sets[g.below(part_sets.size())];
      const EvalContext context{g.maybe(), g.maybe(), g.below(2) == 0, g.below(5), g.below(20), parts};
      const std::optional<double> want = reference_eval(e, data, context);
      const std::optional<double> compiled = program.run(data, context);
      const std::optional<double> once = e.eval_in(data, context);
      ASSERT_TRUE(same(compiled, want)) << "round " << round << ": " << shown(compiled) << " != " << shown(want);
      ASSERT_TRUE(same(once, want)) << "round " << round;
      with_value += want.has_value();
    }
  }
  // The trees are not all "no value": the comparison saw real numbers.
  EXPECT_GT(with_value, 4000u);
}

// The edges by hand: signed zero through negation and selection, NaN as a
// true condition, no value from one operand of `&&`, shifts past 32.
TEST(Program, EdgeValues) {
  using namespace testing;
  const Bytes data = {0x00, 0x80};
  const struct {
    X expr;
    std::optional<double> want;
  } cases[] = {
      {-n(0), -0.0},
      {when(n(1), -n(0), n(0)), -0.0},
      {when(n(kNaN), n(1), n(2)), 1.0},
      {!n(kNaN), 0.0},
      {rate() && n(0), std::nullopt},
      {when(n(0), u8(9), n(5)), 5.0},
      {when(n(1), u8(9), n(5)), std::nullopt},
      {n(1) << n(33), std::nullopt},
      {n(-1) >> n(32), -1.0},
      {n(1) / -n(0), std::nullopt},
      {n(kInf) - n(kInf), kNaN},
      {rd(ReadType::i8, 1) * n(0), -0.0},
  };
  for (const auto& c : cases) {
    const std::optional<double> got = Program(c.expr.e).run(data, EvalContext{});
    EXPECT_TRUE(same(got, c.want) || (got && c.want && std::isnan(*got) && std::isnan(*c.want)))
        << shown(got) << " != " << shown(c.want);
    EXPECT_TRUE(same(got, reference_eval(c.expr.e, data, EvalContext{})));
  }
}

// Trees beyond the limits or built wrong are refused rather than walked.
TEST(Program, RefusesTreesNoTableCanHold) {
  using namespace testing;
  X deep = n(1);
  for (std::uint64_t i = 1; i < max_expr_depth; ++i) deep = -deep;
  EXPECT_EQ(Program(deep.e).run({}, EvalContext{}), -1.0);  // fifteen negations
  EXPECT_THROW(Program((-deep).e), std::logic_error);
  EXPECT_THROW((void)(-deep).e.eval_in({}, EvalContext{}), std::logic_error);

  // A shared child counts once per use: 2^6 leaves under six levels of sums.
  X wide = u8(0);
  for (int i = 0; i < 5; ++i) wide = wide + wide;
  EXPECT_EQ(wide.e.size().nodes, 63u);
  EXPECT_NO_THROW(Program{wide.e});
  Expr shared;
  Expr::Index top = shared.push(Expr::Number{1});
  for (int i = 0; i < 6; ++i) top = shared.push(Expr::Binary{BinaryOp::add, top, top});
  EXPECT_EQ(shared.size().nodes, 127u);
  EXPECT_THROW(Program{shared}, std::logic_error);

  // Numbers on the right of an operator take no step of their own, yet
  // count as nodes: sixteen (2 + 1) under four levels of sums are 63 nodes.
  X sums = n(2) + n(1);
  for (int i = 0; i < 4; ++i) sums = sums + sums;
  EXPECT_EQ(sums.e.size().nodes, 63u);
  EXPECT_EQ(Program((-sums).e).run({}, EvalContext{}), -48.0);  // 64 nodes
  EXPECT_THROW(Program((sums + n(1)).e), std::logic_error);   // 65 nodes
  EXPECT_THROW((void)(sums + n(1)).e.eval_in({}, EvalContext{}), std::logic_error);

  EXPECT_FALSE(Program(Expr{}).run({}, EvalContext{}).has_value());
}

}  // namespace
}  // namespace ivra::core
