#pragma once
// Compact JSON text for replies, events, messages and capture lines.
// Keys come out in the object's own order (sorted for `json`, insertion
// order for `ordered_json`), floats in the style of `json_float_text`,
// strings escaped only where JSON requires it. Invalid UTF-8 in a string is
// replaced by U+FFFD so that the text always reads back.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ivra::text {

using nlohmann::json;
using nlohmann::ordered_json;

void append_json(std::string& out, const json& value);
void append_json(std::string& out, const ordered_json& value);

std::string json_text(const json& value);
std::string json_text(const ordered_json& value);

// `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

// The value, or null when it is absent: how replies and events write
// absent values.
template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace ivra::text
