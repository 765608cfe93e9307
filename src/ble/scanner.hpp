#pragma once
// Scanning: the adapter's advertisement events turned into advertisement
// reports, one per thing a device announced, each completed with what is
// known of the device (its services, name and signal strength).
//
// The scanner never waits for events itself: the radio task receives them
// in its inbox (the central's sink) and hands each one to `take`, then
// drains the reports with `next`. `take` asks the central for the device's
// properties, so it runs on the radio task's thread, never inside the sink.
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ble/central.hpp"

namespace ivra::ble {

// One advertisement as the studio records it. UUIDs are in short form.
struct AdvReport {
  std::string id;  // the device id
  Bytes mfr;       // empty, or the company id (little-endian u16) then its payload
  std::vector<std::string> services;
  std::optional<std::string> name;
  std::map<std::string, Bytes> service_data;  // service UUID -> bytes
  std::optional<std::int16_t> rssi;

  bool operator==(const AdvReport&) const = default;
};

// What the scanner remembers of a device between its advertisements.
struct SeenDevice {
  std::vector<std::string> services;  // short form
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;

  bool operator==(const SeenDevice&) const = default;
};

struct Scanner {
  Central* central;  // never null; outlives the scanner
  std::string adapter;
  std::deque<AdvReport> pending;            // reports not yet taken by `next`, oldest first
  std::map<std::string, SeenDevice> seen;  // by device id; entries are never removed

  // Lists the adapters, takes the first, listens to it and starts scanning.
  // Stops at the first step that fails and gives its text for people; no
  // scanner then exists.
  static std::expected<Scanner, std::string> start(Central& central);

  // Queues the reports that `event` gives. Advertisement events refresh
  // what is known of their device first; an RSSI event only updates the
  // remembered signal strength; other events are ignored.
  void take(const CentralEvent& event);

  // Removes and gives the oldest pending report; none when there is none.
  std::optional<AdvReport> next();

  // What is known of device `id` now: the remembered entry updated with the
  // platform's current properties (a name or an RSSI it gives replaces the
  // remembered one, a non-empty service list replaces the remembered list).
  // A failure to ask the platform leaves the remembered entry as it was.
  // Stores the result and gives it.
  SeenDevice refresh(const std::string& id);
};

}  // namespace ivra::ble
