#pragma once
// Checking a table on the session's capture and saving it with its
// evidence into the registry (Studio::check_table and Studio::save, in
// tables.cpp), and how the save names the files it wrote.
#include <filesystem>
#include <string>

namespace ivra::studio {

// `path` as the save's reply shows it: relative to the folder that holds
// `registry_folder` when it lies below it (so it begins with the registry
// folder's own name), else whole; invalid UTF-8 replaced.
std::string shown_path(const std::filesystem::path& registry_folder, const std::filesystem::path& path);

}  // namespace ivra::studio
