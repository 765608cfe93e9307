#pragma once
// The page the window shows when the start failed, as a data: address.
#include <string>
#include <string_view>

namespace ivra::app {

// The error page's HTML for `failure`: a heading and the text in a <pre>,
// with "&", "<" and ">" escaped (in that order) and nothing else.
std::string error_page(std::string_view failure);

// "data:text/html;charset=utf-8," and `html` percent-encoded byte by byte:
// only ASCII letters, digits, "-", "_", "." and "~" stay as they are.
std::string html_data_url(std::string_view html);

}  // namespace ivra::app
