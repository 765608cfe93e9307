#pragma once
// What the radio task does to the studio for each thing the radio hears:
// an advertisement, a connection made, a notification. Each step locks the
// studio once, for a short synchronous step, and emits its events after
// the lock is released.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "ble/connection.hpp"
#include "ble/scanner.hpp"
#include "studio/studio.hpp"

namespace ivra::studio {

// How a step that records went: the capture file could not be written, so
// the recording must end (the file is left as it was before the failed
// write, and the problem is on standard error).
enum class Recorded { fine, write_failed };

// The device table, the device's recognition and, while the session
// records this device's advertisements, its adv line, "packet" event and
// engine. `now` is the monotonic instant the report arrived.
Recorded on_advertisement(Studio& studio, const ble::AdvReport& report, Clock::time_point now);

// A connection is made. Only a device session of this same device that
// records with `connect` set takes it in: its header gets the GATT list,
// its file is rewritten with that header, the read values become lines and
// the device is announced to its engine. Then emits {"type":"connected",
// "gatt","subscribed"} and the live events. A session chosen while the
// connect took its time is left alone.
Recorded on_connected(Studio& studio, const ble::Connection& connection);

// A notification of the connected device: while the session records, a
// notify line, a "packet" event and the engine under the device id "live".
Recorded on_notification(Studio& studio, const std::string& chr, const ble::Bytes& bytes);

// The GATT list of a connection as the capture header holds it.
std::vector<capture::GattService> gatt_of(const ble::Connection& connection);

}  // namespace ivra::studio
