// The on-demand reader against the positioned reader: on every line it
// takes it must give the positioned reader's line, and it must never take a
// line the positioned reader refuses. Lines of the writer, of the fixtures,
// and a few thousand generated ones, valid and damaged, damaged values
// under unknown keys included.
#include "capture/quick_line.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "capture/reader.hpp"
#include "capture/writer.hpp"
#include "line_cases.hpp"
#include "text/unicode.hpp"

namespace ivra::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// Compares the two readers on `text`; returns whether the quick one took it.
// The quick reader reads the line from a copy and again where it lies in a
// buffer, followed by bytes that would end it differently (close a text, an
// object or an array) if it read past its end: both ways must agree.
bool agrees(QuickLineReader& quick, std::string_view text) {
  std::vector<Line> fast;
  const bool taken = quick.read(text, fast);
  EXPECT_EQ(fast.size(), taken ? 1u : 0u) << text;
  std::string buffer(text);
  while (buffer.size() < text.size() + QuickLineReader::kPadding) buffer += "\"}]}1\n";
  std::vector<Line> in_place;
  EXPECT_EQ(quick.read(std::string_view(buffer).substr(0, text.size()), in_place, buffer.size() - text.size()), taken)
      << text;
  if (taken && !fast.empty() && !in_place.empty()) {
    EXPECT_EQ(in_place.front(), fast.front()) << text;
  }
  const auto positioned = read_line(text);
  if (taken) {
    EXPECT_TRUE(positioned.has_value()) << "taken, but refused by the positioned reader: " << text;
    if (positioned && !fast.empty()) {
      EXPECT_EQ(fast.front(), *positioned) << text;
    }
  }
  return taken;
}

