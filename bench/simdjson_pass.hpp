#pragma once
// The yardstick of the capture benches: simdjson's on-demand parser over
// capture lines, one at a time as the capture reader takes them, reading
// every value of every line (texts unescaped, numbers parsed) but building
// nothing, as a minimal reader would. Like the reader, it parses a line
// where it lies when enough of the text follows it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace ivra::bench {

// A parser and its padding buffer, reused from pass to pass.
struct SimdjsonPass {
  simdjson::ondemand::parser parser;
  std::string padded;

  // Parses every line of `text`; gives the count of text bytes and numbers
  // read (so that nothing is optimised away), none when a line does not
  // parse as an object.
  std::optional<std::size_t> run(std::string_view text) {
    namespace od = simdjson::ondemand;
    std::size_t seen = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      const char* start = line.data();
      std::size_t capacity = rest.size();
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (capacity < line.size() + simdjson::SIMDJSON_PADDING) {
        padded.assign(line);
        padded.append(simdjson::SIMDJSON_PADDING, '\0');
        start = padded.data();
        capacity = padded.size();
      }
      od::document doc;
      od::object object;
      if (parser.iterate(start, line.size(), capacity).get(doc) || doc.get_object().get(object)) return std::nullopt;
      seen += object_seen(object);
    }
    return seen;
  }

 private:
  static std::size_t object_seen(simdjson::ondemand::object& object) {
    std::size_t seen = 0;
    for (auto field : object) {
      simdjson::ondemand::value value;
      if (!field.value().get(value)) seen += value_seen(value);
    }
    return seen;
  }

  // Reads a value whole, nested objects and arrays too (a header's device
  // and services, a note's values).
  static std::size_t value_seen(simdjson::ondemand::value value) {
    namespace od = simdjson::ondemand;
    od::json_type type;
    if (value.type().get(type)) return 0;
    std::size_t seen = 0;
    switch (type) {
      case od::json_type::string: {
        std::string_view s;
        if (!value.get_string().get(s)) seen += s.size();
        break;
      }
      case od::json_type::number: {
        double d = 0;
        if (!value.get_double().get(d)) ++seen;
        break;
      }
      case od::json_type::object: {
        od::object object;
        if (!value.get_object().get(object)) seen += object_seen(object);
        break;
      }
      case od::json_type::array: {
        od::array array;
        if (!value.get_array().get(array)) {
          for (auto element : array) {
            od::value item;
            if (!element.get(item)) seen += value_seen(item);
          }
        }
        break;
      }
      default: break;
    }
    return seen;
  }
};

}  // namespace ivra::bench
