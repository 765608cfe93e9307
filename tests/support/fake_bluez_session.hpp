#pragma once
// A private D-Bus daemon with the fake BlueZ (fake_bluez.py) on it, for the
// BlueZ backend's tests. Both run as child processes, stopped by their
// process ids when the session ends.
#include <gio/gio.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ivra::ble::testing {

class FakeBluezSession {
 public:
  FakeBluezSession() = default;
  FakeBluezSession(const FakeBluezSession&) = delete;
  FakeBluezSession& operator=(const FakeBluezSession&) = delete;
  ~FakeBluezSession();

  // Why the session cannot run here (no dbus-daemon, no Python dbus
  // bindings); none when it can.
  static std::optional<std::string> missing();

  // Starts the daemon and, when `with_fake`, the fake with `fake_arguments`,
  // waiting until it owns org.bluez. Fails with a text.
  std::optional<std::string> start(bool with_fake = true, const std::vector<std::string>& fake_arguments = {});
  // Starts fake-bluez-session (the daemon and the fake together, as people
  // start them) playing the device script `script`. Fails with a text.
  std::optional<std::string> start_script(const std::string& script);
  // Stops the fake: org.bluez leaves the bus.
  void stop_fake();

  const std::string& address() const { return address_; }
  // A new connection to the private bus (the caller owns it); null on failure.
  GDBusConnection* connect() const;
  // Calls `method` of the fake's control object; the reply, or null after
  // a failed test assertion.
  GVariant* control(const char* method, GVariant* parameters) const;
  // The property `name` of `interface` of fake BlueZ's object `path`.
  GVariant* property(const std::string& path, const char* interface, const char* name) const;

 private:
  std::string address_;
  GPid bus_pid_ = 0;
  GPid fake_pid_ = 0;
  GPid helper_pid_ = 0;  // fake-bluez-session, which stops the other two itself
  GDBusConnection* connection_ = nullptr;  // the session's own, for control calls
};

// Bytes as the D-Bus byte array `ay`.
GVariant* byte_array(const std::vector<std::uint8_t>& bytes);

}  // namespace ivra::ble::testing
