/*
 * Turns what the radio hears into device table entries, capture lines, engine input and studio
 * events. An advertisement updates the table first and is recorded only when the session asks for
 * it; a connection fills in the capture's GATT list before its read values are added. Session
 * changes happen under the studio's lock, while the resulting events gather in a local vector and
 * go out after it in the same order. A failed file write travels back as Recorded::write_failed,
 * so that the caller can end the recording.
 */
#include "studio/radio_steps.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/feeder.hpp"
#include "studio/live.hpp"
#include "text/hex.hpp"
#include "text/json_text.hpp"

namespace ivra::studio {

using capture::Line;
using nlohmann::json;

namespace {

// Whole milliseconds from `from` to `to`; 0 when `to` is earlier.
std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  // Guards the cast below: a negative count turned into an unsigned one would become a huge gap.
  // Fractions are cut off, so 1.9 ms counts as 1.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Keeps the order of first sight, which matters for companies: device_header puts the first one
// into the capture header.
void add_once(std::vector<std::string>& list, const std::string& value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(value);
}

// Adds `line`; a line the file refused ends the recording, with one line on
// standard error so the loss is not silent.
Recorded append(Session& session, Line line) {
  auto appended = session.append(std::move(line));
  if (appended) return Recorded::fine;
  std::fprintf(stderr, "Ivra Studio: recording stopped, the capture file could not be written: %s\n",
               appended.error().c_str());
  return Recorded::write_failed;
}

void update_device(StudioState& state, const ble::AdvReport& report, Clock::time_point now, std::uint64_t studio_ms) {
  auto [found, made] = state.devices.try_emplace(report.id);
  DeviceEntry& entry = found->second;
  if (made) entry.first_seen = entry.last_seen = now;
  // Must run before last_seen moves on. Reports at 0, 100 and 400 ms give gaps of 100 and 300, so
  // the longest is 300.
  if (entry.adverts > 0) entry.longest_gap_ms = std::max(entry.longest_gap_ms, ms_between(entry.last_seen, now));
  ++entry.adverts;
  entry.last_seen = now;
  // A report may lack a name or signal strength; the last known value then stays.
  if (report.name) entry.name = report.name;
  if (report.rssi) entry.rssi = report.rssi;
  if (report.mfr.size() >= 2) {
    // Manufacturer data starts with the company id, low byte first, so the two bytes are swapped
    // before they become text: 34 12 is stored as 1234.
    const std::uint8_t company[] = {report.mfr[1], report.mfr[0]};
    add_once(entry.companies, text::hex_text(company));
  }
  // Two bytes of company id and at least three of payload. The flag is never cleared here, and
  // choose_device reads it to decide whether a recording needs a connection.
  if (report.mfr.size() >= 5) entry.has_data = true;
  for (const std::string& service : report.services) add_once(entry.services, service);
  for (const auto& [service, data] : report.service_data) add_once(entry.services, service);
  if (entry.known || !state.core) return;
  // A device that stays unknown is offered again with every report.
  const core::Device device{report.id, entry.services, report.name};
  // The device carries the services gathered over all its reports, not just this one's, so
  // recognition can succeed on a later report. Once a name is known, the check above skips the
  // engine.
  for (const core::Message& message : core::advertise(*state.core, device, report.mfr, studio_ms, report.rssi)) {
    if (const auto* appeared = std::get_if<core::Message::SourceAppeared>(&message.kind)) entry.known = appeared->name;
  }
}

// The header is looked for in the first line alone; no lines, or a first line of another kind,
// count as no company.
bool has_company_header(const Session& session) {
  if (session.lines.empty()) return false;
  const auto* header = session.lines.front().header();
  return header != nullptr && header->device.company_id.has_value();
}

Recorded record_advertisement(Session& session, const ble::AdvReport& report, std::vector<json>& events) {
  // One reading of the session clock serves the line, the event and the engine, so the three agree
  // on the time.
  const std::uint64_t t = session.now();
  Line::Packet packet{.t = t, .kind = capture::PacketKind::adv, .name = report.name, .rssi = report.rssi};
  if (!report.mfr.empty()) packet.mfr = text::hex_text(report.mfr);
  for (const auto& [service, data] : report.service_data) packet.service_data[service] = text::hex_text(data);
  if (!report.mfr.empty()) {
    // The stream shows the company's payload when the header names the company.
    const std::size_t skip = has_company_header(session) ? std::min<std::size_t>(2, report.mfr.size()) : 0;
    // With a company in the header, 34 12 07 is shown as 07; without one all three bytes are
    // shown. The min above keeps a one-byte report from being cut past its end. The capture line
    // still holds the full bytes.
    const std::span<const std::uint8_t> shown(report.mfr.begin() + static_cast<std::ptrdiff_t>(skip), report.mfr.end());
    events.push_back({{"type", "packet"},
                      {"t", t},
                      {"stream", "adv"},
                      {"hex", text::hex_text(shown)},
                      {"rssi", text::or_null(report.rssi)}});
  }
  const Recorded recorded = append(session, Line{std::move(packet)});
  // The engine is fed even when the append failed, so the live view does not lose this report; the
  // failure is returned at the end.
  if (session.live.core) {
    const core::Device device{report.id, report.services, report.name};
    live_messages(session, core::advertise(*session.live.core, device, report.mfr, t, report.rssi), events);
  }
  return recorded;
}

}  // namespace

std::vector<capture::GattService> gatt_of(const ble::Connection& connection) {
  std::vector<capture::GattService> gatt;
  for (const ble::GattService& service : connection.gatt) {
    capture::GattService entry{service.uuid, {}};
    for (const ble::GattCharacteristic& c : service.characteristics) {
      entry.characteristics.push_back({c.uuid, c.properties});
    }
    gatt.push_back(std::move(entry));
  }
  return gatt;
}

Recorded on_advertisement(Studio& studio, const ble::AdvReport& report, Clock::time_point now) {
  // The studio-wide engine counts time from the studio's creation, while the session's engine gets
  // the session's own time.
  const std::uint64_t studio_ms = ms_between(studio.created, now);
  std::vector<json> events;
  const Recorded recorded = studio.with_state([&](StudioState& state) {
    update_device(state, report, now, studio_ms);
    if (!state.session) return Recorded::fine;
    Session& session = *state.session;
    // A session that records over a connection takes no advertisements, and a report with neither
    // manufacturer nor service data adds no line.
    const bool records = session.recording.on && !session.recording.connect && session.device_id == report.id &&
                         (!report.mfr.empty() || !report.service_data.empty());
    return records ? record_advertisement(session, report, events) : Recorded::fine;
  });
  for (const json& event : events) studio.emit(event);
  return recorded;
}

Recorded on_connected(Studio& studio, const ble::Connection& connection) {
  const std::vector<capture::GattService> gatt = gatt_of(connection);
  std::vector<json> events;
  const Recorded recorded = studio.with_state([&](StudioState& state) {
    if (!state.session) return Recorded::fine;
    Session& session = *state.session;
    // Connecting takes time outside the lock, so the session may have been replaced or stopped
    // since the command was given.
    if (session.from_file || session.device_id != connection.peripheral || !session.recording.on ||
        !session.recording.connect) {
      return Recorded::fine;
    }
    auto* header =
        session.lines.empty() ? nullptr : session.lines.front_for_update().header();
    // Keeps the previous list so that a failed rewrite can put it back.
    std::vector<capture::GattService> old_gatt;
    if (header) old_gatt = std::exchange(header->gatt, gatt);
    Recorded outcome = Recorded::fine;
    if (session.file) {
      if (auto rewritten = session.rewrite_file(); !rewritten) {
        // The file keeps its old header, so the lines keep it too.
        if (header) header->gatt = std::move(old_gatt);
        std::fprintf(stderr, "Ivra Studio: recording stopped, the capture file could not be rewritten: %s\n",
                     rewritten.error().c_str());
        outcome = Recorded::write_failed;
      }
    }
    const std::uint64_t t = session.now();
    for (const auto& [uuid, bytes] : connection.reads) {
      // After a failed write nothing more is appended, so the lines in memory do not run ahead of
      // the file.
      if (outcome == Recorded::write_failed) break;
      outcome = append(session, Line{Line::Packet{.t = t, .kind = capture::PacketKind::read, .chr = uuid,
                                                  .data = text::hex_text(bytes)}});
    }
    prime_connected(session, events);
    return outcome;
  });
  // Sent whether or not the session took the connection in. It goes out before the gathered live
  // events, so listeners learn of the connection first.
  studio.emit({{"type", "connected"}, {"gatt", capture::gatt_json(gatt)}, {"subscribed", connection.subscribed}});
  for (const json& event : events) studio.emit(event);
  return recorded;
}

Recorded on_notification(Studio& studio, const std::string& chr, const ble::Bytes& bytes) {
  std::vector<json> events;
  const Recorded recorded = studio.with_state([&](StudioState& state) {
    if (!state.session || !state.session->recording.on) return Recorded::fine;
    Session& session = *state.session;
    const std::uint64_t t = session.now();
    const std::string hex = text::hex_text(bytes);
    const Recorded outcome =
        append(session, Line{Line::Packet{.t = t, .kind = capture::PacketKind::notify, .chr = chr, .data = hex}});
    events.push_back({{"type", "packet"}, {"t", t}, {"stream", chr}, {"hex", hex}});
    if (session.live.core) {
      const core::Device live{std::string(kLiveDevice), {}, std::nullopt};
      live_messages(session, core::notify(*session.live.core, live, chr, bytes, t), events);
    }
    return outcome;
  });
  for (const json& event : events) studio.emit(event);
  return recorded;
}

}  // namespace ivra::studio
