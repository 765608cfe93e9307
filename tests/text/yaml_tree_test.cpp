// The YAML reader's tree: scalars as written, core-schema typing, aliases,
// one document, and how it stops on bad or hostile input.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>

#include "text/record.hpp"
#include "text/unicode.hpp"
#include "text/yaml_tree.hpp"

namespace {

using ivra::text::AnyValue;
using ivra::text::CoreKind;
using ivra::text::NodeKind;
using ivra::text::parse_yaml;
using ivra::text::ScalarStyle;

// The checks index entries by position, which relies on the mapping keeping the order of the text.
// `!!str` comes out as its full `tag:yaml.org,2002:str` form and does not count as custom, while
// the local tag `!thing` stays as written and does.
TEST(YamlTree, KeepsScalarsAsWrittenWithStyleTagAndPlace) {
  auto doc = parse_yaml("a: ~\nb: 'x'\nc: \"y\\n\"\nd: !!str 5\ne: !thing 1\nf: |\n  z\n");
  ASSERT_FALSE(doc.cut);
  ASSERT_FALSE(doc.rest);
  const auto& entries = doc.root->entries;
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].value->kind, NodeKind::scalar);
  EXPECT_EQ(entries[0].value->text, "~");
  EXPECT_EQ(entries[0].value->style, ScalarStyle::plain);
  EXPECT_EQ(entries[1].value->style, ScalarStyle::single_quoted);
  // The C++ literal holds a backslash and an n, which the double quotes turn into a real line
  // feed, so `text` is the decoded content and not the source spelling.
  EXPECT_EQ(entries[2].value->text, "y\n");
  EXPECT_EQ(entries[2].value->style, ScalarStyle::double_quoted);
  EXPECT_EQ(entries[3].value->tag, "tag:yaml.org,2002:str");
  EXPECT_FALSE(ivra::text::has_custom_tag(*entries[3].value));
  EXPECT_EQ(entries[4].value->tag, "!thing");
  EXPECT_TRUE(ivra::text::has_custom_tag(*entries[4].value));
  EXPECT_EQ(entries[5].value->style, ScalarStyle::literal);
  // Lines and columns count from 1: in `b: 'x'` the key sits at column 1 and the opening quote at
  // column 4.
  EXPECT_EQ(entries[1].value->position.line, 2u);
  EXPECT_EQ(entries[1].value->position.column, 4u);
  EXPECT_EQ(entries[1].key->position.column, 1u);
}

TEST(YamlTree, TypesScalarsByTheCoreSchema) {
  struct Case {
    std::string yaml;
    CoreKind kind;
    // Booleans use it too, with 1 for true; for null, string, sequence and mapping rows the 0 is
    // never compared.
    double number;  // integers and floats
  };
  // Rows worth keeping are those at an edge. `0o17` is 8 + 7 = 15, a leading zero as in `010`
  // leaves a string, and `1e400`, too large for a double, stays a string as well.
  // 18446744073709551615 is the largest unsigned 64-bit value; one more becomes floating. As
  // doubles those two are equal, so only the kind tells them apart.
  for (const Case& c : std::vector<Case>{
           {"", CoreKind::null, 0},          {"~", CoreKind::null, 0},         {"NULL", CoreKind::null, 0},
           {"nULL", CoreKind::string, 0},    {"True", CoreKind::boolean, 1},   {"FALSE", CoreKind::boolean, 0},
           {"yes", CoreKind::string, 0},     {"0", CoreKind::integer, 0},      {"-17", CoreKind::integer, -17},
           {"+5", CoreKind::integer, 5},     {"0x10", CoreKind::integer, 16},  {"0o17", CoreKind::integer, 15},
           {"0b101", CoreKind::integer, 5},  {"-0x10", CoreKind::integer, -16}, {"0x-1", CoreKind::string, 0},
           {"010", CoreKind::string, 0},     {"-00", CoreKind::string, 0},     {"1e3", CoreKind::floating, 1000},
           {"1.5", CoreKind::floating, 1.5}, {".5", CoreKind::floating, 0.5},  {"1.", CoreKind::floating, 1},
           {"-.inf", CoreKind::floating, -INFINITY},                           {".Inf", CoreKind::floating, INFINITY},
           {"inf", CoreKind::string, 0},     {"1e400", CoreKind::string, 0},   {"0x1p3", CoreKind::string, 0},
           {"1_000", CoreKind::string, 0},   {"18446744073709551615", CoreKind::integer, 18446744073709551615.0},
           {"18446744073709551616", CoreKind::floating, 18446744073709551616.0},
           {"-9223372036854775808", CoreKind::integer, -9223372036854775808.0},
           {"'5'", CoreKind::string, 0},     {"!!str 5", CoreKind::string, 0}, {"!!float 5", CoreKind::floating, 5},
           {"!thing 5", CoreKind::integer, 5}, {"[5]", CoreKind::sequence, 0}, {"{a: 5}", CoreKind::mapping, 0},
       }) {
    auto doc = parse_yaml("v: " + c.yaml + "\n");
    // An ASSERT leaves the whole test, not just this row, which keeps the next line from
    // dereferencing a missing root.
    ASSERT_TRUE(doc.root && !doc.cut) << c.yaml;
    const auto v = ivra::text::core_value(*doc.root->entries[0].value);
    EXPECT_EQ(v.kind, c.kind) << c.yaml;
    if (v.kind == CoreKind::integer) {
      // Sign and magnitude are separate, so -17 arrives as negative with magnitude 17, and both
      // the lowest signed and the highest unsigned 64-bit value can be represented.
      const double magnitude = static_cast<double>(v.integer.magnitude);
      EXPECT_EQ(v.integer.negative ? -magnitude : magnitude, c.number) << c.yaml;
    }
    if (v.kind == CoreKind::floating) {
      EXPECT_EQ(v.floating, c.number) << c.yaml;
    }
    if (v.kind == CoreKind::boolean) {
      EXPECT_EQ(v.boolean, c.number != 0) << c.yaml;
    }
  }
  // NaN is unequal to itself, so it cannot be a row of the table above and needs isnan.
  auto nan = ivra::text::core_scalar(".NaN");
  EXPECT_EQ(nan.kind, CoreKind::floating);
  EXPECT_TRUE(std::isnan(nan.floating));
}

