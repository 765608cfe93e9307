#pragma once
// The app's one window, `main`: a web view on the studio's page (or the
// error page) with the navigation and download rules, the app's menu and
// its shortcuts.
#include <gtk/gtk.h>

#include <string>

namespace ivra::app {

// Opens window `main` of `app` on `url`: title "Ivra Studio 0.2.3", a web
// view of 1280 x 860 at first and never under 900 x 600, the window icon,
// the header-bar menu with its shortcuts (Ctrl+W, Ctrl+Q, F11 and the
// editing keys, shown beside the items). Its X11 class (both parts) is the
// desktop id `app_id`, which `app` must have as its application id (the
// Wayland app id): docks tie the window to its launcher and icon by it.
// Navigations follow `navigation_rule`; downloads go to the Downloads
// folder under `download_file_name`, never over an existing file. Needs
// GTK started (call it from the application's activate signal).
void open_main_window(GtkApplication* app, const std::string& url);

// Hands `url` to the desktop's default opener (xdg-open, found on PATH)
// and returns at once; a failure to start it is ignored.
void open_external(const std::string& url);

}  // namespace ivra::app
