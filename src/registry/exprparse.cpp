#include "registry/exprparse.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "text/hex.hpp"
#include "text/unicode.hpp"

namespace ivra::registry {
namespace {

using core::BinaryOp;
using core::Expr;
using core::ReadType;

constexpr std::string_view too_large = "the expression is too large";

// Groups make no node, so the tree's depth does not bound their nesting. A
// tree within the limits never needs more than 15 nested groups; this bound
// leaves room for redundant ones and keeps the recursion within about 100 KB
// of stack.
constexpr std::size_t max_open_groups = 32;

// Two-character symbols come first so that they win over their first
// character.
constexpr std::array<std::string_view, 24> symbols{
    "<<", ">>", "==", "!=", "<=", ">=", "&&", "||", "+", "-", "*", "/",
    "&",  "|",  "^",  "<",  ">",  "!",  "?",  ":",  "(", ")", "[", "]",
};

struct Token {
  enum class Kind : std::uint8_t { number, name, symbol };
  Kind kind = Kind::symbol;
  double value = 0;       // numbers only
  std::string_view text;  // the token as written
};

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The read type spelt exactly `name`, case included.
std::optional<ReadType> reader_named(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(ReadType::u32le); ++i) {
    if (core::spelling(static_cast<ReadType>(i)) == name) return static_cast<ReadType>(i);
  }
  return std::nullopt;
}

std::string bad_number(std::string_view token) { return "bad number '" + std::string(token) + "'"; }

// The character starting at `at`: a whole UTF-8 sequence when one starts
// there, else the single byte.
std::string_view character_at(std::string_view text, std::size_t at) {
  return text.substr(at, text::next_code_point(text, at).length);
}

// "0x" and the hexadecimal digits after it, read as an unsigned 64-bit value.
std::expected<double, std::string> hex_value(std::string_view token) {
  if (token.size() == 2) return std::unexpected(bad_number(token));
  std::uint64_t value = 0;
  for (char c : token.substr(2)) {
    const std::uint8_t digit = *text::hex_digit(c);
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 16) return std::unexpected(bad_number(token));
    value = value * 16 + digit;
  }
  return static_cast<double>(value);
}

// A run of digits and at most one point, correctly rounded. With no exponent
// a value only leaves the f64 range by being huge (infinity) or tiny (0).
std::expected<double, std::string> decimal_value(std::string_view token) {
  if (std::ranges::count(token, '.') > 1) return std::unexpected(bad_number(token));
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value, std::chars_format::fixed);
  if (error == std::errc::result_out_of_range) {
    const std::string_view whole = token.substr(0, token.find('.'));
    const bool huge = whole.find_first_not_of('0') != std::string_view::npos;
    return huge ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (error != std::errc{} || end != token.data() + token.size()) return std::unexpected(bad_number(token));
  return value;
}

std::expected<std::vector<Token>, std::string> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (is_blank(c)) {
      ++at;
    } else if (is_digit(c)) {
      std::size_t end = at + 1;
      std::expected<double, std::string> value;
      if (c == '0' && end < text.size() && (text[end] == 'x' || text[end] == 'X')) {
        ++end;
        while (end < text.size() && text::hex_digit(text[end])) ++end;
        value = hex_value(text.substr(at, end - at));
      } else {
        while (end < text.size() && (is_digit(text[end]) || text[end] == '.')) ++end;
        value = decimal_value(text.substr(at, end - at));
      }
      if (!value) return std::unexpected(value.error());
      tokens.push_back({Token::Kind::number, *value, text.substr(at, end - at)});
      at = end;
    } else if (is_letter(c)) {
      std::size_t end = at + 1;
      while (end < text.size() && (is_letter(text[end]) || is_digit(text[end]) || text[end] == '_')) ++end;
      tokens.push_back({Token::Kind::name, 0, text.substr(at, end - at)});
      at = end;
    } else {
      const auto symbol = std::ranges::find_if(symbols, [&](std::string_view s) { return text.substr(at).starts_with(s); });
      if (symbol == symbols.end()) return std::unexpected("unexpected '" + std::string(character_at(text, at)) + "'");
      tokens.push_back({Token::Kind::symbol, 0, text.substr(at, symbol->size())});
      at += symbol->size();
    }
  }
  return tokens;
}

struct LevelOp {
  std::string_view symbol;
  BinaryOp op;
};

