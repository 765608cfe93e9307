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

// Creates `folder`/`stem_and_stamp`.capture.jsonl, exclusively (mode 0666
// before the umask); when that name exists, the first free one of
// `stem_and_stamp`-2.capture.jsonl, -3, ... instead. The folder must
// exist. Fails with "{path}: {reason}" for any other error of the system;
// no existing file is opened or changed.
std::expected<RecordingFile, std::string> create_recording_file(const std::filesystem::path& folder,
                                                                std::string_view stem_and_stamp);

}  // namespace ivra::studio
