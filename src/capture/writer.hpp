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
#include "capture/line_spans.hpp"

namespace ivra::capture {

// Whether write_line can write `line`: it fails only for a confirmation
// whose shown value is not finite, with the text write_line gives.
std::expected<void, std::string> writable(const Line& line);

// Appends the line and "\n" to `out`. Fails only for a confirmation whose
// shown value is not finite; `out` is then unchanged.
std::expected<void, std::string> write_line(std::string& out, const Line& line);

// Writes the line and "\n" to the open file descriptor `fd` at its current
// position, handing the whole line to the system at once (retrying partial
// writes). Fails with the operating system's error text for the first failed
// write, and writes nothing more; or as the form above, writing nothing.
std::expected<void, std::string> write_line(int fd, const Line& line);

// Writes `lines` one after another to `fd` at its current position,
// through a buffer of bounded size, so that no copy of them all is ever
// made. Fails as write_line does, at the first line that fails; the lines
// before it may have been written.
std::expected<void, std::string> write_lines(int fd, const LineSpans& lines);

// Writes all of `text` to `fd`, going on after short writes and
// interruptions. Fails with the system's error text.
std::expected<void, std::string> write_text(int fd, std::string_view text);

}  // namespace ivra::capture