std::vector<std::string> fixture_lines() {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(IVRA_FIXTURES)) {
    if (!entry.path().string().ends_with(".jsonl")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(QuickLine, WriterLinesAndFixturesReadAsThePositionedReaderReadsThem) {
  QuickLineReader quick;
  for (const auto& c : line_cases()) {
    const bool taken = agrees(quick, c.text);
    // The common lines of the writer take the fast way (escaped texts and
    // headers need not).
    const bool common = c.line.type() != Line::Type::header && c.text.find('\\') == std::string::npos;
    EXPECT_EQ(taken, common) << c.label;
  }
  const std::vector<std::string> lines = fixture_lines();
  ASSERT_GT(lines.size(), 20u);
  std::size_t taken = 0;
  for (const std::string& line : lines) taken += agrees(quick, line);
  EXPECT_GT(taken, 10u);
}

// Hand-picked lines at the edges of what the two parsers accept.
// Numbers of more digits than a 64-bit mantissa holds read as the C
// library reads them, the one correctly rounded value, whichever reader
// takes their line: as a note's value, a confirmation's values, and in a
// whole capture text.
TEST(QuickLine, LongNumbersReadExactly) {
  const std::string_view numbers[] = {
      "0.95000000000000000000",
      "-0.95000000000000000000",
      "0.1000000000000000000000000001",
      "0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000000001234",
      "0.99999999999999999999",
      "12345678901234567890.5",
      "1234567890123456789012345678901234567890",
      "-1234567890123456789012345678901234567890",
      "9007199254740993.0000000000000000001",
      "1.00000000000000000000000e3",
      "95000000000000000000000e-23",
      "0.3000000000000000444089209850062616169452667236328125",
      "2.22507385850720113605740979670913197593481954e-308",
      "1.79769313486231570814527423731704356798070567525844996e308",
  };
  QuickLineReader quick;
  const std::string header =
      R"({"type":"header","format":"ivra-capture","version":1,"tool":"t","host":"h","started":"s","device":{}})";
  for (const std::string_view n : numbers) {
    const double exact = std::strtod(std::string(n).c_str(), nullptr);
    const std::string note = R"({"type":"note","t":1,"text":"x","values":{"p":)" + std::string(n) + "}}";
    const std::string confirm = R"({"type":"confirm","t":2,"source_id":"s","field":"f","shown":)" + std::string(n) +
                                R"(,"console":)" + std::string(n) + R"(,"ok":true})";
    agrees(quick, note);
    agrees(quick, confirm);
    const auto lines = read_text(header + "\n" + note + "\n" + confirm + "\n");
    ASSERT_TRUE(lines) << n << ": " << lines.error();
    ASSERT_EQ(lines->size(), 3u) << n;
    EXPECT_EQ(lines->at(1).note()->values.at("p"), exact) << n;
    EXPECT_EQ(lines->at(2).confirm()->shown, exact) << n;
    EXPECT_EQ(lines->at(2).confirm()->console, exact) << n;
    const auto positioned = read_line(note);
    ASSERT_TRUE(positioned) << n;
    EXPECT_EQ(positioned->note()->values.at("p"), exact) << n;
  }
}

TEST(QuickLine, EdgesOfTheTwoParsers) {
  const std::string note = R"({"type":"note","t":1,"text":"x","values":{"p":)";
  const std::string_view numbers[] = {
      "0", "-0", "1", "-1", "0.5", "-0.0", "1e16", "1E-5", "0.1e1", "1e-400", "-1e-400", "1e400", "-1e400",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "123456789012345678901234567890", "9007199254740993", "4.9e-324", "2.2250738585072011e-308",
      "1.7976931348623157e308", "1.7976931348623159e308", "01", "-01", "1.", ".5", "+1", "1e", "1e+", "0x10",
      "NaN", "Infinity", "-", "--1", "1.5.5", "1e5e5", "00", "0e0", "-0e-0", "1E+2",
  };
  QuickLineReader quick;
  for (std::string_view n : numbers) {
    agrees(quick, note + std::string(n) + "}}");
    agrees(quick, R"({"type":"confirm","t":1,"source_id":"s","field":"f","shown":)" + std::string(n) + R"(,"ok":true})");
    agrees(quick, R"({"type":"packet","t":)" + std::string(n) + R"(,"kind":"adv","rssi":)" + std::string(n) + "}");
  }
  const std::string_view lines[] = {
      "\xEF\xBB\xBF{\"type\":\"note\",\"t\":1,\"text\":\"x\"}",
      R"({"type":"note","t":1,"text":"x",})",
      R"({"type":"note","t":1,"text":"x"},)",
      R"({"type":"note","t":1,"text":"x"} {})",
      R"({"type":"note","t":1,"text":"x"}])",
      R"({"type":"note","t":1,"text":"x"}})",
      R"({"type":"note","t":1 "text":"x"})",
      R"({"type":"note","t":1,"text""x"})",
      R"({"type":"note","t":1,"text":"x")",
      R"({"type":"note","t":1,"text":"x","values":{"a":1,}})",
      R"({"type":"note","t":1,"text":"x","values":{"a":1 "b":2}})",
      R"({"type":"note","t":1,"text":"x","values":{"a":1,"a":2}})",
      R"({"type":"note","t":1,"text":"x","values":{"a\u0000":1}})",
      R"({"type":"note","t":1,"text":"x\ud800"})",
      R"({"type":"note","t":1,"text":"x\udc00"})",
      R"({"type":"note","t":1,"text":"\u00e9"})",
      R"({"type":"note","t":1,"text":"x","x":01})",
      R"({"type":"note","t":1,"text":"x","x":[1,}})",
      R"({"type":"note","t":1,"text":"x","x":"\q"})",
      R"({"type":"note","t":1,"text":"x","x":tru})",
      R"({"type":"note","t":1,"text":"x","x":"\ud800"})",
      R"({"type":"note","t":1,"text":"x","x":1e999})",
      R"({"type":"note","t":1,"text":"x","x":{"a":1,"a":2}})",
      R"({"type":"packet","t":1,"kind":"adv","rssi":32768})",
      R"({"type":"packet","t":1,"kind":"adv","rssi":-32769})",
      R"({"type":"packet","t":1,"kind":"adv","rssi":-0})",
      R"({"type":"packet","t":-0,"kind":"adv"})",
      R"({"type":"packet","t":1,"kind":"adv","name":null})",
      R"({"type":"packet","t":1,"kind":"adv","service_data":{"a":"b","a":"c"}})",
      R"({"type":"packet","t":1,"kind":"adv","service_data":{"a":1}})",
      R"({"type":"packet","t":1,"kind":"ADV"})",
      R"({"type":"packet","t":1,"t":2,"kind":"adv"})",
      R"({"type":"packet","t":1,"kind":"adv","type":"packet"})",
      R"({"type":"packet","kind":"adv"})",
      R"({"type":"confirm","t":1,"source_id":"s","field":"f","shown":1,"ok":truex})",
      R"({"type":"confirm","t":1,"source_id":"s","field":"f","shown":1,"ok":True})",
      R"({"type":"confirm","t":1,"source_id":"s","field":"f","shown":1,"console":null,"ok":false})",
      R"({"type":"confirm","t":1,"source_id":"s","field":"f","shown":1})",
      R"({"type" : "note" , "t" : 1 , "text" : "x" })",
      "\t{\"type\":\"note\",\"t\":1,\"text\":\"x\"} \r",
      "{\"type\":\"note\",\"t\":1,\"text\":\"a\x01\"}",
      R"({"type":"Note","t":1,"text":"x"})",
      R"({"t":1,"type":"note","text":"x"})",
      R"(["note",1,"x"])",
      R"({"type":"header","format":"ivra-capture","version":1,"tool":"t","host":"h","started":"s","device":{}})",
  };
  for (std::string_view line : lines) agrees(quick, line);
  // A NUL after the object, with or without text after it, is no line.
  for (std::string_view line : {"{\"type\":\"note\",\"t\":1,\"text\":\"x\"}\x00"sv,
                                 "{\"type\":\"note\",\"t\":1,\"text\":\"x\"}\x00junk"sv,
                                 "{\"type\":\"note\",\"t\":1,\"text\":\"x\"} \x00{}"sv}) {
    EXPECT_FALSE(agrees(quick, line)) << line;
    EXPECT_FALSE(read_line(line)) << line;
  }

  // A byte that ends or escapes a text, or may not stand in one, at every
  // place in the first words of a text and of a key: the texts are searched
  // several bytes at a time. Plain bytes (DEL, UTF-8) keep the fast way.
  struct Byte {
    std::string_view spelled;
    bool plain;
  };
  const Byte bytes[] = {{"\\\\", false}, {"\\\"", false}, {"\\u0041", false}, {"\x01", false},
                        {"\x1f", false},    {"\t", false},     {"\x7f", true},       {"\xC3\xA9", true}};
  for (const Byte& b : bytes) {
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string text = std::string(at, 'a') + std::string(b.spelled) + std::string(17 - at, 'b');
      EXPECT_EQ(agrees(quick, R"({"type":"note","t":1,"text":")" + text + "\"}"), b.plain) << text;
      EXPECT_EQ(agrees(quick, R"({"type":"note","t":1,"text":"x","values":{")" + text + "\":1}}"), b.plain) << text;
    }
  }
}

