#include "studio/studio.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <variant>

#include "capture/reader.hpp"
#include "capture/writer.hpp"
#include "studio/lower.hpp"
#include "text/json_text.hpp"

namespace ivra::studio {

using capture::Line;
using nlohmann::json;

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t Session::now(Instant at) const {
  if (!started) return base_ms;
  if (at <= *started) return base_ms;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(at - *started).count();
  return base_ms + static_cast<std::uint64_t>(elapsed);
}

std::expected<void, std::string> Session::append(Line line) {
  if (open_file) {
    if (auto written = capture::write_line(open_file->fd(), line); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  lines.push_back(std::move(line));
  return {};
}

namespace {

std::uint64_t time_of(const Line& line) {
  return std::visit(
      [](const auto& l) -> std::uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(l)>, Line::Header>) {
          return 0;
        } else {
          return l.t;
        }
      },
      line.value);
}

}  // namespace

json session_json(const Session& session) {
  const Line::Header* header = session.lines.empty() ? nullptr : std::get_if<Line::Header>(&session.lines.front().value);
  json streams = json::array();
  for (const auto& [key, packets] : Session::stream_keys(session.lines)) {
    streams.push_back({{"key", key}, {"packets", packets}});
  }
  std::uint64_t notes = 0, confirms = 0;
  for (const Line& line : session.lines) {
    if (std::holds_alternative<Line::Note>(line.value)) ++notes;
    if (std::holds_alternative<Line::Confirm>(line.value)) ++confirms;
  }
  json values = json::object();
  for (const auto& [key, value] : session.live_values) values[key] = value;
  return {
      {"name", session.name},
      {"device_id", session.device_id ? json(*session.device_id) : json(nullptr)},
      {"from_file", session.from_file},
      {"recording", session.recording},
      {"connect", session.connect},
      {"file", session.file ? json(session.file->string()) : json(nullptr)},
      {"company_id", header && header->device.company_id ? json(*header->device.company_id) : json(nullptr)},
      {"streams", std::move(streams)},
      {"notes", notes},
      {"confirms", confirms},
      {"duration_ms", session.lines.empty() ? 0 : time_of(session.lines.back())},
      {"draft", session.draft ? json(*session.draft) : json(nullptr)},
      {"design", session.design ? propose_json(*session.design) : json(nullptr)},
      {"draft_edited", session.draft_edited},
      {"live", {{"source", session.live_source ? *session.live_source : json(nullptr)}, {"values", std::move(values)}}},
  };
}

Studio::Studio(std::filesystem::path registry, std::filesystem::path captures)
    : registry_folder(std::move(registry)), captures_folder(std::move(captures)), created(Clock::now()) {
  reload_known();
}

std::expected<registry::Registry, std::string> Studio::registry() const {
  auto loaded = registry::load(registry_folder);
  if (loaded) return std::move(*loaded);
  std::string joined;
  for (const std::string& line : loaded.error()) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return std::unexpected(std::move(joined));
}

void Studio::reload_known() {
  std::optional<core::Core> core;
  if (auto loaded = registry()) core = loaded->core();
  with_state([&](StudioState& state) {
    state.core = std::move(core);
    for (auto& [id, entry] : state.devices) entry.known.reset();
  });
}

void Studio::emit(const json& event) const { event_sender.send(text::json_text(event)); }

std::expected<json, std::string> Studio::open_capture(const std::filesystem::path& path) {
  // The operating system would read such a name only up to the NUL, which
  // would open another file than the one named.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(path.string() + ": a file name cannot hold a NUL byte");
  }
  auto lines = capture::read_file(path);
  if (!lines) return std::unexpected(std::move(lines.error()));
  std::string name = "device";
  if (const auto* header = lines->empty() ? nullptr : std::get_if<Line::Header>(&lines->front().value)) {
    if (header->device.name) name = *header->device.name;
  }
  auto summary = with_state([&](StudioState& state) -> std::expected<json, std::string> {
    if (state.session && state.session->recording) return std::unexpected("Stop the recording first.");
    Session session;
    session.name = std::move(name);
    session.lines = std::move(*lines);
    session.file = path;
    session.from_file = true;
    state.session = std::move(session);
    return session_json(*state.session);
  });
  if (summary) emit({{"type", "session"}});
  return summary;
}

std::expected<json, std::string> Studio::record_stop(std::optional<Instant> now) {
  auto summary = with_state([&](StudioState& state) -> std::expected<json, std::string> {
    if (!state.session) return std::unexpected("Nothing is being recorded.");
    Session& session = *state.session;
    if (session.recording) {
      session.base_ms = session.now(now ? *now : Clock::now()) + 1;
      session.started.reset();
      session.recording = false;
    }
    return session_json(session);
  });
  if (summary) emit({{"type", "recording"}, {"on", false}});
  return summary;
}

void Studio::set_radio(std::string status) {
  with_state([&](StudioState& state) { state.radio = status; });
  emit({{"type", "radio"}, {"status", std::move(status)}});
}

json Studio::devices_json(std::optional<Instant> at) {
  return with_state([&](StudioState& state) {
    const Instant now = at ? *at : Clock::now();
    struct Row {
      bool known;
      bool named;
      std::string lower_name;
      std::string_view id;
      json value;
    };
    std::vector<Row> rows;
    for (const auto& [id, entry] : state.devices) {
      const auto silent = entry.last_seen > now ? Clock::duration::zero() : now - entry.last_seen;
      const auto silent_s = std::chrono::duration_cast<std::chrono::seconds>(silent).count();
      if (silent_s > 59) continue;
      double span = 1.0;
      if (entry.first_seen <= now) {
        span = std::max(1.0, std::chrono::duration<double>(now - entry.first_seen).count());
      }
      const double per_min = std::round(static_cast<double>(entry.adverts) * 60.0 / span);
      const double longest_gap_s = std::round(static_cast<double>(entry.longest_gap_ms) / 100.0) / 10.0;
      json row = {
          {"adverts", entry.adverts},
          {"companies", entry.companies},
          {"device_id", id},
          {"has_data", entry.has_data},
          {"known", entry.known ? json(*entry.known) : json(nullptr)},
          {"longest_gap_s", longest_gap_s},
          {"name", entry.name ? json(*entry.name) : json(nullptr)},
          {"per_min", per_min},
          {"rssi", entry.rssi ? json(*entry.rssi) : json(nullptr)},
          {"services", entry.services},
          {"silent_s", silent_s},
      };
      rows.push_back(Row{entry.known.has_value(), entry.name.has_value(), lower_case(entry.name.value_or("")), id,
                         std::move(row)});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      return std::tuple(!a.known, !a.named, std::string_view(a.lower_name), a.id) <
             std::tuple(!b.known, !b.named, std::string_view(b.lower_name), b.id);
    });
    json list = json::array();
    for (Row& row : rows) list.push_back(std::move(row.value));
    return list;
  });
}

}  // namespace ivra::studio
