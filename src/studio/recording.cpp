/*
 * Takes a session from a chosen device to a running recording and checks writes meant for that
 * device. choose_device builds a session from the device table, record_start gives it a file and
 * an engine, and write_command turns a request into a radio command. State is checked and changed
 * under the studio's lock, and refusals come back as text for the user. Nothing here talks to the
 * radio: the connection to make and the write to perform are returned to the caller.
 */
#include "studio/recording.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>
#include <variant>

#include "capture/helpers.hpp"
#include "capture/writer.hpp"
#include "studio/recording_file.hpp"
#include "studio/streams.hpp"

namespace ivra::studio {

using capture::Line;
using nlohmann::json;

namespace {

// The engine a recording decodes with: the draft alone when it compiles,
// else the whole registry; none without a registry.
std::optional<core::Core> recording_engine(const std::expected<registry::Registry, std::string>& registry,
                                           const std::optional<std::string>& draft) {
  if (!registry) return std::nullopt;
  if (draft) {
    if (auto only = registry->with_only_table(*draft)) return only->core();
  }
  return registry->core();
}

// Cuts a session recorded before back to its header, restarted at
// `started`: the next recording is a capture of its own.
void start_afresh(Session& session, std::string started) {
  session.lines.truncate(1);
  // Truncating to one line keeps the header and drops the packets: a header with 40 packets
  // becomes the header alone.
  auto* header =
      session.lines.empty() ? nullptr : session.lines.front_for_update().header();
  if (header) {
    header->started = std::move(started);
    // The list came from the earlier connection; on_connected fills it in again if the next
    // recording connects.
    header->gatt.clear();
  }
  session.recording.open_file.reset();
  session.file.reset();
  session.recording.base_ms = 0;
}

// The new file of a recording with the session's lines written to it.
std::expected<RecordingFile, std::string> new_capture_file(const std::filesystem::path& folder, const Session& session,
                                                           std::chrono::system_clock::time_point wall) {
  std::error_code made;
  // A folder that already exists is no error here, so this works for the first recording and for
  // later ones.
  std::filesystem::create_directories(folder, made);
  if (made) return std::unexpected(made.message());
  auto created = create_recording_file(folder, capture::file_stem_for(session.name), "-" + stamp(wall));
  if (!created) return std::unexpected(std::move(created.error()));
  // The lines held so far go in first, so the file starts with its header before any packet is
  // appended.
  for (const Line& line : session.lines) {
    if (auto written = capture::write_line(created->file.fd(), line); !written) {
      // A file without its whole header cannot be opened as a capture: it
      // would only stand in the recordings list as a broken one.
      ::unlink(created->path.c_str());
      return std::unexpected(std::move(written.error()));
    }
  }
  return created;
}

}  // namespace

// The company is the first one seen for the device. Without one the field stays empty, and packet
// events then show the manufacturer data whole.
Line::Header device_header(const DeviceEntry& device, std::string started) {
  return Line::Header{
      .format = std::string(capture::kFormat),
      .version = capture::kVersion,
      .tool = std::string(capture::kTool),
      .host = std::string(capture::kHost),
      .started = std::move(started),
      .device = {.name = device.name,
                 .company_id = device.companies.empty() ? std::nullopt : std::optional(device.companies.front()),
                 .services = device.services},
  };
}

std::expected<json, std::string> choose_device(Studio& studio, std::string_view device_id,
                                               std::chrono::system_clock::time_point now) {
  const std::string started = capture::iso_utc(now);
  auto summary = studio.with_state([&](StudioState& state) -> std::expected<json, std::string> {
    if (state.session && state.session->recording.on) return std::unexpected("Stop the recording first.");
    const auto entry = state.devices.find(std::string(device_id));
    if (entry == state.devices.end()) return std::unexpected("That device is no longer in range.");
    const DeviceEntry& device = entry->second;
    // Built aside and moved in as a whole, so nothing of the earlier session carries over, and the
    // refusals above leave that session untouched.
    Session session;
    session.name = device.name.value_or("device");
    session.lines.push_back(Line{device_header(device, started)});
    session.device_id = std::string(device_id);
    // Without manufacturer data in its advertisements there is nothing to
    // record but what a connection gives.
    session.recording.connect = !device.has_data;
    state.session = std::move(session);
    return session_json(*state.session);
  });
  // Emitted after the lock is released, and only when the session did change.
  if (summary) studio.emit({{"type", "session"}});
  return summary;
}

std::expected<json, std::string> clear_session(Studio& studio) {
  auto cleared = studio.with_state([](StudioState& state) -> std::expected<json, std::string> {
    if (state.session && state.session->recording.on) return std::unexpected("Stop the recording first.");
    state.session.reset();
    return json::object();
  });
  if (cleared) studio.emit({{"type", "session"}});
  return cleared;
}

std::expected<RecordStarted, std::string> record_start(Studio& studio, std::optional<bool> connect,
                                                       const std::expected<registry::Registry, std::string>& registry,
                                                       std::chrono::system_clock::time_point wall) {
  auto started = studio.with_state([&](StudioState& state) -> std::expected<RecordStarted, std::string> {
    if (!state.session) return std::unexpected("Choose a device first.");
    Session& session = *state.session;
    if (session.from_file) return std::unexpected("This is a capture file. Choose the device in Devices to record more.");
    if (session.recording.on) return std::unexpected("Already recording.");
    // Without an explicit choice the session keeps its setting, which choose_device derived from
    // the device's advertisements.
    if (connect) session.recording.connect = *connect;
    // Has to come before the new file is made: new_capture_file writes out the session's lines,
    // and the old packets would otherwise end up in the new capture.
    if (session.recording.open_file) start_afresh(session, capture::iso_utc(wall));

    auto file = new_capture_file(studio.captures_folder, session, wall);
    if (!file) return std::unexpected(std::move(file.error()));
    // From here on nothing can refuse the start. Recording is switched on only once the file holds
    // its header, so a failure above leaves it off.
    session.recording.open_file = std::move(file->file);
    session.file = std::move(file->path);
    session.recording.on = true;
    session.recording.started = Clock::now();

    // A new engine and empty live results, so that nothing decoded in an earlier recording shows
    // up in this one.
    session.live.core = recording_engine(registry, session.table.draft);
    session.live.source_id.reset();
    session.live.source.reset();
    session.live.values.clear();
    session.live.sources.clear();
    // Taken after the changes above, so the summary already shows the recording as on.
    RecordStarted result{.summary = session_json(session), .connect_to = std::nullopt};
    if (session.recording.connect && session.device_id) result.connect_to = session.device_id;
    return result;
  });
  if (started) studio.emit({{"type", "recording"}, {"on", true}});
  return started;
}

std::expected<Radio::Write, std::string> write_command(Studio& studio, const WriteReq& request) {
  // This asks whether the session records over a connection, not whether the link is up. A write
  // that reaches the radio task while it still scans is reported there as not connected.
  const bool connected = studio.with_state([](StudioState& state) {
    return state.session && state.session->recording.on && state.session->recording.connect;
  });
  if (!connected) return std::unexpected("Connect to the device first (Tester → Connect).");
  // Text that is not valid hex is refused here with the parser's message, before a command exists.
  auto bytes = capture::unhex(request.hex);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Radio::Write{.chr = request.chr, .bytes = std::move(*bytes), .with_response = request.response};
}

}  // namespace ivra::studio
