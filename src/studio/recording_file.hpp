#pragma once
// New capture files: recordings and uploads in the captures folder, and
// the evidence a saved table gets in the registry. A new capture never
// replaces a file already there: two of them named in the same second
// would otherwise overwrite the first one's data.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "studio/open_file.hpp"

namespace ivra::studio {

// A capture file just created, open for writing, and its path.
struct RecordingFile {
  OpenFile file;
  std::filesystem::path path;
};

// Creates `folder`/{stem}{tail}.capture.jsonl, exclusively (mode 0666
// before the umask); when that name exists, the first free one of
// {stem}{tail}-2.capture.jsonl, -3, ... instead. `tail` is the stamp with
// what leads to it ("-20260101-120000", "-received-..."); `stem` is cut
// as far as the name needs to fit in a file name's 255 bytes (a device's
// name alone may have 248). The folder must exist. Fails with
// "{path}: {reason}" for any other error of the system; no existing file
// is opened or changed.
std::expected<RecordingFile, std::string> create_recording_file(const std::filesystem::path& folder,
                                                                std::string_view stem, std::string_view tail);

}  // namespace ivra::studio
