/*
 * Sorts an address by the parts parse_url gives; the first test that matches decides, and text
 * that does not parse is refused.
 */
#include "app/navigation.hpp"

#include "app/url.hpp"

namespace ivra::app {

namespace {

bool local(const UrlParts& url) { return url.host == "127.0.0.1"; }

}  // namespace

Navigation navigation_rule(std::string_view text) {
  const auto url = parse_url(text);
  if (!url) return Navigation::refuse;
  if (url->scheme == "about" || url->scheme == "data") return Navigation::load;
  if (url->scheme == "blob") {
    const auto inner = parse_url(url->after_scheme);
    return inner && local(*inner) ? Navigation::load : Navigation::refuse;
  }
  // Must precede the next test, which would hand the server's own http page to the opener.
  if (local(*url)) return Navigation::load;
  if (url->scheme == "http" || url->scheme == "https" || url->scheme == "mailto") return Navigation::open;
  return Navigation::refuse;
}

}  // namespace ivra::app
