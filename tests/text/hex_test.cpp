#include "text/hex.hpp"

#include <gtest/gtest.h>

namespace ivra::text {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HexDigit, EveryByte) {
  const std::string_view lower = "0123456789abcdef";
  const std::string_view upper = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    std::optional<std::uint8_t> want;
    if (const auto at = lower.find(c); at != std::string_view::npos) want = static_cast<std::uint8_t>(at);
    if (const auto at = upper.find(c); at != std::string_view::npos) want = static_cast<std::uint8_t>(at);
    EXPECT_EQ(hex_digit(c), want) << "byte " << b;
  }
}

struct UnhexCase {
  std::string_view text;
  std::expected<Bytes, std::string> want;
};

TEST(Unhex, Table) {
  const std::string odd = "hex with an odd number of digits";
  const std::string not_hex = "not hex";
  const UnhexCase cases[] = {
      {"0A ff\n10", Bytes{0x0a, 0xff, 0x10}},
      {"00ab", Bytes{0x00, 0xab}},
      {"DeAdBeEf", Bytes{0xde, 0xad, 0xbe, 0xef}},
      {" 0\t0\r\n a\fB ", Bytes{0x00, 0xab}},
      {"", Bytes{}},
      {" \t\n\f\r", Bytes{}},
      {"abc", std::unexpected(odd)},
      {"a b c", std::unexpected(odd)},
      // The count is checked before the digits.
      {"xyz", std::unexpected(odd)},
      // A vertical tab is no blank: it counts as a digit position.
      {"00\v11", std::unexpected(odd)},
      {"0g", std::unexpected(not_hex)},
      {"z0", std::unexpected(not_hex)},
      {"00zz", std::unexpected(not_hex)},
      {"0xff", std::unexpected(not_hex)},
      {"-1", std::unexpected(not_hex)},
      // Non-ASCII characters count with every byte of their UTF-8 form.
      {"\xC3\xA9", std::unexpected(not_hex)},        // é: two bytes
      {"\xC3\xA9" "a", std::unexpected(odd)},        // three bytes
      {"00\xC2\xA0" "11", std::unexpected(not_hex)},  // no-break space is no blank
      {"\xE2\x80\x83" "0", std::unexpected(not_hex)},  // em space: three bytes, plus one digit
      {std::string_view("0\0", 2), std::unexpected(not_hex)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unhex(c.text), c.want) << "text: " << testing::PrintToString(std::string(c.text));
  }
}

TEST(Unhex, ReadsBackHexText) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const std::string text = hex_text(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(unhex(text), all);
  EXPECT_EQ(hex_text(Bytes{0x00, 0xab}), "00ab");
  EXPECT_EQ(hex_text(Bytes{0x00, 0x0A, 0xFF, 0x5c}), "000aff5c");
  EXPECT_EQ(hex_text(Bytes{}), "");
}

}  // namespace
}  // namespace ivra::text
