#include "x11_probe.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ivra::app::testing {

std::optional<WindowGeometry> window_geometry(const std::string& display, unsigned long id) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return std::nullopt;
  std::optional<WindowGeometry> geometry;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(x, id, &attributes)) {
    geometry = WindowGeometry{.width = attributes.width, .height = attributes.height, .min_width = {}, .min_height = {}};
    XSizeHints hints;
    long supplied = 0;
    if (XGetWMNormalHints(x, id, &hints, &supplied) && (hints.flags & PMinSize)) {
      geometry->min_width = hints.min_width;
      geometry->min_height = hints.min_height;
    }
  }
  XCloseDisplay(x);
  return geometry;
}

}  // namespace ivra::app::testing
