/*
 * Checks the text that bus_error_text makes of a GError, over a table of errors built in the two
 * ways they arise: locally by GIO, while connecting, and from a D-Bus error reply. Each row pairs
 * an error with the exact text wanted, and one loop compares and frees them. Missing bus, missing
 * BlueZ and refused access each get an explanation around the original words; other errors keep
 * their words alone.
 */
#include "ble/bluez_errors.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace ivra::ble {
namespace {

GError* io_error(GIOErrorEnum code, const char* message) { return g_error_new_literal(G_IO_ERROR, code, message); }

// As GDBus makes them from a reply: the error name before the message.
GError* remote_error(const char* name, const char* message) { return g_dbus_error_new_for_dbus_error(name, message); }

// For a remote error GLib puts "GDBus.Error:" and the error's name before the message. The wanted
// texts have only the message, so the rows made by remote_error also check that this prefix is
// taken off.
TEST(BusErrorText, SaysWhatIsMissingAndWhatToDo) {
  // The explanations end in an open bracket and the advice begins by closing it, so a wanted text
  // is explanation, original message, advice, joined without spaces.
  const std::string no_bus = "there is no system D-Bus, through which Bluetooth is reached (";
  const std::string start_bus =
      "). Start the system message bus (sudo systemctl start dbus); Ivra Studio tries again every few seconds.";
  const std::string no_bluez = "BlueZ, the Bluetooth service, is not running or not installed (";
  const std::string start_bluez =
      "). Install the bluez package and start it (sudo systemctl start bluetooth); Ivra Studio tries again every "
      "few seconds.";
  const std::string denied = "permission denied: this user may not use BlueZ over the system D-Bus (";
  const std::string join_group =
      "). Add the user to the bluetooth group (sudo usermod -aG bluetooth $USER) and log in again.";
  const struct {
    const char* what;
    // Owned by the table; the loop frees it once its row is checked.
    GError* error;
    std::string want;
  } cases[] = {
      {"no socket", io_error(G_IO_ERROR_NOT_FOUND, "Could not connect: No such file or directory"),
       no_bus + "Could not connect: No such file or directory" + start_bus},
      {"nobody listening", io_error(G_IO_ERROR_CONNECTION_REFUSED, "Could not connect: Connection refused"),
       no_bus + "Could not connect: Connection refused" + start_bus},
      {"BlueZ not on the bus",
       remote_error("org.freedesktop.DBus.Error.ServiceUnknown",
                    "The name org.bluez was not provided by any .service files"),
       no_bluez + "The name org.bluez was not provided by any .service files" + start_bluez},
      {"BlueZ gone", remote_error("org.freedesktop.DBus.Error.NameHasNoOwner", "Name \"org.bluez\" does not exist"),
       no_bluez + "Name \"org.bluez\" does not exist" + start_bluez},
      {"socket not allowed", io_error(G_IO_ERROR_PERMISSION_DENIED, "Could not connect: Permission denied"),
       denied + "Could not connect: Permission denied" + join_group},
      {"policy", remote_error("org.freedesktop.DBus.Error.AccessDenied", "Rejected send message"),
       denied + "Rejected send message" + join_group},
      {"authentication", remote_error("org.freedesktop.DBus.Error.AuthFailed", "Exhausted all mechanisms"),
       denied + "Exhausted all mechanisms" + join_group},
      // BlueZ's own failures are the device's business: its words alone.
      {"BlueZ's error", remote_error("org.bluez.Error.Failed", "Operation already in progress"),
       "Operation already in progress"},
      {"a timeout", io_error(G_IO_ERROR_TIMED_OUT, "Timeout was reached"), "Timeout was reached"},
  };
  // EXPECT rather than ASSERT, so that a failing row still frees its error and the rows after it
  // run.
  for (const auto& c : cases) {
    EXPECT_EQ(bus_error_text(c.error), c.want) << c.what;
    g_error_free(c.error);
  }
}

}  // namespace
}  // namespace ivra::ble
