#pragma once
// The central over BlueZ, the Linux Bluetooth daemon, through its D-Bus
// API (GDBus). The backend runs a GLib main loop on a thread of its own:
// every D-Bus call and signal is handled there, and each operation hands
// its work to that thread and blocks until the answer arrives.
//
// BlueZ names devices by address; the device ids it reports are the
// name-based UUIDs of `bluez_device_id`, and the backend remembers which
// object each id stands for.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/central.hpp"

// GIO's own type, declared here so that includers need not see GLib.
typedef struct _GDBusConnection GDBusConnection;

namespace ivra::ble {

class BluezCentral : public Central {
 public:
  // Talks to `org.bluez` over `connection` (a message-bus connection; the
  // central keeps its own reference). Connecting waits up to
  // `services_timeout` for the device's services once the link is up.
  explicit BluezCentral(GDBusConnection* connection,
                        std::chrono::milliseconds services_timeout = std::chrono::seconds(30));
  // Stops the loop thread; no event reaches the sink afterwards.
  ~BluezCentral() override;

  void subscribe(std::function<void(CentralEvent)> sink) override;
  std::expected<std::vector<std::string>, std::string> adapters() override;
  std::expected<void, std::string> listen(const std::string& adapter) override;
  std::expected<void, std::string> start_scan(const std::string& adapter) override;
  std::expected<void, std::string> stop_scan(const std::string& adapter) override;
  std::expected<std::vector<std::string>, std::string> peripherals(const std::string& adapter) override;
  std::expected<std::optional<PeripheralProperties>, std::string> properties(const std::string& adapter,
                                                                          const std::string& peripheral) override;
  std::expected<void, std::string> connect(const std::string& peripheral) override;
  std::expected<std::vector<Service>, std::string> services(const std::string& peripheral) override;
  std::expected<Bytes, std::string> read(const Characteristic& characteristic) override;
  std::expected<void, std::string> subscribe_to(const Characteristic& characteristic) override;
  std::expected<void, std::string> write(const Characteristic& characteristic, const Bytes& bytes,
                                         WriteKind kind) override;
  std::expected<void, std::string> disconnect(const std::string& peripheral) override;

  struct State;  // the loop thread and what it keeps (private to the implementation)

 private:
  std::unique_ptr<State> state_;
};

// The central on the system bus (the one of DBUS_SYSTEM_BUS_ADDRESS when
// set). Fails with a text for people (bus_error_text) when there is no
// system bus or it does not let this user in; whether bluetoothd runs
// shows only at the first operation.
std::expected<std::unique_ptr<Central>, std::string> bluez_system_central();

}  // namespace ivra::ble
