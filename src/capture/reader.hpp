#pragma once
// Reading capture files and capture texts (format.hpp describes the lines).
//
// Lines end at "\n" (the last may lack it) and lose one "\r" before it;
// every physical line is counted from 1; lines that are empty or only
// Unicode white space are skipped. The first line that is not a valid line
// ends the read. The whole text is read before the header is checked, so a
// malformed line anywhere is reported before a wrong or missing header.
// Nothing limits the length or the number of lines; the work is linear in
// the size of the text.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "capture/format.hpp"

namespace ivra::capture {

// One line of JSON text (without its end) into a Line. Fails with the
// reason alone, e.g. "missing field `t`" or "duplicate field `type`", the
// JSON reader's position possibly appended.
std::expected<Line, std::string> read_line(std::string_view text);

// Capture text that came without a file (an upload) into its lines, the
// header first. Fails with the reason alone, no path: "line {n}: {reason}",
// "the first line is not a capture header", "not a capture this tool reads
// ({format} version {version})", or the text's own fault when it is not
// valid UTF-8.
std::expected<std::vector<Line>, std::string> read_text(std::string_view text);

// The capture file at `path` into its lines, the header first. Fails with
// "{path}: " and the operating system's error (text::os_error_text, e.g.
// "No such file or directory (os error 2)"), "{path}: not a regular
// file" at once for anything but a regular file or a folder (a FIFO, a
// device), or "{path}: " and one of the reasons of read_text. Never a
// partial list.
std::expected<std::vector<Line>, std::string> read_file(const std::filesystem::path& path);

}  // namespace ivra::capture
