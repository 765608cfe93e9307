/*
 * Turns central events into queued advertisement reports, filling each from a per-device memory.
 * `start` picks the adapter and begins the scan; after that `take` sends each event through
 * `refresh`, which merges the platform's current properties into `seen`, and appends the resulting
 * reports to `pending` for `next` to remove. RSSI events skip both the query and the queue. The
 * members are shared without a lock, so `take` and `next` must not run at the same time.
 */
#include "ble/scanner.hpp"

#include <type_traits>
#include <utility>

#include "ble/uuid.hpp"

namespace ivra::ble {

namespace {

std::vector<std::string> short_uuids(const std::vector<std::string>& uuids) {
  std::vector<std::string> out;
  out.reserve(uuids.size());
  for (const auto& uuid : uuids) out.push_back(short_uuid(uuid));
  return out;
}

// Fills in what is remembered of the device; `mfr` and `service_data` stay empty for the caller to
// set.
AdvReport report_for(const std::string& id, const SeenDevice& device) {
  return AdvReport{.id = id, .mfr = {}, .services = device.services, .name = device.name, .service_data = {},
                   .rssi = device.rssi};
}

}  // namespace

std::expected<Scanner, std::string> Scanner::start(Central& central) {
  auto adapters = central.adapters();
  if (!adapters) return std::unexpected("Bluetooth: " + adapters.error());
  if (adapters->empty()) return std::unexpected(std::string("this computer has no Bluetooth adapter"));
  std::string adapter = std::move(adapters->front());
  if (auto listening = central.listen(adapter); !listening) return std::unexpected("Bluetooth: " + listening.error());
  if (auto scanning = central.start_scan(adapter); !scanning) {
    return std::unexpected("could not start scanning (is Bluetooth on, and is this program allowed to use it?): " +
                           scanning.error());
  }
  return Scanner{.central = &central, .adapter = std::move(adapter), .pending = {}, .seen = {}};
}

void Scanner::take(const CentralEvent& event) {
  // The branches are chosen at compile time because the event types have different members; each
  // branch is compiled only for its own type.
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ManufacturerDataEvent>) {
          // Refreshed once per event, so the reports for several companies in it share one
          // snapshot and the platform is asked once.
          const SeenDevice device = refresh(e.peripheral);
          for (const auto& [company, payload] : e.data) {
            AdvReport report = report_for(e.peripheral, device);
            // Low byte first: company 0x1234 gives 34 12, then the payload.
            report.mfr = {static_cast<std::uint8_t>(company & 0xff), static_cast<std::uint8_t>(company >> 8)};
            report.mfr.insert(report.mfr.end(), payload.begin(), payload.end());
            pending.push_back(std::move(report));
          }
        } else if constexpr (std::is_same_v<E, ServiceDataEvent>) {
          AdvReport report = report_for(e.peripheral, refresh(e.peripheral));
          for (const auto& [uuid, bytes] : e.data) report.service_data[short_uuid(uuid)] = bytes;
          pending.push_back(std::move(report));
        } else if constexpr (std::is_same_v<E, ServicesEvent>) {
          // The event says what this advertisement carried; the remembered
          // list may hold services from an earlier one.
          AdvReport report = report_for(e.peripheral, refresh(e.peripheral));
          report.services = short_uuids(e.services);
          pending.push_back(std::move(report));
        } else if constexpr (std::is_same_v<E, RssiEvent>) {
          // Creates the entry if the device is new, so a strength that arrives first is kept for
          // its later reports.
          seen[e.peripheral].rssi = e.rssi;
        }
        // Notifications, disconnections and the end of the event stream
        // concern the connection and the radio task, not scanning.
      },
      event);
}

std::optional<AdvReport> Scanner::next() {
  if (pending.empty()) return std::nullopt;
  // Moved out before the pop, which destroys the front element.
  AdvReport report = std::move(pending.front());
  pending.pop_front();
  return report;
}

SeenDevice Scanner::refresh(const std::string& id) {
  SeenDevice device;
  if (const auto known = seen.find(id); known != seen.end()) device = known->second;
  // Two checks: the query succeeded, and it gave properties. If either fails, the remembered entry
  // is used alone.
  if (const auto now = central->properties(adapter, id); now && *now) {
    const PeripheralProperties& properties = **now;
    // The local name wins over the advertised one; with neither, the remembered name stays.
    if (properties.local_name) {
      device.name = properties.local_name;
    } else if (properties.advertisement_name) {
      device.name = properties.advertisement_name;
    }
    if (properties.rssi) device.rssi = properties.rssi;
    if (!properties.services.empty()) device.services = short_uuids(properties.services);
  }
  // Stored even when nothing was learned, so a new device gets an empty entry.
  seen[id] = device;
  return device;
}

}  // namespace ivra::ble
