#pragma once
// The one studio of the process.
//
// `Studio` is shared (std::shared_ptr) by the HTTP server and the studio's
// tasks. Its changing part, `StudioState`, sits behind one mutex that is
// reached only through `Studio::with_state`, which runs a plain synchronous
// function: nothing can wait while the studio is locked. Events are emitted
// after the lock is released.
//
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/format.hpp"
#include "core/engine.hpp"
#include "registry/registry.hpp"
#include "studio/broadcast.hpp"
#include "studio/devices.hpp"
#include "studio/requests.hpp"
#include "studio/session.hpp"

namespace ivra::studio {

// Everything behind the studio's mutex.
struct StudioState {
  std::optional<Session> session;
  std::string radio = "off";
  std::optional<core::Core> core;  // the recognising engine; absent while the registry does not load
  DeviceTable devices;
};

namespace detail {
template <class R>
concept Awaitable = requires(R r) { r.await_ready(); };
}  // namespace detail

class Studio {
 public:
  // A studio over the two folders: broadcast with no listener, radio "off",
  // no session, no devices, and the recognising engine of the registry
  // (none when it does not load). Never fails.
  Studio(std::filesystem::path registry, std::filesystem::path captures);
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;

  const std::filesystem::path registry_folder;
  const std::filesystem::path captures_folder;
  const Instant created;
  const Broadcast event_sender;

  // Runs `step` on the state under the studio's mutex and gives its result
  // (a value, never a reference into the state). `step` is synchronous:
  // a coroutine cannot be passed, so nothing waits while the lock is held.
  template <class F>
    requires std::invocable<F&, StudioState&>
  std::invoke_result_t<F&, StudioState&> with_state(F&& step) {
    using R = std::invoke_result_t<F&, StudioState&>;
    static_assert(!std::is_reference_v<R>, "results leave the lock as values");
    static_assert(!detail::Awaitable<R>, "nothing may wait while the studio is locked");
    std::lock_guard lock(mutex_);
    return std::invoke(step, state_);
  }

  // Runs `step` while no other registry write runs. Adding a field and
  // saving a table hold it from their registry load to the rebuild of the
  // recognising engine, so neither decides on a folder the other is
  // changing. Taken before the studio's mutex, never while holding it.
  template <class F>
    requires std::invocable<F&>
  std::invoke_result_t<F&> with_registry_writes(F&& step) {
    static_assert(!detail::Awaitable<std::invoke_result_t<F&>>, "nothing may wait while registry writes are held");
    std::lock_guard lock(registry_writes_);
    return std::invoke(step);
  }

  // The registry loaded afresh from `registry_folder`, or its problem lines
  // joined with "\n". Takes no lock.
  std::expected<registry::Registry, std::string> registry() const;

  // Loads the registry and compiles its engine (none when it does not
  // load) outside the lock; then, under it, replaces the recognising
  // engine and forgets every device's `known` name, so that devices are
  // recognised again with the new tables.
  void reload_known();
  // The same with a registry the caller has just loaded from the folder.
  void reload_known(const registry::Registry& loaded);

  // Sends `event` as compact JSON text to every listener; dropped when
  // nobody listens. Call it only with the mutex released.
  void emit(const nlohmann::json& event) const;

  // Opens the capture file at `path` (exactly as passed) as the session and
  // emits {"type":"session"}; gives the new session's summary. Refused, and
  // nothing changes, for a path holding a NUL byte, a file that cannot be
  // read ("{path}: {reason}") and while a recording runs.
  std::expected<nlohmann::json, std::string> open_capture(const std::filesystem::path& path);
  // The same for `lines` already read from the file at `path` (an upload
  // checked as it was stored): refused only while a recording runs.
  std::expected<nlohmann::json, std::string> open_capture(const std::filesystem::path& path,
                                                          std::vector<capture::Line> lines);

  // Stops a running recording: the clock stands at its reading at `now`
  // plus 1; the open file, the engine and its live state stay. With any
  // session emits {"type":"recording","on":false} and gives the summary;
  // "Nothing is being recorded." without a session. Without `now` the
  // clock is read once the studio is locked, so the reading is never older
  // than a line another task added while this call waited for the lock.
  std::expected<nlohmann::json, std::string> record_stop(std::optional<Instant> now = std::nullopt);

