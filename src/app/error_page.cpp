/*
 * Builds the HTML that tells of a failed start and packs it into a data: address, so the page
 * loads without a server.
 */
#include "app/error_page.hpp"

namespace ivra::app {

std::string error_page(std::string_view failure) {
  std::string page =
      "<body style=\"font:15px/1.5 -apple-system,Segoe UI,sans-serif;margin:48px;color:#1a202c\">"
      "<h2>Ivra Studio could not start</h2><pre style=\"white-space:pre-wrap\">";
  // One pass over the input, so the "&" of an added entity is not escaped again.
  for (const char c : failure) {
    switch (c) {
      case '&': page += "&amp;"; break;
      case '<': page += "&lt;"; break;
      case '>': page += "&gt;"; break;
      default: page += c;
    }
  }
  return page + "</pre></body>";
}

std::string html_data_url(std::string_view html) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string url = "data:text/html;charset=utf-8,";
  for (const char c : html) {
    // Where char is signed, bytes from 0x80 up would give a negative index into digits. 0xC3
    // becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '_' || byte == '.' || byte == '~';
    if (plain) {
      url += c;
    } else {
      url += '%';
      url += digits[byte >> 4];
      url += digits[byte & 15];
    }
  }
  return url;
}

}  // namespace ivra::app
