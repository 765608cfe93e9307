#include "text/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace ivra::text {
namespace {

// The shortest significant digits of a finite, non-zero |value| and the
// decimal exponent of the first digit: value = 0.d1d2d3... * 10^(point).
struct Shortest {
  std::string digits;
  int point = 0;  // position of the decimal point relative to the first digit
};

Shortest shortest(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  (void)ec;  // the buffer always fits a double
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  auto e = text.find('e');
  Shortest s;
  for (char c : text.substr(0, e)) {
    if (c != '.') s.digits.push_back(c);
  }
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  s.point = exponent + 1;
  return s;
}

// Digits laid out without an exponent; `whole_suffix` is appended when the
// value has no fractional digits.
std::string plain(const Shortest& s, bool negative, std::string_view whole_suffix) {
  std::string out;
  if (negative) out.push_back('-');
  const int n = static_cast<int>(s.digits.size());
  if (s.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-s.point), '0');
    out += s.digits;
  } else if (s.point >= n) {
    out += s.digits;
    out.append(static_cast<std::size_t>(s.point - n), '0');
    out += whole_suffix;
  } else {
    out.append(s.digits, 0, static_cast<std::size_t>(s.point));
    out.push_back('.');
    out.append(s.digits, static_cast<std::size_t>(s.point));
  }
  return out;
}

}  // namespace

std::string json_float_text(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const Shortest s = shortest(value);
  const bool negative = std::signbit(value);
  const int exponent = s.point - 1;
  if (exponent >= -5 && exponent < 16) return plain(s, negative, ".0");
  std::string out;
  if (negative) out.push_back('-');
  out.push_back(s.digits[0]);
  if (s.digits.size() > 1) {
    out.push_back('.');
    out.append(s.digits, 1);
  }
  out.push_back('e');
  out += std::to_string(exponent);
  return out;
}

std::string plain_number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  return plain(shortest(value), std::signbit(value), "");
}

}  // namespace ivra::text
