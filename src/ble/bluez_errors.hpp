#pragma once
// Failures of the system bus and of BlueZ on it, worded for the person at
// the computer. The bus's own words ("Could not connect: No such file or
// directory") name no cause a user can act on; when the cause is one of
// the usual three (no system bus, no BlueZ on it, not allowed to use
// them) the text says so and what to do, keeping the bus's words after it.
#include <glib.h>

#include <string>

namespace ivra::ble {

// The text for people of `error`, a failure of reaching the system bus or
// of a call to BlueZ over it: for the causes above, what is wrong, the
// bus's message in parentheses and what to do; for any other error its
// message alone, without the D-Bus error name GDBus puts before it.
std::string bus_error_text(const GError* error);

}  // namespace ivra::ble