constexpr LevelOp or_ops[] = {{"||", BinaryOp::logical_or}};
constexpr LevelOp and_ops[] = {{"&&", BinaryOp::logical_and}};
constexpr LevelOp compare_ops[] = {
    {"==", BinaryOp::eq}, {"!=", BinaryOp::ne}, {"<=", BinaryOp::le},
    {">=", BinaryOp::ge}, {"<", BinaryOp::lt},  {">", BinaryOp::gt},
};
constexpr LevelOp bit_or_ops[] = {{"|", BinaryOp::bit_or}};
constexpr LevelOp bit_xor_ops[] = {{"^", BinaryOp::bit_xor}};
constexpr LevelOp bit_and_ops[] = {{"&", BinaryOp::bit_and}};
constexpr LevelOp shift_ops[] = {{"<<", BinaryOp::shl}, {">>", BinaryOp::shr}};
constexpr LevelOp additive_ops[] = {{"+", BinaryOp::add}, {"-", BinaryOp::sub}};
constexpr LevelOp multiplicative_ops[] = {{"*", BinaryOp::mul}, {"/", BinaryOp::div}};

constexpr std::array<std::span<const LevelOp>, 9> binary_levels{
    or_ops, and_ops, compare_ops, bit_or_ops, bit_xor_ops, bit_and_ops, shift_ops, additive_ops, multiplicative_ops,
};

// A node index, or the reason the text is refused.
using Parsed = std::expected<Expr::Index, std::string>;

// Recursive descent, one routine per precedence level, building the flat
// tree as it goes (children are pushed before their parent).
//
// The recursion is bounded. An operand that would sit deeper than the depth
// limit can only end in a tree the final size check refuses; groups nested
// past `max_open_groups` are refused too, although redundant ones could
// still hold a small tree. At either point `refuse_nesting` decides the
// result without descending further.
struct Parser {
  std::span<const Token> tokens;
  std::size_t next = 0;
  std::span<const std::string> part_names;
  Expr tree;
  // The level (root = 1) that the operand being parsed sits at, at least:
  // prefix, binary and conditional nodes above it are certain once seen.
  std::uint64_t operand_level = 1;
  // The closers owed by the constructs open around the current position:
  // ')' for a group, ':' for a then-branch.
  std::vector<char> owed;

  bool at_symbol(std::string_view symbol) const {
    return next < tokens.size() && tokens[next].kind == Token::Kind::symbol && tokens[next].text == symbol;
  }

  // `Parser::eat`: consumes the next token when it is exactly `symbol`.
  bool eat(std::string_view symbol) {
    if (!at_symbol(symbol)) return false;
    ++next;
    return true;
  }

  // `Parser::expect`: consumes the one-character `symbol` or fails.
  std::expected<void, std::string> expect(char symbol) {
    if (eat(std::string_view(&symbol, 1))) return {};
    return std::unexpected(std::string("expected '") + symbol + "'");
  }

  // Parses an operand one level below the current one.
  Parsed descend(Parsed (Parser::*routine)()) {
    if (operand_level >= core::max_expr_depth) return refuse_nesting();
    ++operand_level;
    Parsed operand = (this->*routine)();
    --operand_level;
    return operand;
  }

  // `Parser::ternary`: or-level, optionally "?" ternary ":" ternary.
  Parsed ternary() {
    const Parsed condition = level(or_ops, &Parser::and_);
    if (!condition || !eat("?")) return condition;
    owed.push_back(':');
    const Parsed then = descend(&Parser::ternary);
    if (!then) return then;
    if (auto colon = expect(':'); !colon) return std::unexpected(colon.error());
    owed.pop_back();
    const Parsed otherwise = descend(&Parser::ternary);
    if (!otherwise) return otherwise;
    return tree.push(Expr::Conditional{*condition, *then, *otherwise});
  }

  // `Parser::and` (a keyword in C++, hence the underscore).
  Parsed and_() { return level(and_ops, &Parser::compare); }
  Parsed compare() { return level(compare_ops, &Parser::bit_or); }
  Parsed bit_or() { return level(bit_or_ops, &Parser::bit_xor); }
  Parsed bit_xor() { return level(bit_xor_ops, &Parser::bit_and); }
  Parsed bit_and() { return level(bit_and_ops, &Parser::shift); }
  Parsed shift() { return level(shift_ops, &Parser::additive); }
  Parsed additive() { return level(additive_ops, &Parser::multiplicative); }
  Parsed multiplicative() { return level(multiplicative_ops, &Parser::unary); }

  // `Parser::level`: a left-associative chain of `tighter` operands joined
  // by the symbols of `ops`.
  Parsed level(std::span<const LevelOp> ops, Parsed (Parser::*tighter)()) {
    Parsed left = (this->*tighter)();
    while (left) {
      const auto match = std::ranges::find_if(ops, [&](const LevelOp& op) { return eat(op.symbol); });
      if (match == ops.end()) break;
      const Parsed right = descend(tighter);
      if (!right) return right;
      left = tree.push(Expr::Binary{match->op, *left, *right});
    }
    return left;
  }

  // `Parser::unary`: "!" unary, "-" unary, or a primary.
  Parsed unary() {
    if (eat("!")) {
      const Parsed operand = descend(&Parser::unary);
      if (!operand) return operand;
      return tree.push(Expr::Not{*operand});
    }
    if (eat("-")) {
      const Parsed operand = descend(&Parser::unary);
      if (!operand) return operand;
      return tree.push(Expr::Negate{*operand});
    }
    return primary();
  }

