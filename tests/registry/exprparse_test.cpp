/*
 * Checks parse_with, which turns an expression's text and a list of part names into a core::Expr
 * tree or an error message. Tables of cases compare messages and trees in full, a further table
 * evaluates what was parsed, and the last two tests press on the size limits and on deep nesting.
 * Expected trees are built with core's node functions, so a wrong grouping shows even where the
 * value would come out the same. PrintTo stands in the namespace of Expr because GoogleTest finds
 * it there by argument-dependent lookup when two trees differ.
 */
#include "registry/exprparse.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace ivra::core {

// Failures show a tree as a nested form such as (+ u8[0] (neg 2)).
void PrintTo(const Expr& tree, std::ostream* out) {
  // The walk below starts at the root and indexes the nodes with it, so a tree without nodes has
  // to be caught first.
  if (tree.nodes.empty()) {
    *out << "(empty)";
    return;
  }
  // Children are indexes into tree.nodes, not pointers, so the walk passes an index down. A lambda
  // cannot name itself, hence the `self` parameter, and the written return type lets it be called
  // inside its own body before any type could be deduced.
  const auto show = [&](auto&& self, Expr::Index at) -> void {
    std::visit(
        [&](const auto& node) {
          using N = std::decay_t<decltype(node)>;
          // The branches use members that just some node types have, so the choice must be made at
          // compile time with `if constexpr`. The last branch takes whatever is left over: a node
          // type added to the variant needs its own branch, or it prints as "wheel".
          if constexpr (std::is_same_v<N, Expr::Number>) {
            *out << node.value;
          } else if constexpr (std::is_same_v<N, Expr::ByteRead>) {
            *out << spelling(node.type) << '[' << node.position << ']';
          } else if constexpr (std::is_same_v<N, Expr::Binary>) {
            *out << '(' << spelling(node.op) << ' ';
            // Operator first, then left, then right: `1 - 2 / 3` shows as (- 1 (/ 2 3)), so the
            // grouping can be read off without knowing the precedence.
            self(self, node.left);
            *out << ' ';
            self(self, node.right);
            *out << ')';
          } else if constexpr (std::is_same_v<N, Expr::Not>) {
            *out << "(not ";
            self(self, node.operand);
            *out << ')';
          } else if constexpr (std::is_same_v<N, Expr::Negate>) {
            *out << "(neg ";
            self(self, node.operand);
            *out << ')';
          } else if constexpr (std::is_same_v<N, Expr::Conditional>) {
            *out << "(? ";
            // The three branches follow in source order, so `1 ? 2 : 3` shows as (? 1 2 3).
            self(self, node.condition);
            *out << ' ';
            self(self, node.then);
            *out << ' ';
            self(self, node.otherwise);
            *out << ')';
          } else if constexpr (std::is_same_v<N, Expr::PartRef>) {
            *out << "part" << node.index;
          } else if constexpr (std::is_same_v<N, Expr::Rate>) {
            *out << "rate";
          } else {
            *out << "wheel";
          }
        },
        tree.nodes[at]);
  };
  show(show, tree.root());
}

}  // namespace ivra::core