// ------------------------------------------------------- generated lines

struct LineMaker {
  std::mt19937_64 rng;

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  bool chance(std::size_t one_in) { return below(one_in) == 0; }

  std::string word() {
    static const std::string_view words[] = {"2ad2", "power", "KICKR", "", "a b", "caf\xC3\xA9", "x\"y", "\\", "1826",
                                             "t", "type", "\xF0\x9F\x9A\xB4", "line\nbreak"};
    return std::string(words[below(std::size(words))]);
  }

  double number() {
    static const double numbers[] = {0.0, -0.0, 1.0, -2.5, 150.0, 90.5, 1e16, 5e-6, 0.1, 123456789012345.6, -1.5e-7,
                                     1e300, 4.9e-324, 18446744073709551615.0, 3.0};
    return numbers[below(std::size(numbers))];
  }

  Line line() {
    switch (below(3)) {
      case 0: {
        Line::Packet p{.t = chance(5) ? 18446744073709551615u : below(1u << 30),
                       .kind = static_cast<PacketKind>(below(4))};
        if (chance(2)) p.name = word();
        if (chance(2)) p.rssi = static_cast<std::int16_t>(static_cast<int>(below(65536)) - 32768);
        if (chance(3)) p.mfr = word();
        for (std::size_t i = below(3); i > 0; --i) p.service_data[word()] = word();
        if (chance(2)) p.chr = word();
        if (chance(2)) p.data = word();
        return Line{p};
      }
      case 1: {
        Line::Note n{.t = below(1u << 20), .text = word()};
        for (std::size_t i = below(4); i > 0; --i) n.values[word()] = number();
        return Line{n};
      }
      default: {
        Line::Confirm c{.t = below(1000), .source_id = word(), .field = word(), .shown = number(), .ok = chance(2)};
        if (chance(2)) c.console = number();
        return Line{c};
      }
    }
  }

