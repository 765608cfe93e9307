/*
 * Builds the studio's responses as plain values that start from status 200. Headers go through
 * Response::set, which throws on control characters, so a file name has its own replaced before it
 * becomes a header value. An operation's error takes the same JSON path as its value and then gets
 * its status changed.
 */
#include "studio/reply.hpp"

#include <algorithm>
#include <stdexcept>

#include "text/json_text.hpp"
#include "text/unicode.hpp"

namespace ivra::studio {

namespace {

bool is_control(char c) {
  // Where char is signed, a UTF-8 byte such as 0xC3 would be negative without this cast, compare
  // below 0x20 and count as a control character.
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

}  // namespace

void Response::set(std::string_view name, std::string_view value) {
  for (char c : name) {
    if (is_control(c) || c == ' ' || c == ':') throw std::invalid_argument("header name with a control character");
  }
  for (char c : value) {
    if (is_control(c)) throw std::invalid_argument("header value with a control character");
  }
  // Appends without replacing: a name set twice is kept twice, and header() finds the earlier one.
  headers.emplace_back(name, value);
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::ascii_iequal(key, name)) return &value;
  }
  return nullptr;
}

Response reply(const std::expected<nlohmann::json, std::string>& result) {
  if (result) return json_reply(*result);
  Response response = json_reply(nlohmann::json{{"error", result.error()}});
  response.status = 400;
  return response;
}

Response json_reply(const nlohmann::json& value) {
  Response response;
  response.set("Content-Type", "application/json");
  response.body = text::json_text(value);
  return response;
}

Response text_reply(unsigned status, std::string text) {
  Response response;
  response.status = status;
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

Response invalid_header_value() {
  return text_reply(500, "Failed to build the response: invalid header value");
}

// The same test that set() applies to values, so a caller can ask first instead of catching the
// exception.
bool fits_header_value(std::string_view value) { return std::ranges::none_of(value, is_control); }

Response empty_reply(unsigned status) {
  Response response;
  response.status = status;
  return response;
}

std::string attachment_disposition(std::string_view file_name) {
  std::string value = "attachment; filename=\"";
  for (char c : file_name) {
    // is_control lets the tab through, so it is named here to become "_" as well.
    if (is_control(c) || c == '\t') {
      value += '_';
    } else {
      // The backslash goes in before the character itself: a"b becomes a\"b, and the quote does
      // not end the parameter early.
      if (c == '"' || c == '\\') value += '\\';
      value += c;
    }
  }
  value += '"';
  return value;
}

Response file_reply(std::string body, std::string_view content_type, std::string_view file_name) {
  Response response;
  response.set("Content-Type", content_type);
  response.set("Content-Disposition", attachment_disposition(file_name));
  response.body = std::move(body);
  return response;
}

}  // namespace ivra::studio
