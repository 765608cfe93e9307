#pragma once
// An in-process central that a test scripts: the adapters, the peripherals
// with their properties and GATT tables, the values characteristics read
// as, and the failures to give. It has no thread of its own and never
// waits: `emit` hands an event to the sink at once, on the caller's thread.
// Every operation is recorded in `calls`, in order, so a test can check
// what was asked and when.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ble/central.hpp"

namespace ivra::ble {

struct FakePeripheral {
  std::string id;
  std::optional<PeripheralProperties> properties;  // none: the adapter gives none for it
  std::vector<Service> services;
};

class FakeCentral : public Central {
 public:
  // ---- the script
  std::expected<std::vector<std::string>, std::string> adapter_names = std::vector<std::string>{"hci0"};
  std::vector<FakePeripheral> known;          // what `peripherals` lists, in this order
  std::map<std::string, Bytes> values;        // characteristic UUID -> what a read gives (empty when missing)
  // A failure text makes the operation fail with it.
  std::optional<std::string> listen_error, start_scan_error, stop_scan_error, peripherals_error, properties_error,
      connect_error, services_error, write_error, disconnect_error;
  std::map<std::string, std::string> read_errors;       // by characteristic UUID
  std::map<std::string, std::string> subscribe_errors;  // by characteristic UUID

  // ---- what happened
  // One entry per operation, failed ones included: "adapters",
  // "listen <adapter>", "start_scan <adapter>", "stop_scan <adapter>",
  // "peripherals <adapter>", "properties <id>", "connect <id>",
  // "services <id>", "read <uuid>", "subscribe <uuid>",
  // "write <uuid> <hex> with_response|without_response", "disconnect <id>".
  std::vector<std::string> calls;
  bool scanning = false;  // between a successful start_scan and a successful stop_scan

  // Hands `event` to the sink, if one was given.
  void emit(const CentralEvent& event);

  void subscribe(std::function<void(CentralEvent)> sink) override;
  std::expected<std::vector<std::string>, std::string> adapters() override;
  std::expected<void, std::string> listen(const std::string& adapter) override;
  std::expected<void, std::string> start_scan(const std::string& adapter) override;
  std::expected<void, std::string> stop_scan(const std::string& adapter) override;
  std::expected<std::vector<std::string>, std::string> peripherals(const std::string& adapter) override;
  std::expected<std::optional<PeripheralProperties>, std::string> properties(const std::string& adapter,
                                                                          const std::string& peripheral) override;
  // Connecting to a peripheral not in `known` fails, as would services of it.
  std::expected<void, std::string> connect(const std::string& peripheral) override;
  std::expected<std::vector<Service>, std::string> services(const std::string& peripheral) override;
  std::expected<Bytes, std::string> read(const Characteristic& characteristic) override;
  std::expected<void, std::string> subscribe_to(const Characteristic& characteristic) override;
  std::expected<void, std::string> write(const Characteristic& characteristic, const Bytes& bytes,
                                         WriteKind kind) override;
  std::expected<void, std::string> disconnect(const std::string& peripheral) override;

 private:
  const FakePeripheral* find(const std::string& id) const;

  std::function<void(CentralEvent)> sink_;
};

}  // namespace ivra::ble
