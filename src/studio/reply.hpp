#pragma once
// HTTP responses as plain values, and the ways the studio's operations
// answer: `reply` for an operation's result, plain text for the server's
// own refusals, and files sent as attachments.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra::studio {

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order set
  std::string body;

  // Adds a header. Header names and values never carry CR, LF or another
  // control character (horizontal tab excepted): one that does is a broken
  // invariant and throws std::invalid_argument, so no text can split the
  // response.
  void set(std::string_view name, std::string_view value);
  // The value of the first header named `name` (ASCII case ignored), or none.
  const std::string* header(std::string_view name) const;
};

// An operation's result: a value gives 200 with its compact JSON text
// (application/json); an error text gives 400 with {"error": text}.
Response reply(const std::expected<nlohmann::json, std::string>& result);

// 200 with the value's compact JSON text, for operations that cannot fail.
Response json_reply(const nlohmann::json& value);

// `status` with a plain text (text/plain; charset=utf-8), for the server's
// own refusals.
Response text_reply(unsigned status, std::string text);

// 500 with a plain text, for a reply whose header value would have to carry
// a control character: the server sends neither the header nor the body.
Response invalid_header_value();

// True when `value` can be a header value: no control character but the
// horizontal tab.
bool fits_header_value(std::string_view value);

// `status` with an empty body.
Response empty_reply(unsigned status);

// 200 with `body` as a download named `file_name`: the name's control
// characters (CR and LF among them) become "_", its quotes and backslashes
// are escaped inside the quoted disposition parameter.
Response file_reply(std::string body, std::string_view content_type, std::string_view file_name);

// The Content-Disposition value file_reply sends for `file_name`.
std::string attachment_disposition(std::string_view file_name);

}  // namespace ivra::studio
