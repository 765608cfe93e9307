#pragma once
// What the X server says of a window, for the window tests (Xlib's macros
// stay inside x11_probe.cpp).
#include <optional>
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

}  // namespace ivra::app::testing
