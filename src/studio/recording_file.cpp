/*
 * Claims a free capture name by trying to create each candidate in turn, so the creation itself,
 * not an earlier check, decides whether a name is taken.
 */
#include "studio/recording_file.hpp"

#include "capture/helpers.hpp"

namespace ivra::studio {

std::expected<RecordingFile, std::string> create_recording_file(const std::filesystem::path& folder,
                                                                std::string_view stem, std::string_view tail) {
  for (unsigned n = 1;; ++n) {
    std::string rest(tail);
    if (n > 1) rest += "-" + std::to_string(n);
    rest += ".capture.jsonl";
    std::filesystem::path path = folder / capture::fitted_file_name(stem, rest);
    auto created = create_new(path);
    if (created) return RecordingFile{std::move(*created), std::move(path)};
    // Only a taken name leads to the next number; another error, such as a missing folder, would
    // otherwise repeat without end.
    if (created.error() != std::errc::file_exists) return std::unexpected(path.string() + ": " + created.error().message());
  }
}

}  // namespace ivra::studio
