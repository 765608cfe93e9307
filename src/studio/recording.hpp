#pragma once
// Choosing what the session works on and recording it: a device in range
// becomes a session with a fresh capture header, a recording writes that
// capture into a new file of the captures folder with a fresh engine, and
// bytes are written to the connected device.
//
// These operations change the studio and emit its events themselves; the
// radio commands they make due are given back, for the caller to send once
// the events are out.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/format.hpp"
#include "registry/registry.hpp"
#include "studio/devices.hpp"
#include "studio/radio.hpp"
#include "studio/requests.hpp"
#include "studio/studio.hpp"

namespace ivra::studio {

// The header of a new capture of `device`, started at `started` (as
// now_iso gives it): its name, its first company and its services; no
// GATT until a connection lists it.
capture::Line::Header device_header(const DeviceEntry& device, std::string started);

// Makes the device `device_id` of the devices heard the session: named
// after the device (or "device"), its capture the header alone (started
// at `now`), connecting when its advertisements carry no manufacturer
// data. Emits {"type":"session"} and gives the summary. Refuses, changing
// nothing, "Stop the recording first." while a recording runs and "That
// device is no longer in range." for an id the studio has not heard.
std::expected<nlohmann::json, std::string> choose_device(Studio& studio, std::string_view device_id,
                                                         std::chrono::system_clock::time_point now);

// Ends the session, if any: emits {"type":"session"} and gives {}.
// Refuses "Stop the recording first." while a recording runs.
std::expected<nlohmann::json, std::string> clear_session(Studio& studio);

// A recording just started: the session's summary, and the device to
// connect to when the session records by connecting.
struct RecordStarted {
  nlohmann::json summary;
  std::optional<std::string> connect_to;
};

// Starts recording the device session into a new capture file of the
// captures folder, "{stem of the session name}-{stamp of wall}.capture.jsonl"
// (create_recording_file: never over an existing file). `connect`, when
// given, becomes the session's setting first. A session recorded before
// starts its capture afresh: its lines cut back to the header, which is
// restarted at `wall` without GATT, the earlier file closed and left as it
// is, the clock from 0. The recording's engine is `registry` with the
// session's draft as its only table (the whole registry when the draft
// does not compile or there is none; no engine when `registry` did not
// load), its live state empty. Emits {"type":"recording","on":true}.
//
// Refuses, in this order: "Choose a device first." without a session,
// "This is a capture file. Choose the device in Devices to record more.",
// "Already recording."; then, not recording, with the system's text when
// the captures folder cannot be made, "{path}: {reason}" when the file
// cannot be created, and the system's text when the capture cannot be
// written to it (the file, holding no whole capture, is removed again).
std::expected<RecordStarted, std::string> record_start(
    Studio& studio, std::optional<bool> connect,
    const std::expected<registry::Registry, std::string>& registry, std::chrono::system_clock::time_point wall);

// The write command for `request` when the session records by connecting:
// the characteristic as named, the bytes of `request.hex` (unhex), the
// response choice as given. Refuses "Connect to the device first (Tester
// → Connect)." otherwise, then with unhex's text.
std::expected<Radio::Write, std::string> write_command(Studio& studio, const WriteReq& request);

}  // namespace ivra::studio
