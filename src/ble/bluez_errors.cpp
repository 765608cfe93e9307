#include "ble/bluez_errors.hpp"

#include <gio/gio.h>

#include <memory>

namespace ivra::ble {
namespace {

enum class Cause { no_bus, no_bluez, denied };

struct KnownError {
  GQuark (*domain)();
  int code;
  Cause cause;
};

// Which errors have a cause a person can act on. GDBus maps the bus
// daemon's error names onto G_DBUS_ERROR codes, and failures to reach the
// bus's socket onto G_IO_ERROR codes.
const KnownError known_errors[] = {
    {g_io_error_quark, G_IO_ERROR_NOT_FOUND, Cause::no_bus},            // no socket at the bus's address
    {g_io_error_quark, G_IO_ERROR_CONNECTION_REFUSED, Cause::no_bus},   // a socket nobody listens on
    {g_dbus_error_quark, G_DBUS_ERROR_SERVICE_UNKNOWN, Cause::no_bluez},    // org.bluez not on the bus
    {g_dbus_error_quark, G_DBUS_ERROR_NAME_HAS_NO_OWNER, Cause::no_bluez},  // org.bluez gone from it
    {g_io_error_quark, G_IO_ERROR_PERMISSION_DENIED, Cause::denied},     // the socket's permissions
    {g_dbus_error_quark, G_DBUS_ERROR_ACCESS_DENIED, Cause::denied},     // the bus's policy
    {g_dbus_error_quark, G_DBUS_ERROR_AUTH_FAILED, Cause::denied},       // the bus would not let us in
};

std::string explained(Cause cause, const std::string& message) {
  switch (cause) {
    case Cause::no_bus:
      return "there is no system D-Bus, through which Bluetooth is reached (" + message +
             "). Start the system message bus (sudo systemctl start dbus); Ivra Studio tries again every few "
             "seconds.";
    case Cause::no_bluez:
      return "BlueZ, the Bluetooth service, is not running or not installed (" + message +
             "). Install the bluez package and start it (sudo systemctl start bluetooth); Ivra Studio tries "
             "again every few seconds.";
    case Cause::denied:
      return "permission denied: this user may not use BlueZ over the system D-Bus (" + message +
             "). Add the user to the bluetooth group (sudo usermod -aG bluetooth $USER) and log in again.";
  }
  return message;  // unreachable: every cause is handled above
}

}  // namespace

std::string bus_error_text(const GError* error) {
  const std::unique_ptr<GError, decltype(&g_error_free)> copy(g_error_copy(error), g_error_free);
  g_dbus_error_strip_remote_error(copy.get());
  const std::string message = copy->message;
  for (const KnownError& known : known_errors) {
    if (error->domain == known.domain() && error->code == known.code) return explained(known.cause, message);
  }
  return message;
}

}  // namespace ivra::ble
