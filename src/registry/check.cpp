/*
 * Checks a registry folder against the evidence kept beside its tables. run() loads the registry
 * and then, table by table, decodes hand-written vectors through the engine and replays recorded
 * captures. Each table's findings go into one shared Report, as failures or as plain lines. A
 * failing vector or capture does not stop the rest; only a registry that does not load ends the
 * run early. Evidence files are found by name from the table id, and the YAML readers turn vector
 * files into the values that the decoded fields are compared with.
 */
#include "registry/check.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "capture/helpers.hpp"
#include "capture/reader.hpp"
#include "core/engine.hpp"
#include "core/feeder.hpp"
#include "registry/files.hpp"
#include "registry/registry.hpp"
#include "registry/replay.hpp"
#include "text/number.hpp"
#include "text/unicode.hpp"

namespace ivra::registry {

namespace fs = std::filesystem;

// Chooses by node kind: a string gives a word, a mapping gives the expected values, and anything
// else falls through to the shared message at the end. Any word is accepted here; check_vector is
// what insists on `none`.
bool read_expect(text::Cursor& cursor, const text::NodePtr& node, Expect& out) {
  // A text must be a string by the YAML core schema: a plain 5 or ~ is no
  // text here, as it would be for a field that can only be a text.
  if (node->cut) return cursor.fail_cut();
  if (node->kind == text::NodeKind::scalar || node->kind == text::NodeKind::string) {
    const text::CoreValue value = text::core_value(*node);
    if (value.kind == text::CoreKind::string) {
      out.value = std::string(value.text);
      return true;
    }
  } else if (node->kind == text::NodeKind::mapping) {
    // Read into a local, so a mapping that fails halfway leaves `out` as it was.
    Expected expected;
    if (text::read(cursor, node, expected)) {
      out.value = std::move(expected);
      return true;
    }
    // Neither kind fits: the mapping's own problem is not the one reported.
    cursor.clear_error();
  }
  return cursor.fail(*node, "data did not match any variant of untagged enum Expect");
}

std::expected<std::vector<Vector>, std::string> read_vectors(std::string_view text) {
  auto vectors = text::read_yaml<std::vector<Vector>>(text);
  if (!vectors) return std::unexpected(vectors.error().text());
  return std::move(*vectors);
}

// Matches the id followed by a dot, not the bare id: for `bike` and `.vectors.yaml`, both
// `bike.vectors.yaml` and `bike.cold.vectors.yaml` match, but `bike2.vectors.yaml` does not.
std::vector<fs::path> table_files(const fs::path& root, std::string_view id, std::string_view suffix) {
  const std::string whole = std::string(id) + std::string(suffix);
  const std::string prefix = std::string(id) + ".";
  std::vector<fs::path> out;
  std::error_code error;
  fs::directory_iterator entries(root / "tables", error);
  // A folder that cannot be opened gives an empty list, not an error. An error during the walk
  // ends it and keeps the files found so far.
  if (error) return out;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const fs::path& path = entries->path();
    const std::string name = path.filename().string();
    if (!text::is_valid_utf8(name) || !name.ends_with(suffix)) continue;
    if (name == whole || name.starts_with(prefix)) out.push_back(path);
  }
  // Directory order is unspecified; sorting keeps the report's order the same from run to run.
  std::ranges::sort(out);
  return out;
}

namespace {

// Every engine call of a vector speaks of this one device.
constexpr std::string_view kDevice = "vector";
// Expected values are exact decodings written by hand: only float noise may differ.
constexpr double kVectorSlack = 1e-6;

std::string number_text(double value) { return text::plain_number_text(value); }

// The first values message of a vector's answers.
struct Decoding {
  std::string source_id;
  std::map<std::string, double, std::less<>> values;  // the fields that are numbers
};

// Later values messages are ignored. Fields that are not numbers are dropped, so check_vector
// treats them as not decoded; a message with no numbers at all still counts as a decoding and
// fails a vector that expects `none`.
std::optional<Decoding> first_decoding(const std::vector<core::Message>& messages) {
  for (const core::Message& message : messages) {
    const auto* values = std::get_if<core::Message::Values>(&message.kind);
    if (values == nullptr) continue;
    Decoding decoding{values->source_id, {}};
    for (const auto& [key, value] : values->fields) {
      if (value.is_number()) decoding.values.emplace(key, value.get<double>());
    }
    return decoding;
  }
  return std::nullopt;
}

// The checks of one table.
struct TableCheck {
  // References only: the report belongs to run() and collects the findings of one table after
  // another.
  const Registry& registry;
  const core::Table& table;
  Report& report;

