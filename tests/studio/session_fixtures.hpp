#pragma once
// Small pieces the studio's tests share: a capture header as this program
// writes it and a file read back whole.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "capture/format.hpp"

namespace ivra::studio::testing {

// The header of a recording of device `name`, with its company id if any.
inline capture::Line header(std::string name, std::optional<std::string> company = std::nullopt) {
  capture::Line::Header h{.format = "ivra-capture", .version = 1, .tool = "ivra studio 0.2.3", .host = "linux",
                          .started = "2024-05-01T10:00:00Z"};
  h.device.name = std::move(name);
  h.device.company_id = std::move(company);
  return capture::Line{h};
}

// The whole text of the file at `path` (empty when it cannot be read).
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace ivra::studio::testing
