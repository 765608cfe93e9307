/*
 * Answers each central operation from public fields that a test fills in, with no radio behind
 * them. An operation first appends its entry to `calls`, then reads the script, so a failure text
 * set or cleared between two calls affects the next one. No operation raises an event by itself:
 * events reach the sink only through `emit`. Apart from the log, operations change only
 * `scanning`, so connecting, writing or disconnecting leaves the scripted data as it was.
 */
#include "ble/fake_central.hpp"

#include <algorithm>
#include <utility>

#include "text/hex.hpp"

namespace ivra::ble {

namespace {

// The scripted outcome of an operation that gives nothing.
std::expected<void, std::string> outcome(const std::optional<std::string>& error) {
  if (error) return std::unexpected(*error);
  return {};
}

}  // namespace

void FakeCentral::emit(const CentralEvent& event) {
  if (sink_) sink_(event);
}

// Replaces any earlier sink; an empty function makes `emit` do nothing. Not recorded in `calls`.
void FakeCentral::subscribe(std::function<void(CentralEvent)> sink) { sink_ = std::move(sink); }

std::expected<std::vector<std::string>, std::string> FakeCentral::adapters() {
  calls.push_back("adapters");
  // The field is itself an expected value, so a test scripts a failure by assigning an error to
  // it.
  return adapter_names;
}

std::expected<void, std::string> FakeCentral::listen(const std::string& adapter) {
  calls.push_back("listen " + adapter);
  return outcome(listen_error);
}

std::expected<void, std::string> FakeCentral::start_scan(const std::string& adapter) {
  calls.push_back("start_scan " + adapter);
  // A failed start leaves the flag as it was: it stays true if an earlier scan was running.
  if (!start_scan_error) scanning = true;
  return outcome(start_scan_error);
}

std::expected<void, std::string> FakeCentral::stop_scan(const std::string& adapter) {
  calls.push_back("stop_scan " + adapter);
  // A failed stop leaves `scanning` true, as if the scan went on.
  if (!stop_scan_error) scanning = false;
  return outcome(stop_scan_error);
}

std::expected<std::vector<std::string>, std::string> FakeCentral::peripherals(const std::string& adapter) {
  calls.push_back("peripherals " + adapter);
  if (peripherals_error) return std::unexpected(*peripherals_error);
  std::vector<std::string> ids;
  for (const auto& peripheral : known) ids.push_back(peripheral.id);
  return ids;
}

std::expected<std::optional<PeripheralProperties>, std::string> FakeCentral::properties(
    const std::string& /*adapter*/, const std::string& peripheral) {
  calls.push_back("properties " + peripheral);
  if (properties_error) return std::unexpected(*properties_error);
  const FakePeripheral* found = find(peripheral);
  // An unknown peripheral is a success without properties, the same answer as for a known one that
  // has none. `connect` and `services` fail instead.
  if (found == nullptr) return std::nullopt;
  return found->properties;
}

std::expected<void, std::string> FakeCentral::connect(const std::string& peripheral) {
  calls.push_back("connect " + peripheral);
  // The scripted failure comes before the lookup, so its text wins even for an unknown peripheral.
  if (connect_error) return std::unexpected(*connect_error);
  if (find(peripheral) == nullptr) return std::unexpected("unknown peripheral " + peripheral);
  return {};
}

std::expected<std::vector<Service>, std::string> FakeCentral::services(const std::string& peripheral) {
  calls.push_back("services " + peripheral);
  if (services_error) return std::unexpected(*services_error);
  const FakePeripheral* found = find(peripheral);
  if (found == nullptr) return std::unexpected("unknown peripheral " + peripheral);
  return found->services;
}

std::expected<Bytes, std::string> FakeCentral::read(const Characteristic& characteristic) {
  calls.push_back("read " + characteristic.uuid);
  // An error for this UUID hides any value scripted for it.
  if (const auto error = read_errors.find(characteristic.uuid); error != read_errors.end()) {
    return std::unexpected(error->second);
  }
  const auto value = values.find(characteristic.uuid);
  return value == values.end() ? Bytes{} : value->second;
}

std::expected<void, std::string> FakeCentral::subscribe_to(const Characteristic& characteristic) {
  calls.push_back("subscribe " + characteristic.uuid);
  if (const auto error = subscribe_errors.find(characteristic.uuid); error != subscribe_errors.end()) {
    return std::unexpected(error->second);
  }
  return {};
}

// The bytes go only into the log, as hex; `values` is untouched, so a later read still gives the
// scripted value.
std::expected<void, std::string> FakeCentral::write(const Characteristic& characteristic, const Bytes& bytes,
                                                    WriteKind kind) {
  calls.push_back("write " + characteristic.uuid + " " + text::hex_text(bytes) + " " +
                  (kind == WriteKind::with_response ? "with_response" : "without_response"));
  return outcome(write_error);
}

std::expected<void, std::string> FakeCentral::disconnect(const std::string& peripheral) {
  calls.push_back("disconnect " + peripheral);
  return outcome(disconnect_error);
}

// Gives the first entry with this id, or null. The pointer goes into `known`, so it holds only
// until that vector is changed.
const FakePeripheral* FakeCentral::find(const std::string& id) const {
  const auto found = std::ranges::find(known, id, &FakePeripheral::id);
  return found == known.end() ? nullptr : &*found;
}

}  // namespace ivra::ble
