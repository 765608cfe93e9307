// ivra-studio-app [--registry DIR] [--captures DIR] [--capture FILE]
//
// The desktop app: settles its folders, starts the studio server in this
// process and shows the server's page in its window; when the start fails,
// the reason goes to standard error and into an error page in the window.
// Closing the window or Quit ends the app and stops the server first.
// Without a display it says why on standard error and ends with status 1.
#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "app/error_page.hpp"
#include "app/folders.hpp"
#include "app/identity.hpp"
#include "app/options.hpp"
#include "app/startup.hpp"
#include "app/window.hpp"
#include "ble/bluez_central.hpp"
#include "studio/start.hpp"

namespace {

using namespace ivra;

// The started server, held from the start until the app's exit stops it.
struct ServerSlot {
  std::mutex mutex;
  std::optional<studio::Running> running;
};

struct AppState {
  explicit AppState(std::span<char* const> program_args) : args(program_args) {}
  std::span<char* const> args;
  studio::Runtime runtime;
  ServerSlot server_slot;
  bool set_up = false;
};

// Runs once when GTK is ready: the start, then the window on the page or
// on the error page.
void setup_app(GtkApplication* app, gpointer data) {
  AppState& state = *static_cast<AppState*>(data);
  if (std::exchange(state.set_up, true)) return;
  auto running = app::start_studio(state.runtime, app::read_options(state.args), app::system_places(),
                                   app::studio_port, ble::bluez_system_central);
  if (!running) {
    std::cerr << "Ivra Studio: " << running.error() << std::endl;
    app::open_main_window(app, app::html_data_url(app::error_page(running.error())));
    return;
  }
  const std::string url = running->url;
  {
    std::lock_guard lock(state.server_slot.mutex);
    state.server_slot.running = std::move(*running);
  }
  app::open_main_window(app, url);
}

// At the exit: the server stops before the process ends. Open event
// streams do not hold it up: the stop ends them within its grace time.
void stop_server(ServerSlot& slot) {
  std::optional<studio::Running> running;
  {
    std::lock_guard lock(slot.mutex);
    running.swap(slot.running);
  }
  if (running) (void)running->stop();
}

// Why no display could be opened, for the person who started the app.
std::string no_display_reason() {
  std::string tried;
  for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = g_getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    tried += std::string(tried.empty() ? "" : ", ") + variable + "=" + value;
  }
  if (tried.empty()) return "no display to open (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  return "cannot open the display (" + tried + ")";
}

}  // namespace

int main(int argc, char** argv) {
  AppState state(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  g_set_application_name(std::string(app::product_name).c_str());
  // GTK would end the process itself, with only its own warning, when it
  // finds no display; ask first and say why.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "Ivra Studio could not start: " << no_display_reason() << std::endl;
    return EXIT_FAILURE;
  }
  // Not unique: a second app starts its own server (on another port) and
  // window instead of handing its arguments to the first.
  GtkApplication* app = gtk_application_new(app::app_id, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(setup_app), &state);
  // The options are ours alone: GTK sees the program name only.
  char* program_only[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, program_only);
  stop_server(state.server_slot);
  g_object_unref(app);
  return status;
}
