#include "studio/upload_body.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include <simdjson.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "text/hex.hpp"

namespace ivra::studio {

namespace {

// Where a JSON string's contents lie in the body, between its quotes.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of the four hex digits at `at`, or none.
std::optional<char32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const auto digit = text::hex_digit(s[i]);
    if (!digit) return std::nullopt;
    value = value << 4 | *digit;
  }
  return value;
}

// The scanner over the body: structure first, nothing written.
class Scan {
 public:
  explicit Scan(std::string_view body) : s_(body) {}

  void skip_space() {
    while (at_ < s_.size() && is_json_space(s_[at_])) ++at_;
  }

  // The next character after white space is `c`; it is passed.
  bool take(char c) {
    skip_space();
    if (at_ == s_.size() || s_[at_] != c) return false;
    ++at_;
    return true;
  }

  bool at_end() {
    skip_space();
    return at_ == s_.size();
  }

  // The string after white space, when it has only escapes JSON allows,
  // surrogates in pairs, and no control character.
  std::optional<Span> string() {
    if (!take('"')) return std::nullopt;
    const std::size_t begin = at_;
    while (at_ < s_.size()) {
      const char c = s_[at_];
      if (c == '"') return Span{begin, at_++};
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        ++at_;
        continue;
      }
      if (at_ + 1 == s_.size()) return std::nullopt;
      const char escaped = s_[at_ + 1];
      if (std::string_view("\"\\/bfnrt").find(escaped) != std::string_view::npos) {
        at_ += 2;
        continue;
      }
      if (escaped != 'u') return std::nullopt;
      const auto unit = hex4(s_, at_ + 2);
      if (!unit || U16_IS_TRAIL(*unit)) return std::nullopt;
      at_ += 6;
      if (!U16_IS_LEAD(*unit)) continue;
      if (at_ + 2 > s_.size() || s_[at_] != '\\' || s_[at_ + 1] != 'u') return std::nullopt;
      const auto low = hex4(s_, at_ + 2);
      if (!low || !U16_IS_TRAIL(*low)) return std::nullopt;
      at_ += 6;
    }
    return std::nullopt;
  }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

// Unescapes the contents `span` of `body` (checked by Scan::string) to
// `out`, which may be the body itself at or before the span: no escape
// writes more bytes than it reads, so nothing is written over what is still
// to be read. Gives the bytes written.
std::size_t unescape(std::string_view s, Span span, char* out) {
  std::size_t written = 0;
  for (std::size_t at = span.begin; at < span.end;) {
    const char c = s[at];
    if (c != '\\') {
      out[written++] = c;
      ++at;
      continue;
    }
    const char escaped = s[at + 1];
    at += 2;
    switch (escaped) {
      case 'b': out[written++] = '\b'; continue;
      case 'f': out[written++] = '\f'; continue;
      case 'n': out[written++] = '\n'; continue;
      case 'r': out[written++] = '\r'; continue;
      case 't': out[written++] = '\t'; continue;
      case 'u': break;
      default: out[written++] = escaped; continue;
    }
    char32_t unit = *hex4(s, at);
    at += 4;
    if (U16_IS_LEAD(unit)) {
      unit = U16_GET_SUPPLEMENTARY(unit, *hex4(s, at + 2));
      at += 6;
    }
    U8_APPEND_UNSAFE(out, written, unit);
  }
  return written;
}

}  // namespace

std::optional<UploadReq> read_upload_in_place(std::string& body) {
  // Every byte outside the strings is checked below to be JSON's own ASCII,
  // so this leaves the strings' raw bytes well-formed, as JSON needs.
  if (!simdjson::validate_utf8(body.data(), body.size())) return std::nullopt;
  Scan scan(body);
  if (!scan.take('{')) return std::nullopt;
  std::optional<Span> name, text;
  for (int key = 0; key < 2; ++key) {
    if (key == 1 && !scan.take(',')) return std::nullopt;
    const auto spelled = scan.string();
    if (!spelled) return std::nullopt;
    const std::string_view spelling = std::string_view(body).substr(spelled->begin, spelled->end - spelled->begin);
    std::optional<Span>* slot = spelling == "name" ? &name : spelling == "text" ? &text : nullptr;
    if (slot == nullptr || slot->has_value() || !scan.take(':')) return std::nullopt;
    *slot = scan.string();
    if (!slot->has_value()) return std::nullopt;
  }
  if (!scan.take('}') || !scan.at_end()) return std::nullopt;

  UploadReq upload;
  // The name first: the text is written to the start of the body, over
  // wherever the name stood.
  upload.name.resize(name->end - name->begin);
  upload.name.resize(unescape(body, *name, upload.name.data()));
  body.resize(unescape(body, *text, body.data()));
  upload.text = std::move(body);
  return upload;
}

}  // namespace ivra::studio
