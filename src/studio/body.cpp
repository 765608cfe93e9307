/*
 * Builds the plain-text refusals for request bodies and query strings, and turns a query string
 * into JSON text so that one record reader serves both. A query passes through form_fields, which
 * splits it before decoding, and then through form_json. The functions keep no state between
 * calls.
 */
#include "studio/body.hpp"

#include "text/hex.hpp"
#include "text/json_text.hpp"
#include "text/unicode.hpp"

namespace ivra::studio {

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The byte that "%XX" at `s[at]` stands for; none unless two hex digits follow.
std::optional<char> percent_byte(std::string_view s, std::size_t at) {
  // Both digits must lie inside the text: for "%4" at 0, 0 + 2 >= 2 leaves the percent sign as it
  // is.
  if (s[at] != '%' || at + 2 >= s.size()) return std::nullopt;
  const auto high = text::hex_digit(s[at + 1]);
  const auto low = text::hex_digit(s[at + 2]);
  if (!high || !low) return std::nullopt;
  // "%2B" gives 2 * 16 + 11 = 43, a plus sign.
  return static_cast<char>(*high * 16 + *low);
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (const std::optional<char> byte = percent_byte(s, i)) {
      out += *byte;
      // Skips the two digits; the loop's own step passes the percent sign. The decoded byte is not
      // examined again, so "%2B" stays a plus and does not become a blank.
      i += 2;
    } else {
      out += s[i];
    }
  }
  // Repaired only when complete, because one character may arrive as several escapes, such as
  // "%C3%A9".
  return text::valid_utf8(out);
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  std::string media;
  for (char c : trim_ows(content_type.substr(0, content_type.find(';')))) media += text::ascii_lower(c);
  constexpr std::string_view prefix = "application/";
  if (!media.starts_with(prefix)) return false;
  const std::string_view subtype = std::string_view(media).substr(prefix.size());
  return subtype == "json" || subtype.ends_with("+json");
}

Response unsupported_media_type() {
  return text_reply(415, "Expected request with `Content-Type: application/json`");
}

Response body_too_long() { return text_reply(413, "Failed to buffer the request body: length limit exceeded"); }

Response body_unreadable(std::string_view reason) {
  return text_reply(400, "Failed to buffer the request body: " + std::string(reason));
}

Response body_refusal(const text::ReadError& error) {
  if (error.syntax) {
    return text_reply(400, "Failed to parse the request body as JSON: " + error.text());
  }
  return text_reply(422, "Failed to deserialize the JSON body into the target type: " + error.text());
}

Response query_refusal(const text::ReadError& error) {
  // The JSON text is the reader's own stand-in for the query: its places
  // mean nothing to the client, so only the path and the problem are told.
  std::string description = error.path.empty() ? error.message : error.path + ": " + error.message;
  return text_reply(400, "Failed to deserialize query string: " + description);
}

std::vector<std::pair<std::string, std::string>> form_fields(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    // Without a further "&" the rest becomes empty, which ends the loop.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (field.empty()) continue;
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(form_decode(field), "");
    } else {
      // Splitting comes before decoding, so "a=b%26c" keeps its escaped "&" as part of the value
      // "b&c".
      fields.emplace_back(form_decode(field.substr(0, eq)), form_decode(field.substr(eq + 1)));
    }
  }
  return fields;
}

std::string form_json(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "{";
  for (const auto& [name, value] : fields) {
    // Anything longer than the opening brace already holds a member, so a comma is due.
    if (out.size() > 1) out += ',';
    text::append_json_string(out, name);
    out += ':';
    text::append_json_string(out, value);
  }
  out += '}';
  return out;
}

}  // namespace ivra::studio
