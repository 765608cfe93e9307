/*
 * Two one-shot questions to an X server about a window. Each opens its own connection and closes
 * it before returning, so no X state is shared between calls or left behind. A display that cannot
 * be opened gives none in both, but a window without class hint or application id still gives an
 * identity, with empty texts.
 */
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
    // The call says only that hints exist; without the PMinSize flag the two minimum fields mean
    // nothing, so they stay unset rather than 0.
    if (XGetWMNormalHints(x, id, &hints, &supplied) && (hints.flags & PMinSize)) {
      geometry->min_width = hints.min_width;
      geometry->min_height = hints.min_height;
    }
  }
  XCloseDisplay(x);
  return geometry;
}

std::optional<WindowIdentity> window_identity(const std::string& display, unsigned long id) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return std::nullopt;
  WindowIdentity identity;
  XClassHint hint{};
  if (XGetClassHint(x, id, &hint)) {
    identity.instance = hint.res_name ? hint.res_name : "";
    identity.class_name = hint.res_class ? hint.res_class : "";
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  // True means only if it exists: on a server where nobody has made this atom the answer is None,
  // and the read is skipped.
  const Atom property = XInternAtom(x, "_GTK_APPLICATION_ID", True);
  if (property != None &&
      XGetWindowProperty(x, id, property, 0, 1024, False, AnyPropertyType, &type, &format, &items, &left, &data) ==
          Success &&
      data != nullptr) {
    // Only 8-bit items are text, and only then is the item count also the length in bytes.
    if (format == 8) identity.application_id.assign(reinterpret_cast<const char*>(data), items);
    XFree(data);
  }
  XCloseDisplay(x);
  return identity;
}

}  // namespace ivra::app::testing
