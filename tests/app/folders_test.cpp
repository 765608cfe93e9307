// Settling the working folders and seeding the registry folder from the
// shipped registry.
#include "app/folders.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "fresh_folder.hpp"

namespace ivra::app {
namespace {

namespace fs = std::filesystem;

using testing::fresh_folder;

// Runs settle_folders, user_folder, resource_folder_of and copy_missing and compares what they
// return and leave on disk. write and shipped lay out real files in a folder that fresh_folder has
// emptied, places_at answers for the folder lookups, and read and tree turn the outcome back into
// strings. Each test that touches the disk uses a folder name of its own, so leftovers of one
// cannot reach another.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the next step looks at it.
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every entry under `root` (links not followed) with a file's contents, a
// folder as "/" and a link as "-> target".
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keyed by relative path and sorted, so two trees compare equal whatever order the file system
  // lists them in.
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).string();
    // The link check has to come first: is_directory follows links, so a link to a folder would
    // otherwise be listed as "/".
    if (it->is_symlink()) {
      entries[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[relative] = "/";
    } else {
      entries[relative] = read(it->path());
    }
  }
  return entries;
}

// A shipped registry: two folders and three files.
fs::path shipped(const fs::path& folder) {
  // The result is the folder above `registry`, as the resources lookup gives it; the copy_missing
  // tests add `registry` themselves.
  const fs::path resources = folder / "resources";
  write(resources / "registry" / "fields" / "power.yaml", "power\n");
  write(resources / "registry" / "fields" / "speed.yaml", "speed\n");
  write(resources / "registry" / "tables" / "bike.yaml", "bike\n");
  return resources;
}

// The lookups hold copies of both paths, so the result does not depend on the caller's paths
// staying alive.
Places places_at(const fs::path& documents, const fs::path& resources) {
  return {.documents = [documents] { return std::expected<fs::path, std::string>(documents); },
          .downloads = [] { return std::expected<fs::path, std::string>(std::unexpected("not used")); },
          .resources = [resources] { return std::expected<fs::path, std::string>(resources); }};
}