  // Stores the radio status and emits {"type":"radio","status":status}.
  void set_radio(std::string status);

  // Records a finished write to `chr` of device `device_id` (empty when no
  // device was connected): a good write adds a "write" line at the
  // session's time, but only to a device session of that same device (a
  // session chosen meanwhile is not the one written to); then emits
  // {"type":"tx","t","chr","hex","error"} whenever a session exists. A
  // failed append is ignored.
  void on_write(std::string_view device_id, std::string_view chr, std::span<const std::uint8_t> bytes,
                std::optional<std::string> error);

  // The one-second step: ticks a recording session's engine (tick_session)
  // and emits its events; then, when someone listens, the devices in range
  // as {"type":"devices","devices":[...]}.
  void tick();

  // The device rows of the devices heard within the last 59 whole seconds
  // at `now`, in their order (recognised first, then named, then by
  // lower-cased name, then by id). Without `now` the clock is read once
  // the studio is locked, never before an advertisement stored meanwhile.
  nlohmann::json devices_json(std::optional<Instant> now = std::nullopt);

  // The session's capture lines as they stand now, for an analysis that
  // reads them after the lock is released: the lock is held for
  // O(blocks + LineLog::kBlockLines), not for a copy of the capture. None
  // without a session.
  std::optional<LineSnapshot> session_lines();

  // Checks the table text `yaml` on the session's capture. Not compiling
  // against the registry's fields: {"compiled":false,"ok":false,"problems"},
  // whether a session exists or not. Otherwise the capture is replayed
  // through the table, on a copy of its lines taken under the lock and
  // outside it, giving {"adverts","compiled":true,"decoded","ok",
  // "problems","series","sources","summary","table"} (each series of
  // [t, value] points at most 1500 long, stale samples left out). When the
  // session is still the one whose lines were replayed, the text becomes
  // its draft (edited when it differs from the draft while a design
  // exists), a recording decodes with the checked table from now on (live
  // state cleared, a connected device announced to the new engine), and
  // {"type":"checked","yaml","edited","ok","problems","summary"} is emitted,
  // followed by the new engine's live events. Fails with the registry's
  // lines when it does not load, and "Choose a device or open a capture
  // first." without a session.
  std::expected<nlohmann::json, std::string> check_table(std::string_view yaml);

  // Saves the table text `request.yaml` with the session's capture as its
  // evidence in the registry's tables folder, at wall time `now` (the
  // stamp of a further evidence file), and keeps both only when the whole
  // registry check passes; then rebuilds the recognising engine. Gives
  // {"ok":true,"table","capture","report","next"} (paths shown relative to
  // the registry's parent folder), or {"ok":false,"problems"} when the
  // table does not compile, the capture check fails or the registry check
  // fails (both files undone: the old table text back, the new capture
  // removed), or {"ok":false,"exists":true,"problems"} for an existing
  // table without `overwrite`. Evidence files are created, never
  // replaced: a name taken gets "-2", "-3", ... after its stamp. Refuses
  // "Stop the recording first." (before and after the compile), the
  // registry's lines, "Choose a device or open a capture first.", a line
  // that cannot be written, and "{path}: {reason}" for a file that cannot
  // be read or written (then nothing it wrote stays). Runs under the
  // registry-write lock; the studio's mutex only for the session tests and
  // the copy of its lines. Emits nothing.
  std::expected<nlohmann::json, std::string> save(const YamlReq& request, std::chrono::system_clock::time_point now);

  // The stream an analysis uses when none is named: the first of
  // Session::stream_keys, or "Nothing has been recorded yet.".
  template <LineRange R>
  static std::expected<std::string, std::string> default_stream(const R& lines) {
    StreamList list = Session::stream_keys(lines);
    if (list.empty()) return std::unexpected("Nothing has been recorded yet.");
    return std::move(list.front().first);
  }

 private:
  // Under the lock: `core` becomes the recognising engine and every
  // device is recognised afresh.
  void replace_known(std::optional<core::Core> core);

  std::mutex mutex_;
  StudioState state_;
  std::mutex registry_writes_;
};

}  // namespace ivra::studio
