// The JSON reader's tree: what it keeps, where it places values, and how it
// stops on bad or hostile input.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "text/json_tree.hpp"
#include "text/record.hpp"
#include "text/unicode.hpp"

namespace {

using ivra::text::AnyValue;
using ivra::text::NodeKind;
using ivra::text::parse_json;
using ivra::text::read_json;

// The sign is kept apart from the magnitude, so -2 is negative with magnitude 2, and
// 18446744073709551615, the largest unsigned 64-bit value, still fits. A number with a fraction or
// an exponent stays floating with its source text. Both "a" entries survive: the tree neither
// merges nor refuses repeated keys.
TEST(JsonTree, KeepsOrderRepeatedKeysAndNumberKinds) {
  auto doc = parse_json(R"( {"b":1,"a":-2,"a":1.0,"c":[true,null,"x"],"d":18446744073709551615,"e":1e2} )");
  ASSERT_FALSE(doc.cut);
  ASSERT_TRUE(doc.root);
  const auto& entries = doc.root->entries;
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].key->text, "b");
  EXPECT_EQ(entries[1].key->text, "a");
  EXPECT_EQ(entries[2].key->text, "a");
  EXPECT_EQ(entries[1].value->kind, NodeKind::integer);
  EXPECT_TRUE(entries[1].value->integer.negative);
  EXPECT_EQ(entries[1].value->integer.magnitude, 2u);
  EXPECT_EQ(entries[2].value->kind, NodeKind::floating);  // 1.0 is no integer
  EXPECT_EQ(entries[2].value->text, "1.0");
  const auto& list = entries[3].value->items;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->kind, NodeKind::boolean);
  EXPECT_EQ(list[1]->kind, NodeKind::null);
  EXPECT_EQ(list[2]->text, "x");
  EXPECT_EQ(entries[4].value->integer.magnitude, 18446744073709551615u);
  EXPECT_EQ(entries[5].value->kind, NodeKind::floating);
  EXPECT_EQ(entries[5].value->text, "1e2");
}

TEST(JsonTree, PlacesValuesByLineAndColumn) {
  auto doc = parse_json("{\n  \"a\": 12,\n  \"b\": [\"xy\"]\n}");
  ASSERT_TRUE(doc.root);
  const auto& a = *doc.root->entries[0].value;
  EXPECT_EQ(a.position.line, 2u);
  EXPECT_EQ(a.position.column, 9u);  // the last digit
  const auto& b = *doc.root->entries[1].value;
  EXPECT_EQ(b.position.line, 3u);
  EXPECT_EQ(b.position.column, 8u);  // the opening bracket
  EXPECT_EQ(b.items[0]->position.column, 12u);
  EXPECT_EQ(doc.root->end.line, 4u);
  EXPECT_EQ(doc.root->end.column, 1u);
}

// nested(2, "[", "]") gives "[[]]". With an object opener the innermost pair has a key but no
// value, as in {"a":{"a":}}, which is not valid JSON, so such texts suit only depths past the
// limit, where reading stops before the middle.
std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// AnyValue sets no schema, so failures come from the text itself: its syntax, size, nesting or
// repeated keys. Success becomes the word "read" so that both outcomes compare as one string.
std::string problem(const std::string& text) {
  auto value = read_json<AnyValue>(text);
  return value ? "read" : value.error().text();
}

TEST(JsonTree, BoundsNesting) {
  EXPECT_EQ(problem(nested(128, "[", "]")), "read");
  EXPECT_EQ(problem(nested(129, "[", "]")), "recursion limit exceeded at line 1 column 129");
  // Each opener is five characters long, so the 129th brace stands in column 128 * 5 + 1 = 641.
  EXPECT_EQ(problem(nested(129, "{\"a\":", "}")), "recursion limit exceeded at line 1 column 641");
  // A problem before the limit comes first.
  EXPECT_EQ(problem("{\"a\":1,\"a\":2,\"b\":" + nested(200, "[", "]") + "}"),
            "duplicate entry with key \"a\" at line 1 column 1");
}

