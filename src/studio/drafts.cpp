/*
 * Builds the text of a new table line by line from a design and the session's recording.
 * propose_yaml does the building: it picks a stream, finds the shortest payload recorded on it and
 * hands both to add_match, which writes the part that differs between broadcast and notify tables.
 * propose and keep_design both run it under the studio's lock; only keep_design stores the result
 * in the session and tells the listeners.
 */
#include "studio/drafts.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "text/unicode.hpp"

namespace ivra::studio {

using capture::Line;
using nlohmann::json;

namespace {

constexpr std::string_view kDefaultProvenance = "My own capture, compared with the device's own display.";
constexpr std::string_view kDefaultInstanceLabel = "device";
constexpr std::uint64_t kDefaultStaleAfterMs = 3000;
constexpr std::string_view kUnknownService = "FILL-IN-THE-SERVICE";

// A design text counts when it holds more than white space; it is then
// used exactly as sent.
std::optional<std::string_view> given(const std::optional<std::string>& text) {
  // The view points into `text` itself, so the design must outlive what is returned here.
  if (!text || text::trim_white_space(*text).empty()) return std::nullopt;
  return std::string_view(*text);
}

void drop_trailing_hyphens(std::string& slug) {
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
}

// A table id from a name: ASCII letters (lower-cased) and digits kept,
// every run of other characters one "-" (none at the start or the end),
// and "device-" in front unless it begins with a letter.
std::string id_from_name(std::string_view name) {
  // "Kitchen Sensor #2" gives "kitchen-sensor-2" and "2nd Scale" gives "device-2nd-scale". A name
  // without any ASCII letter or digit leaves the slug empty and gives plain "device".
  const std::string_view trimmed = text::trim_white_space(name);
  std::string slug;
  for (std::size_t at = 0; at < trimmed.size();) {
    const text::CodePoint c = text::next_code_point(trimmed, at);
    at += c.length;
    if (c.value >= U'A' && c.value <= U'Z') {
      slug += static_cast<char>(c.value - U'A' + U'a');
    } else if ((c.value >= U'a' && c.value <= U'z') || (c.value >= U'0' && c.value <= U'9')) {
      // Characters are read as whole code points, so one non-ASCII letter counts as a single other
      // character, however many bytes it takes.
      slug += static_cast<char>(c.value);
    } else if (!slug.empty() && slug.back() != '-') {
      // The test for an empty slug keeps a hyphen from the start, and the test of its last
      // character makes a run of other characters a single hyphen.
      slug += '-';
    }
  }
  drop_trailing_hyphens(slug);
  if (!slug.empty() && slug.front() >= 'a' && slug.front() <= 'z') return slug;
  std::string id = "device-" + slug;
  // Needed for the empty slug, where "device-" would otherwise keep its hyphen.
  drop_trailing_hyphens(id);
  return id;
}

// Null when the session has no lines or its first line is not a header; callers must check. The
// pointer is into the session's lines and lives only as long as they do.
const Line::Header* header_of(const Session& session) {
  return session.lines.empty() ? nullptr : session.lines.front().header();
}

// The service of the header's GATT list that has characteristic `chr`.
std::string_view service_of(const Session& session, std::string_view chr) {
  // The first service that lists the characteristic wins. Without a header or a match the
  // placeholder goes into the table text, for the user to replace.
  if (const Line::Header* header = header_of(session)) {
    for (const capture::GattService& service : header->gatt) {
      const bool has = std::ranges::any_of(service.characteristics,
                                           [&](const capture::GattCharacteristic& c) { return c.uuid == chr; });
      if (has) return service.uuid;
    }
  }
  return kUnknownService;
}

void add_line(std::string& out, std::string_view line) {
  out += line;
  out += '\n';
}

// Writes the rules that tie the table to its device. The minimum length belongs to the single
// `match` entry for "adv", hence its four blanks, but to `notify` for a characteristic, where two
// are enough.
void add_match(std::string& out, const Session& session, std::string_view stream, std::size_t min_length) {
  const std::string length = "    min_length: " + std::to_string(min_length);
  if (stream == "adv") {
    add_line(out, "# Positions count from the start of the payload, after the 2-byte company id.");
    add_line(out, "match:");
    const Line::Header* header = header_of(session);
    // A company id from the header is preferred to the name: "00ff" is written as 0x00ff,
    // unquoted. Only without one does the session's name serve as the prefix.
    if (header && header->device.company_id) {
      add_line(out, "  - manufacturer_id: 0x" + *header->device.company_id);
    } else {
      add_line(out, "  - name_prefix: " + yaml_text(session.name));
    }
    add_line(out, length);
    return;
  }
  add_line(out, "# The device is connected to; this table reads one characteristic's notifications.");
  add_line(out, "match:");
  add_line(out, "  - name_prefix: " + yaml_text(session.name));
  add_line(out, "");
  add_line(out, "notify:");
  add_line(out, "  service: " + yaml_text(service_of(session, stream)));
  add_line(out, "  characteristic: " + yaml_text(stream));
  add_line(out, "  min_length: " + std::to_string(min_length));
}

}  // namespace

// Working byte by byte does not break UTF-8 text, because no byte of a multi-byte character equals
// a backslash, a quote or a line feed.
std::string yaml_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The order of the lines is the layout of the file, and optional blocks bring their own blank line
// in front, so leaving one out leaves no gap.
json propose_yaml(const Session& session, const ProposeReq& design) {
  const StreamList streams = Session::stream_keys(session.lines);
  std::string stream = "adv";
  // A stream named by the design counts only if the capture has it; a design made for another
  // capture falls back to the first stream here.
  const bool named = design.stream && std::ranges::any_of(streams, [&](const auto& s) { return s.first == *design.stream; });
  if (named) {
    stream = *design.stream;
  } else if (!streams.empty()) {
    stream = streams.front().first;
  }
  const std::string_view reader = stream == "adv" ? "broadcast" : "notify";

  // Payloads of sizes 8, 6 and 8 give 6, so the draft asks for no more than the shortest one
  // recorded; without samples it stays 1.
  std::size_t min_length = 1;
  const std::vector<Sample> samples = Session::samples(session.lines, stream);
  if (!samples.empty()) {
    min_length = std::ranges::min(samples, {}, [](const Sample& s) { return s.payload.size(); }).payload.size();
  }

  // The name is settled first because the id and `verified_on` fall back to it: a design with
  // nothing filled in takes all three from the session's name.
  const std::string name(given(design.name).value_or(session.name));
  const std::string id = given(design.id) ? *design.id : id_from_name(name);

  std::string out;
  add_line(out, "id: " + id);
  add_line(out, "name: " + yaml_text(name));
  add_line(out, "reader: " + std::string(reader));
  add_line(out, "version: 1");
  add_line(out, "status: experimental");
  add_line(out, "");
  add_line(out, "provenance: " + yaml_text(given(design.provenance).value_or(kDefaultProvenance)));
  add_line(out, "verified_on:");
  add_line(out, "  - " + yaml_text(given(design.verified_on).value_or(name)));
  add_line(out, "");
  add_match(out, session, stream, min_length);
  if (const auto only_when = given(design.only_when)) {
    add_line(out, "");
    add_line(out, "only_when: " + yaml_text(*only_when));
  }
  if (const auto instance = given(design.instance_expr)) {
    add_line(out, "");
    add_line(out, "instance:");
    add_line(out, "  label: " + yaml_text(given(design.instance_label).value_or(kDefaultInstanceLabel)));
    add_line(out, "  value: " + yaml_text(*instance));
  }
  add_line(out, "");
  add_line(out, "stale_after_ms: " + std::to_string(design.stale_after_ms.value_or(kDefaultStaleAfterMs)));
  add_line(out, "");
  add_line(out, "fields:");
  for (const Mapping& mapping : design.mappings) {
    // A mapping without a condition is written on one line as field and expression; one with a
    // condition needs the nested form to hold both.
    if (const auto only_when = given(mapping.only_when)) {
      add_line(out, "  " + mapping.field + ":");
      add_line(out, "    value: " + yaml_text(mapping.expr));
      add_line(out, "    only_when: " + yaml_text(*only_when));
    } else {
      add_line(out, "  " + mapping.field + ": " + yaml_text(mapping.expr));
    }
  }
  // This is a YAML comment, so `fields` has no value until something is mapped.
  if (design.mappings.empty()) add_line(out, "  # nothing mapped yet");
  return {{"id", id}, {"yaml", std::move(out)}};
}

std::expected<json, std::string> propose(Studio& studio, const ProposeReq& design) {
  return studio.with_state([&](StudioState& state) -> std::expected<json, std::string> {
    if (!state.session) return std::unexpected("Choose a device or open a capture first.");
    return propose_yaml(*state.session, design);
  });
}

// Takes the design by value so that it can be moved into the session.
std::expected<json, std::string> keep_design(Studio& studio, ProposeReq design) {
  auto draft = studio.with_state([&](StudioState& state) -> std::expected<json, std::string> {
    if (!state.session) return std::unexpected("Choose a device or open a capture first.");
    Session& session = *state.session;
    // The text is generated before anything in the session changes, and the design is moved only
    // after propose_yaml has read it; from then on it must be read back from the session, as the
    // reply below does.
    json generated = propose_yaml(session, design);
    session.table.draft = generated.at("yaml").get<std::string>();
    session.table.design = std::move(design);
    session.table.draft_edited = false;
    return json{{"type", "draft"},
                {"yaml", *session.table.draft},
                {"design", propose_json(*session.table.design)},
                {"edited", false}};
  });
  // Emitted once with_state has returned, so outside the studio's lock, and only when a draft was
  // kept; a refusal reaches the caller alone.
  if (draft) studio.emit(*draft);
  return draft;
}

}  // namespace ivra::studio
