#pragma once
// Who the app is: the names and the version it shows, its desktop id and
// the window's fixed settings. The version is the program's own
// (text/version.hpp); the title is derived from it.
#include <string_view>

#include "text/version.hpp"

namespace ivra::app {

inline constexpr char product_name_text[] = "Ivra Studio";
inline constexpr std::string_view product_name = product_name_text;
inline constexpr std::string_view app_version = ivra::version;
inline constexpr std::string_view description =
    "Ivra Studio as an app with its own window: the same page and server as \u201Civra studio\u201D, without a "
    "browser or a terminal.";
// The desktop id, one name for everything a desktop ties together: the
// .desktop file (and its StartupWMClass), the installed icons, the GTK
// application id (the Wayland app id) and the X11 window class.
inline constexpr const char* app_id = "studio.ivra.IvraStudio";

namespace detail {
inline constexpr auto window_title_chars = ivra::named_version(product_name_text);
}  // namespace detail
inline constexpr const char* window_title = detail::window_title_chars.data();
inline constexpr int window_width = 1280;
inline constexpr int window_height = 860;
inline constexpr int window_min_width = 900;
inline constexpr int window_min_height = 600;

// The port the studio server tries first; another one when it is taken.
inline constexpr unsigned short studio_port = 4747;

}  // namespace ivra::app
