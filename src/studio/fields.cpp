/*
 * Adds a field to the registry as a new YAML file, unless it is already there or looks like one
 * that is. add_field drives the rest: it loads the registry, compares the request with the
 * existing fields through similar_fields, renders the text with field_file_text, writes it to a
 * file that must not exist yet and loads the registry again. A failure at any step leaves no new
 * file behind, as far as removing it succeeds.
 */
#include "studio/fields.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "capture/writer.hpp"
#include "registry/load.hpp"
#include "studio/drafts.hpp"
#include "studio/open_file.hpp"
#include "text/number.hpp"
#include "text/unicode.hpp"

namespace ivra::studio {

using nlohmann::json;

namespace {

constexpr std::string_view kAdvice =
    "These fields already exist. Use one of them if it means the same thing; send confirm_new: true to add yours "
    "anyway.";

// The kind goes into the file unquoted and as sent, so add_field accepts only these four
// spellings.
bool is_kind(std::string_view kind) {
  return kind == "instantaneous" || kind == "event" || kind == "cumulative" || kind == "state";
}

void add_words(std::set<std::string>& words, std::string_view text) { words.merge(words_of(text)); }

bool shares_a_word(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::ranges::any_of(a, [&](const std::string& word) { return b.contains(word); });
}

// Writes `text` into a new file at `path`. A file that could not be
// written whole is removed again: the folder stays as it was.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view text) {
  auto created = create_new(path);
  // Returning here, before any removal, matters: a file that already existed is not this call's to
  // delete.
  if (!created) {
    if (created.error() == std::errc::file_exists) return std::unexpected(path.string() + " already exists.");
    return std::unexpected(path.string() + ": " + created.error().message());
  }
  if (auto written = capture::write_text(created->fd(), text); !written) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return std::unexpected(path.string() + ": " + written.error());
  }
  return {};
}

}  // namespace

// Splits at every character that is not a letter or digit and drops short words: "CO2 in room_air"
// gives "air", "co2" and "room". The limit counts UTF-8 bytes, not characters, so "öl" with its 3
// bytes is kept while "in" is not.
std::set<std::string> words_of(std::string_view text) {
  const std::string lower = text::lower_case(text);
  std::set<std::string> words;
  std::string word;
  auto end_word = [&] {
    if (word.size() >= 3) words.insert(word);
    word.clear();
  };
  for (std::size_t at = 0; at < lower.size();) {
    const text::CodePoint c = text::next_code_point(lower, at);
    if (text::is_alphanumeric(c.value)) {
      word.append(lower, at, c.length);
    } else {
      end_word();
    }
    at += c.length;
  }
  // The last word has no separator after it and would be lost without this call.
  end_word();
  return words;
}

// Name and key are pooled on both sides, so a word in the new key can match one in an existing
// name. The rows keep the registry's order and are not ranked.
json similar_fields(const registry::Registry& loaded, const FieldReq& request) {
  std::set<std::string> wanted = words_of(request.name);
  add_words(wanted, text::trim_white_space(request.key));
  const std::string_view unit = text::trim_white_space(request.unit);
  json rows = json::array();
  for (const core::Field& field : loaded.bundle.fields) {
    std::set<std::string> theirs = words_of(field.name);
    add_words(theirs, field.key);
    // One shared word is enough. Otherwise unit and kind must both agree, and an empty unit does
    // not count, or all unitless fields of one kind would look alike.
    const bool similar = shares_a_word(wanted, theirs) ||
                         (!unit.empty() && unit == field.unit && core::spelling(field.kind) == request.kind);
    if (!similar) continue;
    const auto description = loaded.descriptions.find(field.key);
    rows.push_back({{"key", field.key},
                    {"name", field.name},
                    {"unit", field.unit},
                    {"description", description == loaded.descriptions.end() ? json(nullptr) : json(description->second)}});
  }
  return rows;
}

// Key, type and kind are written without quotes; add_field checks all three before the text
// reaches the disk. Free texts go through yaml_text.
std::string field_file_text(const FieldReq& request, std::uint32_t id) {
  std::string out;
  auto line = [&](std::string_view key, std::string_view value) {
    out.append(key).append(": ").append(value).append("\n");
  };
  line("id", std::to_string(id));
  line("key", text::trim_white_space(request.key));
  line("name", yaml_text(text::trim_white_space(request.name)));
  line("unit", yaml_text(text::trim_white_space(request.unit)));
  line("type", request.type);
  if (request.type == "decimal") {
    // Kept within 1 to 4: 0 becomes 1 and 7 becomes 4. An "int" field gets no such line.
    line("decimals", std::to_string(request.decimals == 0 ? 1 : std::min<unsigned>(request.decimals, 4)));
  }
  line("min", text::plain_number_text(request.min));
  line("max", text::plain_number_text(request.max));
  line("kind", request.kind);
  line("tier", "experimental");
  line("description", yaml_text(text::trim_white_space(request.description)));
  return out;
}

// Runs every step in one with_registry_writes call, from the first load to the last. The refusals
// come in order: an existing key first, which confirm_new does not override, then a wrong type or
// kind, then the advice.
std::expected<json, std::string> add_field(Studio& studio, const FieldReq& request) {
  return studio.with_registry_writes([&]() -> std::expected<json, std::string> {
    auto loaded = studio.registry();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const std::string key(text::trim_white_space(request.key));
    if (loaded->bundle.field(key)) return std::unexpected("A field '" + key + "' already exists.");
    if ((request.type != "int" && request.type != "decimal") || !is_kind(request.kind)) {
      return std::unexpected("Choose a number type and a kind.");
    }
    if (!request.confirm_new) {
      json similar = similar_fields(*loaded, request);
      // The advice is given as a value, not as an error, and nothing has been written; the page
      // can send the same request again with confirm_new set.
      if (!similar.empty()) return json{{"advice", kAdvice}, {"similar", std::move(similar)}};
    }
    const auto& fields = loaded->bundle.fields;
    // An id past the largest one wraps to 0, which the reload refuses.
    const std::uint32_t id = fields.empty() ? 1 : std::ranges::max(fields, {}, &core::Field::id).id + 1;
    const std::string text = field_file_text(request, id);
    // The key becomes a file name only once it is known to be a plain one.
    if (!registry::is_field_key(key)) {
      return std::unexpected("fields/" + key + ".yaml: key '" + key + "' must be lower case letters, digits and _");
    }
    const std::filesystem::path path = studio.registry_folder / "fields" / (key + ".yaml");
    if (auto written = write_new_file(path, text); !written) return std::unexpected(std::move(written.error()));
    // The second load checks the new file together with the whole registry. If it is refused, the
    // file is removed, since it would make later loads fail too; it is known to be this call's own
    // because write_new_file only succeeds on a new one.
    auto reloaded = studio.registry();
    if (!reloaded) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      return std::unexpected(std::move(reloaded.error()));
    }
    // Reached only with a registry that loaded, so a refused field never gets this far.
    studio.reload_known(*reloaded);
    return json{{"file", path.string()}, {"id", id}, {"key", key}};
  });
}

}  // namespace ivra::studio