  // A written line, sometimes with an unknown key (of a good or a damaged
  // value), a repeated key, a null or a key moved, then sometimes damaged.
  std::string text() {
    std::string out;
    (void)write_line(out, line());
    out.pop_back();  // the "\n"
    static const std::string_view extras[] = {
        R"("x":1)",      R"("x":{"a":[1,2,{"b":null}]})", R"("x":01)",  R"("x":[1,})",  R"("x":"\q")",
        R"("x":tru)",    R"("x":"\ud800")",              R"("x":1e999)", R"("t":5)",    R"("text":null)",
        R"("name":null)", R"("console":null)",            R"("kind":{"adv":null})", R"("type":"note")",
    };
    if (chance(4)) {
      const std::size_t at = out.find(',');
      if (at != std::string::npos) out.insert(at + 1, std::string(extras[below(std::size(extras))]) + ",");
    }
    if (chance(8)) {
      // "type" moved to the end.
      const std::size_t comma = out.find(',');
      if (comma != std::string::npos) {
        const std::string type = out.substr(1, comma - 1);
        out.erase(1, comma);
        out.insert(out.size() - 1, "," + type);
      }
    }
    static const char damage[] = {'{', '}', '[', ']', ',', ':', '"', '\\', '0', '-', '1', 'e', 'E', '.', '+',
                                  ' ', '\t', 'n', 't', '\x01', '\x7f', 'u', 'a'};
    for (std::size_t hits = chance(2) ? 1 + below(3) : 0; hits > 0 && !out.empty(); --hits) {
      const std::size_t at = below(out.size());
      const char c = damage[below(std::size(damage))];
      switch (below(3)) {
        case 0: out[at] = c; break;
        case 1: out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: out.erase(at, 1); break;
      }
    }
    return out;
  }
};

TEST(QuickLine, GeneratedLinesValidAndDamaged) {
  LineMaker maker{std::mt19937_64{7}};
  QuickLineReader quick;
  std::size_t taken = 0;
  std::size_t refused = 0;
  std::string text = R"({"type":"header","format":"ivra-capture","version":1,"tool":"t","host":"h","started":"s","device":{}})"
                     "\n";
  std::vector<Line> want = {*read_line(text.substr(0, text.size() - 1))};
  for (int i = 0; i < 6000; ++i) {
    const std::string line = maker.text();
    taken += agrees(quick, line);
    const auto positioned = read_line(line);
    refused += !positioned;
    if (positioned && line.find('\n') == std::string::npos && !text::trim_white_space(line).empty()) {
      text += line + "\n";
      want.push_back(*positioned);
    }
  }
  // Both kinds were met in numbers.
  EXPECT_GT(taken, 800u);
  EXPECT_GT(refused, 1000u);
  // A whole text of the good ones reads as the positioned reader reads each.
  EXPECT_EQ(read_text(text), want);
}

}  // namespace
}  // namespace ivra::capture
