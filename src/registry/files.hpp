#pragma once
// The files of a registry folder and the records they hold.
//
//   fields/<key>.yaml          one field, `FieldSrc`; the file is named after its key
//   fields.lock.json           optional `Lock`: the frozen stable fields and the retired ids
//   tables/<id>.yaml           one device table, `TableSrc`; the file is named after its id
//   tables/<id>[.<name>].vectors.yaml, tables/<id>[.<name>].capture.jsonl
//                              test vectors and evidence captures (not read here)
//
// Every YAML file holds one document with one record. Records refuse
// unknown keys, report the first absent required key after the whole
// mapping, and take texts exactly as written; the lock file is JSON and
// ignores unknown keys. Reading only types the values: judging them (key
// rules, ranges, uniqueness, the lock) is loading's and compilation's work.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/bundle.hpp"
#include "registry/registry.hpp"
#include "text/record.hpp"

namespace ivra::registry {

// The reader's declaration of an engine enumeration from the engine's own
// spellings, which list the values in order.
template <class E, std::size_t N>
constexpr text::EnumDecl<E, N> spelled_enumeration(std::string_view expecting,
                                                   const std::array<std::string_view, N>& spellings) {
  text::EnumDecl<E, N> decl{expecting, {}};
  for (std::size_t i = 0; i < N; ++i) decl.spellings[i] = {spellings[i], static_cast<E>(i)};
  return decl;
}

}  // namespace ivra::registry

namespace ivra::core {

// The engine's enumerations as registry files spell them. They stand here,
// beside the only records that read them, so that the engine itself stays
// free of the text reader.
constexpr auto describe(std::type_identity<FieldType>) {
  return registry::spelled_enumeration<FieldType>("enum FieldType", field_type_spellings);
}
constexpr auto describe(std::type_identity<SampleKind>) {
  return registry::spelled_enumeration<SampleKind>("enum SampleKind", sample_kind_spellings);
}
constexpr auto describe(std::type_identity<Tier>) {
  return registry::spelled_enumeration<Tier>("enum Tier", tier_spellings);
}
constexpr auto describe(std::type_identity<PartType>) {
  return registry::spelled_enumeration<PartType>("enum PartType", part_type_spellings);
}

}  // namespace ivra::core