  void check_vector(const std::string& file, const Vector& v) {
    const std::string label = file + ": '" + v.name + "'";
    const auto fail = [&](const std::string& what) { report.failures.push_back(label + ": " + what); };

    // A notification, when the vector has one, takes the place of the manufacturer data, and the
    // same choice decides below which way the bytes enter the engine.
    const auto bytes = capture::unhex(v.notification ? *v.notification : v.manufacturer_data);
    if (!bytes) return fail(bytes.error());
    // Each vector gets its own engine, so what one vector feeds in cannot affect the next one's
    // result.
    core::Core engine = registry.core();
    std::vector<core::Message> messages;
    if (!v.notification) {
      messages = core::advertise(engine, {std::string(kDevice), {}, v.device_name}, *bytes, 0, std::nullopt);
    } else {
      if (!table.notify) return fail("a notification vector needs a notify table");
      const core::Device device{std::string(kDevice), {table.notify->service}, v.device_name};
      // The source is asked for by its full id, the table id, `:` and the device id, and must be
      // primed before notify is called; a refusal ends this vector.
      const auto primed = core::prime(engine, device, core::OneSource{table.id + ":" + device.id}, 0);
      if (!primed) return fail(primed.error());
      messages = core::notify(engine, device, table.notify->characteristic, *bytes, 1000);
    }
    const std::optional<Decoding> decoding = first_decoding(messages);

    // With `none`, a decoding by any table is a failure, not just one by the table under check.
    if (const auto* word = std::get_if<std::string>(&v.expect.value)) {
      if (*word != "none") return fail("expect must be 'none' or a list of values");
      if (decoding) fail("expected no values, but " + decoding->source_id + " decoded it");
      return;
    }
    // std::get throws on the other kind; the word case has already returned above, so only
    // expected values reach this line.
    const Expected& expected = std::get<Expected>(v.expect.value);
    if (!decoding) return fail("nothing was decoded");
    // The advertise call names no table, so another one may have answered. The `:` keeps ids
    // apart: `bike:` does not match a source of `bike2`. From here on failures do not return, so
    // one run shows all of a vector's mismatches.
    if (!decoding->source_id.starts_with(table.id + ":")) {
      fail("decoded by " + decoding->source_id + ", not by table " + table.id);
    }
    if (decoding->source_id != expected.source_id) {
      fail("source is " + decoding->source_id + ", expected " + expected.source_id);
    }
    for (const auto& [key, value] : expected.fields) {
      // The slack is absolute, not relative: for an expected 12.5, a decoded 12.5000004 passes and
      // 12.500002 fails.
      const auto found = decoding->values.find(key);
      if (found == decoding->values.end()) {
        fail(key + " is missing, expected " + number_text(value));
      } else if (!(std::fabs(found->second - value) < kVectorSlack)) {
        // Written as "not within" so that an expected NaN never passes.
        fail(key + " is " + number_text(found->second) + ", expected " + number_text(value));
      }
    }
    // A decoded field that the vector does not mention passes unnoticed above; listing its key
    // here is how a vector demands that it stay away.
    for (const std::string& key : expected.absent) {
      const auto found = decoding->values.find(key);
      if (found != decoding->values.end()) fail(key + " should be absent but is " + number_text(found->second));
    }
  }

  // Checks the table's vector files; gives the number of vectors read.
  std::size_t vector_files(const fs::path& root) {
    std::size_t count = 0;
    for (const fs::path& path : table_files(root, table.id, ".vectors.yaml")) {
      const std::string file = path.filename().string();
      // Stays 0 when the file cannot be read or parsed, so such a file gets a failure and a line
      // with 0 vectors but does not count as evidence in run().
      std::size_t n = 0;
      const auto text = read_text_file(path);
      const auto vectors = text ? read_vectors(*text) : std::unexpected(text.error());
      if (!vectors) {
        report.failures.push_back(file + ": " + vectors.error());
      } else {
        n = vectors->size();
        for (const Vector& v : *vectors) check_vector(file, v);
      }
      report.lines.push_back(file + ": " + std::to_string(n) + " vectors");
      count += n;
    }
    return count;
  }

  // Replays the table's evidence captures; gives the number of capture files.
  std::size_t captures(const fs::path& root) {
    const std::vector<fs::path> files = table_files(root, table.id, ".capture.jsonl");
    for (const fs::path& path : files) {
      const std::string file = path.filename().string();
      const auto lines = capture::read_file(path);
      const CaptureResult result =
          lines ? check_lines(registry, table.id, file, *lines) : failed(lines.error());
      if (!result.summary.empty()) report.lines.push_back(result.summary);
      report.failures.insert(report.failures.end(), result.failures.begin(), result.failures.end());
    }
    // Counts files, not successful replays: an unreadable capture adds its own failure but still
    // counts as a capture in run().
    return files.size();
  }
};

}  // namespace

Report run(const fs::path& root) {
  Report report;
  auto registry = load(root);
  if (!registry) {
    report.failures = std::move(registry.error());
    return report;
  }
  report.lines.push_back(std::to_string(registry->bundle.fields.size()) + " fields, " +
                         std::to_string(registry->bundle.tables.size()) + " tables");
  // Vectors and captures are checked before the draft test, so a draft with a wrong vector still
  // fails; what a draft is excused from is having evidence at all.
  for (const core::Table& table : registry->bundle.tables) {
    TableCheck check{*registry, table, report};
    const std::size_t vectors = check.vector_files(root);
    const std::size_t captures = check.captures(root);
    if (registry->drafts.contains(table.id)) {
      report.lines.push_back("draft: table " + table.id +
                             " is not verified by its owner yet (it is left out of the bundle apps get)");
    } else if (vectors + captures == 0) {
      report.failures.push_back("table " + table.id +
                                ": no capture and no vectors — every table ships with evidence (or is marked "
                                "`status: draft`)");
    } else if (captures == 0) {
      // Vectors alone are enough to pass, so this is a line in the report and not a failure.
      report.lines.push_back("note: table " + table.id + " has no real capture yet");
    }
  }
  return report;
}

}  // namespace ivra::registry
