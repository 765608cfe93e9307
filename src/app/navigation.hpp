#pragma once
// The window's navigation rule: what may load in the window, what goes to
// the desktop's default opener, what is refused.
#include <string_view>

namespace ivra::app {

enum class Navigation {
  load,     // loads in the window
  open,     // handed to the default opener; the window stays on its page
  refuse,   // nothing happens
};

// The rule for a navigation to `url`:
// - "about:" and "data:" addresses, and any address whose host is exactly
//   127.0.0.1 once the URL standard has read it (whatever the scheme, port,
//   path or query; "localhost" and IPv6 do not count), load;
// - a "blob:" address is judged by the URL inside it: it loads when that
//   one's host is 127.0.0.1 and is refused otherwise (a blob address means
//   nothing outside the page that made it);
// - other http, https and mailto addresses open outside;
// - everything else (file:, smb:, custom handlers, text that is no URL) is
//   refused, since the page shows text that others recorded and such
//   addresses could start local programs.
Navigation navigation_rule(std::string_view url);

}  // namespace ivra::app
