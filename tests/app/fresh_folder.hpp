#pragma once
// A fresh, empty folder for one test of the app's decisions.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace ivra::app::testing {

inline std::filesystem::path fresh_folder(const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / ("ivra-app-" + name);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace ivra::app::testing
