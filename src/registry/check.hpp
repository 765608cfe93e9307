#pragma once
// The registry check: what a maintainer runs before accepting a registry
// folder. The registry must load, every table must decode its test vectors
// as they say, every evidence capture beside a table must replay without
// disagreeing with its notes and confirmations, and every table that is not
// a draft must ship with evidence.
//
// Test vectors: tables/<id>.vectors.yaml or tables/<id>.<name>.vectors.yaml,
// one YAML document holding a list of `Vector`s:
//
//   - name: 8-bit heart rate           # names the vector in messages
//     device_name: "Strap 1"           # optional: the advertised name
//     manufacturer_data: "5701 64"     # broadcast bytes, company id first (default empty)
//     notification: "00 48"            # optional: the bytes of one notification
//     expect:                          # the text none, or an `Expected` mapping:
//       source_id: "std-heart-rate:vector"
//       fields: {heart_rate: 72}       # values the decoding must give
//       absent: [energy]               # keys that must not be decoded
//
// A vector with a notification is fed to a connected source of its table;
// one without is a broadcast advertisement. Hex is read as `unhex` reads it.
// Evidence captures: tables/<id>.capture.jsonl, tables/<id>.<name>.capture.jsonl.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "text/record.hpp"

namespace ivra::registry {

// What a registry check found. It passes when `failures` is empty; `lines`
// (counts, capture summaries, notes) never make it fail.
struct Report {
  std::vector<std::string> failures;
  std::vector<std::string> lines;

  bool passed() const { return failures.empty(); }
};

// The values a vector must decode to.
struct Expected {
  std::string source_id;                              // e.g. "bike:vector"
  std::map<std::string, double, std::less<>> fields;  // within 1e-6
  std::vector<std::string> absent;                    // keys that must not decode to a number

  bool operator==(const Expected&) const = default;
};

// A vector's `expect`: a text (only "none", nothing may decode, is
// meaningful) or an `Expected` mapping.
struct Expect {
  std::variant<std::string, Expected> value;

  bool operator==(const Expect&) const = default;
};

struct Vector {
  std::string name;
  std::optional<std::string> device_name;
  std::string manufacturer_data;  // hex
  std::optional<std::string> notification;  // hex; absent: a broadcast vector
  Expect expect;

  bool operator==(const Vector&) const = default;
};

constexpr auto describe(std::type_identity<Expected>) {
  using namespace text;
  return record<Expected>("struct Expected", required("source_id", &Expected::source_id),
                          defaulted("fields", &Expected::fields), defaulted("absent", &Expected::absent));
}

// A text scalar, else an `Expected` mapping; anything else (a number, null,
// a list, a mapping that is no `Expected`) gives "data did not match any
// variant of untagged enum Expect" at the value.
bool read_expect(text::Cursor& cursor, const text::NodePtr& node, Expect& out);

constexpr auto describe(std::type_identity<Expect>) { return text::custom<Expect>(&read_expect); }

constexpr auto describe(std::type_identity<Vector>) {
  using namespace text;
  return record<Vector>("struct Vector", required("name", &Vector::name),
                        defaulted("device_name", &Vector::device_name),
                        defaulted("manufacturer_data", &Vector::manufacturer_data),
                        defaulted("notification", &Vector::notification), required("expect", &Vector::expect));
}

// The vectors of one vectors file's text, or the YAML reader's message with
// its path and place ("[0].expect: data did not match ... at line 4
// column 11").
std::expected<std::vector<Vector>, std::string> read_vectors(std::string_view text);

// The files of table `id` in root/tables whose names end with `suffix` and
// are either `id` + `suffix` or begin with `id` + ".", sorted by name. An
// unreadable folder, unreadable entries and names that are not UTF-8 give
// nothing. With "bike": bike.vectors.yaml and bike.2.vectors.yaml, never
// bike-pro.vectors.yaml.
std::vector<std::filesystem::path> table_files(const std::filesystem::path& root, std::string_view id,
                                               std::string_view suffix);

// Checks the registry folder at `root`: loads it (on failure the report is
// the load's lines as failures and nothing else), then per table in file
// order its vector files, its evidence captures and the evidence rule.
// Never fails as a call and never writes anything.
Report run(const std::filesystem::path& root);

}  // namespace ivra::registry
