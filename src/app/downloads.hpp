#pragma once
// The window's download rule: the file name a download gets and a free
// place for it in the Downloads folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ivra::app {

// The name a download gets when nothing better names it.
inline constexpr std::string_view default_download_name = "recording.capture.jsonl";

// The file name in `value`: its last "/"-separated component, trailing "/"
// ignored. None when that is empty, "." or "..", holds a NUL byte or is
// longer than 255 bytes.
std::optional<std::string> file_name_in(std::string_view value);

// The file name for a download from `url` whose web view suggests
// `suggested`: the first "name" field of the URL's query (read as a form:
// "+" is a blank, "%XX" a byte) through `file_name_in`; else, for a "blob:"
// address (which names nothing), the suggested name through `file_name_in`;
// else "recording.capture.jsonl". Never empty, never holding "/".
std::string download_file_name(std::string_view url, std::string_view suggested);

// `name` numbered for the `n`-th collision: "ride (1).capture.jsonl",
// "report (2).txt", "notes (3)": the number goes before the extension (the
// last one, or ".capture.jsonl" as a whole). The stem is shortened when
// needed to stay within 255 bytes, never inside a UTF-8 character.
std::string numbered_name(std::string_view name, unsigned n);

// Creates the folder with its parents when missing, then claims the first
// free name among `name`, numbered_name(name, 1), (2), … by creating an
// empty file there exclusively: an existing file, folder or link (even one
// to nothing) is never replaced or followed. Gives the claimed path, which
// the download may then overwrite, or the reason nothing was claimed.
std::expected<std::filesystem::path, std::string> claim_download_path(const std::filesystem::path& folder,
                                                                      std::string_view name);

}  // namespace ivra::app
