#pragma once
// An open file descriptor with one owner.
#include <expected>
#include <filesystem>
#include <system_error>
#include <utility>

namespace ivra::studio {

// An open file descriptor, closed when its owner goes. Move-only.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Creates the file at `path` for writing (mode 0666 before the umask) only
// when nothing stands there, not even a link to nothing: a file that
// exists is never opened, emptied or changed. The system's error otherwise
// (std::errc::file_exists for a name taken).
std::expected<OpenFile, std::error_code> create_new(const std::filesystem::path& path);

}  // namespace ivra::studio
