#include "registry/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "text/os_error.hpp"
#include "text/unicode.hpp"

namespace ivra::registry {
namespace {

bool is_registry_yaml_name(std::string_view name) {
  return name.size() >= 5 && text::is_valid_utf8(name) && name.ends_with(".yaml") && !name.ends_with(".vectors.yaml");
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, std::string> yaml_files(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return std::unexpected(folder.string() + ": " + text::os_error_text(error));
  std::vector<std::filesystem::path> files;
  // An entry that cannot be read ends the listing here rather than failing
  // it: what was listed so far still counts.
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (is_registry_yaml_name(name)) files.push_back(folder / name);
  }
  // All lie in one folder, so the byte order of the names is the order.
  std::sort(files.begin(), files.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return files;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK a named pipe called like a registry file would hold
  // the whole load until some other program wrote to it; with it, such an
  // entry reads as what is there now. Regular files are not affected.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(text::os_error_text(errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(text::os_error_text(error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text::is_valid_utf8(content)) return std::unexpected("stream did not contain valid UTF-8");
  return content;
}

std::expected<FieldSrc, std::string> read_field_src(std::string_view text) {
  auto field = text::read_yaml<FieldSrc>(text);
  if (!field) return std::unexpected(field.error().text());
  return std::move(*field);
}

std::expected<TableSrc, std::string> read_table_src(std::string_view text) {
  auto table = text::read_yaml<TableSrc>(text);
  if (!table) return std::unexpected(table.error().text());
  return std::move(*table);
}

std::expected<RateSrc, std::string> read_rate_src(const text::NodePtr& value) {
  auto rate = text::read_yaml_value<RateSrc>(value);
  if (!rate) return std::unexpected(rate.error().message);
  return std::move(*rate);
}

std::expected<Lock, std::string> read_lock(std::string_view text) {
  auto lock = text::read_json<Lock>(text);
  if (!lock) return std::unexpected(lock.error().text_without_path());
  return std::move(*lock);
}

}  // namespace ivra::registry
