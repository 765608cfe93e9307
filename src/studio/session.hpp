#pragma once
// The session: what the user works on, one chosen device, which can be
// recorded, or one opened capture file, which can only be looked at.
//
// Its members are grouped by who owns them: the recording (clock, file,
// how it records), live decoding (the session's engine and what it shows),
// and the table being designed.
//
// Invariants: `recording.on` implies `recording.started` and not
// `from_file`; a session from a file has no device id and no open file and
// never records; while an open file exists, every line in `lines` has been
// written to it first; the first line is a header for every session this
// program makes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/format.hpp"
#include "core/engine.hpp"
#include "studio/line_log.hpp"
#include "studio/open_file.hpp"
#include "studio/requests.hpp"
#include "studio/streams.hpp"

namespace ivra::studio {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// A write the engine asked for, waiting for the live task.
struct PendingWrite {
  std::string characteristic;
  std::vector<std::uint8_t> bytes;
  bool with_response = false;
};

// What a recording owns: its clock, its file and how it records.
struct Recording {
  std::optional<OpenFile> open_file;  // the capture file being written; stays open when the recording stops
  std::optional<Instant> started;     // while recording: when it started
  std::uint64_t base_ms = 0;          // clock at `started`, or the paused clock
  bool on = false;                    // a recording is running
  bool connect = false;  // the recording connects to the device (else: its advertisements)
};

// What live decoding owns: the session's engine and what it shows.
struct Live {
  std::optional<core::Core> core;  // made at record start, kept when it stops, fed only while recording
  std::optional<std::string> source_id;     // the source whose values are shown
  std::optional<nlohmann::json> source;     // its source_appeared message
  std::map<std::string, double> values;     // field key -> latest live value
  std::map<std::string, nlohmann::json> sources;  // source id -> source_appeared, this recording
  std::vector<PendingWrite> pending;        // engine writes for the live task
};

// What the table being designed owns.
struct TableDesign {
  std::optional<std::string> draft;   // YAML text of the table
  std::optional<ProposeReq> design;   // the design `draft` was made from
  bool draft_edited = false;          // the draft was changed by hand after the design
};

// A number no other session of the process has.
std::uint64_t next_session_identity();

struct Session {
  // Tells this session from every other one, so that work done outside
  // the studio's lock on a copy of its lines is applied to no other one.
  std::uint64_t identity = next_session_identity();
  std::string name;                           // for people: the device's name or "device"
  LineLog lines;                              // the capture, header first
  std::optional<std::string> device_id;       // absent for an opened capture
  std::optional<std::filesystem::path> file;  // as passed, or the recording's file
  bool from_file = false;
  Recording recording;
  Live live;
  TableDesign table;

  // The session clock in ms at `at`: `base_ms` plus the whole ms since
  // `started` while recording (0 when `at` is earlier), `base_ms` otherwise.
  std::uint64_t now(Instant at = Clock::now()) const;

  // Adds `line` to the capture: first to the open file, when there is one.
  // A failed write keeps nothing, also on disk (the file is cut back to
  // where the line began, so no partial line makes it unreadable), and
  // gives the file error's own text.
  std::expected<void, std::string> append(capture::Line line);

  // Writes every line anew to the capture file `file`: into a new file
  // beside it, which then replaces it and becomes the open file that later
  // lines go to. On failure the file on disk and the open file stay as
  // they were, and the text says why ("{file}: {reason}").
  std::expected<void, std::string> rewrite_file();

  // The streams of `lines` with their packet counts: "adv" first, then the
  // larger count first, equal counts in ascending key order.
  template <LineRange R>
  static StreamList stream_keys(const R& lines);

  // The samples of stream `key` in line order. With "adv" under a header
  // that names a company, the 2 company-id bytes are cut off (packets
  // shorter than that give none).
  template <LineRange R>
  static std::vector<Sample> samples(const R& lines, std::string_view key);
};

template <LineRange R>
StreamList Session::stream_keys(const R& lines) {
  std::map<std::string, std::uint64_t, std::less<>> counts;
  for (const capture::Line& line : lines) {
    const auto packet = packet_of(line);
    if (!packet) continue;
    auto at = counts.find(packet->key);
    if (at == counts.end()) at = counts.emplace(std::string(packet->key), 0).first;
    ++at->second;
  }
  StreamList list(counts.begin(), counts.end());
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    const bool a_adv = a.first == "adv", b_adv = b.first == "adv";
    if (a_adv != b_adv) return a_adv;
    return a.second > b.second;
  });
  return list;
}

template <LineRange R>
std::vector<Sample> Session::samples(const R& lines, std::string_view key) {
  std::size_t skip = 0;
  if (key == "adv" && !std::ranges::empty(lines)) {
    const capture::Line::Header* header = std::ranges::begin(lines)->header();
    if (header && header->device.company_id) skip = 2;
  }
  std::vector<Sample> out;
  for (const capture::Line& line : lines) {
    const auto packet = packet_of(line);
    if (!packet || packet->key != key || packet->payload.size() < skip) continue;
    const auto payload = packet->payload.subspan(skip);
    out.push_back(Sample{packet->t, {payload.begin(), payload.end()}});
  }
  return out;
}

// The summary of a session that replies and events carry (keys sorted).
nlohmann::json session_json(const Session& session);

}  // namespace ivra::studio