TEST(Folders, SettleFoldersFollowsTheOptions) {
  struct Case {
    const char* label;
    Options options;
    const char* registry;  // relative to the test folder
    const char* captures;
    bool seeded;  // the registry folder got the shipped files
  };
  // Each option replaces only its own folder; the other stays under the documents folder. A
  // registry folder that was given is not seeded.
  const std::vector<Case> cases = {
      {"defaults", {}, "docs/Ivra Studio/registry", "docs/Ivra Studio/captures", true},
      {"only captures", {.registry = {}, .captures = "B", .capture = {}}, "docs/Ivra Studio/registry", "B", true},
      {"only registry", {.registry = "A", .captures = {}, .capture = {}}, "A", "docs/Ivra Studio/captures", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Emptied for each case: the first two share a registry path, so files seeded by the first
    // would let the second pass without any seeding.
    const fs::path folder = fresh_folder("settle");
    const fs::path resources = shipped(folder);
    Options options = c.options;
    // Places the relative name inside the test folder, so "A" becomes `folder / "A"` and not a
    // folder in the current directory.
    if (options.registry) options.registry = (folder / *options.registry).string();
    if (options.captures) options.captures = (folder / *options.captures).string();
    const auto folders = settle_folders(options, places_at(folder / "docs", resources));
    ASSERT_TRUE(folders) << folders.error();
    EXPECT_EQ(folders->registry, folder / c.registry);
    EXPECT_EQ(folders->captures, folder / c.captures);
    EXPECT_TRUE(fs::is_directory(folders->captures));
    EXPECT_EQ(fs::exists(folders->registry / "tables" / "bike.yaml"), c.seeded);
  }
}

TEST(Folders, BothFoldersGivenTouchNothing) {
  const fs::path folder = fresh_folder("both");
  // Both lookups set this flag, so it stays false only when neither was called.
  bool asked = false;
  const Places places{.documents = [&asked] { asked = true; return std::expected<fs::path, std::string>("/docs"); },
                      .downloads = {},
                      .resources = [&asked] { asked = true; return std::expected<fs::path, std::string>("/res"); }};
  const Options options{.registry = (folder / "A").string(), .captures = (folder / "B").string(), .capture = {}};
  const auto folders = settle_folders(options, places);
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(folders->registry, folder / "A");
  EXPECT_EQ(folders->captures, folder / "B");
  EXPECT_FALSE(asked);
  EXPECT_TRUE(fs::is_empty(folder));  // neither A nor B created
}

TEST(Folders, FailuresNameWhatFailed) {
  const fs::path folder = fresh_folder("failures");
  const fs::path resources = shipped(folder);
  write(folder / "file", "a file, not a folder");
  const auto no_documents = [] { return std::expected<fs::path, std::string>(std::unexpected("unknown path")); };
  const auto no_resources = [] { return std::expected<fs::path, std::string>(std::unexpected("no program path")); };
  // Makes a lookup that succeeds with a copy of the given path.
  const auto at = [](fs::path p) { return [p] { return std::expected<fs::path, std::string>(p); }; };

  // The documents lookup's error gets a prefix, while the resources lookup's error below comes
  // through unchanged.
  EXPECT_EQ(settle_folders({}, {.documents = no_documents, .downloads = {}, .resources = at(resources)}).error(),
            "no Documents folder: unknown path");
  EXPECT_EQ(settle_folders({}, {.documents = at(folder), .downloads = {}, .resources = no_resources}).error(),
            "no program path");
  // The captures folder cannot be made under a file.
  const Options captures_under_file{.registry = (folder / "A").string(), .captures = {}, .capture = {}};
  // With the registry given there is no seeding, so the error can only come from making the
  // captures folder.
  EXPECT_EQ(settle_folders(captures_under_file, {.documents = at(folder / "file"), .downloads = {}, .resources = {}})
                .error(),
            (folder / "file" / "Ivra Studio" / "captures").string() + ": Not a directory (os error 20)");
  // The shipped registry missing: the text names the working registry folder.
  const Options defaults{};
  EXPECT_EQ(settle_folders(defaults, {.documents = at(folder / "docs"), .downloads = {},
                                      .resources = at(folder / "nothing")})
                .error(),
            (folder / "docs" / "Ivra Studio" / "registry").string() + ": No such file or directory (os error 2)");
  // A shipped folder whose place is taken by a file ends the copy.
  write(folder / "taken" / "Ivra Studio" / "registry" / "tables", "in the way");
  // rfind with position 0 matches only at the very start, so this checks the prefix and leaves the
  // system's reason after the colon open.
  EXPECT_EQ(settle_folders(defaults, {.documents = at(folder / "taken"), .downloads = {}, .resources = at(resources)})
                .error()
                .rfind((folder / "taken" / "Ivra Studio" / "registry").string() + ": ", 0),
            0u);
}

TEST(Folders, UserFolderPrefersTheXdgFolder) {
  EXPECT_EQ(user_folder("/home/u/Papiers", "/home/u", "Documents").value(), fs::path("/home/u/Papiers"));
  EXPECT_EQ(user_folder(nullptr, "/home/u", "Documents").value(), fs::path("/home/u/Documents"));
  // An empty XDG value counts as unset and falls back to the home folder.
  EXPECT_EQ(user_folder("", "/home/u", "Downloads").value(), fs::path("/home/u/Downloads"));
  EXPECT_EQ(user_folder(nullptr, "", "Documents").error(), "unknown path");
  // The program's name and its `bin` folder are dropped: /usr/bin/ivra-studio-app gives /usr, then
  // /usr/share/ivra-studio.
  EXPECT_EQ(resource_folder_of("/usr/bin/ivra-studio-app"), fs::path("/usr/share/ivra-studio"));
  EXPECT_EQ(resource_folder_of("/b/release/bin/ivra-studio-app"), fs::path("/b/release/share/ivra-studio"));
}

TEST(CopyMissing, KeepsEditsRestoresDeletionsAndLeavesTimesAlone) {
  const fs::path folder = fresh_folder("seed");
  const fs::path source = shipped(folder) / "registry";
  const fs::path target = folder / "work";
  ASSERT_TRUE(copy_missing(source, target));
  EXPECT_EQ(tree(target), tree(source));

  // One edit, one deletion and one added file; the second copy may bring back only the deleted
  // one.
  write(target / "fields" / "power.yaml", "edited by the user\n");
  fs::remove(target / "tables" / "bike.yaml");
  write(target / "tables" / "mine.yaml", "the user's own\n");
  // Two days back, so that a rewrite would show as a recent time. The contents could not show it,
  // since speed.yaml equals its source.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(target / "fields" / "speed.yaml", old_time);

  ASSERT_TRUE(copy_missing(source, target));
  const std::map<std::string, std::string> expected = {
      {"fields", "/"},
      {"fields/power.yaml", "edited by the user\n"},
      {"fields/speed.yaml", "speed\n"},
      {"tables", "/"},
      {"tables/bike.yaml", "bike\n"},
      {"tables/mine.yaml", "the user's own\n"},
  };
  EXPECT_EQ(tree(target), expected);  // no temporary file left behind either
  EXPECT_EQ(fs::last_write_time(target / "fields" / "speed.yaml"), old_time);
}

TEST(CopyMissing, CopiesPermissions) {
  const fs::path folder = fresh_folder("modes");
  write(folder / "src" / "tool.sh", "#!/bin/sh\n");
  // A newly created file normally has no execute bits, so 0750 at the target has to come from the
  // source.
  fs::permissions(folder / "src" / "tool.sh", fs::perms(0750));
  ASSERT_TRUE(copy_missing(folder / "src", folder / "dst"));
  EXPECT_EQ(fs::status(folder / "dst" / "tool.sh").permissions(), fs::perms(0750));
}

TEST(CopyMissing, NeverWritesThroughALinkAtTheTarget) {
  const fs::path folder = fresh_folder("links");
  const fs::path source = shipped(folder) / "registry";
  const fs::path target = folder / "work";
  fs::create_directories(target / "tables");
  // A dangling link where a shipped file would go, and a link to a file.
  fs::create_symlink(folder / "outside" / "bike.yaml", target / "tables" / "bike.yaml");
  // With this folder present, a write through the dangling link would succeed and create the file,
  // which the check below would then find.
  fs::create_directories(folder / "outside");
  write(folder / "elsewhere.yaml", "kept\n");
  fs::create_directories(target / "fields");
  // Writing through this link would turn "kept" into "power".
  fs::create_symlink(folder / "elsewhere.yaml", target / "fields" / "power.yaml");

  ASSERT_TRUE(copy_missing(source, target));
  EXPECT_FALSE(fs::exists(folder / "outside" / "bike.yaml"));
  EXPECT_TRUE(fs::is_symlink(target / "tables" / "bike.yaml"));
  EXPECT_EQ(read(folder / "elsewhere.yaml"), "kept\n");
  // A link counts as present, not as an error: the copy goes on to the files that are missing.
  EXPECT_EQ(read(target / "fields" / "speed.yaml"), "speed\n");
}

TEST(CopyMissing, ACopyCutShortLeavesNothingBehind) {
  const fs::path folder = fresh_folder("cut-short");
  write(folder / "src" / "a.yaml", "a\n");
  // A link to a folder is copied as a file (its kind is read without
  // following it): the read fails after the copy has begun.
  fs::create_directories(folder / "elsewhere");
  fs::create_directory_symlink(folder / "elsewhere", folder / "src" / "b.yaml");
  const auto copied = copy_missing(folder / "src", folder / "dst");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), std::errc::is_a_directory);
  // tree throws when its root does not exist, so this also needs `dst` to have been made before
  // the failure.
  auto left = tree(folder / "dst");
  left.erase("a.yaml");  // listing order decides whether it came first
  // Neither a partial b.yaml nor a temporary file may remain.
  EXPECT_EQ(left, (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace ivra::app
