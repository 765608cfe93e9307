#pragma once
// The Bluetooth LE central as the rest of the program sees it: one small
// interface that a backend implements (BlueZ over D-Bus, or the in-process
// fake of the tests). Everything is plain values; UUIDs are lower-case
// hyphenated 36-character texts as the backend reports them (`short_uuid`
// gives the short form); every failure is the platform's own text.
//
// Threads: the backend runs on a thread of its own. Operations are called
// from one thread at a time (the radio task's) and block until the
// platform answers. Events are pushed to the sink given at `subscribe`,
// from the backend's thread: the sink only queues them (the radio task's
// inbox), it never blocks and never calls back into the central.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ivra::ble {

using Bytes = std::vector<std::uint8_t>;

// Property bits of a GATT characteristic, as in its properties byte.
enum Property : std::uint8_t {
  read = 0x02,
  write_without_response = 0x04,
  write = 0x08,
  notify = 0x10,
  indicate = 0x20,
};

struct Characteristic {
  std::string uuid;
  std::uint8_t properties = 0;  // Property bits
  std::string handle;           // the backend's own name for it (BlueZ: its object path)
};

struct Service {
  std::string uuid;
  std::vector<Characteristic> characteristics;  // in the platform's order
};

// What the platform knows of a peripheral at this moment.
struct PeripheralProperties {
  std::optional<std::string> local_name;
  std::optional<std::string> advertisement_name;
  std::optional<std::int16_t> rssi;
  std::vector<std::string> services;  // advertised service UUIDs
};

// ---- events, each naming the peripheral (its device id) they are about

struct ManufacturerDataEvent {
  std::string peripheral;
  std::vector<std::pair<std::uint16_t, Bytes>> data;  // company id -> payload, ascending company id

  bool operator==(const ManufacturerDataEvent&) const = default;
};
struct ServiceDataEvent {
  std::string peripheral;
  std::vector<std::pair<std::string, Bytes>> data;  // service UUID -> bytes

  bool operator==(const ServiceDataEvent&) const = default;
};
struct ServicesEvent {
  std::string peripheral;
  std::vector<std::string> services;  // advertised service UUIDs, in the platform's order

  bool operator==(const ServicesEvent&) const = default;
};
struct RssiEvent {
  std::string peripheral;
  std::int16_t rssi = 0;

  bool operator==(const RssiEvent&) const = default;
};
// A notification or indication of a subscribed characteristic.
struct NotificationEvent {
  std::string peripheral;
  std::string characteristic;  // its UUID
  Bytes value;

  bool operator==(const NotificationEvent&) const = default;
};
// The link to a connected peripheral is gone: its notifications end.
struct DisconnectedEvent {
  std::string peripheral;

  bool operator==(const DisconnectedEvent&) const = default;
};
// The adapter's event stream ended (adapter removed, daemon gone): no
// more advertisement events come until the adapter is listened to again.
struct EventsEndedEvent {
  bool operator==(const EventsEndedEvent&) const = default;
};

using CentralEvent = std::variant<ManufacturerDataEvent, ServiceDataEvent, ServicesEvent, RssiEvent, NotificationEvent,
                                  DisconnectedEvent, EventsEndedEvent>;

enum class WriteKind { with_response, without_response };

// The platform's central. The only class hierarchy of the program: one
// backend per platform and the tests' fake.
class Central {
 public:
  Central() = default;
  Central(const Central&) = delete;
  Central& operator=(const Central&) = delete;
  virtual ~Central() = default;

  // From now on every event goes to `sink` (replacing an earlier sink).
  virtual void subscribe(std::function<void(CentralEvent)> sink) = 0;

  // The adapters' names, in the platform's order (BlueZ: object paths).
  virtual std::expected<std::vector<std::string>, std::string> adapters() = 0;
  // Starts the adapter's event stream: its advertisement events reach the sink.
  virtual std::expected<void, std::string> listen(const std::string& adapter) = 0;
  // Scans for every device (no service filter, every advertisement reported).
  virtual std::expected<void, std::string> start_scan(const std::string& adapter) = 0;
  virtual std::expected<void, std::string> stop_scan(const std::string& adapter) = 0;
  // The device ids of the peripherals the adapter knows.
  virtual std::expected<std::vector<std::string>, std::string> peripherals(const std::string& adapter) = 0;
  // The peripheral's properties now; none when the adapter does not know it.
  virtual std::expected<std::optional<PeripheralProperties>, std::string> properties(const std::string& adapter,
                                                                                  const std::string& peripheral) = 0;

  // Connects and waits until the link is up and its services are known.
  // A failure may leave the link up (BlueZ: the services never came); the
  // caller disconnects.
  virtual std::expected<void, std::string> connect(const std::string& peripheral) = 0;
  // The services of a connected peripheral with their characteristics.
  virtual std::expected<std::vector<Service>, std::string> services(const std::string& peripheral) = 0;
  virtual std::expected<Bytes, std::string> read(const Characteristic& characteristic) = 0;
  // Switches notifications (or indications) on; they reach the sink.
  virtual std::expected<void, std::string> subscribe_to(const Characteristic& characteristic) = 0;
  // Writes and waits for completion (with response: the device's acknowledgement).
  virtual std::expected<void, std::string> write(const Characteristic& characteristic, const Bytes& bytes,
                                                 WriteKind kind) = 0;
  virtual std::expected<void, std::string> disconnect(const std::string& peripheral) = 0;
};

}  // namespace ivra::ble
