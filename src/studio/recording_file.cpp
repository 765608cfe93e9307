#include "studio/recording_file.hpp"

namespace ivra::studio {

std::expected<RecordingFile, std::string> create_recording_file(const std::filesystem::path& folder,
                                                                std::string_view stem_and_stamp) {
  for (unsigned n = 1;; ++n) {
    std::string name(stem_and_stamp);
    if (n > 1) name += "-" + std::to_string(n);
    name += ".capture.jsonl";
    std::filesystem::path path = folder / name;
    auto created = create_new(path);
    if (created) return RecordingFile{std::move(*created), std::move(path)};
    if (created.error() != std::errc::file_exists) return std::unexpected(path.string() + ": " + created.error().message());
  }
}

}  // namespace ivra::studio
