#pragma once
// Captures as the page sees them: the list of recordings on disk and of
// the registry's evidence captures, one recording read back by its file
// name for download (these two read only the disk and lock nothing), the
// session's capture as JSON rows or as a file, and a capture someone sent,
// stored and opened as the session.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "studio/requests.hpp"
#include "studio/session.hpp"
#include "studio/studio.hpp"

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

// The most packet rows capture_json gives: the newest ones are kept.
inline constexpr std::size_t kMaxPacketRows = 20000;

// The session's capture for the page: {"session": session_json, "header":
// the first line's JSON value or null, "packets": [t, stream key, hex] per
// line packet_of gives (the last kMaxPacketRows of them; "adv" payloads
// without their 2 company-id bytes when the header names a company),
// "notes" and "confirms": those lines' JSON values, "io": [t, "read" or
// "write", chr, data] per read or write line carrying both}. All in line
// order.
nlohmann::json capture_json(const Session& session);

// capture_json of the current session, built under the studio's lock so
// that no line is added meanwhile. Refuses "Choose a device or open a
// capture first." without a session.
std::expected<nlohmann::json, std::string> session_capture(Studio& studio);

// The session's capture as a file to download: its lines written afresh
// and the name to give it.
struct CaptureFile {
  std::string text;
  std::string name;
};

// The session's lines in file form, and the last component of the
// session's file path when there is one and it is UTF-8 text, else the
// session's name through file_stem_for plus ".capture.jsonl" (the stem
// cut for the name to fit in 255 bytes). Built under
// the studio's lock. Refuses "Choose a device or open a capture first."
// without a session, or with the writer's text should a line not write.
std::expected<CaptureFile, std::string> session_file(Studio& studio);

// The stem of a received recording's file name: `name` without every
// trailing ".jsonl", then without every trailing ".capture", through
// file_stem_for.
std::string received_stem(std::string_view name);

// Checks `upload.text` as a capture (refused "That is not an Ivra
// recording: {reason}"), creates `captures_folder` with its parents
// (refused with the system's text) and writes the text unchanged to a new
// file "{stem}-received-{stamp of now}.capture.jsonl" there, never over an
// existing file (create_recording_file adds "-2", "-3", ... instead, and
// cuts a long stem).
// Gives the new file's path and the lines read from the text; a copy
// that cannot be written is refused with "{path}: {reason}" and removed
// again. Takes the upload whole, so that its text, which may be a day's
// recording, is let go as soon as it is on disk.
struct StoredUpload {
  std::filesystem::path path;
  std::vector<capture::Line> lines;
};
std::expected<StoredUpload, std::string> store_upload(const std::filesystem::path& captures_folder, UploadReq upload,
                                                      std::chrono::system_clock::time_point now);

// store_upload into the studio's captures folder, then the stored copy
// opened as the session from the lines read (Studio::open_capture, whose
// summary or refusal this gives). A copy refused by open_capture stays on
// disk.
std::expected<nlohmann::json, std::string> upload_capture(Studio& studio, UploadReq upload,
                                                          std::chrono::system_clock::time_point now);

}  // namespace ivra::studio
