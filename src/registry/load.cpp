#include "registry/load.hpp"

#include <algorithm>

#include "registry/compile.hpp"
#include "registry/files.hpp"
#include "text/unicode.hpp"

namespace ivra::registry {
namespace {

namespace fs = std::filesystem;

// The name without its last extension, as file names are compared with ids
// and keys: "a.b.yaml" gives "a.b"; a name whose only dot leads it, such
// as ".yaml", is all stem.
std::string file_stem(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

core::Field field_of(const FieldSrc& src) {
  return {.key = src.key,
          .id = src.id,
          .name = src.name,
          .unit = src.unit,
          .type = src.type,
          .decimals = src.decimals,
          .min = src.min,
          .max = src.max,
          .kind = src.kind,
          .tier = src.tier};
}

// The lines of one field file's rules; `earlier` are the fields of the files
// read before it.
void check_field(const std::string& label, const std::string& stem, const FieldSrc& src,
                 const std::vector<core::Field>& earlier, std::vector<std::string>& lines) {
  const std::string prefix = label + ": ";
  if (!is_field_key(src.key)) lines.push_back(prefix + "key '" + src.key + "' must be lower case letters, digits and _");
  if (stem != src.key) lines.push_back(prefix + "the file must be named " + src.key + ".yaml");
  if (src.id == 0) lines.push_back(prefix + "id 0 is not allowed");
  if (src.min > src.max) lines.push_back(prefix + "min is above max");
  if (src.type == core::FieldType::integer && src.decimals != 0) lines.push_back(prefix + "an int field has no decimals");
  if (src.decimals > 4) lines.push_back(prefix + "at most 4 decimals");
  if (text::trim_white_space(src.name).empty() || text::trim_white_space(src.description).empty()) {
    lines.push_back(prefix + "name and description are required");
  }
  const auto other = std::find_if(earlier.begin(), earlier.end(), [&](const core::Field& f) { return f.id == src.id; });
  if (other != earlier.end()) {
    lines.push_back(prefix + "id " + std::to_string(src.id) + " is already used by '" + other->key + "'");
  }
}

// Every field file of the folder, in name order, into `registry` and
// `fields`; a file the reader accepts counts whatever its rules found.
void read_fields(const fs::path& root, Registry& registry, std::vector<core::Field>& fields,
                 std::vector<std::string>& lines) {
  auto files = yaml_files(root / "fields");
  if (!files) {
    lines.push_back(files.error());
    return;
  }
  for (const fs::path& path : *files) {
    const std::string name = path.filename().string();
    const std::string label = "fields/" + name;
    auto text = read_text_file(path);
    if (!text) {
      lines.push_back(label + ": " + text.error());
      continue;
    }
    auto src = read_field_src(*text);
    if (!src) {
      lines.push_back(label + ": " + src.error());
      continue;
    }
    check_field(label, file_stem(name), *src, fields, lines);
    registry.tolerances.insert_or_assign(src->key, src->tolerance);
    registry.descriptions.insert_or_assign(src->key, std::string(text::trim_white_space(src->description)));
    fields.push_back(field_of(*src));
  }
}

// The lock; empty when the file is absent or not text, and after a line when
// it is not a lock.
Lock read_lock_file(const fs::path& root, std::vector<std::string>& lines) {
  auto text = read_text_file(root / "fields.lock.json");
  if (!text) return {};
  auto lock = read_lock(*text);
  if (!lock) {
    lines.push_back("fields.lock.json: " + lock.error());
    return {};
  }
  return std::move(*lock);
}

// What the lock forbids, for `fields` in id order.
void check_lock(const Lock& lock, const std::vector<core::Field>& fields, std::vector<std::string>& lines) {
  for (const LockedField& locked : lock.stable) {
    const std::string entry = "stable field '" + locked.key + "' (id " + std::to_string(locked.id) + ")";
    const auto field =
        std::find_if(fields.begin(), fields.end(), [&](const core::Field& f) { return f.id == locked.id; });
    if (field == fields.end()) {
      lines.push_back(entry + " was removed: stable fields are append-only");
      continue;
    }
    if (field->key != locked.key || field->unit != locked.unit || field->type != locked.type ||
        field->decimals != locked.decimals || field->kind != locked.kind) {
      lines.push_back(entry + " was changed: id, key, unit, type, decimals and kind are frozen");
    }
    if (field->tier == core::Tier::experimental) {
      lines.push_back("field '" + field->key + "' was stable and cannot go back to experimental");
    }
  }
  for (const core::Field& field : fields) {
    if (std::find(lock.retired_ids.begin(), lock.retired_ids.end(), field.id) != lock.retired_ids.end()) {
      lines.push_back("field '" + field.key + "': id " + std::to_string(field.id) +
                      " was retired and cannot be used again");
    }
    const bool locked = std::any_of(lock.stable.begin(), lock.stable.end(),
                                    [&](const LockedField& l) { return l.id == field.id; });
    if (field.tier == core::Tier::stable && !locked) {
      lines.push_back("field '" + field.key +
                      "' is marked stable but is not in fields.lock.json (a maintainer runs `ivra check "
                      "--accept-stable`)");
    }
  }
}

// Every table file of the folder, in name order, compiled against
// `known_keys`; each must carry the id its file is named after.
void read_tables(const fs::path& root, const KeySet& known_keys, std::vector<core::Table>& tables, KeySet& drafts,
                 std::vector<std::string>& lines) {
  auto files = yaml_files(root / "tables");
  if (!files) {
    lines.push_back(files.error());
    return;
  }
  for (const fs::path& path : *files) {
    const std::string name = path.filename().string();
    const std::string label = "tables/" + name;
    auto text = read_text_file(path);
    if (!text) {
      lines.push_back(label + ": " + text.error());
      continue;
    }
    const std::string stem = file_stem(name);
    auto table = compile_table(*text, label, stem, known_keys, lines, drafts);
    if (!table) continue;
    const bool used =
        std::any_of(tables.begin(), tables.end(), [&](const core::Table& t) { return t.id == table->id; });
    if (used) {
      lines.push_back(label + ": table id '" + table->id + "' is used twice");
      continue;
    }
    tables.push_back(std::move(*table));
  }
}

}  // namespace

bool is_field_key(std::string_view key) {
  if (key.empty() || key.size() > 40 || key[0] < 'a' || key[0] > 'z') return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::expected<Registry, std::vector<std::string>> load(const fs::path& root) {
  std::vector<std::string> lines;
  Registry registry;
  std::vector<core::Field> fields;
  read_fields(root, registry, fields, lines);
  std::stable_sort(fields.begin(), fields.end(),
                   [](const core::Field& a, const core::Field& b) { return a.id < b.id; });
  check_lock(read_lock_file(root, lines), fields, lines);

  KeySet known_keys;
  for (const core::Field& field : fields) known_keys.insert(field.key);
  std::vector<core::Table> tables;
  read_tables(root, known_keys, tables, registry.drafts, lines);
  if (!lines.empty()) return std::unexpected(std::move(lines));

  registry.bundle = core::Bundle{.fields = std::move(fields), .tables = std::move(tables), .version = 1};
  // The engine made here only proves the bundle.
  if (auto engine = core::Core::from_bundle(registry.bundle); !engine) {
    return std::unexpected(std::vector<std::string>{engine.error()});
  }
  return registry;
}

std::expected<Registry, std::vector<std::string>> Registry::with_only_table(std::string_view table_text) const {
  KeySet known_keys;
  for (const core::Field& field : bundle.fields) known_keys.insert(field.key);
  std::vector<std::string> lines;
  Registry out{.bundle = {}, .tolerances = tolerances, .descriptions = descriptions, .drafts = {}};
  // A table checked on its own carries no draft mark: the drafts of a
  // registry describe its folder, and this one has none.
  KeySet drafts;
  auto table = compile_table(table_text, "table", std::nullopt, known_keys, lines, drafts);
  if (!table) return std::unexpected(std::move(lines));
  out.bundle = core::Bundle{.fields = bundle.fields, .tables = {std::move(*table)}, .version = 1};
  if (auto engine = core::Core::from_bundle(out.bundle); !engine) {
    return std::unexpected(std::vector<std::string>{engine.error()});
  }
  return out;
}

}  // namespace ivra::registry
