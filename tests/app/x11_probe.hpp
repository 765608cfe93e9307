#pragma once
// What the X server says of a window, for the window tests (Xlib's macros
// stay inside x11_probe.cpp).
#include <optional>
#include <ostream>
#include <string>

namespace ivra::app::testing {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  std::optional<int> min_width;  // from the window's size hints, when set
  std::optional<int> min_height;
};

// The size and minimum size of window `id` on X display `display`; none
// when the display or the window cannot be read.
std::optional<WindowGeometry> window_geometry(const std::string& display, unsigned long id);

// What a desktop ties a window to its launcher by: the two parts of its
// WM_CLASS and GTK's application id (_GTK_APPLICATION_ID); empty texts for
// what is not set.
struct WindowIdentity {
  std::string instance;
  std::string class_name;
  std::string application_id;
  bool operator==(const WindowIdentity&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const WindowIdentity& identity) {
    return out << "WM_CLASS \"" << identity.instance << "\", \"" << identity.class_name << "\"; application id \""
               << identity.application_id << "\"";
  }
};

// The identity of window `id` on X display `display`; none when the
// display cannot be opened.
std::optional<WindowIdentity> window_identity(const std::string& display, unsigned long id);

}  // namespace ivra::app::testing
