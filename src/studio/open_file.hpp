#pragma once
// An open file descriptor with one owner.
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

}  // namespace ivra::studio
