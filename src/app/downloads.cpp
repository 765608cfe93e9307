/*
 * Picks a file name for a download and reserves it on disk. A name from the URL's query or from
 * the web view passes through file_name_in, which cuts it down to one path component.
 * claim_download_path then tries that name and its numbered variants until an exclusive create
 * succeeds. It does not check the name again, so callers pass it one that download_file_name made.
 */
#include "app/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/folders.hpp"
#include "app/url.hpp"
#include "studio/body.hpp"
#include "text/os_error.hpp"

namespace ivra::app {

namespace fs = std::filesystem;
using text::os_error_text;

namespace {

constexpr std::size_t max_name_bytes = 255;
constexpr unsigned max_numbered = 10'000;

}  // namespace

std::optional<std::string> file_name_in(std::string_view value) {
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  if (const std::size_t slash = value.rfind('/'); slash != std::string_view::npos) value.remove_prefix(slash + 1);
  if (value.empty() || value == "." || value == ".." || value.size() > max_name_bytes ||
      value.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string download_file_name(std::string_view url, std::string_view suggested) {
  const auto parts = parse_url(url);
  if (parts && parts->query) {
    for (const auto& [key, value] : studio::form_fields(*parts->query)) {
      if (key != "name") continue;
      if (auto name = file_name_in(value)) return *name;
      // Only the first "name" field counts: when it is refused, later ones are not tried.
      break;
    }
  }
  if (parts && parts->scheme == "blob") {
    if (auto name = file_name_in(suggested)) return *name;
  }
  return std::string(default_download_name);
}

std::string numbered_name(std::string_view name, unsigned n) {
  constexpr std::string_view capture_suffix = ".capture.jsonl";
  std::size_t split = name.size();
  // A name that is nothing but the suffix fails this test and splits at its last dot, giving
  // ".capture (1).jsonl".
  if (name.size() > capture_suffix.size() && name.ends_with(capture_suffix)) {
    split = name.size() - capture_suffix.size();
  } else if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    split = dot;
  }
  std::string_view stem = name.substr(0, split);
  const std::string_view extension = name.substr(split);
  const std::string mark = " (" + std::to_string(n) + ")";
  // For " (1)" and ".capture.jsonl" this leaves 255 - 4 - 14 = 237 bytes. The comparison keeps the
  // unsigned subtraction from wrapping.
  const std::size_t room = max_name_bytes > mark.size() + extension.size()
                               ? max_name_bytes - mark.size() - extension.size()
                               : 0;
  if (stem.size() > room) {
    std::size_t cut = room;
    // Back off over continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem = stem.substr(0, cut);
  }
  return std::string(stem) + mark + std::string(extension);
}

std::expected<fs::path, std::string> claim_download_path(const fs::path& folder, std::string_view name) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(shown(folder) + ": " + os_error_text(error));
  for (unsigned n = 0; n <= max_numbered; ++n) {
    const fs::path path = folder / (n == 0 ? std::string(name) : numbered_name(name, n));
    // O_EXCL makes the test and the creation one step, so two downloads cannot claim the same
    // name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only a taken name is worth another number; other failures end the search.
    if (errno != EEXIST) return std::unexpected(shown(path) + ": " + os_error_text(errno));
  }
  return std::unexpected(shown(folder) + ": no free name for " + std::string(name));
}

}  // namespace ivra::app