TEST(JsonTree, HostileNestingEndsFast) {
  for (const std::string& text : {std::string(200'000, '['), nested(200'000, "{\"a\":", "}"),
                                  nested(200'000, "[", "]")}) {
    const auto start = std::chrono::steady_clock::now();
    const std::string message = problem(text);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(message.starts_with("recursion limit exceeded at line 1 column ")) << message;
    EXPECT_LT(elapsed, std::chrono::seconds(1));
  }
}

TEST(JsonTree, BoundsTheNumberOfValues) {
  // A body of tiny values would otherwise cost a node each, gigabytes for
  // 64 MiB; the bound stops it early.
  std::string many = "[";
  // The n-th 1 stands in column 2n, so column 2000000 is the millionth element. The array takes a
  // node too, which is why the element that reaches max_nodes is already one too many.
  for (std::size_t i = 0; i < ivra::text::max_nodes; ++i) many += "1,";
  EXPECT_EQ(problem(many + "1]"), "too many values at line 1 column 2000000");
  many.back() = ']';
  // Cutting three characters drops the final ",1]" and leaves max_nodes - 1 elements; together
  // with the array that is exactly the bound, which must still read.
  EXPECT_EQ(problem(many.substr(0, many.size() - 3) + "]"), "read");
}

TEST(JsonTree, SyntaxErrorsAreOneTextWithAPlace) {
  auto doc = parse_json("{\"a\": tru}");
  ASSERT_TRUE(doc.cut);
  EXPECT_TRUE(doc.cut->syntax);
  EXPECT_EQ(doc.cut->text(), "syntax error while parsing value - invalid literal; last read: '\"a\": tru}' at line 1 column 10");
  // Column 7 is the closing bracket: the number is known to be over only once the character after
  // it has been read.
  auto overflow = parse_json("[1e400]");
  ASSERT_TRUE(overflow.cut);
  EXPECT_EQ(overflow.cut->text(), "number overflow parsing '1e400' at line 1 column 7");
  ASSERT_TRUE(overflow.root);
  EXPECT_TRUE(overflow.root->cut);  // the open array holds what came before
}

// JSON has no raw NUL byte anywhere, though nlohmann's lexer takes one for
// the end of the text: a NUL is refused where it stands, also after a whole
// value, whatever follows it. Written as \u0000, a NUL is text like any other.
TEST(JsonTree, ARawNulIsRefusedWhereItStands) {
  using namespace std::string_literals;
  const std::string after_value = "syntax error while parsing value - unexpected '<U+0000>'; expected end of input";
  const std::string before_value =
      "syntax error while parsing value - unexpected '<U+0000>'; expected '[', '{', or a literal";
  // The s suffix keeps the NUL and what follows it; a string built from a plain literal would end
  // at the first NUL.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{}\0x{["s, after_value + " at line 1 column 3"},
      {"{}\0"s, after_value + " at line 1 column 3"},
      {"{} \n \0 "s, after_value + " at line 2 column 2"},
      {"1\0"s, after_value + " at line 1 column 2"},
      {"\"a\"\0}"s, after_value + " at line 1 column 4"},
      {"[1,2]\0\0"s, after_value + " at line 1 column 6"},
      {"\0{}"s, before_value + " at line 1 column 1"},
      {"{\"a\":\0}"s, before_value + " at line 1 column 6"},
      {"\"a\0\""s,
       "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to "
       "\\u0000; last read: '\"a<U+0000>' at line 1 column 3"},
  };
  for (const auto& c : cases) {
    const auto doc = parse_json(c.text);
    ASSERT_TRUE(doc.cut) << c.error;
    EXPECT_TRUE(doc.cut->syntax);
    EXPECT_EQ(doc.cut->text(), c.error);
    EXPECT_FALSE(read_json<AnyValue>(c.text)) << c.error;
  }

  const auto escaped = parse_json(R"({"a\u0000b":"\u0000"} )");
  ASSERT_FALSE(escaped.cut) << escaped.cut->text();
  ASSERT_EQ(escaped.root->entries.size(), 1u);
  EXPECT_EQ(escaped.root->entries[0].key->text, "a\0b"s);
  EXPECT_EQ(escaped.root->entries[0].value->text, "\0"s);
}

TEST(JsonTree, InvalidUtf8NeverCrashes) {
  // The fixed seed gives the same 2000 texts on each run. Damaged bytes lie in 0x80 to 0xFF and
  // may hit quotes or braces as well as text. Some results may still read, so only a reported
  // error is checked: it must be valid UTF-8 even where it quotes damaged input.
  std::mt19937 random(7);
  const std::string base = R"({"type":"note","t":1,"text":"héllo","values":{"a":1.5}})";
  for (int round = 0; round < 2000; ++round) {
    std::string text = base;
    const int damage = 1 + static_cast<int>(random() % 4);
    for (int d = 0; d < damage; ++d) {
      text[random() % text.size()] = static_cast<char>(0x80 + random() % 0x80);
    }
    auto doc = parse_json(text);
    if (doc.cut) {
      EXPECT_TRUE(ivra::text::is_valid_utf8(doc.cut->text())) << text;
    }
    auto value = read_json<AnyValue>(text);
    if (!value) {
      EXPECT_TRUE(ivra::text::is_valid_utf8(value.error().text())) << text;
    }
  }
}

}  // namespace
