#pragma once
// The capture files on disk as the page sees them: the list of recordings
// and of the registry's evidence captures, and one recording read back by
// its file name for download. Only the disk is read; the studio is not
// locked.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ivra::studio {

// One row {"path", "name", "place", "kb", "device"} per entry whose path
// ends in ".capture.jsonl": those of `captures_folder` ("captures") first,
// then those of `registry_folder`/tables ("registry"). Each folder's rows
// are newest first by modification time; equal times keep the listing's
// order and entries without a readable time come last. `kb` counts a
// started KiB as a whole one; `device` is the device name of the file's
// first line, or null. A folder, entry or file that cannot be read leaves
// out the folder or entry, or gives 0 and null; nothing fails.
nlohmann::json capture_rows(const std::filesystem::path& captures_folder,
                            const std::filesystem::path& registry_folder);

// The whole text of the recording `name` in `captures_folder`, unchanged.
// Refuses "Not a recording's name." unless `name` is a bare file name
// ending in ".capture.jsonl" without "/", "\" or "..", so no name reaches
// outside the folder; refuses "{name}: no such recording" when the file
// cannot be read as UTF-8 text, is not a regular file, or the name holds
// a NUL byte (the system would read the name only up to it).
std::expected<std::string, std::string> recording_text(const std::filesystem::path& captures_folder,
                                                       std::string_view name);

}  // namespace ivra::studio