namespace ivra::registry {
namespace {

using core::BinaryOp;
using core::Expr;
using core::ReadType;
using Names = std::vector<std::string>;

// These three short builders keep an expected tree close to its text: `1 + 2 * 3` is written
// bin(add, n(1), bin(mul, n(2), n(3))).
Expr n(double value) { return core::number(value); }
Expr u8(std::uint64_t at) { return core::byte_read(ReadType::u8, at); }
// Operands come in by const reference, so one tree, such as `a` in the grouping test, can serve in
// many cases.
Expr bin(BinaryOp op, const Expr& left, const Expr& right) { return core::binary(op, left, right); }

// A count of zero gives an empty text. The piece may be longer than one character: repeated("1 ?
// ", 2) gives "1 ? 1 ? ".
std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// `count` byte reads joined by " + ", left-associated: depth `count`.
std::string sum_of_reads(std::size_t count) {
  // The first read stands outside the loop so that " + " falls between reads and never at an end:
  // a count of 3 gives "u8[0] + u8[1] + u8[2]". A count of 0 still gives one read.
  std::string out = "u8[0]";
  for (std::size_t i = 1; i < count; ++i) out += " + u8[" + std::to_string(i) + "]";
  return out;
}

// One text that must be refused. `parts` are the layout's names that a bare name may stand for,
// and `message` is the complete error, with the quoted text in front.
struct Refusal {
  std::string text;
  Names parts;
  std::string message;
};

// Where a text has two problems, the expected message fixes which one wins. `) %` names the `%`,
// though a leading `)` is an error too. `foo[4096]` complains of the position, and not until the
// position is good, as in `foo[3]`, is the reader's name refused.
TEST(ParseWith, RefusesWithTheWholeTextAndOneReason) {
  // Some boundaries in this table: byte positions end at 4095, so 4096 and 0x1000 fail alike.
  // `1e3` is not a bad number but the number 1 with text left over, as there is no exponent form.
  // Bad hex is quoted up to the first character that is no hex digit, so `0Xg` reports '0X'. An
  // unexpected character is quoted whole when it is valid UTF-8, even over several bytes, and as a
  // single byte when it is not.
  const Refusal cases[] = {
      // Nothing to parse; the text is quoted exactly as given, blanks included.
      {"", {}, "'': the expression ends too early"},
      {" \t\n\v\f\r", {}, "' \t\n\v\f\r': the expression ends too early"},
      {"  +1 ", {}, "'  +1 ': unexpected '+'"},
      // Characters that begin no token; tokenising ends the call before any parsing.
      {"u8[0] = 1", {}, "'u8[0] = 1': unexpected '='"},
      {"1 < = 2", {}, "'1 < = 2': unexpected '='"},
      {") %", {}, "') %': unexpected '%'"},
      {"~1", {}, "'~1': unexpected '~'"},
      {"1, 2", {}, "'1, 2': unexpected ','"},
      {".5", {}, "'.5': unexpected '.'"},
      {"_a", {}, "'_a': unexpected '_'"},
      {"'a'", {}, "''a'': unexpected '''"},
      {"1 + \xC3\xA9", {}, "'1 + \xC3\xA9': unexpected '\xC3\xA9'"},
      {"\xE2\x9C\x93", {}, "'\xE2\x9C\x93': unexpected '\xE2\x9C\x93'"},
      {"1\xFF", {}, "'1\xFF': unexpected '\xFF'"},
      {"\xC3", {}, "'\xC3': unexpected '\xC3'"},
      // Numbers.
      {"0x", {}, "'0x': bad number '0x'"},
      {"0Xg", {}, "'0Xg': bad number '0X'"},
      {"0x" + repeated("f", 17), {}, "'0x" + repeated("f", 17) + "': bad number '0x" + repeated("f", 17) + "'"},
      {"0x10000000000000000", {}, "'0x10000000000000000': bad number '0x10000000000000000'"},
      {"1.2.3", {}, "'1.2.3': bad number '1.2.3'"},
      {"2 * 1..", {}, "'2 * 1..': bad number '1..'"},
      {"1e3", {}, "'1e3': unexpected text after the expression"},
      // An operand is due.
      {"1 +", {}, "'1 +': the expression ends too early"},
      {"-", {}, "'-': the expression ends too early"},
      {"(", {}, "'(': the expression ends too early"},
      {"1 ? 2 :", {}, "'1 ? 2 :': the expression ends too early"},
      {")", {}, "')': unexpected ')'"},
      {"* 2", {}, "'* 2': unexpected '*'"},
      {"1 + + 2", {}, "'1 + + 2': unexpected '+'"},
      {"]", {}, "']': unexpected ']'"},
      {"1 + ?", {}, "'1 + ?': unexpected '?'"},
      // Closers.
      {"(1", {}, "'(1': expected ')'"},
      {"(1 2)", {}, "'(1 2)': expected ')'"},
      {"(1 ? 2 : 3 : 4)", {}, "'(1 ? 2 : 3 : 4)': expected ')'"},
      {"1 ? 2", {}, "'1 ? 2': expected ':'"},
      {"(1 ? 2)", {}, "'(1 ? 2)': expected ':'"},
      {"u8[3", {}, "'u8[3': expected ']'"},
      {"u8[3 4]", {}, "'u8[3 4]': expected ']'"},
      // Byte reads.
      {"u8[4096]", {}, "'u8[4096]': u8[…] needs a byte position"},
      {"u8[0x1000]", {}, "'u8[0x1000]': u8[…] needs a byte position"},
      {"u8[1.5]", {}, "'u8[1.5]': u8[…] needs a byte position"},
      {"u8[x]", {}, "'u8[x]': u8[…] needs a byte position"},
      {"u8[-1]", {}, "'u8[-1]': u8[…] needs a byte position"},
      {"u8[]", {}, "'u8[]': u8[…] needs a byte position"},
      {"u16le[", {}, "'u16le[': u16le[…] needs a byte position"},
      {"foo[4096]", {}, "'foo[4096]': foo[…] needs a byte position"},
      {"foo[3]", {}, "'foo[3]': unknown reader 'foo' (u8, i8, u16le, u16be, i16le, i16be, u24le, u32le)"},
      {"u64le[0]", {}, "'u64le[0]': unknown reader 'u64le' (u8, i8, u16le, u16be, i16le, i16be, u24le, u32le)"},
      {"U8[0]", {}, "'U8[0]': unknown reader 'U8' (u8, i8, u16le, u16be, i16le, i16be, u24le, u32le)"},
      {"i24le[0]", {}, "'i24le[0]': unknown reader 'i24le' (u8, i8, u16le, u16be, i16le, i16be, u24le, u32le)"},
      // Bare names.
      {"rr", {"flags", "hr"}, "'rr': 'rr' is not a part of the layout (flags, hr)"},
      {"HR", {"flags", "hr"}, "'HR': 'HR' is not a part of the layout (flags, hr)"},
      {"rr", {}, "'rr': 'rr' is not known (a byte read is written like u8[3])"},
      {"Rate", {}, "'Rate': 'Rate' is not known (a byte read is written like u8[3])"},
      {"u8", {}, "'u8': 'u8' is not known (a byte read is written like u8[3])"},
      // Left over.
      {"1 2", {}, "'1 2': unexpected text after the expression"},
      {"u8[0] u8[1]", {}, "'u8[0] u8[1]': unexpected text after the expression"},
      {"1)", {}, "'1)': unexpected text after the expression"},
      {"1 ? 2 : 3 : 4", {}, "'1 ? 2 : 3 : 4': unexpected text after the expression"},
      {"u8[0] !", {}, "'u8[0] !': unexpected text after the expression"},
  };
  for (const Refusal& c : cases) {
    const auto parsed = parse_with(c.text, c.parts);
    // Asking a successful result for its error is undefined, so this has to be an ASSERT.
    // PrintToString escapes the control characters and stray bytes that some of these texts hold.
    ASSERT_FALSE(parsed.has_value()) << testing::PrintToString(c.text);
    EXPECT_EQ(parsed.error(), c.message);
  }
}

// One text that must parse. A part shows up in `tree` as its position in `parts`, so the order of
// the names matters: with {"flags", "hr"}, `hr` is part 1.
struct Parse {
  std::string text;
  Names parts;
  Expr tree;
};

// Takes a span so that tables of different lengths can share it. ASSERT_TRUE returns from this
// function, which is why it must be void: a text that does not parse ends the table, while a wrong
// tree is noted and the loop goes on.
void expect_trees(std::span<const Parse> cases) {
  for (const Parse& c : cases) {
    const auto parsed = parse_with(c.text, c.parts);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.tree) << c.text;
  }
}

TEST(ParseWith, ReadsTokensIntoLeaves) {
  // Number cases at the edge of a double: 9007199254740993 is 2^53 + 1, which no double can hold,
  // so it reads as 9007199254740992. A 1 with 400 zeros becomes infinity and is not refused, and a
  // fraction too small to hold becomes 0. Hex is limited by its value, not its length: sixteen
  // leading zeros do no harm. A position may be written 3.0 because it is whole, while 1.5 is
  // refused. Of two parts with one name, the first is taken.
  const Parse cases[] = {
      {"u16le[2] / 10", {}, bin(BinaryOp::div, core::byte_read(ReadType::u16le, 2), n(10))},
      {"\tu16le [ 2 ]\n/\r10 ", {}, bin(BinaryOp::div, core::byte_read(ReadType::u16le, 2), n(10))},
      {"u8[0]", {}, u8(0)},
      {"i8[1]", {}, core::byte_read(ReadType::i8, 1)},
      {"u16be[2]", {}, core::byte_read(ReadType::u16be, 2)},
      {"i16le[3]", {}, core::byte_read(ReadType::i16le, 3)},
      {"i16be[4]", {}, core::byte_read(ReadType::i16be, 4)},
      {"u24le[5]", {}, core::byte_read(ReadType::u24le, 5)},
      {"u32le[6]", {}, core::byte_read(ReadType::u32le, 6)},
      {"u8[4095]", {}, u8(4095)},
      {"u8[0xff]", {}, u8(255)},
      {"u8[3.0]", {}, u8(3)},
      {"u8[007]", {}, u8(7)},
      {"0xFF", {}, n(255)},
      {"0XfF", {}, n(255)},
      {"0x" + repeated("0", 16) + "1", {}, n(1)},
      {"0xFFFFFFFFFFFFFFFF", {}, n(18446744073709551615.0)},
      {"007", {}, n(7)},
      {"3.", {}, n(3)},
      {"2.5", {}, n(2.5)},
      {"0.1", {}, n(0.1)},
      {"9007199254740993", {}, n(9007199254740992.0)},
      {"1" + repeated("0", 400), {}, n(INFINITY)},
      {"0." + repeated("0", 400) + "1", {}, n(0)},
      {"-2", {}, core::negate(n(2))},
      {"--u8[0]", {}, core::negate(core::negate(u8(0)))},
      {"!!u8[0]", {}, core::logical_not(core::logical_not(u8(0)))},
      {"!-1", {}, core::logical_not(core::negate(n(1)))},
      {"(((u8[1])))", {}, u8(1)},
      {"hr", {"flags", "hr"}, core::part_ref(1)},
      {"a_1 + B2", {"B2", "a_1"}, bin(BinaryOp::add, core::part_ref(1), core::part_ref(0))},
      {"x", {"x", "x"}, core::part_ref(0)},
      {"wheel", {}, core::wheel_node()},
      {"rate", {}, core::rate_node()},
      {"wheel * rate", {"flags"}, bin(BinaryOp::mul, core::wheel_node(), core::rate_node())},
      // A part's name comes before the built-in names.
      {"wheel", {"speed", "wheel"}, core::part_ref(1)},
  };
  expect_trees(cases);
}

// The grouping differs from C in two ways. Bitwise operators bind tighter than comparisons, so
// `u8[0] & 1 == 1` compares the masked bit, where C would compare 1 with 1 first. Equality and
// ordering share one level and group from the left, as the chain `1 != 2 >= 3 <= 4 > 5` shows.
TEST(ParseWith, GroupsByPrecedenceAndAssociativity) {
  using enum BinaryOp;
  const Expr a = u8(0), b = u8(1), c = u8(2);
  // From loosest to tightest, the cases fix this order: conditional, ||, &&, comparisons, |, ^, &,
  // shifts, sums, products, unary signs. Binary operators of one level group from the left, so `8
  // - 4 - 2` is 2 and not 6; conditionals group from the right.
  const Parse cases[] = {
      {"1 + 2 * 3", {}, bin(add, n(1), bin(mul, n(2), n(3)))},
      {"(1 + 2) * 3", {}, bin(mul, bin(add, n(1), n(2)), n(3))},
      {"8 - 4 - 2", {}, bin(sub, bin(sub, n(8), n(4)), n(2))},
      {"8 / 4 / 2", {}, bin(div, bin(div, n(8), n(4)), n(2))},
      {"8 - 4 + 2", {}, bin(add, bin(sub, n(8), n(4)), n(2))},
      {"1 << 2 + 3", {}, bin(shl, n(1), bin(add, n(2), n(3)))},
      {"u8[0] & 1 == 1", {}, bin(eq, bin(bit_and, a, n(1)), n(1))},
      {"u8[0] == 1 || u8[1] == 2 && u8[2]", {}, bin(logical_or, bin(eq, a, n(1)), bin(logical_and, bin(eq, b, n(2)), c))},
      {"u8[0] < u8[1] < u8[2]", {}, bin(lt, bin(lt, a, b), c)},
      {"1 == 2 | 3", {}, bin(eq, n(1), bin(bit_or, n(2), n(3)))},
      {"1 | 2 ^ 3", {}, bin(bit_or, n(1), bin(bit_xor, n(2), n(3)))},
      {"1 ^ 2 & 3", {}, bin(bit_xor, n(1), bin(bit_and, n(2), n(3)))},
      {"1 & 2 >> 3", {}, bin(bit_and, n(1), bin(shr, n(2), n(3)))},
      {"1 - 2 / 3", {}, bin(sub, n(1), bin(div, n(2), n(3)))},
      {"-1 * 2", {}, bin(mul, core::negate(n(1)), n(2))},
      {"!1 == 0", {}, bin(eq, core::logical_not(n(1)), n(0))},
      {"1 != 2 >= 3 <= 4 > 5", {}, bin(gt, bin(le, bin(ge, bin(ne, n(1), n(2)), n(3)), n(4)), n(5))},
      {"1 - -2", {}, bin(sub, n(1), core::negate(n(2)))},
      {"(u8[3] << 8) | u8[4]", {}, bin(bit_or, bin(shl, u8(3), n(8)), u8(4))},
      {"u8[1] & 0x80 ? u8[2] : 0", {}, core::conditional(bin(bit_and, b, n(128)), c, n(0))},
      {"1 || 0 ? 2 : 3", {}, core::conditional(bin(logical_or, n(1), n(0)), n(2), n(3))},
      {"1 ? 2 : 3 ? 4 : 5", {}, core::conditional(n(1), n(2), core::conditional(n(3), n(4), n(5)))},
      {"1 ? 2 ? 3 : 4 : 5", {}, core::conditional(n(1), core::conditional(n(2), n(3), n(4)), n(5))},
      {"(1 ? 2 : 3) ? 4 : 5", {}, core::conditional(core::conditional(n(1), n(2), n(3)), n(4), n(5))},
      {"1 ? 2 : 3 + 4", {}, core::conditional(n(1), n(2), bin(add, n(3), n(4)))},
  };
  expect_trees(cases);
}

TEST(ParseWith, ParsedTreesEvaluate) {
  struct Case {
    std::string text;
    core::Bytes data;
    // Empty when the tree parses but has no value for the data, because a byte it reads lies past
    // the end.
    std::optional<double> value;
  };
  // Worked values: E8 03 read low byte first is 0x03E8, or 1000, and a tenth of it is 100. FF FE
  // read high byte first is 65534, which as a signed 16-bit number is -2. `u16le[3]` on four bytes
  // would need a fifth and has no value. In `0 ? u8[100] : 1 ? 5 : 6` the unreadable branch is not
  // chosen, so the result is 5 even without data.
  const Case cases[] = {
      {"u16le[2] / 10", {0, 0, 0xE8, 0x03}, 100},
      {"u8[0] & 1 == 1", {3}, 1},
      {"u8[0] & 1 == 1", {2}, 0},
      {"8 - 4 - 2", {}, 2},
      {"(u8[3] << 8) | u8[4]", {0, 0, 0, 0x12, 0x34}, 0x1234},
      {"u8[1] & 0x80 ? u8[2] : 0", {0, 0x80, 7}, 7},
      {"u8[1] & 0x80 ? u8[2] : 0", {0, 0x7F, 7}, 0},
      {"0 ? u8[100] : 1 ? 5 : 6", {}, 5},
      {"i16be[0]", {0xFF, 0xFE}, -2},
      {"u16le[3]", {1, 2, 3, 4}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_with(c.text, {});
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // A default context is enough, since none of these texts names a part, rate or wheel.
    EXPECT_EQ(parsed->eval_in(c.data, core::EvalContext{}), c.value) << c.text;
  }
}

// Builds a text and tells whether it must stay within the limits.
struct Limit {
  // Names the case in failure output, because the texts themselves are long and look alike.
  std::string name;
  std::string text;
  bool fits;
};

// A leaf counts as depth 1, so fifteen signs in front of u8[0] reach depth 16 and the sixteenth is
// one too many. The cases come mostly in pairs on either side of a limit, one pair for each way a
// tree can grow deep: unary chains, left and right nesting, and both branches of a conditional.
TEST(ParseWith, RefusesTreesPastDepth16Or64Nodes) {
  // Eight reads and seven additions make 15 nodes at depth 8. The parentheses matter: without
  // them, four such sums would join into one left chain of 32 reads and break the depth limit
  // before the node limit came into play.
  const std::string sum8 = "(" + sum_of_reads(8) + ")";
  // Four sums of 15 nodes and three joining additions make 63. The first sum lies under all three
  // additions, so the depth is 8 + 3 = 11. A minus sign in front brings the count to 64, while
  // another ` + u8[9]` adds two nodes and brings it to 65.
  const std::string sums63 = sum8 + " + " + sum8 + " + " + sum8 + " + " + sum8;
  const Limit cases[] = {
      {"15 minus signs", repeated("-", 15) + "u8[0]", true},
      {"16 minus signs", repeated("-", 16) + "u8[0]", false},
      {"15 exclamation marks", repeated("!", 15) + "u8[0]", true},
      {"16 exclamation marks", repeated("!", 16) + "u8[0]", false},
      {"left chain of 16 reads", sum_of_reads(16), true},
      {"left chain of 17 reads", sum_of_reads(17), false},
      {"right-nested 16 reads", repeated("u8[0] + (", 15) + "u8[0]" + repeated(")", 15), true},
      {"right-nested 17 reads", repeated("u8[0] + (", 16) + "u8[0]" + repeated(")", 16), false},
      {"15 chained conditionals", repeated("u8[0] ? 1 : ", 15) + "2", true},
      {"16 chained conditionals", repeated("u8[0] ? 1 : ", 16) + "2", false},
      {"15 nested then-branches", repeated("u8[0] ? ", 15) + "1" + repeated(" : 2", 15), true},
      {"16 nested then-branches", repeated("u8[0] ? ", 16) + "1" + repeated(" : 2", 16), false},
      {"63 nodes at depth 11", sums63, true},
      {"64 nodes", "-(" + sums63 + ")", true},
      {"65 nodes", sums63 + " + u8[9]", false},
      // Groups make no node; 32 nested ones are still read.
      {"32 redundant groups", repeated("(", 32) + "u8[0]" + repeated(")", 32), true},
  };
  for (const Limit& c : cases) {
    const auto parsed = parse_with(c.text, {});
    if (c.fits) {
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
      // The parser and size() must agree: a text that was let through may not measure more than
      // the limits.
      const core::ExprSize size = parsed->size();
      EXPECT_LE(size.depth, core::max_expr_depth) << c.name;
      EXPECT_LE(size.nodes, core::max_expr_nodes) << c.name;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error(), "'" + c.text + "': the expression is too large") << c.name;
    }
  }
  // These lines pin the counting itself, which the loop above checks just against the limits. Both
  // texts are in the table as fitting, and a failed ASSERT would have left the test, so here the
  // results can be read without asking again.
  EXPECT_EQ(parse_with(sums63, {})->size().nodes, 63u);
  EXPECT_EQ(parse_with(sums63, {})->size().depth, 11u);
  EXPECT_EQ(parse_with(sum_of_reads(16), {})->size().depth, 16u);
}

// Text nested far past the limits must end in a refusal quickly instead of
// exhausting the stack; a failure the text meets later still comes first,
// as it would for shallow text.
TEST(ParseWith, RefusesDeepNestingWithoutExhaustingTheStack) {
  // Far more levels than the depth limit of 16, so a parser that used stack for each level of the
  // text would need a great deal of it.
  constexpr std::size_t deep = 10'000;
  struct Case {
    std::string text;
    // The reason alone; the check below puts the quoted text in front, since these texts run to
    // more than 80,000 characters.
    std::string reason;
  };
  // Being too large is the last reason to be given: twenty minus signs before `1 ? 2 : 3 : 4`
  // already exceed the depth, yet the message is about the text left over. Groups have a bound of
  // their own although they make no node: 33 closed pairs around a 1 are too large, while the test
  // above reads 32.
  const Case cases[] = {
      {repeated("(", deep), "the expression ends too early"},
      {repeated("(", deep) + "1", "expected ')'"},
      {repeated("(", deep) + "1" + repeated(")", deep), "the expression is too large"},
      {repeated("(", deep) + "%", "unexpected '%'"},
      {repeated("!", deep) + "u8[0]", "the expression is too large"},
      {repeated("-", deep) + "u8[0]", "the expression is too large"},
      {repeated("-", deep), "the expression ends too early"},
      {repeated("-", deep) + "u8[0] 1", "unexpected text after the expression"},
      {repeated("-", deep) + "u8[0])", "unexpected text after the expression"},
      {repeated("-", deep) + "u8[5000]", "u8[…] needs a byte position"},
      {repeated("-", deep) + "*", "unexpected '*'"},
      {repeated("-(", deep) + "1" + repeated(")", deep), "the expression is too large"},
      {repeated("1 + (", deep) + "1", "expected ')'"},
      {repeated("1 ? ", deep) + "1" + repeated(" : 2", deep), "the expression is too large"},
      {repeated("1 ? ", deep) + "1", "expected ':'"},
      {repeated("1 ? 2 : ", deep) + "3", "the expression is too large"},
      {repeated("-", 20) + "(1 ? 2)", "expected ':'"},
      {repeated("-", 20) + "(1 ? 2 : 3) ? (4) : 5 + 6", "the expression is too large"},
      {repeated("-", 20) + "1 ? 2 : 3 : 4", "unexpected text after the expression"},
      {repeated("(", 33) + "1" + repeated(")", 32) + " 2", "expected ')'"},
      {repeated("(", 33) + "1" + repeated(")", 33), "the expression is too large"},
      {repeated("u8[0] + ", deep) + "u8[0]", "the expression is too large"},
  };
  for (const Case& c : cases) {
    // The steady clock is not moved by changes to the system time, so the measured span cannot
    // jump.
    const auto start = std::chrono::steady_clock::now();
    const auto parsed = parse_with(c.text, {});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Forty characters are enough to tell which case failed without flooding the output.
    ASSERT_FALSE(parsed.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(parsed.error(), "'" + c.text + "': " + c.reason) << c.text.substr(0, 40);
    // A wide bound, meant for work that grows out of proportion to the text, such as parsing the
    // same stretch again at each level, and not for small differences in speed.
    EXPECT_LT(elapsed, std::chrono::seconds(1)) << c.text.substr(0, 40);
  }
}

}  // namespace
}  // namespace ivra::registry
