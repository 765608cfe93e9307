#include "studio/tables.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "capture/writer.hpp"
#include "registry/check.hpp"
#include "registry/files.hpp"
#include "registry/replay.hpp"
#include "studio/live.hpp"
#include "studio/open_file.hpp"
#include "studio/recording_file.hpp"
#include "studio/streams.hpp"
#include "studio/studio.hpp"
#include "text/unicode.hpp"

namespace ivra::studio {

namespace fs = std::filesystem;
using capture::Line;
using nlohmann::json;

namespace {

constexpr std::string_view kNoSession = "Choose a device or open a capture first.";
constexpr std::string_view kStopRecording = "Stop the recording first.";
constexpr std::string_view kLabel = "this capture";
constexpr std::size_t kSeriesPoints = 1500;

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The compiled reply of a check: the replay's verdict and counts, and the
// samples that are not stale as series per field and as source ids.
json check_reply(const registry::CaptureResult& result, const std::string& table) {
  std::set<std::string> sources;
  std::map<std::string, std::vector<json>> points;
  for (const registry::DecodedSample& sample : result.samples) {
    if (sample.stale) continue;
    sources.insert(sample.source_id);
    for (const auto& [key, value] : sample.values) points[key].push_back(json::array({sample.t, value}));
  }
  json series = json::object();
  for (auto& [key, list] : points) series[key] = thin(std::move(list), kSeriesPoints);
  return {{"adverts", result.packets}, {"compiled", true},          {"decoded", result.decoded},
          {"ok", result.failures.empty()}, {"problems", result.failures}, {"series", std::move(series)},
          {"sources", sources},            {"summary", result.summary},   {"table", table}};
}

// The session's lines as they were under the lock, and which session they are.
struct LinesSnapshot {
  std::uint64_t session = 0;
  LineSnapshot lines;
};

// Writes `text` to a new file beside the file `path` names and renames it
// over that file: the old file stays whole until the new text is complete.
// A symbolic link, or a chain of them, is followed to the file it ends at:
// a user who keeps tables elsewhere and links them in keeps the links,
// and the file they point to gets the text. The new file gets `perms`.
std::expected<void, std::string> replace_file(const fs::path& path, std::string_view text, fs::perms perms) {
  std::error_code error;
  const fs::path target = fs::canonical(path, error);
  if (error) return std::unexpected(path.string() + ": " + error.message());
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(path.string() + ": " + system_text(errno));
  OpenFile file(fd);
  auto written = capture::write_text(file.fd(), text);
  if (written && ::fchmod(file.fd(), static_cast<mode_t>(perms)) != 0) written = std::unexpected(system_text(errno));
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = std::unexpected(system_text(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(path.string() + ": " + written.error());
  }
  return {};
}

// The table file as it was before the save: its text and permissions to
// put back, or nothing when there was no file.
struct OldTable {
  std::string text;
  fs::perms perms = fs::perms::none;
};

// What a save wrote, and how to take it back.
struct Written {
  fs::path table;
  std::optional<OldTable> old_table;
  fs::path capture;
};

// Puts the table file back as it was and removes the capture this save
// created. Errors are ignored: nothing more can be done about them.
void undo(const Written& written) {
  std::error_code ignored;
  if (!written.capture.empty()) fs::remove(written.capture, ignored);
  if (written.old_table) {
    (void)replace_file(written.table, written.old_table->text, written.old_table->perms);
  } else {
    fs::remove(written.table, ignored);
  }
}

// Creates the evidence file: <id>.capture.jsonl, else <id>.<stamp>.capture.jsonl
// (then -2, -3, ... after the stamp). Never opens a file that exists.
std::expected<RecordingFile, std::string> create_evidence(const fs::path& tables, const std::string& id,
                                                          std::chrono::system_clock::time_point now) {
  fs::path first = tables / (id + ".capture.jsonl");
  auto created = create_new(first);
  if (created) return RecordingFile{std::move(*created), std::move(first)};
  if (created.error() != std::errc::file_exists) return std::unexpected(first.string() + ": " + created.error().message());
  return create_recording_file(tables, id, "." + stamp(now));
}

using Refusal = std::unexpected<std::string>;

// The save's file work: the table text (replacing an existing file only
// with `overwrite`) and the evidence capture, checked with the whole
// registry and undone when that check fails. Gives the reply, or a
// refusal after which nothing it wrote stays.
std::expected<json, std::string> write_and_check(Studio& studio, const std::string& id, const YamlReq& request,
                                                 const LineSnapshot& lines,
                                                 std::chrono::system_clock::time_point now) {
  const fs::path tables = studio.registry_folder / "tables";
  Written written{.table = tables / (id + ".yaml"), .old_table = std::nullopt, .capture = {}};

  // Whether the table exists is a question for its metadata: a file that
  // exists but cannot be read is still a table the save must not lose.
  std::error_code error;
  const fs::file_status status = fs::symlink_status(written.table, error);
  if (error && status.type() != fs::file_type::not_found) return Refusal(written.table.string() + ": " + error.message());
  if (status.type() != fs::file_type::not_found) {
    if (!request.overwrite) {
      return json{{"ok", false},
                  {"exists", true},
                  {"problems", json::array({"A table '" + id +
                                            "' already exists. Saving replaces it and adds this capture beside "
                                            "the ones it has."})}};
    }
    auto old_text = registry::read_text_file(written.table);
    if (!old_text) return Refusal(written.table.string() + ": " + old_text.error());
    const fs::perms perms = fs::status(written.table, error).permissions() & fs::perms::mask;
    written.old_table = OldTable{std::move(*old_text), error ? fs::perms(0644) : perms};
  }

  // Refused before anything is written; the evidence is then written
  // straight from the held lines.
  for (const Line& line : lines) {
    if (auto ok = capture::writable(line); !ok) return Refusal(std::move(ok.error()));
  }

  if (written.old_table) {
    if (auto replaced = replace_file(written.table, request.yaml, written.old_table->perms); !replaced) {
      return Refusal(std::move(replaced.error()));
    }
  } else {
    auto created = create_new(written.table);
    if (!created) return Refusal(written.table.string() + ": " + created.error().message());
    if (auto ok = capture::write_text(created->fd(), request.yaml); !ok) {
      undo(written);
      return Refusal(written.table.string() + ": " + ok.error());
    }
  }

  auto evidence = create_evidence(tables, id, now);
  if (!evidence) {
    undo(written);
    return Refusal(std::move(evidence.error()));
  }
  written.capture = evidence->path;
  if (auto ok = capture::write_lines(evidence->file.fd(), lines.lines()); !ok) {
    undo(written);
    return Refusal(written.capture.string() + ": " + ok.error());
  }

  registry::Report report = registry::run(studio.registry_folder);
  if (!report.passed()) {
    undo(written);
    return json{{"ok", false}, {"problems", std::move(report.failures)}};
  }
  studio.reload_known();
  const std::string table = shown_path(studio.registry_folder, written.table);
  const std::string capture = shown_path(studio.registry_folder, written.capture);
  return json{{"ok", true},
              {"table", table},
              {"capture", capture},
              {"report", std::move(report.lines)},
              {"next", json::array({"git checkout -b add-" + id, "git add " + table + " " + capture,
                                    "git commit -s -m \"Add " + id + "\"", "git push  (then open a pull request)"})}};
}

}  // namespace

std::string shown_path(const fs::path& registry_folder, const fs::path& path) {
  fs::path root = registry_folder;
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();  // ".../registry/"
  const fs::path parent = root.parent_path();
  fs::path shown = path;
  if (root.has_relative_path() && !parent.empty()) {
    const auto [in_parent, in_path] = std::ranges::mismatch(parent, path);
    if (in_parent == parent.end() && in_path != path.end()) {
      shown.clear();
      for (auto part = in_path; part != path.end(); ++part) shown /= *part;
    }
  }
  return text::valid_utf8(shown.string());
}

std::expected<json, std::string> Studio::check_table(std::string_view yaml) {
  auto loaded = registry();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto only = loaded->with_only_table(yaml);
  if (!only) return json{{"compiled", false}, {"ok", false}, {"problems", std::move(only.error())}};
  const std::string table = only->bundle.tables.front().id;

  // The replay runs on a snapshot of the lines, outside the lock: a long
  // capture never holds up the radio task and the tickers.
  auto snapshot = with_state([](StudioState& state) -> std::expected<LinesSnapshot, std::string> {
    if (!state.session) return std::unexpected(std::string(kNoSession));
    return LinesSnapshot{state.session->identity, state.session->lines.snapshot()};
  });
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  json reply = check_reply(registry::check_lines(*only, table, kLabel, snapshot->lines.lines()), table);

  // Applied only to the session that was checked: one chosen meanwhile
  // keeps its own draft and engine.
  std::vector<json> live_events;
  const std::optional<bool> edited = with_state([&](StudioState& state) -> std::optional<bool> {
    if (!state.session || state.session->identity != snapshot->session) return std::nullopt;
    Session& session = *state.session;
    if (session.table.draft != yaml) {
      session.table.draft_edited = session.table.design.has_value();
      session.table.draft = std::string(yaml);
    }
    if (session.recording.on) {
      session.live.core = only->core();
      session.live.source_id.reset();
      session.live.source.reset();
      session.live.values.clear();
      session.live.sources.clear();
      if (session.recording.connect) prime_connected(session, live_events);
    }
    return session.table.draft_edited;
  });
  if (edited) {
    emit({{"type", "checked"},
          {"yaml", yaml},
          {"edited", *edited},
          {"ok", reply["ok"]},
          {"problems", reply["problems"]},
          {"summary", reply["summary"]}});
    for (const json& event : live_events) emit(event);
  }
  return reply;
}

std::expected<json, std::string> Studio::save(const YamlReq& request, std::chrono::system_clock::time_point now) {
  const auto recording = [](StudioState& state) { return state.session && state.session->recording.on; };
  if (with_state(recording)) return std::unexpected(std::string(kStopRecording));
  return with_registry_writes([&]() -> std::expected<json, std::string> {
    auto loaded = registry();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    auto only = loaded->with_only_table(request.yaml);
    if (!only) return json{{"ok", false}, {"problems", std::move(only.error())}};
    const std::string id = only->bundle.tables.front().id;

    auto snapshot = with_state([&](StudioState& state) -> std::expected<LineSnapshot, std::string> {
      if (!state.session) return std::unexpected(std::string(kNoSession));
      if (recording(state)) return std::unexpected(std::string(kStopRecording));
      return state.session->lines.snapshot();
    });
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    registry::CaptureResult checked = registry::check_lines(*only, id, kLabel, snapshot->lines());
    if (!checked.failures.empty()) return json{{"ok", false}, {"problems", std::move(checked.failures)}};
    return write_and_check(*this, id, request, *snapshot, now);
  });
}

}  // namespace ivra::studio
