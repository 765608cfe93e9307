#pragma once
// Who the app is: the names and the version it shows, its desktop id and
// the window's fixed settings. The window title holds the version as a text
// of its own; a test keeps it equal to the program's version.
#include <string_view>

namespace ivra::app {

inline constexpr std::string_view product_name = "Ivra Studio";
inline constexpr std::string_view app_version = "0.2.3";
inline constexpr std::string_view description =
    "Ivra Studio as an app with its own window: the same page and server as `ivra studio`, without a browser or a "
    "terminal.";
inline constexpr std::string_view package_name = "ivra-studio-app";
// The desktop id: names the .desktop file, the installed icons and the
// GTK application.
inline constexpr const char* app_id = "studio.ivra.IvraStudio";

inline constexpr const char* window_title = "Ivra Studio 0.2.3";
inline constexpr int window_width = 1280;
inline constexpr int window_height = 860;
inline constexpr int window_min_width = 900;
inline constexpr int window_min_height = 600;

// The port the studio server tries first; another one when it is taken.
inline constexpr unsigned short studio_port = 4747;

}  // namespace ivra::app
