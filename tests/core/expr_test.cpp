/*
 * Checks what expression trees evaluate to, how their size and uses are measured, and how
 * spellings and field keys are looked up. Builders such as n, u8, part and when compose small
 * trees, which table rows run through eval_in and hand to expect_value. An empty optional means no
 * value and is distinct from a NaN result: a read past the data or a division by zero gives the
 * first, 7 / NaN the second. Trees pushed by hand must store children before parents, and the last
 * node stored is the root.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "builders.hpp"
#include "core/expr.hpp"

namespace ivra::core {
namespace {

using namespace testing;

constexpr double none = std::numeric_limits<double>::quiet_NaN();  // marks "no value" in tables

// One row of the evaluation table; text is printed when the row fails. In want, std::nullopt
// expects no value, while NaN expects a value that is NaN.
struct EvalCase {
  const char* text;
  X expr;
  Bytes data;
  std::optional<double> want;
};

// Presence is compared first, since both optionals are dereferenced below. A failed ASSERT returns
// from this helper only, so the caller's loop still runs its later rows.
void expect_value(const std::optional<double>& got, const std::optional<double>& want, const char* text) {
  ASSERT_EQ(got.has_value(), want.has_value()) << text;
  if (!want) return;
  // NaN is unequal to itself, so EXPECT_EQ could not match an expected NaN.
  if (std::isnan(*want)) {
    EXPECT_TRUE(std::isnan(*got)) << text;
  } else {
    EXPECT_EQ(*got, *want) << text;
    // 0.0 == -0.0 holds, so only the sign bit tells the two apart; the row negating 0 depends on
    // this.
    EXPECT_EQ(std::signbit(*got), std::signbit(*want)) << text << " (sign of zero)";
  }
}

// Bitwise operators work on operands cut to signed 64-bit integers, so 5.9 & 3 is 5 & 3 = 1. Shift
// counts are cut too and accepted up to 32: 0.9 shifts by 0, while 33 and -1 give no value. In the
// row about bits above 63, 2^62 + 2^61 shifted left by one is 2^63 + 2^62, which reads as -2^62 in
// a signed 64-bit integer.
TEST(ExprEval, FixedContextCases) {
  const Bytes ten(10, 0);
  // A read needs its whole width: u16le at 3 uses bytes 3 and 4, so four bytes are too few. && and
  // || evaluate both sides, so a missing operand removes the result even where the other side
  // would decide it; a conditional evaluates only the branch it takes. NaN counts as true in
  // conditions, so !NaN is 0.
  const std::vector<EvalCase> cases = {
      {"u16le[3] on 4 bytes", rd(ReadType::u16le, 3), {1, 2, 3, 4}, std::nullopt},
      {"u16le[3] on 5 bytes", rd(ReadType::u16le, 3), {1, 2, 3, 4, 5}, 0x0504},
      {"u16be[0]", rd(ReadType::u16be, 0), {0x01, 0x02}, 258},
      {"i16be[0]", rd(ReadType::i16be, 0), {0xFF, 0xFE}, -2},
      {"i16le[0]", rd(ReadType::i16le, 0), {0xFE, 0xFF}, -2},
      {"i8[0]", rd(ReadType::i8, 0), {0x80}, -128},
      {"u24le[0]", rd(ReadType::u24le, 0), {0x01, 0x02, 0x03}, 0x030201},
      {"u32le[0]", rd(ReadType::u32le, 0), {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295.0},
      {"u8 at the largest position", rd(ReadType::u32le, std::numeric_limits<std::uint64_t>::max() - 1), ten,
       std::nullopt},
      {"7 / 0", n(7) / n(0), {}, std::nullopt},
      {"7 / -0", n(7) / n(-0.0), {}, std::nullopt},
      {"0 / 0", n(0) / n(0), {}, std::nullopt},
      {"7 / 2", n(7) / n(2), {}, 3.5},
      {"7 / NaN", n(7) / n(none), {}, none},
      {"1 << 32", n(1) << n(32), {}, 4294967296.0},
      {"1 << 33", n(1) << n(33), {}, std::nullopt},
      {"1 << -1", n(1) << n(-1), {}, std::nullopt},
      {"1 << 0.9 (count 0)", n(1) << n(0.9), {}, 1},
      {"-8 >> 1 keeps the sign", n(-8) >> n(1), {}, -4},
      {"bits above 63 drop", n(1.5 * 4611686018427387904.0) << n(1), {}, -4611686018427387904.0},
      {"5.9 & 3", n(5.9) & n(3), {}, 1},
      {"-1.5 | 0", n(-1.5) | n(0), {}, -1},
      {"6 ^ 3", n(6) ^ n(3), {}, 5},
      {"NaN | 0 is 0", n(none) | n(0), {}, 0},
      {"1e300 & -1 saturates", n(1e300) & n(-1), {}, 9223372036854775807.0},
      {"2 - 5", n(2) - n(5), {}, -3},
      {"1.5 * 4", n(1.5) * n(4), {}, 6},
      {"NaN == NaN", n(none) == n(none), {}, 0},
      {"NaN != NaN", n(none) != n(none), {}, 1},
      {"NaN < 1", n(none) < n(1), {}, 0},
      {"NaN >= 1", n(none) >= n(1), {}, 0},
      {"2 <= 2", n(2) <= n(2), {}, 1},
      {"3 > 2", n(3) > n(2), {}, 1},
      {"-0 == 0", n(-0.0) == n(0), {}, 1},
      {"0 && u8[100] evaluates both", n(0) && u8(100), ten, std::nullopt},
      {"1 || u8[100] evaluates both", n(1) || u8(100), ten, std::nullopt},
      {"NaN && 1", n(none) && n(1), {}, 1},
      {"0 || 0", n(0) || n(0), {}, 0},
      {"0 ? u8[100] : 5", when(n(0), u8(100), n(5)), ten, 5},
      {"NaN ? 1 : 2", when(n(none), n(1), n(2)), {}, 1},
      {"u8[100] ? 1 : 2", when(u8(100), n(1), n(2)), ten, std::nullopt},
      {"!0", !n(0), {}, 1},
      {"!2", !n(2), {}, 0},
      {"!NaN", !n(none), {}, 0},
      {"!u8[100]", !u8(100), ten, std::nullopt},
      {"-0", -n(0), {}, -0.0},
      {"-u8[0]", -u8(0), {5}, -5},
      {"part in the fixed context", part(0), ten, std::nullopt},
      {"rate in the fixed context", rate(), ten, std::nullopt},
      {"wheel in the fixed context", wheel(), ten, std::nullopt},
      {"u8[0] + u8[1] * 2", u8(0) + u8(1) * n(2), {1, 2}, 5},
  };
  // The default context supplies no parts, rate or wheel, which is why the rows that use them
  // expect no value.
  for (const EvalCase& c : cases) expect_value(c.expr.e.eval_in(c.data, EvalContext{}), c.want, c.text);
}

TEST(ExprEval, ContextReadsRateWheelAndParts) {
  // Part 0 is present at offset 0, part 1 is absent because it has no offset, and part 2 starts at
  // 4, inside the ten data bytes.
  const std::vector<ResolvedPart> parts = {{PartType::u8, 0}, {PartType::u16le, std::nullopt}, {PartType::u16le, 4}};
  const Bytes data = {9, 0, 0, 0, 1, 0, 2, 0, 3, 0};
  EvalContext context{2.5, 2.105, false, 0, 0, parts};
  expect_value(rate().e.eval_in(data, context), 2.5, "rate");
  expect_value(wheel().e.eval_in(data, context), 2.105, "wheel");
  expect_value(part(0).e.eval_in(data, context), 9, "present part");
  expect_value(part(1).e.eval_in(data, context), std::nullopt, "absent part");
  expect_value(part(3).e.eval_in(data, context), std::nullopt, "index past the parts");
  expect_value(part(2).e.eval_in(data, context), 1, "element 0 outside a list");

  // From here part 2 repeats, and its offset becomes start + element * width. Element 2 gives 4 +
  // 2 * 2 = 8, where the bytes 3, 0 read as 3.
  context.repeating = true;
  context.repeat_part = 2;
  context.element = 2;
  expect_value(part(2).e.eval_in(data, context), 3, "element 2 of a u16le part at 4 reads offset 8");
  expect_value(part(0).e.eval_in(data, context), 9, "other parts ignore the element");
  // Element 3 lands on offset 10, exactly the data size, so not even its first byte exists.
  context.element = 3;
  expect_value(part(2).e.eval_in(data, context), std::nullopt, "element past the data");
  // This is 2^63, and times the width of 2 it wraps to 0 in 64 bits. An unchecked product would
  // read offset 4 again and return 1 instead of no value.
  context.element = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
  expect_value(part(2).e.eval_in(data, context), std::nullopt, "element offset that would wrap");
}

// Here the addition is what would overflow: the largest u64 plus 1 * 2 wraps to 1. With the data
// filled with ones, a wrapped read would show up as 257.
TEST(ExprEval, HugePartOffsetReadsNothing) {
  const std::vector<ResolvedPart> parts = {{PartType::u16le, std::numeric_limits<std::uint64_t>::max()}};
  const Bytes data(8, 1);
  EvalContext context{std::nullopt, std::nullopt, true, 0, 1, parts};
  expect_value(part(0).e.eval_in(data, context), std::nullopt, "offset at the end of u64");
}

TEST(ReadPart, EveryType) {
  struct Case {
    PartType type;
    Bytes data;
    std::uint64_t offset;
    std::optional<double> want;
  };
  // The rows cover both ends of the signed ranges: 00 00 80 is 0x800000, or 8388608 - 2^24 =
  // -8388608. A u32le at offset 1 needs five bytes. Skip types give no value even when their bytes
  // are present.
  const std::vector<Case> cases = {
      {PartType::u8, {0xFF}, 0, 255},
      {PartType::i8, {0xFF}, 0, -1},
      {PartType::u16le, {0x34, 0x12}, 0, 0x1234},
      {PartType::i16le, {0x00, 0x80}, 0, -32768},
      {PartType::u24le, {0xFF, 0xFF, 0xFF}, 0, 16777215},
      {PartType::i24le, {0x00, 0x00, 0x80}, 0, -8388608},
      {PartType::i24le, {0xFF, 0xFF, 0x7F}, 0, 8388607},
      {PartType::u32le, {0, 1, 2, 3, 4}, 1, 0x04030201},
      {PartType::u32le, {0, 1, 2, 3}, 1, std::nullopt},
      {PartType::u8, {1, 2}, 2, std::nullopt},
      {PartType::u8, {1, 2}, std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {PartType::skip1, {1, 2}, 0, std::nullopt},
      {PartType::skip4, {1, 2, 3, 4}, 0, std::nullopt},
  };
  for (const Case& c : cases) expect_value(read_part(c.type, c.data, c.offset), c.want, spelling(c.type).data());
}

// Fractions are cut toward zero, so -0.5 becomes 0 rather than -1, and NaN becomes 0.
TEST(WholeNumber, TruncatesAndSaturates) {
  EXPECT_EQ(whole_number(3.7), 3);
  EXPECT_EQ(whole_number(-3.7), -3);
  EXPECT_EQ(whole_number(-0.5), 0);
  EXPECT_EQ(whole_number(none), 0);
  // Converting an out-of-range double to int64 is undefined in C++, so the limits must be tested
  // before the cast. 2^63 is already one too large and saturates, while -2^63 fits exactly.
  EXPECT_EQ(whole_number(1e19), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(whole_number(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(whole_number(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(whole_number(-std::numeric_limits<double>::infinity()), std::numeric_limits<std::int64_t>::min());
  // 2^53 + 1 has no double of its own; the literal already rounds to 2^53 before the call.
  EXPECT_EQ(whole_number(9007199254740993.0), 9007199254740992);
}

TEST(ExprMeasures, SizeAndUses) {
  EXPECT_EQ(n(1).e.size().depth, 1u);
  // Ten nodes: the conditional, three for the comparison, two for the negated rate and four under
  // the not. Part 5 sits in the last branch, so uses must visit the branches as well as the
  // condition.
  const X e = when(part(2) > n(0), -rate(), !(u8(0) + part(5)));
  const ExprSize s = e.e.size();
  EXPECT_EQ(s.depth, 4u);   // conditional → not → + → leaf
  EXPECT_EQ(s.nodes, 10u);
  const ExprUses u = e.e.uses();
  EXPECT_EQ(u.highest_part, 5u);
  EXPECT_TRUE(u.rate);

  const ExprUses plain = (u8(0) * wheel()).e.uses();
  EXPECT_FALSE(plain.highest_part.has_value());
  EXPECT_FALSE(plain.rate);
  // Part 0 must be reported as a present 0, distinct from the empty optional of a tree that uses
  // no parts.
  EXPECT_EQ(part(0).e.uses().highest_part, 0u);
}

// Size is that of the tree as walked, not of the node storage. The sum counts 1 + 1 + 1 = 3 and
// the product 1 + 3 + 3 = 7, although only three nodes are stored.
TEST(ExprMeasures, SharedChildCountsOncePerUse) {
  Expr e;
  const Expr::Index leaf = e.push(Expr::ByteRead{ReadType::u8, 0});
  const Expr::Index sum = e.push(Expr::Binary{BinaryOp::add, leaf, leaf});
  e.push(Expr::Binary{BinaryOp::mul, sum, sum});
  EXPECT_EQ(e.size().nodes, 7u);
  EXPECT_EQ(e.size().depth, 3u);
}

// The number is pushed last and is therefore the root; nothing links it to the part or the rate
// before it, so they add neither uses nor size.
TEST(ExprMeasures, UnreachableNodesAreNotReported) {
  Expr e;
  e.push(Expr::PartRef{7});
  e.push(Expr::Rate{});
  e.push(Expr::Number{1});
  const ExprUses u = e.uses();
  EXPECT_FALSE(u.highest_part.has_value());
  EXPECT_FALSE(u.rate);
  EXPECT_EQ(e.size().nodes, 1u);
}

// A child index must be lower than its parent's. Not{0} as the first node would refer to itself,
// and following it would never end.
TEST(ExprTree, ChildAfterParentIsRefused) {
  Expr e;
  EXPECT_THROW(e.push(Expr::Not{0}), std::logic_error);
  // Writing to nodes directly bypasses the check in push, so eval_in and size have to make their
  // own.
  e.nodes.push_back(Expr::Not{0});  // built by hand, wrongly
  EXPECT_THROW((void)e.eval_in({}, EvalContext{}), std::logic_error);
  EXPECT_THROW((void)e.size(), std::logic_error);
}

// With no nodes there is no root: evaluation yields no value instead of throwing, and the size is
// zero.
TEST(ExprTree, EmptyTreeHasNoValue) {
  const Expr e;
  EXPECT_FALSE(e.eval_in({}, EvalContext{}).has_value());
  EXPECT_EQ(e.size().nodes, 0u);
}

TEST(Spellings, InValueOrder) {
  EXPECT_EQ(spelling(ReadType::i16be), "i16be");
  EXPECT_EQ(spelling(BinaryOp::logical_or), "||");
  EXPECT_EQ(spelling(PartType::i24le), "i24le");
  // Skip types have a width even though read_part gives no value for them.
  EXPECT_EQ(width(PartType::skip3), 3u);
  EXPECT_EQ(width(ReadType::u24le), 3u);
  EXPECT_EQ(spelling(FieldType::integer), "int");
  EXPECT_EQ(spelling(SampleKind::cumulative), "cumulative");
  EXPECT_EQ(spelling(Tier::stable), "stable");
  // Matching is exact: case counts, a prefix is not enough, and u16be is a read type but not a
  // part type.
  for (const char* refused : {"U8", "u16", "u16be"}) {
    EXPECT_FALSE(from_spelling<PartType>(part_type_spellings, refused).has_value()) << refused;
  }
  EXPECT_EQ(from_spelling<PartType>(part_type_spellings, "u16le"), PartType::u16le);
  EXPECT_EQ(from_spelling<SampleKind>(sample_kind_spellings, "state"), SampleKind::state);
}

// Two fields share a key and differ by id, which shows that the earlier one wins. Lookup is
// case-sensitive, and a key that is not found gives a null pointer, so callers must test before
// dereferencing.
TEST(BundleField, FirstExactKey) {
  Bundle b;
  Field first = make_field("power");
  first.id = 1;
  Field second = make_field("power");
  second.id = 2;
  b.fields = {make_field("cadence"), first, second};
  ASSERT_NE(b.field("power"), nullptr);
  EXPECT_EQ(b.field("power")->id, 1u);
  EXPECT_EQ(b.field("Power"), nullptr);
  EXPECT_EQ(b.field(""), nullptr);
}

}  // namespace
}  // namespace ivra::core
