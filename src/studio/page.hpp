#pragma once
// The page files of src/page, carried inside the program (embedded when
// it is built), served as they are.
#include <string_view>

namespace ivra::studio::page {

extern const std::string_view index_html;
extern const std::string_view studio_css;
extern const std::string_view studio_js;
extern const std::string_view tester_js;
extern const std::string_view guide_md;

}  // namespace ivra::studio::page
