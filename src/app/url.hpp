#pragma once
// The parts of an absolute URL that the window's rules look at, read as
// the URL standard reads them: scheme, host and query. Not a full URL
// parser: no path normalisation, no internationalised domain names.
#include <optional>
#include <string>
#include <string_view>

namespace ivra::app {

struct UrlParts {
  std::string scheme;               // lower case, without the ":"
  std::optional<std::string> host;  // IPv4 in dotted decimal, domains in ASCII lower case
  std::string after_scheme;         // everything after "scheme:" (a blob: URL's inner URL)
  std::optional<std::string> query; // after the first "?", up to a "#"
};

// The parts of the absolute URL `text`; none when it is not one (no
// scheme, or a host the standard refuses, such as an IPv4 number out of
// range). Leading and trailing controls and blanks and every tab and line
// break are dropped first. For the special schemes (http, https, ws, wss,
// ftp, file) user info and port are dropped, the host is percent-decoded,
// lower-cased and, when it ends in a number, read as an IPv4 address in
// any form the standard accepts ("0x7f.1" is 127.0.0.1). Other schemes have
// a host only after "//", taken as written.
std::optional<UrlParts> parse_url(std::string_view text);

}  // namespace ivra::app
