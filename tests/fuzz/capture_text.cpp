// Any bytes as an uploaded capture text: every line through the on-demand
// reader and the positioned reader (a line the first takes must read the
// same through the second), the line reader and the header
// check, then what is done with the lines of a capture that passes them:
// each line must hold what its text says, as a plain JSON parser reads it
// (texts byte for byte, numbers to the bit), and written back as the studio
// writes capture files must read back as the same line; the stream packet of
// every line, and a replay through the shipped registry's engine (all
// tables, and one table).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/quick_line.hpp"
#include "capture/reader.hpp"
#include "capture/writer.hpp"
#include "registry/replay.hpp"
#include "shipped.hpp"
#include "studio/streams.hpp"
#include "text/unicode.hpp"

namespace {

[[noreturn]] void broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

// Writing a line that was read and reading it again gives the same line.
void round_trip(const ivra::capture::Line& line) {
  std::string written;
  if (const auto wrote = ivra::capture::write_line(written, line); !wrote) broken("refused to write", wrote.error());
  if (written.empty() || written.back() != '\n') broken("written line does not end in a line feed", written);
  const auto again = ivra::capture::read_line(std::string_view(written).substr(0, written.size() - 1));
  if (!again) broken("written line does not read", written + " -> " + again.error());
  if (!(*again == line)) broken("written line reads as another line", written);
}

// Whether every value of `held` (a line's value form, or a part of it)
// stands as it is in `given`, the line's text as a plain JSON parser reads
// it: the same texts, booleans and numbers, and for an object each of its
// keys. A record given in array form is not compared; a kind may be given
// as an object whose one key is its text, with null.
bool holds(const nlohmann::json& held, const nlohmann::json& given) {
  using nlohmann::json;
  switch (held.type()) {
    case json::value_t::object:
      if (given.is_array()) return true;
      if (!given.is_object()) return false;
      for (const auto& [key, value] : held.items()) {
        if (!given.contains(key) || !holds(value, given.at(key))) return false;
      }
      return true;
    case json::value_t::array:
      if (!given.is_array() || given.size() != held.size()) return false;
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (!holds(held[i], given[i])) return false;
      }
      return true;
    case json::value_t::number_unsigned:
      return given.is_number_unsigned() ? given == held : given.is_number() && given.get<double>() == held.get<double>();
    case json::value_t::number_integer:
    case json::value_t::number_float:
      return given.is_number() && given.get<double>() == held.get<double>();
    case json::value_t::string:
      if (given.is_object() && given.size() == 1) return given.begin().key() == held.get<std::string>() && given.begin()->is_null();
      return given == held;
    default:
      return given == held;
  }
}

// The capture's lines hold what its text says, line by line: texts kept
// once for many lines must never stand in for another line's texts.
void holds_what_it_read(std::string_view text, const std::vector<ivra::capture::Line>& lines) {
  std::size_t next = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    if (ivra::text::trim_white_space(line).empty()) continue;
    if (next == lines.size()) broken("a line read is missing", std::string(line));
    const auto given = nlohmann::json::parse(line, nullptr, false);
    if (given.is_discarded()) broken("a line read is no JSON", std::string(line));
    if (!holds(lines[next].serialize(), given)) {
      broken("a line holds other values than its text", std::string(line) + " -> " + lines[next].serialize().dump());
    }
    ++next;
  }
  if (next != lines.size()) broken("more lines read than the text has", std::string(text));
}

// A line the on-demand reader takes reads the same through the positioned one.
void same_line(ivra::capture::QuickLineReader& quick, std::string_view line) {
  std::vector<ivra::capture::Line> fast;
  if (!quick.read(line, fast)) return;
  const auto positioned = ivra::capture::read_line(line);
  if (!positioned) broken("taken by the on-demand reader, refused by the positioned one", std::string(line));
  if (!(*positioned == fast.back())) broken("the two readers read different lines", std::string(line));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)ivra::fuzz::shipped_registry();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static ivra::capture::QuickLineReader quick;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    same_line(quick, rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  const auto lines = ivra::capture::read_text(text);
  if (!lines) return 0;
  holds_what_it_read(text, *lines);
  for (const ivra::capture::Line& line : *lines) {
    round_trip(line);
    (void)ivra::studio::packet_of(line);
  }
  const auto& registry = ivra::fuzz::shipped_registry();
  (void)ivra::registry::check_lines(registry, std::nullopt, "upload", *lines);
  (void)ivra::registry::check_lines(registry, "std-ftms-bike", "upload", *lines);
  return 0;
}
