#pragma once
// The one studio of the process and its session.
//
// `Studio` is shared (std::shared_ptr) by the HTTP server and the studio's
// tasks. Its changing part, `StudioState`, sits behind one mutex that is
// reached only through `Studio::with_state`, which runs a plain synchronous
// function: nothing can wait while the studio is locked. Events are emitted
// after the lock is released.
//
// A `Session` is what the user works on: one chosen device, which can be
// recorded, or one opened capture file, which can only be looked at.
// Invariants: `recording` implies `started` and not `from_file`; a session
// from a file has no device id and no open file and never records; while an
// open file exists, every line in `lines` has been written to it first; the
// first line is a header for every session this program makes.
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
#include "studio/requests.hpp"
#include "studio/streams.hpp"

namespace ivra::studio {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// An open file descriptor, closed when its owner goes. Move-only.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A write the engine asked for, waiting for the live task.
struct PendingWrite {
  std::string characteristic;
  std::vector<std::uint8_t> bytes;
  bool with_response = false;
};

struct Session {
  std::string name;                         // for people: the device's name or "device"
  std::vector<capture::Line> lines;         // the capture, header first
  std::vector<PendingWrite> pending;        // engine writes for the live task
  std::optional<std::string> device_id;     // absent for an opened capture
  std::optional<std::filesystem::path> file;  // as passed, or the recording's file
  std::optional<OpenFile> open_file;        // the capture file being written
  std::optional<std::string> draft;         // YAML text of the table being designed
  std::optional<ProposeReq> design;         // the design `draft` was made from
  std::optional<core::Core> core;           // the session's engine, made at record start
  std::optional<std::string> live_source_id;
  std::optional<nlohmann::json> live_source;  // its source_appeared message
  std::map<std::string, double> live_values;  // field key -> latest live value
  std::map<std::string, nlohmann::json> sources;  // source id -> source_appeared, this recording
  std::optional<Instant> started;           // while recording: when it started
  std::uint64_t base_ms = 0;                // clock at `started`, or the paused clock
  bool from_file = false;
  bool recording = false;
  bool connect = false;  // the recording connects to the device (else: its advertisements)
  bool draft_edited = false;

  // The session clock in ms at `at`: `base_ms` plus the whole ms since
  // `started` while recording (0 when `at` is earlier), `base_ms` otherwise.
  std::uint64_t now(Instant at = Clock::now()) const;

  // Adds `line` to the capture: first to the open file, when there is one.
  // A failed write keeps nothing and gives the file error's own text.
  std::expected<void, std::string> append(capture::Line line);

  // The streams of `lines` with their packet counts: "adv" first, then the
  // larger count first, equal counts in ascending key order.
  static StreamList stream_keys(std::span<const capture::Line> lines);

  // The samples of stream `key` in line order. With "adv" under a header
  // that names a company, the 2 company-id bytes are cut off (packets
  // shorter than that give none).
  static std::vector<Sample> samples(std::span<const capture::Line> lines, std::string_view key);
};

// The summary of a session that replies and events carry (keys sorted).
nlohmann::json session_json(const Session& session);

// One device heard since the process started.
struct DeviceEntry {
  std::optional<std::string> name;     // latest advertised name
  std::vector<std::string> companies;  // company ids, 4 lower-case hex digits, first seen first
  std::vector<std::string> services;   // service UUIDs, short form, first seen first
  std::optional<std::int16_t> rssi;    // latest signal strength, dBm
  std::uint64_t adverts = 0;
  std::uint64_t longest_gap_ms = 0;
  Instant first_seen{};
  Instant last_seen{};
  std::optional<std::string> known;  // name the recognising engine gave it
  bool has_data = false;
};

// Everything behind the studio's mutex.
struct StudioState {
  std::optional<Session> session;
  std::string radio = "off";
  std::optional<core::Core> core;  // the recognising engine; absent while the registry does not load
  std::map<std::string, DeviceEntry> devices;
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

  // The registry loaded afresh from `registry_folder`, or its problem lines
  // joined with "\n". Takes no lock.
  std::expected<registry::Registry, std::string> registry() const;

  // Loads the registry and compiles its engine (none when it does not
  // load) outside the lock; then, under it, replaces the recognising
  // engine and forgets every device's `known` name, so that devices are
  // recognised again with the new tables.
  void reload_known();

  // Sends `event` as compact JSON text to every listener; dropped when
  // nobody listens. Call it only with the mutex released.
  void emit(const nlohmann::json& event) const;

  // Opens the capture file at `path` (exactly as passed) as the session and
  // emits {"type":"session"}; gives the new session's summary. Refused, and
  // nothing changes, for a path holding a NUL byte, a file that cannot be
  // read ("{path}: {reason}") and while a recording runs.
  std::expected<nlohmann::json, std::string> open_capture(const std::filesystem::path& path);

  // Stops a running recording: the clock stands at its reading at `now`
  // plus 1; the open file, the engine and its live state stay. With any
  // session emits {"type":"recording","on":false} and gives the summary;
  // "Nothing is being recorded." without a session. Without `now` the
  // clock is read once the studio is locked, so the reading is never older
  // than a line another task added while this call waited for the lock.
  std::expected<nlohmann::json, std::string> record_stop(std::optional<Instant> now = std::nullopt);

  // Stores the radio status and emits {"type":"radio","status":status}.
  void set_radio(std::string status);

  // The device rows of the devices heard within the last 59 whole seconds
  // at `now`, in their order (recognised first, then named, then by
  // lower-cased name, then by id). Without `now` the clock is read once
  // the studio is locked, never before an advertisement stored meanwhile.
  nlohmann::json devices_json(std::optional<Instant> now = std::nullopt);

  // The stream an analysis uses when none is named: the first of
  // Session::stream_keys, or "Nothing has been recorded yet.".
  static std::expected<std::string, std::string> default_stream(std::span<const capture::Line> lines);

 private:
  std::mutex mutex_;
  StudioState state_;
};

}  // namespace ivra::studio
