/*
 * Runs a private D-Bus daemon and a fake BlueZ as child processes and talks to them over a
 * connection of its own. start launches the daemon, takes the bus address from its first line of
 * output, connects, then launches the fake with that address and waits for its ready line;
 * start_script gets an address from a single helper process instead. control and property use that
 * connection, so one of the two must have succeeded first. Process ids are kept as soon as a child
 * starts, so the destructor also cleans up after a start that failed halfway.
 */
#include "support/fake_bluez_session.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace ivra::ble::testing {
namespace {

constexpr int start_timeout_ms = 10'000;

// The first line the child writes on `fd`, or none when it writes none in
// time. Closes `fd`.
std::optional<std::string> first_line(int fd) {
  std::string line;
  // One deadline covers the whole line, so a child that trickles out bytes cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(start_timeout_ms);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    // A timeout, an error and the end of the output all end the loop, and a line without its
    // newline is dropped.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 || ::read(fd, &c, 1) != 1) break;
    if (c == '\n') {
      close(fd);
      return line;
    }
    line += c;
  }
  close(fd);
  return std::nullopt;
}

// Starts `argv` with `extra_environment` added; its pid and the read end of
// its standard output, or the failure.
std::optional<std::string> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_environment,
                                 GPid& pid, int& out) {
  // These pointers borrow from `argv`, and GLib needs the null entry that ends the list.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  gchar** environment = g_get_environ();
  for (const std::string& entry : extra_environment) {
    // Splits at the first equals sign, because a D-Bus address has equals signs of its own. Each
    // entry must contain one.
    const auto equals = entry.find('=');
    // Works on a copy of the environment, so the test process keeps its own. The call may move the
    // list, hence the assignment.
    environment = g_environ_setenv(environment, entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), TRUE);
  }
  GError* error = nullptr;
  // Leaving the child unreaped lets stop() wait for it by pid. No path search is requested, so the
  // first argument must be a path to the program.
  const bool started = g_spawn_async_with_pipes(nullptr, args.data(), environment, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                                nullptr, &pid, nullptr, &out, nullptr, &error);
  g_strfreev(environment);
  if (started) return std::nullopt;
  std::string message = error->message;
  g_error_free(error);
  return message;
}

void stop(GPid& pid) {
  // Zero means not running. The check matters because kill(0, ...) would signal the test's own
  // process group, and the reset below makes a second stop harmless, as when stop_fake is followed
  // by the destructor.
  if (pid == 0) return;
  kill(pid, SIGTERM);
  // Waits without a time limit, so a child that ignores SIGTERM would hang the test here.
  waitpid(pid, nullptr, 0);
  g_spawn_close_pid(pid);
  pid = 0;
}

}  // namespace

FakeBluezSession::~FakeBluezSession() {
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  // The fake goes first, while its bus is still up. After start_script only the helper has a pid,
  // so the first two stops do nothing.
  stop_fake();
  stop(bus_pid_);
  stop(helper_pid_);
}

std::optional<std::string> FakeBluezSession::missing() {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) return "no /usr/bin/dbus-daemon";
  gint status = 0;
  const gchar* argv[] = {"/usr/bin/python3", "-c", "import dbus, dbus.mainloop.glib, gi.repository.GLib", nullptr};
  // `status` is set only when the spawn itself succeeds, so it is checked second; a failed import
  // shows up as a non-zero exit.
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, nullptr,
                    nullptr, &status, nullptr) ||
      !g_spawn_check_wait_status(status, nullptr)) {
    return "no Python dbus and GLib bindings for /usr/bin/python3";
  }
  return std::nullopt;
}

std::optional<std::string> FakeBluezSession::start(bool with_fake, const std::vector<std::string>& fake_arguments) {
  int out = -1;
  // With --nofork the daemon stays in the spawned process, so bus_pid_ is the pid to stop.
  if (auto failed = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, bus_pid_, out)) {
    return failed;
  }
  const auto address = first_line(out);
  if (!address || address->empty()) return "dbus-daemon printed no address";
  address_ = *address;
  connection_ = connect();
  if (connection_ == nullptr) return "no connection to the private bus";
  if (!with_fake) return std::nullopt;

  std::vector<std::string> argv = {"/usr/bin/python3", IVRA_TEST_SUPPORT "/fake_bluez.py"};
  argv.insert(argv.end(), fake_arguments.begin(), fake_arguments.end());
  // The variable makes the D-Bus library treat the private bus as the system bus, so the fake does
  // not reach the machine's real one.
  if (auto failed = spawn(argv, {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, fake_pid_, out)) return failed;
  // An empty optional also differs from "ready", so a timeout and a wrong line both fail here.
  if (first_line(out) != "ready") return "the fake BlueZ did not start";
  return std::nullopt;
}

std::optional<std::string> FakeBluezSession::start_script(const std::string& script) {
  int out = -1;
  if (auto failed = spawn({IVRA_TEST_SUPPORT "/fake-bluez-session", script}, {}, helper_pid_, out)) return failed;
  const std::string prefix = "DBUS_SYSTEM_BUS_ADDRESS=";
  const auto line = first_line(out);
  if (!line || !line->starts_with(prefix)) return "fake-bluez-session printed no address";
  address_ = line->substr(prefix.size());
  connection_ = connect();
  if (connection_ == nullptr) return "no connection to the private bus";
  return std::nullopt;
}

void FakeBluezSession::stop_fake() { stop(fake_pid_); }

GDBusConnection* FakeBluezSession::connect() const {
  // Opens a separate connection rather than GIO's shared one, so closing it affects no other user.
  // The message bus flag makes GDBus register with the daemon, which calls to named services need.
  return g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

GVariant* FakeBluezSession::control(const char* method, GVariant* parameters) const {
  GError* error = nullptr;
  // A floating `parameters` is consumed by the call; the caller must unref the reply.
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.bluez", "/org/ivra/fake", "org.ivra.FakeBluez", method,
                                                parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr, &error);
  if (reply == nullptr) {
    ADD_FAILURE() << "fake BlueZ " << method << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

GVariant* FakeBluezSession::property(const std::string& path, const char* interface, const char* name) const {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.bluez", path.c_str(),
                                                "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr, &error);
  if (reply == nullptr) {
    ADD_FAILURE() << "fake BlueZ " << path << " " << name << ": " << error->message;
    g_error_free(error);
    return nullptr;
  }
  GVariant* value = nullptr;
  // Unpacks the variant and takes a new reference to the inner value, so the reply can be released
  // while the caller owns the result.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// The result is a floating reference, taken over by the container or call it is passed to. The
// variant holds its own reference to the copied bytes, so the local one is dropped.
GVariant* byte_array(const std::vector<std::uint8_t>& bytes) {
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, data, TRUE);
  g_bytes_unref(data);
  return value;
}

}  // namespace ivra::ble::testing
