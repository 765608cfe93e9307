/*
 * Turns short C++ expressions and calls into the core's expression trees, fields, tables,
 * advertisements and a ready Core. A test typically builds rules from the operators, puts them in
 * a table, passes fields and tables to make_core, feeds it advertisements and compares the result
 * through types() or texts(). The builders fill in plain defaults, and tests then change single
 * members of the returned objects.
 */
#pragma once
// Small builders for expressions, fields, tables and engines, so that a
// test states only what it is about.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bundle.hpp"
#include "core/engine.hpp"
#include "core/message.hpp"
#include "text/json_text.hpp"

namespace ivra::core::testing {

// An expression written with C++ operators: u8(3) + n(1), n(7) / n(0).
struct X {
  Expr e;
  // Lets an X be assigned straight to members such as only_when, when or an Instance's expression.
  operator Expr() const { return e; }  // NOLINT: a builder converts freely
};

inline X n(double v) { return {number(v)}; }
inline X rd(ReadType t, std::uint64_t at) { return {byte_read(t, at)}; }
inline X u8(std::uint64_t at) { return rd(ReadType::u8, at); }
// The index is the part's position in the layout, counted from 0, and not a byte offset.
inline X part(std::uint64_t index) { return {part_ref(index)}; }
inline X rate() { return {rate_node()}; }
inline X wheel() { return {wheel_node()}; }
inline X op(BinaryOp o, const X& a, const X& b) { return {binary(o, a.e, b.e)}; }
inline X operator+(const X& a, const X& b) { return op(BinaryOp::add, a, b); }
inline X operator-(const X& a, const X& b) { return op(BinaryOp::sub, a, b); }
inline X operator*(const X& a, const X& b) { return op(BinaryOp::mul, a, b); }
inline X operator/(const X& a, const X& b) { return op(BinaryOp::div, a, b); }
inline X operator&(const X& a, const X& b) { return op(BinaryOp::bit_and, a, b); }
inline X operator|(const X& a, const X& b) { return op(BinaryOp::bit_or, a, b); }
inline X operator^(const X& a, const X& b) { return op(BinaryOp::bit_xor, a, b); }
inline X operator<<(const X& a, const X& b) { return op(BinaryOp::shl, a, b); }
inline X operator>>(const X& a, const X& b) { return op(BinaryOp::shr, a, b); }
inline X operator==(const X& a, const X& b) { return op(BinaryOp::eq, a, b); }
inline X operator!=(const X& a, const X& b) { return op(BinaryOp::ne, a, b); }
inline X operator<(const X& a, const X& b) { return op(BinaryOp::lt, a, b); }
inline X operator<=(const X& a, const X& b) { return op(BinaryOp::le, a, b); }
inline X operator>(const X& a, const X& b) { return op(BinaryOp::gt, a, b); }
inline X operator>=(const X& a, const X& b) { return op(BinaryOp::ge, a, b); }
// Overloading && and || loses C++ short-circuiting, which does no harm here: both operands are
// only built, not evaluated.
inline X operator&&(const X& a, const X& b) { return op(BinaryOp::logical_and, a, b); }
inline X operator||(const X& a, const X& b) { return op(BinaryOp::logical_or, a, b); }
inline X operator!(const X& a) { return {logical_not(a.e)}; }
inline X operator-(const X& a) { return {negate(a.e)}; }
inline X when(const X& c, const X& t, const X& o) { return {conditional(c.e, t.e, o.e)}; }

// The wide default range keeps the range check out of the way of tests that are not about it.
// Every field gets id 1, so fields made here differ by key, not by id.
inline Field make_field(std::string key, FieldType type = FieldType::integer, std::uint8_t decimals = 0,
                        double min = -1e9, double max = 1e9, SampleKind kind = SampleKind::instantaneous) {
  Field f;
  f.key = std::move(key);
  f.id = 1;
  f.name = f.key;
  f.unit = "u";
  f.type = type;
  f.decimals = decimals;
  f.min = min;
  f.max = max;
  f.kind = kind;
  return f;
}

// Makes an ungated rule without a rate; tests that need only_when or rate assign them afterwards.
inline TableField rule(std::string key, const X& value) { return TableField{std::move(key), value.e, {}, {}}; }

// A notify table reading characteristic 2a37 of service 180d, matched by a
// name prefix.
inline Table notify_table(std::string id, std::string prefix = "Strap") {
  Table t;
  t.id = std::move(id);
  t.name = "Heart rate";
  t.reader = "notify";
  MatchRule m;
  m.name_prefix = std::move(prefix);
  t.match.push_back(m);
  t.notify = Notify{"180d", "2a37", 0};
  t.stale_after_ms = 3000;
  t.version = 1;
  return t;
}

// A broadcast table matched by company id `company`.
inline Table broadcast_table(std::string id, std::uint16_t company = 0x0157) {
  Table t;
  t.id = std::move(id);
  t.name = "Band";
  t.reader = "broadcast";
  MatchRule m;
  // In the advertisement's manufacturer data the id comes first, low byte first: 0x0157 is sent as
  // 57 01.
  m.manufacturer_id = company;
  t.match.push_back(m);
  t.stale_after_ms = 3000;
  t.version = 2;
  return t;
}

inline Core make_core(std::vector<Field> fields, std::vector<Table> tables) {
  auto core = Core::from_bundle(Bundle{std::move(fields), std::move(tables), 1});
  // Throws because gtest's ASSERT macros need a function returning void. A refused bundle thus
  // fails the test with its reason instead of going on without a core.
  if (!core) throw std::runtime_error("test bundle refused: " + core.error());
  return std::move(*core);
}

// Sets no manufacturer data, so a table matched by company id has nothing to match.
inline Advertisement named(std::string device, std::string name, std::uint64_t now) {
  Advertisement ad;
  ad.device_id = std::move(device);
  ad.name = std::move(name);
  ad.now = now;
  return ad;
}

// The data is passed on as given, so for a company match it must begin with the two id bytes.
inline Advertisement with_data(std::string device, Bytes data, std::uint64_t now) {
  Advertisement ad;
  ad.device_id = std::move(device);
  ad.manufacturer_data = std::move(data);
  ad.now = now;
  return ad;
}

// Each message as compact JSON text, one per element.
inline std::vector<std::string> texts(const std::vector<Message>& messages) {
  // Keys print in sorted order, which is the order expected texts must use.
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(text::json_text(m.serialize()));
  return out;
}

inline std::vector<std::string> types(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.emplace_back(m.type());
  return out;
}

}  // namespace ivra::core::testing