namespace ivra::registry {

constexpr auto describe(std::type_identity<Tolerance>) {
  using namespace text;
  return record<Tolerance>("struct Tolerance", defaulted("abs", &Tolerance::abs), defaulted("pct", &Tolerance::pct));
}

// `FieldSrc`: the content of fields/<key>.yaml.
struct FieldSrc {
  std::uint32_t id = 0;
  std::string key;
  std::string name;
  std::string unit;
  core::FieldType type = core::FieldType::integer;
  std::uint8_t decimals = 0;
  double min = 0;
  double max = 0;
  core::SampleKind kind = core::SampleKind::instantaneous;
  core::Tier tier = core::Tier::experimental;
  Tolerance tolerance;
  std::string description;
};
constexpr auto describe(std::type_identity<FieldSrc>) {
  using namespace text;
  return record<FieldSrc>("struct FieldSrc", required("id", &FieldSrc::id), required("key", &FieldSrc::key),
                          required("name", &FieldSrc::name), required("unit", &FieldSrc::unit),
                          required("type", &FieldSrc::type), defaulted("decimals", &FieldSrc::decimals),
                          required("min", &FieldSrc::min), required("max", &FieldSrc::max),
                          required("kind", &FieldSrc::kind), required("tier", &FieldSrc::tier),
                          defaulted("tolerance", &FieldSrc::tolerance),
                          required("description", &FieldSrc::description));
}

// `LockedField`: one frozen stable field of the lock file.
struct LockedField {
  std::uint32_t id = 0;
  std::string key;
  std::string unit;
  core::FieldType type = core::FieldType::integer;
  std::uint8_t decimals = 0;
  core::SampleKind kind = core::SampleKind::instantaneous;
};
constexpr auto describe(std::type_identity<LockedField>) {
  using namespace text;
  return record<LockedField>("struct LockedField", required("id", &LockedField::id),
                             required("key", &LockedField::key), required("unit", &LockedField::unit),
                             required("type", &LockedField::type), required("decimals", &LockedField::decimals),
                             required("kind", &LockedField::kind));
}

// `Lock`: the content of fields.lock.json.
struct Lock {
  std::vector<LockedField> stable;
  std::vector<std::uint32_t> retired_ids;
};
constexpr auto describe(std::type_identity<Lock>) {
  using namespace text;
  return record<Lock>("struct Lock", defaulted("stable", &Lock::stable), defaulted("retired_ids", &Lock::retired_ids));
}

// `MatchSrc`: one way a table recognises its device.
struct MatchSrc {
  std::optional<std::uint16_t> manufacturer_id;
  std::optional<std::string> name_prefix;
  std::optional<std::string> service;
  std::uint64_t min_length = 0;
  std::optional<std::string> when;
};
constexpr auto describe(std::type_identity<MatchSrc>) {
  using namespace text;
  return record<MatchSrc>("struct MatchSrc", defaulted("manufacturer_id", &MatchSrc::manufacturer_id),
                          defaulted("name_prefix", &MatchSrc::name_prefix), defaulted("service", &MatchSrc::service),
                          defaulted("min_length", &MatchSrc::min_length), defaulted("when", &MatchSrc::when));
}

// `InstanceSrc`: the instance number of each advertisement of a broadcast table.
struct InstanceSrc {
  std::string label;
  std::string value;
};
constexpr auto describe(std::type_identity<InstanceSrc>) {
  using namespace text;
  return record<InstanceSrc>("struct InstanceSrc", required("label", &InstanceSrc::label),
                             required("value", &InstanceSrc::value));
}

// `NotifySrc`: the characteristic a notify table subscribes to.
struct NotifySrc {
  std::string service;
  std::string characteristic;
  std::uint64_t min_length = 0;
};
constexpr auto describe(std::type_identity<NotifySrc>) {
  using namespace text;
  return record<NotifySrc>("struct NotifySrc", required("service", &NotifySrc::service),
                           required("characteristic", &NotifySrc::characteristic),
                           defaulted("min_length", &NotifySrc::min_length));
}

// `PartSrc`: one named stretch of the packet.
struct PartSrc {
  std::string name;
  core::PartType type = core::PartType::u8;
  std::optional<std::string> when;
  bool repeat = false;
};
constexpr auto describe(std::type_identity<PartSrc>) {
  using namespace text;
  return record<PartSrc>("struct PartSrc", required("name", &PartSrc::name), required("type", &PartSrc::type),
                         defaulted("when", &PartSrc::when), defaulted("repeat", &PartSrc::repeat));
}

// `LayoutSrc`: where the parts start and the parts in packet order.
struct LayoutSrc {
  std::uint64_t start = 0;
  std::vector<PartSrc> parts;
};
constexpr auto describe(std::type_identity<LayoutSrc>) {
  using namespace text;
  return record<LayoutSrc>("struct LayoutSrc", required("start", &LayoutSrc::start),
                           required("parts", &LayoutSrc::parts));
}

// `WritesSrc`: the frames of a `start` or `poll` section, as hex texts.
struct WritesSrc {
  std::string service;
  std::string characteristic;
  std::vector<std::string> frames;
  bool with_response = false;
  std::uint64_t every_ms = 0;
};
constexpr auto describe(std::type_identity<WritesSrc>) {
  using namespace text;
  return record<WritesSrc>("struct WritesSrc", required("service", &WritesSrc::service),
                           required("characteristic", &WritesSrc::characteristic),
                           required("frames", &WritesSrc::frames),
                           defaulted("with_response", &WritesSrc::with_response),
                           defaulted("every_ms", &WritesSrc::every_ms));
}

// `TableSrc`: the content of tables/<id>.yaml. `fields` stays a generic
// mapping in document order; compilation interprets its settings.
struct TableSrc {
  std::string id;
  std::string name;
  std::string reader;
  std::uint32_t version = 0;
  std::string status;
  std::string provenance;
  std::vector<std::string> verified_on;
  std::vector<MatchSrc> match;
  std::optional<std::string> only_when;
  std::optional<InstanceSrc> instance;
  std::optional<NotifySrc> notify;
  std::uint64_t stale_after_ms = 0;
  std::optional<LayoutSrc> layout;
  std::optional<WritesSrc> start;
  std::optional<WritesSrc> poll;
  text::AnyMapping fields;
};
constexpr auto describe(std::type_identity<TableSrc>) {
  using namespace text;
  return record<TableSrc>(
      "struct TableSrc", required("id", &TableSrc::id), required("name", &TableSrc::name),
      required("reader", &TableSrc::reader), required("version", &TableSrc::version),
      required("status", &TableSrc::status), required("provenance", &TableSrc::provenance),
      defaulted("verified_on", &TableSrc::verified_on), required("match", &TableSrc::match),
      defaulted("only_when", &TableSrc::only_when), defaulted("instance", &TableSrc::instance),
      defaulted("notify", &TableSrc::notify), required("stale_after_ms", &TableSrc::stale_after_ms),
      defaulted("layout", &TableSrc::layout), defaulted("start", &TableSrc::start), defaulted("poll", &TableSrc::poll),
      required("fields", &TableSrc::fields));
}

// `RateSrc`: the `rate` setting of a field, read from the generic value tree.
// `time_unit` may be any value: compilation uses a text or a number.
struct RateSrc {
  std::string count;
  std::string time;
  double count_wrap = 0;
  double time_wrap = 0;
  text::AnyValue time_unit;
  std::uint64_t stop_ms = 3000;
};
constexpr auto describe(std::type_identity<RateSrc>) {
  using namespace text;
  return record<RateSrc>("struct RateSrc", required("count", &RateSrc::count), required("time", &RateSrc::time),
                         required("count_wrap", &RateSrc::count_wrap), required("time_wrap", &RateSrc::time_wrap),
                         required("time_unit", &RateSrc::time_unit), defaulted("stop_ms", &RateSrc::stop_ms));
}

// ------------------------------------------------------------------ reading

// `yaml_files`: the field or table files of `folder`, sorted by name in byte
// order: the entries whose names are valid UTF-8, at least 5 bytes long, end
// in ".yaml" and not in ".vectors.yaml" (the kind of entry is not looked
// at). Entries that cannot be read are passed over. When the folder cannot
// be listed, "{folder}: {system error}" with `folder` as given and the
// error as text::os_error_text writes it.
std::expected<std::vector<std::filesystem::path>, std::string> yaml_files(const std::filesystem::path& folder);

// The whole file as text. Fails with the system's error (text::os_error_text), or
// "stream did not contain valid UTF-8" for bytes that are not UTF-8.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// A field file's record, or the reader's message with its key path and
// place ("decimals: invalid value: integer `300`, expected u8 at line 6
// column 11"); never with the file's label.
std::expected<FieldSrc, std::string> read_field_src(std::string_view text);

// A table file's record, or the reader's message as for `read_field_src`.
std::expected<TableSrc, std::string> read_table_src(std::string_view text);

// The `rate` setting of a field from its value in the `fields` tree: tags
// are ignored, null is an empty mapping, any other value that is not a
// mapping is refused. The message carries neither a path nor a place.
std::expected<RateSrc, std::string> read_rate_src(const text::NodePtr& value);

// The lock from the JSON text of fields.lock.json, or the JSON reader's
// message, which ends with its line and column.
std::expected<Lock, std::string> read_lock(std::string_view text);

}  // namespace ivra::registry
