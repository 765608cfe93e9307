/*
 * Settles where the registry and the captures live, and fills a default registry folder from the
 * program's resources. settle_folders takes each folder from the options or else places it under
 * Documents. copy_missing walks the resource tree and hands each file absent from the target to
 * copy_file_in, which writes a temporary file and renames it into place, so the final name appears
 * only with its full content. Failures travel up as error codes and become text in settle_folders.
 */
#include "app/folders.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "text/os_error.hpp"
#include "text/unicode.hpp"

namespace ivra::app {

namespace fs = std::filesystem;
using text::os_error_text;

namespace {

// Reads errno, so call it before anything else can change it. In a return statement the value is
// built before the destructors run, so their close and unlink cannot alter it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes a descriptor and removes a temporary file unless told to keep it.
struct TempFile {
  int fd = -1;
  fs::path path;
  // Set only after the rename, when the temporary name is gone; on every earlier return the
  // destructor removes the file.
  bool keep = false;
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// Copies the file `source` to the free name `target`: into a temporary file
// beside it (a name the registry never reads), flushed to disk, then moved
// in only if `target` is still free. A target that appeared meanwhile is
// left as it is.
std::expected<void, std::error_code> copy_file_in(const fs::path& source, const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(last_error());
  struct CloseIn {
    int fd;
    ~CloseIn() { ::close(fd); }
  } close_in{in};
  struct stat info {};
  if (::fstat(in, &info) != 0) return std::unexpected(last_error());

  TempFile temp;
  // The same folder keeps the rename within one directory. "a.json" gives ".a.json.", six
  // characters filled in by mkostemps, then ".part", whose length is the 5 passed below.
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX.part")).string();
  temp.fd = ::mkostemps(pattern.data(), 5, O_CLOEXEC);
  if (temp.fd < 0) return std::unexpected(last_error());
  temp.path = pattern;

  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    // write may take fewer bytes than asked, so the rest is offered again from where it stopped.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(temp.fd, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      done += put;
    }
  }
  // mkostemps creates the file for its owner alone, so the source's permission bits are copied;
  // the mask drops the file type. The flush comes before the rename, so that a crash does not
  // leave the final name on unwritten data.
  if (::fchmod(temp.fd, info.st_mode & 07777) != 0 || ::fsync(temp.fd) != 0) return std::unexpected(last_error());
  if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Another process filled the name first. That counts as success, and the temporary file is
    // removed since keep is still false.
    if (errno == EEXIST) return {};
    return std::unexpected(last_error());
  }
  temp.keep = true;
  return {};
}

}  // namespace

std::expected<fs::path, std::string> user_folder(const char* xdg, const fs::path& home, std::string_view fallback) {
  if (xdg != nullptr && *xdg != '\0') return fs::path(xdg);
  if (home.empty()) return std::unexpected("unknown path");
  return home / fallback;
}

fs::path resource_folder_of(const fs::path& program) {
  // "/usr/bin/ivra-studio" gives "/usr/share/ivra-studio".
  return program.parent_path().parent_path() / "share" / "ivra-studio";
}

Places system_places() {
  // Each place is a function, so nothing is looked up until settle_folders asks for it.
  return {
      .documents =
          [] {
            const char* home = g_get_home_dir();
            return user_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS), home ? home : "", "Documents");
          },
      .downloads =
          [] {
            const char* home = g_get_home_dir();
            return user_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), home ? home : "", "Downloads");
          },
      .resources = []() -> std::expected<fs::path, std::string> {
        std::error_code error;
        const fs::path program = fs::read_symlink("/proc/self/exe", error);
        if (error) return std::unexpected(os_error_text(error));
        return resource_folder_of(program);
      },
  };
}

std::string shown(const fs::path& path) { return text::valid_utf8(path.native()); }

std::expected<void, std::error_code> copy_missing(const fs::path& source, const fs::path& target) {
  std::error_code error;
  fs::create_directories(target, error);
  if (error) return std::unexpected(error);
  fs::directory_iterator entries(source, error);
  if (error) return std::unexpected(error);
  // A failed increment turns the iterator into the end one, so the loop just stops; the check
  // after it tells an error from a finished listing.
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    const fs::path to = target / entry.path().filename();
    // The status is that of the entry itself, so a link to a folder is not descended into and a
    // cycle of links cannot make the recursion endless.
    const fs::file_status kind = entry.symlink_status(error);
    if (error) return std::unexpected(error);
    if (fs::is_directory(kind)) {
      if (auto copied = copy_missing(entry.path(), to); !copied) return copied;
      continue;
    }
    // Whatever is at the target, a dangling link included, stays as it is.
    const fs::file_status there = fs::symlink_status(to, error);
    // A missing target may be reported as an error too, but it is the very case that needs a copy.
    if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(error);
    error.clear();
    if (fs::exists(there)) continue;
    if (auto copied = copy_file_in(entry.path(), to); !copied) return copied;
  }
  if (error) return std::unexpected(error);
  return {};
}

std::expected<Folders, std::string> settle_folders(const Options& options, const Places& places) {
  // With both folders given, they are returned as they are: no lookup, no copying, and neither is
  // created here.
  if (options.registry && options.captures) return Folders{*options.registry, *options.captures};
  const auto documents = places.documents();
  if (!documents) return std::unexpected("no Documents folder: " + documents.error());
  const fs::path product = *documents / "Ivra Studio";
  Folders folders{options.registry ? fs::path(*options.registry) : product / "registry",
                  options.captures ? fs::path(*options.captures) : product / "captures"};
  // A registry named in the options is left untouched; only the default one is filled, and files
  // already there keep their content.
  if (!options.registry) {
    const auto resources = places.resources();
    if (!resources) return std::unexpected(resources.error());
    if (auto copied = copy_missing(*resources / "registry", folders.registry); !copied) {
      return std::unexpected(shown(folders.registry) + ": " + os_error_text(copied.error()));
    }
  }
  std::error_code error;
  fs::create_directories(folders.captures, error);
  if (error) return std::unexpected(shown(folders.captures) + ": " + os_error_text(error));
  return folders;
}

}  // namespace ivra::app
