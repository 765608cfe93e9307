#include "studio/recording_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace ivra::studio {

std::expected<RecordingFile, std::string> create_recording_file(const std::filesystem::path& folder,
                                                                std::string_view stem_and_stamp) {
  for (unsigned n = 1;; ++n) {
    std::string name(stem_and_stamp);
    if (n > 1) name += "-" + std::to_string(n);
    name += ".capture.jsonl";
    std::filesystem::path path = folder / name;
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return RecordingFile{OpenFile(fd), std::move(path)};
    if (errno != EEXIST) {
      return std::unexpected(path.string() + ": " + std::error_code(errno, std::system_category()).message());
    }
  }
}

}  // namespace ivra::studio