  Parsed primary() {
    if (next == tokens.size()) return std::unexpected("the expression ends too early");
    const Token& token = tokens[next];
    if (token.kind != Token::Kind::symbol) return leaf();
    if (!eat("(")) return std::unexpected("unexpected '" + std::string(token.text) + "'");
    owed.push_back(')');
    if (std::ranges::count(owed, ')') > static_cast<std::ptrdiff_t>(max_open_groups)) return refuse_nesting();
    const Parsed inner = ternary();
    if (!inner) return inner;
    if (auto close = expect(')'); !close) return std::unexpected(close.error());
    owed.pop_back();
    return inner;
  }

  // A number, a byte read or a bare name; the next token is a number or a
  // name.
  Parsed leaf() {
    const Token& token = tokens[next++];
    if (token.kind == Token::Kind::number) return tree.push(Expr::Number{token.value});
    const std::string name(token.text);
    if (eat("[")) {
      if (next == tokens.size() || tokens[next].kind != Token::Kind::number || !is_byte_position(tokens[next].value)) {
        return std::unexpected(name + "[…] needs a byte position");
      }
      const auto position = static_cast<std::uint64_t>(tokens[next++].value);
      if (auto close = expect(']'); !close) return std::unexpected(close.error());
      const std::optional<ReadType> type = reader_named(name);
      if (!type) {
        return std::unexpected("unknown reader '" + name + "' (u8, i8, u16le, u16be, i16le, i16be, u24le, u32le)");
      }
      return tree.push(Expr::ByteRead{*type, position});
    }
    if (const auto part = std::ranges::find(part_names, name); part != part_names.end()) {
      return tree.push(Expr::PartRef{static_cast<std::uint64_t>(part - part_names.begin())});
    }
    if (name == "wheel") return tree.push(Expr::Wheel{});
    if (name == "rate") return tree.push(Expr::Rate{});
    if (part_names.empty()) return std::unexpected("'" + name + "' is not known (a byte read is written like u8[3])");
    std::string names;
    for (const std::string& part_name : part_names) names += (names.empty() ? "" : ", ") + part_name;
    return std::unexpected("'" + name + "' is not a part of the layout (" + names + ")");
  }

  static bool is_byte_position(double value) {
    return value >= 0 && value <= static_cast<double>(max_byte_position) && value == std::floor(value);
  }

  static bool is_binary_symbol(const Token& token) {
    if (token.kind != Token::Kind::symbol) return false;
    return std::ranges::any_of(binary_levels, [&](std::span<const LevelOp> ops) {
      return std::ranges::any_of(ops, [&](const LevelOp& op) { return op.symbol == token.text; });
    });
  }

  // Called where an operand is due and the nesting has passed what a tree
  // within the limits needs. Reads the rest of the text as the routines
  // above would, without building or recursing, so that a failure they
  // would meet later still wins over the size; otherwise the text is too
  // large. Operators need no levels here: after an operand every binary
  // symbol and "?" continue the expression at some level, and only the owed
  // closers decide what ends it.
  Parsed refuse_nesting() {
    bool want_operand = true;
    while (true) {
      if (want_operand) {
        if (eat("!") || eat("-")) continue;
        if (eat("(")) {
          owed.push_back(')');
          continue;
        }
        // Without a "(" ahead, a primary does not recurse.
        if (Parsed operand = primary(); !operand) return operand;
        want_operand = false;
      } else if (next < tokens.size() && is_binary_symbol(tokens[next])) {
        ++next;
        want_operand = true;
      } else if (eat("?")) {
        owed.push_back(':');
        want_operand = true;
      } else if (owed.empty()) {
        if (next < tokens.size()) return std::unexpected("unexpected text after the expression");
        return std::unexpected(std::string(too_large));
      } else {
        const char closer = owed.back();
        if (auto close = expect(closer); !close) return std::unexpected(close.error());
        owed.pop_back();
        want_operand = closer == ':';
      }
    }
  }
};

}  // namespace

std::expected<core::Expr, std::string> parse_with(std::string_view text, std::span<const std::string> part_names) {
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected("'" + std::string(text) + "': " + std::string(reason));
  };
  const auto tokens = tokenize(text);
  if (!tokens) return refuse(tokens.error());
  Parser parser;
  parser.tokens = *tokens;
  parser.part_names = part_names;
  if (const Parsed root = parser.ternary(); !root) return refuse(root.error());
  if (parser.next != tokens->size()) return refuse("unexpected text after the expression");
  const core::ExprSize size = parser.tree.size();
  if (size.depth > core::max_expr_depth || size.nodes > core::max_expr_nodes) return refuse(too_large);
  return std::move(parser.tree);
}

}  // namespace ivra::registry
