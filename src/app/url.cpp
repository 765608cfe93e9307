/*
 * Cuts an absolute URL into scheme, host and query so that different spellings of one host compare
 * equal. parse_url cleans the text, splits off scheme, fragment and query, then isolates the host
 * between user info and port. For special schemes the host goes on to special_host, which decodes
 * and checks it and passes numeric ones to ipv4_host. A host refused there makes the whole parse
 * fail.
 */
#include "app/url.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "text/hex.hpp"

namespace ivra::app {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool special(std::string_view scheme) {
  constexpr std::array<std::string_view, 6> schemes = {"http", "https", "ws", "wss", "ftp", "file"};
  for (std::string_view s : schemes) {
    if (s == scheme) return true;
  }
  return false;
}

// Decodes in a single pass and keeps incomplete or non-hex escapes as written: "%31" gives "1",
// "%3" stays "%3", and "%2531" gives "%31".
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const auto high = text::hex_digit(text[i + 1]);
      const auto low = text::hex_digit(text[i + 2]);
      if (high && low) {
        out += static_cast<char>(*high << 4 | *low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// One part of an IPv4 address: decimal, octal after a leading "0", hex
// after "0x"; none when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" has no digits left here and counts as 0.
  std::uint64_t value = 0;
  for (const char c : part) {
    unsigned digit = 0;
    if (ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Refuses 8 and 9 in octal, so "08" is no number.
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xffffffffull) value = 0x100000000ull;  // stays out of range, never overflows
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Drops one trailing dot, so "127.0.0.1." has four parts, while "1.." keeps an empty last part.
  // At least one part remains, which callers of back() rely on.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  const std::string_view last = split_dots(host).back();
  // All digits count even where ipv4_number refuses them: "1.09" must reach ipv4_host and fail
  // there, not pass as a domain name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// The host as an IPv4 address in dotted decimal; none when the standard
// refuses it.
std::optional<std::string> ipv4_host(std::string_view host) {
  const auto parts = split_dots(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the others leave: with two parts it must be below 1 << 24,
  // with four below 256.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // "127.1" becomes (127 << 24) + 1, printed as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 255) + "." +
         std::to_string(address >> 8 & 255) + "." + std::to_string(address & 255);
}

// A special URL's host, or none when the standard refuses it.
std::optional<std::string> special_host(std::string_view written) {
  // Decoding comes before the checks, so an escaped "/" is refused and escaped digits still count
  // as a number.
  std::string host = percent_decode(written);
  for (char& c : host) c = lower(c);
  if (host.starts_with('[')) return host;  // IPv6: never the address the rules look for
  constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
  for (const char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || forbidden.find(c) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (host.empty()) return host;
  if (ends_in_a_number(host)) return ipv4_host(host);
  return host;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // Tabs and line breaks go before the colon is sought, so a scheme broken across lines is read
  // whole.
  std::string input;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  const std::size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !ascii_alpha(input[0])) return std::nullopt;
  UrlParts url;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = input[i];
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme += lower(c);
  }
  url.after_scheme = input.substr(colon + 1);

  // A view into url.after_scheme, which must stay unchanged until the host is copied out.
  std::string_view rest = url.after_scheme;
  // The fragment goes first, so a "?" after "#" starts no query.
  rest = rest.substr(0, rest.find('#'));
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  const bool is_special = special(url.scheme);
  const auto slash = [is_special](char c) { return c == '/' || (is_special && c == '\\'); };
  std::string_view authority;
  // Any number of slashes will do, even none: "http:a/b" has host "a". A file URL needs two, like
  // the other schemes, or has no host.
  if (is_special && url.scheme != "file") {
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
    authority = rest;
  } else if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
    authority = rest.substr(2);
  } else {
    return url;
  }
  std::size_t end = 0;
  while (end < authority.size() && !slash(authority[end])) ++end;
  authority = authority.substr(0, end);
  // The last "@" ends the user info: "a@b@c" has host "c". The path is already cut off, so an "@"
  // there does not count.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    // Keeps the brackets; cutting at the first ":" would split an IPv6 address.
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }

  if (!is_special) {
    url.host = std::string(host);
    return url;
  }
  auto parsed = special_host(host);
  // Only a file URL may have an empty host.
  if (!parsed || (parsed->empty() && url.scheme != "file")) return std::nullopt;
  url.host = std::move(*parsed);
  return url;
}

}  // namespace ivra::app
