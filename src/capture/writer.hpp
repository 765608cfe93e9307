#pragma once
// Writing capture lines: compact JSON, keys in the fixed order of each kind
// (format.hpp), followed by "\n".
//
// A line is never written in a form the reader refuses:
// - a note value or a confirmation's console value that is NaN or infinite
//   is left out (as if absent), not written as null;
// - a confirmation whose shown value is not finite cannot be written at all:
//   write_line refuses it and writes nothing;
// - texts that are not valid UTF-8 (device names, values shown as text) are
//   written with each invalid sequence replaced by U+FFFD.
#include <expected>
#include <string>
#include <string_view>

#include "capture/format.hpp"

namespace ivra::capture {

// Appends the line and "\n" to `out`. Fails only for a confirmation whose
// shown value is not finite; `out` is then unchanged.
std::expected<void, std::string> write_line(std::string& out, const Line& line);

// Writes the line and "\n" to the open file descriptor `fd` at its current
// position, handing the whole line to the system at once (retrying partial
// writes). Fails with the operating system's error text for the first failed
// write, and writes nothing more; or as the form above, writing nothing.
std::expected<void, std::string> write_line(int fd, const Line& line);

// Writes all of `text` to `fd`, going on after short writes and
// interruptions. Fails with the system's error text.
std::expected<void, std::string> write_text(int fd, std::string_view text);

}  // namespace ivra::capture
