/*
 * Writes a JSON tree as compact text by walking it recursively and appending to one string. One
 * template serves both the sorted and the insertion-ordered type, and the public functions are
 * thin entries to it. String values and object keys share one escaping function, which replaces
 * invalid UTF-8 before it escapes anything. Call depth follows the nesting of the value.
 */
#include "text/json_text.hpp"

#include <charconv>

#include "text/number.hpp"
#include "text/unicode.hpp"

namespace ivra::text {
namespace {

template <class J>
void append_value(std::string& out, const J& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer: {
      // The longest 64-bit integer takes 20 characters, as in -9223372036854775808, so to_chars
      // has room and its error code goes untested.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, value.template get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    // Kept apart from the signed case because values above 9223372036854775807 don't fit
    // std::int64_t.
    case nlohmann::json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, value.template get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::json::value_t::number_float:
      // NaN and the infinities come back as null here, since JSON has no spelling for them.
      out += json_float_text(value.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      append_json_string(out, value.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, it.key());
        out.push_back(':');
        append_value(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::binary:
      out += "null";  // never built by this program
      return;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Declared outside the if because text becomes a view into it and is read until the end.
  std::string replaced;
  if (!is_valid_utf8(text)) {
    replaced = valid_utf8(text);
    text = replaced;
  }
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test below;
    // as unsigned they are copied through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_json(std::string& out, const json& value) { append_value(out, value); }
void append_json(std::string& out, const ordered_json& value) { append_value(out, value); }

std::string json_text(const json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string json_text(const ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace ivra::text
