#pragma once
// The two working folders: where they are, the registry folder seeded from
// the registry that ships with the app, the captures folder created.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "app/options.hpp"

namespace ivra::app {

// A folder the platform knows, or the reason it knows none.
using FolderLookup = std::function<std::expected<std::filesystem::path, std::string>()>;

// Where the user's and the app's own folders are.
struct Places {
  FolderLookup documents;  // the user's Documents folder (need not exist)
  FolderLookup downloads;  // the user's Downloads folder (need not exist)
  FolderLookup resources;  // the app's resource folder, holding `registry`
};

// The folders the studio works in.
struct Folders {
  std::filesystem::path registry;
  std::filesystem::path captures;
};

// The user's folder `xdg_name` of the XDG user directories when `xdg` names
// one, else `home` joined with `fallback`. Fails with "unknown path" when
// it needs `home` and `home` is empty.
std::expected<std::filesystem::path, std::string> user_folder(const char* xdg, const std::filesystem::path& home,
                                                              std::string_view fallback);

// The resource folder of a program at `program`: "share/ivra-studio" beside
// the folder that holds it, the same in the build tree (bin/ beside share/)
// and in the installed package (/usr/bin beside /usr/share).
std::filesystem::path resource_folder_of(const std::filesystem::path& program);

// The places of this process: Documents and Downloads from the XDG user
// directories, else $HOME/Documents and $HOME/Downloads; the resources
// beside the running program.
Places system_places();

// `path` as people read it: its bytes, with what is not UTF-8 replaced.
std::string shown(const std::filesystem::path& path);

// Copies the tree under `source` into `target`, creating `target` and its
// folders as needed and adding only files that are missing. Whatever
// exists at a target path (a file, a folder, a link even to nothing) is
// never touched or followed. A file is copied to a temporary name in its
// folder and moved into place only while the name is still free, so a copy
// cut short leaves no partial file under the real name. Stops at the first
// failure and gives it; what was copied before stays.
std::expected<void, std::error_code> copy_missing(const std::filesystem::path& source,
                                                  const std::filesystem::path& target);

// The working folders for `options`. With both --registry and --captures
// given, exactly those and nothing else is done. Otherwise the folders
// missing from the options are "registry" and "captures" in "Ivra Studio"
// inside the Documents folder; without --registry the registry folder is
// seeded from the shipped registry by `copy_missing`, and the captures
// folder is created with its parents. Fails with the text for people:
// "no Documents folder: {reason}", the resource lookup's reason,
// "{registry folder}: {error}" or "{captures folder}: {error}".
std::expected<Folders, std::string> settle_folders(const Options& options, const Places& places);

}  // namespace ivra::app
