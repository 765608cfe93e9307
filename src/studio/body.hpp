#pragma once
// Reading request bodies and query strings into request types before an
// operation runs, with the server's own plain-text refusals:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: {reason}"
//   400 "Failed to parse the request body as JSON: {description}"
//   422 "Failed to deserialize the JSON body into the target type: {description}"
//   400 "Failed to deserialize query string: {description}"
// A description is the reader's: the key path and ": " when the problem
// lies below the top level, the problem, and its line and column.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "studio/reply.hpp"
#include "text/record.hpp"

namespace ivra::studio {

// The largest request body a route reads: 64 MiB.
inline constexpr std::size_t body_limit = 67'108'864;
// The upload's own limit, 128 MiB: it carries a whole capture file as a
// JSON text, whose escaped quotes make a day-long recording of 61 MB a body
// of 70 MB, so that a recording of 100 MB and more still fits.
inline constexpr std::size_t upload_body_limit = 134'217'728;

// True when a Content-Type value names JSON: media type application/json,
// or application/ with a subtype ending in "+json" (ASCII case ignored,
// parameters allowed).
bool is_json_content_type(std::string_view content_type);

Response unsupported_media_type();
Response body_too_long();
Response body_unreadable(std::string_view reason);

// The refusal for a body the reader could not read: 400 for text that is
// not one well-formed JSON value (and for an array longer than the type's
// key list), 422 for well-formed JSON of the wrong shape.
Response body_refusal(const text::ReadError& error);

// The refusal for a query string that does not fit its type.
Response query_refusal(const text::ReadError& error);

// The body as one JSON value of type T (only white space may follow it).
template <class T>
std::expected<T, Response> read_body(std::string_view body) {
  auto value = text::read_json<T>(body);
  if (!value) return std::unexpected(body_refusal(value.error()));
  return std::move(*value);
}

// A query string (without the "?") split into form fields in order: "&"
// separates fields, the first "=" a name from its value, "+" means a blank,
// "%XX" a byte; a "%" not followed by two hex digits stays as it is, and
// bytes that are not UTF-8 become U+FFFD. Empty fields are skipped.
std::vector<std::pair<std::string, std::string>> form_fields(std::string_view query);

// The fields as a JSON object text with their values as strings, names
// repeated as often as they came (so the record reader sees duplicates).
std::string form_json(const std::vector<std::pair<std::string, std::string>>& fields);

// A query string read into type T, whose keys are all texts.
template <class T>
std::expected<T, Response> read_query(std::string_view query) {
  auto value = text::read_json<T>(form_json(form_fields(query)));
  if (!value) return std::unexpected(query_refusal(value.error()));
  return std::move(*value);
}

}  // namespace ivra::studio