TEST(YamlTree, AliasesShareTheAnchoredNode) {
  auto doc = parse_yaml("a: &x {k: [1, 2]}\nb: *x\nc: &x 3\nd: *x\n");
  ASSERT_FALSE(doc.cut);
  const auto& entries = doc.root->entries;
  EXPECT_EQ(entries[0].value, entries[1].value);
  EXPECT_EQ(entries[3].value->text, "3");  // a redefined anchor names the latest node
}

TEST(YamlTree, ReadsExactlyOneDocument) {
  // A default string_view has a null data pointer as well as zero length, unlike the empty string
  // in the loop below.
  EXPECT_TRUE(parse_yaml(std::string_view()).root);
  for (const std::string text : {"", "# only a comment\n", "---\n", "--- # x\n...\n"}) {
    auto doc = parse_yaml(text);
    ASSERT_TRUE(doc.root) << text;
    EXPECT_EQ(doc.root->kind, NodeKind::scalar) << text;
    EXPECT_EQ(doc.root->text, "") << text;
    EXPECT_EQ(doc.root->position.offset, 0u) << text;
    EXPECT_FALSE(doc.cut || doc.rest) << text;
  }
  auto two = parse_yaml("a: 1\n---\na: 2\n");
  ASSERT_TRUE(two.rest);
  EXPECT_EQ(two.rest->text(), "deserializing from YAML containing more than one document is not supported");
  EXPECT_FALSE(two.rest->syntax);
}

// Gives "read" on success and the error text otherwise, so one string comparison covers both
// outcomes.
std::string problem(const std::string& text) {
  auto value = ivra::text::read_yaml<AnyValue>(text);
  return value ? "read" : value.error().text();
}

// An empty `open` or `close` yields just one half, which lets a caller put something in the
// middle: `nested(2, "[", "") + "*x" + nested(2, "", "]")` is `[[*x]]`.
std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(YamlTree, SyntaxAndAnchorProblems) {
  EXPECT_EQ(problem("a: [1, 2\n"),
            "did not find expected ',' or ']' (while parsing a flow sequence at line 1 column 4) at line 2 column 1");
  EXPECT_EQ(problem("a: b: c\n"), "mapping values are not allowed in this context at line 1 column 5");
  EXPECT_EQ(problem("a: *nowhere\n"), "unknown anchor at line 1 column 4");
  // An alias inside the node it names would nest without end.
  EXPECT_EQ(problem("a: &x [1, *x]\n"), "recursion limit exceeded at line 1 column 11");
  EXPECT_EQ(problem("]"), "did not find expected node content (while parsing a block node)");
}

