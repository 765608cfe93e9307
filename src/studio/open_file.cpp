/*
 * Creates files that must not exist yet and gives the descriptor to an owner that closes it once;
 * -1 marks an owner with nothing left to close.
 */
#include "studio/open_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ivra::studio {

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OpenFile, std::error_code> create_new(const std::filesystem::path& path) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return OpenFile(fd);
}

}  // namespace ivra::studio
