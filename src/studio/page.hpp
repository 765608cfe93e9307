#pragma once
// The page files of src/page, carried inside the program (embedded when
// it is built), served as they are. The table is generated from the list
// of page routes in this module's CMakeLists.txt: adding a page file is one
// entry there.
#include <array>
#include <span>
#include <string_view>

namespace ivra::studio::page {

struct File {
  std::string_view path;          // where it is served, e.g. "/" or "/studio.js"
  std::string_view content_type;  // from its extension, with charset
  std::string_view body;          // its bytes, exactly as in the source file
};

// Every page file, in the order of the list.
extern const std::span<const File> files;

}  // namespace ivra::studio::page
