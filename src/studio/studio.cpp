/*
 * Carries out the studio's state changes and tells listeners about them. Slow work such as reading
 * a capture or loading the registry comes first; a with_state step then changes the state and
 * returns a value, and the event is sent from that value afterwards. The lock is a plain
 * std::mutex, so a step must not call a method that locks again, such as devices_json. Both
 * reload_known forms hand their engine to replace_known.
 */
#include "studio/studio.hpp"

#include <variant>

#include "capture/reader.hpp"
#include "studio/live.hpp"
#include "text/hex.hpp"
#include "text/json_text.hpp"

namespace ivra::studio {

using capture::Line;
using nlohmann::json;

Studio::Studio(std::filesystem::path registry, std::filesystem::path captures)
    : registry_folder(std::move(registry)), captures_folder(std::move(captures)), created(Clock::now()) {
  // Called from the body, where mutex_ and state_ already exist; replace_known needs both.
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
  auto loaded = registry();
  replace_known(loaded ? std::optional(loaded->core()) : std::nullopt);
}

void Studio::reload_known(const registry::Registry& loaded) { replace_known(loaded.core()); }

void Studio::replace_known(std::optional<core::Core> core) {
  // The engine and the cached names change in one locked step, so no other step sees a name from
  // the old tables beside the new engine.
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
  return open_capture(path, std::move(*lines));
}

std::expected<json, std::string> Studio::open_capture(const std::filesystem::path& path, std::vector<Line> lines) {
  std::string name = "device";
  // The name is read before the lines are moved into the log. front() needs a non-empty vector,
  // hence the test; without a header or a device name it stays "device".
  if (const auto* header = lines.empty() ? nullptr : lines.front().header()) {
    if (header->device.name) name = *header->device.name;
  }
  // Sorted into blocks before the lock is taken.
  LineLog log(std::move(lines));
  auto summary = with_state([&](StudioState& state) -> std::expected<json, std::string> {
    // Tested under the same lock that replaces the session, so a recording cannot start in
    // between. On refusal the old session is untouched and no event follows.
    if (state.session && state.session->recording.on) return std::unexpected("Stop the recording first.");
    Session session;
    session.name = std::move(name);
    session.lines = std::move(log);
    session.file = path;
    session.from_file = true;
    // The session is replaced whole, so the earlier one's draft and live state do not carry over.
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
    if (session.recording.on) {
      // With the clock at 5000 it comes to rest at 5001, later than a line stamped 5000. A second
      // stop skips this block, so the time does not move again.
      session.recording.base_ms = session.now(now ? *now : Clock::now()) + 1;
      session.recording.started.reset();
      session.recording.on = false;
    }
    return session_json(session);
  });
  if (summary) emit({{"type", "recording"}, {"on", false}});
  return summary;
}

void Studio::set_radio(std::string status) {
  // Copied here, not moved, because the event below still needs the text.
  with_state([&](StudioState& state) { state.radio = status; });
  emit({{"type", "radio"}, {"status", std::move(status)}});
}

void Studio::on_write(std::string_view device_id, std::string_view chr, std::span<const std::uint8_t> bytes,
                      std::optional<std::string> error) {
  const std::string hex = text::hex_text(bytes);
  const std::optional<std::uint64_t> t = with_state([&](StudioState& state) -> std::optional<std::uint64_t> {
    if (!state.session) return std::nullopt;
    Session& session = *state.session;
    // Read once, so the stored line and the emitted event carry the same time. A failed write adds
    // no line but still returns it, and its event carries the error.
    const std::uint64_t now = session.now();
    if (!error && !session.from_file && session.device_id == device_id) {
      (void)session.append(Line{Line::Packet{.t = now, .kind = capture::PacketKind::write, .chr = std::string(chr),
                                             .data = hex}});
    }
    return now;
  });
  if (!t) return;
  emit({{"type", "tx"}, {"t", *t}, {"chr", chr}, {"hex", hex}, {"error", text::or_null(error)}});
}

void Studio::tick() {
  std::vector<json> events;
  with_state([&](StudioState& state) {
    if (state.session) tick_session(*state.session, events);
  });
  // Sent after the step has ended: tick_session only collects events while the state is locked.
  for (const json& event : events) emit(event);
  // devices_json takes the lock itself, so it has to stay outside the step above. Without
  // listeners the rows are not built at all.
  if (event_sender.listeners() > 0) emit({{"type", "devices"}, {"devices", devices_json()}});
}

json Studio::devices_json(std::optional<Instant> at) {
  return with_state([&](StudioState& state) { return device_rows(state.devices, at ? *at : Clock::now()); });
}

std::optional<LineSnapshot> Studio::session_lines() {
  return with_state([](StudioState& state) -> std::optional<LineSnapshot> {
    if (!state.session) return std::nullopt;
    return state.session->lines.snapshot();
  });
}

}  // namespace ivra::studio