TEST(YamlTree, BoundsNesting) {
  EXPECT_EQ(problem(nested(128, "[", "]")), "read");
  EXPECT_EQ(problem(nested(129, "[", "]")), "recursion limit exceeded at line 1 column 129");
  std::string block;
  for (std::size_t i = 0; i < 129; ++i) block += std::string(2 * i, ' ') + "k:\n";
  EXPECT_EQ(problem(block), "recursion limit exceeded at line 129 column 257");
  // Depth reached through an alias counts as well.
  EXPECT_EQ(problem("a: &x " + nested(100, "[", "]") + "\nb: " + nested(28, "[", "") + "*x" + nested(28, "", "]")),
            "recursion limit exceeded at line 2 column 32");
  // The outer mapping, 27 brackets and the 100 levels behind the alias make exactly 128. With 28
  // brackets, as above, the sum is 129, and the error points at the alias: 3 + 28 + 1 = column 32.
  EXPECT_EQ(problem("a: &x " + nested(100, "[", "]") + "\nb: " + nested(27, "[", "") + "*x" + nested(27, "", "]")),
            "read");
  // A problem earlier in the document comes first.
  EXPECT_EQ(problem("x:\n  a: 1\n  a: 2\n  b: " + std::string(200'000, '[')),
            "x: duplicate entry with key \"a\" at line 2 column 3");
}

TEST(YamlTree, HostileTextsEndFast) {
  std::string laughs = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string p = "*a" + std::to_string(level - 1);
    laughs += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [" + p + ", " + p + ", " + p + ", " +
              p + ", " + p + ", " + p + ", " + p + ", " + p + ", " + p + "]\n";
  }
  struct Case {
    std::string text;
    std::string starts;
  };
  // Each column marks the 129th level. After `a: ` that is the 128th bracket, at 3 + 128 = 131;
  // each `- ` takes two columns, giving 2 * 128 + 1 = 257.
  for (const Case& c : std::vector<Case>{
           {std::string(200'000, '['), "recursion limit exceeded at line 1 column 129"},
           // The mapping is the first level.
           {"a: " + std::string(200'000, '['), "recursion limit exceeded at line 1 column 131"},
           {std::string(200'000, '{'), "recursion limit exceeded at line 1 column 129"},
           {nested(100'000, "- ", "") + "x", "recursion limit exceeded at line 1 column 257"},
           {laughs, "repetition limit exceeded at line 7 column 10"},
       }) {
    const auto start = std::chrono::steady_clock::now();
    const std::string message = problem(c.text);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(message.starts_with(c.starts)) << message;
    EXPECT_LT(elapsed, std::chrono::seconds(1)) << c.starts;
  }
}

TEST(YamlTree, BoundsTheTextReachedThroughAliases) {
  // 100 KB behind one anchor, used 700 times: 70 MB of text for readers
  // that copy it at each use.
  const std::string big(100'000, 'x');
  std::string text = "a: &v " + big + "\nb: [";
  for (int i = 0; i < 700; ++i) text += "*v, ";
  text += "end]\n";
  // The exact column is left open, since it depends on where the bound falls among the aliases.
  EXPECT_TRUE(problem(text).starts_with("repetition limit exceeded at line 2 column ")) << problem(text);
  // Well below the bound the same shape reads.
  std::string fewer = "a: &v " + big + "\nb: [";
  for (int i = 0; i < 600; ++i) fewer += "*v, ";
  EXPECT_EQ(problem(fewer + "end]\n"), "read");
}

TEST(YamlTree, BoundsTheNumberOfValues) {
  std::string many = "[";
  // Entry k stands at column 2k, so column 2000000 is the millionth `1`, which together with the
  // sequence itself makes 1,000,001 values. The expected message spells this out, so it has to
  // change along with `max_nodes`.
  for (std::size_t i = 0; i < ivra::text::max_nodes; ++i) many += "1,";
  EXPECT_EQ(problem(many + "1]"), "too many values at line 1 column 2000000");
}

TEST(YamlTree, InvalidUtf8NeverCrashes) {
  EXPECT_EQ(problem("a: \xff\n"), "invalid leading UTF-8 octet at line 1 column 4");
  // The column is that of the byte that fails to continue the sequence, 0x28 at 7, not of the lead
  // byte at 6.
  EXPECT_EQ(problem("a: 'b\xc3\x28'\n"), "invalid trailing UTF-8 octet at line 1 column 7");
  // A fixed seed makes every run damage the same bytes, so a failure can be repeated.
  std::mt19937 random(11);
  const std::string base = "id: 7\nkey: \"pö\"\nlist: [a, b, {c: d}]\nfields:\n  power: u16le[2]\n";
  for (int round = 0; round < 2000; ++round) {
    std::string text = base;
    const int damage = 1 + static_cast<int>(random() % 4);
    // Bytes are overwritten in place and the length never changes. Some rounds may still parse;
    // either outcome is fine as long as the message, even one quoting damaged input, is valid
    // UTF-8.
    for (int d = 0; d < damage; ++d) text[random() % text.size()] = static_cast<char>(random() % 256);
    const std::string message = problem(text);
    EXPECT_TRUE(ivra::text::is_valid_utf8(message)) << text;
  }
}

}  // namespace
