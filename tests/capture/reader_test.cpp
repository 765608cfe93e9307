#include "capture/reader.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "capture/writer.hpp"
#include "line_cases.hpp"

namespace ivra::capture {
namespace {

namespace fs = std::filesystem;

// Every line the writer makes reads back equal, alone and as a file.
TEST(ReadLine, ReadsBackWhatTheWriterWrote) {
  // First pass: each case is read by itself, so a failure names the one label that broke.
  for (const auto& c : line_cases()) {
    auto read = read_line(c.text);
    // An ASSERT rather than an EXPECT, because the next line dereferences the result and that is
    // undefined when it holds an error.
    ASSERT_TRUE(read.has_value()) << c.label << ": " << read.error();
    EXPECT_EQ(*read, c.line) << c.label;
  }
  // Second pass: the same lines are written one after another into a single string and read as one
  // capture. This works only while line_cases() starts with a header that read_text accepts, since
  // a capture whose first line is anything else is refused.
  std::string text;
  std::vector<Line> lines;
  for (const auto& c : line_cases()) {
    ASSERT_TRUE(write_line(text, c.line));
    lines.push_back(c.line);
  }
  // Compares the whole result with the list, so a refused text fails here too, as does a lost,
  // extra or reordered line.
  EXPECT_EQ(read_text(text), lines);
}

// Texts that are not valid UTF-8 come back with U+FFFD in place of each bad
// byte, and the rest of the line is unharmed.
TEST(ReadLine, InvalidUtf8WrittenReadsBackReplaced) {
  std::string text;
  // The byte FF can't occur in valid UTF-8, so the name holds four good letters and one bad byte.
  // The fields around it are there to show that they survive.
  ASSERT_TRUE(write_line(text, Line{Line::Packet{.t = 1, .kind = PacketKind::adv, .name = "Bike\xFF", .rssi = -3}}));
  text.pop_back();  // the "\n"
  // EF BF BD is the UTF-8 form of U+FFFD: one bad byte goes in and three come back, so the name
  // grows from 5 to 7 bytes.
  EXPECT_EQ(read_line(text), (Line{Line::Packet{.t = 1, .kind = PacketKind::adv, .name = "Bike\xEF\xBF\xBD", .rssi = -3}}));
}

// What readers accept beyond what the writer produces.
TEST(ReadLine, AcceptsOtherFormsOfTheSameLine) {
  // The expected lines name only the fields that matter; the others keep their defaults, which is
  // what a key that is null or left out must read as.
  const Line notify{Line::Packet{.t = 250, .kind = PacketKind::notify, .chr = "2ad2", .data = "4400"}};
  const Line adv{Line::Packet{.t = 0, .kind = PacketKind::adv, .name = "KICKR", .rssi = -60, .mfr = "050a",
                              .service_data = {{"1826", "0100"}}}};
  // Shared by the cases that spell the value as 5, as 0.5e1 and as a repeated key. All have to
  // arrive as the double 5.0, so an integer in the JSON is widened and not refused.
  const Line note5{Line::Note{.t = 3, .text = "p=5", .values = {{"p", 5.0}}}};
  const Line empty_note{Line::Note{.t = 3, .text = "x"}};
  // The array form of this header gives the values in the order of the fields without their keys,
  // with null for the absent company_id. The object form shuffles the keys instead, and both must
  // build this same value.
  Line::Header header{.format = "ivra-capture", .version = 1, .tool = "t", .host = "h", .started = "s",
                      .device = {.name = "n", .services = {"180d"}},
                      .gatt = {{.uuid = "180d", .characteristics = {{.uuid = "2a37", .properties = {"notify"}}}}}};
  // In the array form the tag comes first and the packet fields follow as t, kind, name, rssi,
  // mfr, service_data, chr, data. A value in the middle that is absent needs a placeholder, null
  // or {} here, to keep the later ones in position; trailing optional ones may be left off, as the
  // adv case does with chr and data. The largest t, 18446744073709551615, is 2^64 - 1 and must not
  // pass through a double, which would round it.
  const struct {
    const char* label;
    std::string_view text;
    Line want;
  } cases[] = {
      {"type last", R"({"t":250,"kind":"notify","chr":"2ad2","data":"4400","type":"packet"})", notify},
      {"keys in another order", R"({"data":"4400","type":"packet","chr":"2ad2","kind":"notify","t":250})", notify},
      {"unknown keys of any value", R"({"type":"packet","t":250,"x":{"y":[null,1.5,{"z":true}]},"kind":"notify","chr":"2ad2","data":"4400","text":7,"ok":null})", notify},
      {"null optionals", R"({"type":"packet","t":250,"kind":"notify","name":null,"rssi":null,"mfr":null,"chr":"2ad2","data":"4400"})", notify},
      {"kind as an object", R"({"type":"packet","t":250,"kind":{"notify":null},"chr":"2ad2","data":"4400"})", notify},
      {"white space around", " \t{ \"type\" : \"packet\" , \"t\" : 250 , \"kind\" : \"notify\" , \"chr\" : \"2ad2\" , \"data\" : \"4400\" } \r", notify},
      {"array form", R"(["packet",250,"notify",null,null,null,{},"2ad2","4400"])", notify},
      {"array form, trailing values left off", R"(["packet",0,"adv","KICKR",-60,"050a",{"1826":"0100"}])", adv},
      {"note, integer value", R"({"type":"note","t":3,"text":"p=5","values":{"p":5}})", note5},
      {"note, repeated value key: the later stands", R"({"type":"note","t":3,"text":"p=5","values":{"p":1,"p":5}})", note5},
      {"note, exponent", R"({"type":"note","t":3,"text":"p=5","values":{"p":0.5e1}})", note5},
      {"note, values empty", R"({"type":"note","t":3,"text":"x","values":{}})", empty_note},
      {"note, values missing", R"(["note",3,"x"])", empty_note},
      {"header, nested arrays", R"(["header","ivra-capture",1,"t","h","s",["n",null,["180d"]],[["180d",[["2a37",["notify"]]]]]])", Line{header}},
      {"header, objects", R"({"type":"header","format":"ivra-capture","version":1,"tool":"t","host":"h","started":"s","device":{"services":["180d"],"name":"n","company_id":null},"gatt":[{"characteristics":[{"properties":["notify"],"uuid":"2a37"}],"uuid":"180d"}]})", Line{header}},
      {"confirm, integer shown, null console", R"({"type":"confirm","t":1,"source_id":"s","field":"f","shown":150,"console":null,"ok":false})",
       Line{Line::Confirm{.t = 1, .source_id = "s", .field = "f", .shown = 150.0, .ok = false}}},
      {"largest t", R"({"type":"note","t":18446744073709551615,"text":""})", Line{Line::Note{.t = 18446744073709551615u}}},
      {"escaped text", R"({"type":"note","t":1,"text":"\u00e9\ud83d\udeb4\/\""})", Line{Line::Note{.t = 1, .text = "\xC3\xA9\xF0\x9F\x9A\xB4/\""}}},
  };
  for (const auto& c : cases) {
    auto read = read_line(c.text);
    // The label and the reader's own reason are printed together, since the table row can't be
    // told from the loop's line.
    ASSERT_TRUE(read.has_value()) << c.label << ": " << read.error();
    EXPECT_EQ(*read, c.want) << c.label;
  }
}

// The reasons for refusing a line, exactly as people see them.
TEST(ReadLine, RefusesBadLinesWithTheirReasons) {
  // Columns count from 1 and mostly point at the last character read. In
  // {"type":"packet","t":12.5,... the number fills columns 22 to 25, so the error says 25. A
  // missing field is reported at the closing brace of the object that lacks it, even a nested one,
  // and a kind of the wrong shape at its opening bracket. Array lengths leave out the tag:
  // ["packet",1] has length 1. The integer cases sit at the edges: 4294967296 is 2^32, one past
  // u32, and -32769 is one below i16.
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      // Not an object, or no kind.
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Line at line 1 column 1"},
      {R"(null)", "invalid type: null, expected internally tagged enum Line at line 1 column 4"},
      {R"("header")", "invalid type: string \"header\", expected internally tagged enum Line at line 1 column 8"},
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({"t":1,"text":"x"})", "missing field `type` at line 1 column 18"},
      {R"({"type":"Header"})", "unknown variant `Header`, expected one of `header`, `packet`, `note`, `confirm` at line 1 column 16"},
      {R"(["NOTE",1,"x"])", "unknown variant `NOTE`, expected one of `header`, `packet`, `note`, `confirm` at line 1 column 7"},
      {R"({"type":"note","t":1,"type":"note","text":"x"})", "duplicate field `type` at line 1 column 27"},
      // Required keys.
      {R"({"type":"packet","t":1})", "missing field `kind` at line 1 column 23"},
      {R"({"type":"packet","t":1,"mfr":"4c00"})", "missing field `kind` at line 1 column 36"},
      {R"({"type":"packet","kind":"adv"})", "missing field `t` at line 1 column 30"},
      {R"({"type":"note","t":1})", "missing field `text` at line 1 column 21"},
      {R"({"type":"confirm","t":1,"source_id":"s","field":"f","shown":1.0})", "missing field `ok` at line 1 column 64"},
      {R"({"type":"header","format":"ivra-capture","version":1,"tool":"t","host":"h","started":"s"})", "missing field `device` at line 1 column 89"},
      {R"({"type":"header","format":"ivra-capture","version":1,"tool":"t","host":"h","started":"s","device":{},"gatt":[{"uuid":"1826"}]})",
       "missing field `characteristics` at line 1 column 124"},
      {R"({"type":"header","format":"ivra-capture","version":1,"tool":"t","host":"h","started":"s","device":{},"gatt":[{"uuid":"1826","characteristics":[{"uuid":"2ad2"}]}]})",
       "missing field `properties` at line 1 column 158"},
      {R"({"type":"packet","t":1,"t":2,"kind":"adv"})", "duplicate field `t` at line 1 column 26"},
      // Integers.
      {R"({"type":"packet","t":12.5,"kind":"adv"})", "invalid type: floating point `12.5`, expected u64 at line 1 column 25"},
      {R"({"type":"packet","t":1.0,"kind":"adv"})", "invalid type: floating point `1.0`, expected u64 at line 1 column 24"},
      {R"({"type":"packet","t":1e3,"kind":"adv"})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 24"},
      {R"({"type":"packet","t":-1,"kind":"adv"})", "invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {R"({"type":"packet","t":"1","kind":"adv"})", "invalid type: string \"1\", expected u64 at line 1 column 24"},
      {R"({"type":"packet","t":1,"kind":"adv","rssi":40000})", "invalid value: integer `40000`, expected i16 at line 1 column 48"},
      {R"({"type":"packet","t":1,"kind":"adv","rssi":-32769})", "invalid value: integer `-32769`, expected i16 at line 1 column 49"},
      {R"({"type":"header","format":"ivra-capture","version":4294967296,"tool":"t","host":"h","started":"s","device":{}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 61"},
      {R"({"type":"header","format":"ivra-capture","version":-1,"tool":"t","host":"h","started":"s","device":{}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 53"},
      // Kinds.
      {R"({"type":"packet","t":1,"kind":"ADV"})", "unknown variant `ADV`, expected one of `adv`, `notify`, `read`, `write` at line 1 column 35"},
      {R"({"type":"packet","t":1,"kind":{"Notify":null}})", "unknown variant `Notify`, expected one of `adv`, `notify`, `read`, `write` at line 1 column 39"},
      {R"({"type":"packet","t":1,"kind":5})",
       "invalid type: integer `5`, expected string or map at line 1 column 31"},
      {R"({"type":"packet","t":1,"kind":null})",
       "invalid type: null, expected string or map at line 1 column 34"},
      {R"({"type":"packet","t":1,"kind":{"adv":1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 38"},
      {R"({"type":"packet","t":1,"kind":{"adv":null,"read":null}})",
       "invalid type: map, expected string or map at line 1 column 31"},
      {R"({"type":"packet","t":1,"kind":{}})",
       "invalid type: map, expected string or map at line 1 column 31"},
      {R"({"type":"packet","t":1,"kind":["adv"]})",
       "invalid type: sequence, expected string or map at line 1 column 31"},
      {R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})",
       "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"([5])",
       "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"type":"packet","t":18446744073709551616,"kind":"adv"})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 41"},
      {R"({"type":"header","format":"f","version":1,"tool":"t","host":"h","started":"s","device":"x"})",
       "invalid type: string \"x\", expected struct DeviceInfo at line 1 column 90"},
      // null only where a value may be absent.
      {R"({"type":"packet","t":null,"kind":"adv"})", "invalid type: null, expected u64 at line 1 column 25"},
      {R"({"type":"note","t":1,"text":null})", "invalid type: null, expected a string at line 1 column 32"},
      {R"({"type":"note","t":1,"text":"x","values":null})", "invalid type: null, expected a map at line 1 column 45"},
      {R"({"type":"note","t":1,"text":"x","values":{"p":null}})", "invalid type: null, expected f64 at line 1 column 50"},
      {R"({"type":"note","t":1,"text":"x","values":{"p":"5"}})", "invalid type: string \"5\", expected f64 at line 1 column 49"},
      {R"({"type":"note","t":1,"text":"x","values":[]})", "invalid type: sequence, expected a map at line 1 column 42"},
      {R"({"type":"confirm","t":1,"source_id":"s","field":"f","shown":null,"ok":true})", "invalid type: null, expected f64 at line 1 column 64"},
      {R"({"type":"confirm","t":1,"source_id":"s","field":"f","shown":1,"ok":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 73"},
      {R"({"type":"confirm","t":1,"source_id":"s","field":"f","shown":1,"ok":null})", "invalid type: null, expected a boolean at line 1 column 71"},
      {R"({"type":"packet","t":1,"kind":"adv","service_data":null})", "invalid type: null, expected a map at line 1 column 55"},
      {R"({"type":"packet","t":1,"kind":"adv","service_data":{"1826":null}})", "invalid type: null, expected a string at line 1 column 63"},
      {R"({"type":"header","format":null,"version":1,"tool":"t","host":"h","started":"s","device":{}})", "invalid type: null, expected a string at line 1 column 30"},
      {R"({"type":"header","format":"f","version":1,"tool":"t","host":"h","started":"s","device":null})", "invalid type: null, expected struct DeviceInfo at line 1 column 91"},
      {R"({"type":"header","format":"f","version":1,"tool":"t","host":"h","started":"s","device":{"services":null}})", "invalid type: null, expected a sequence at line 1 column 103"},
      {R"({"type":"header","format":"f","version":1,"tool":"t","host":"h","started":"s","device":{},"gatt":null})", "invalid type: null, expected a sequence at line 1 column 101"},
      // Array form.
      {R"(["header","ivra-capture",1])", "invalid length 2, expected struct variant Line::Header with 7 elements at line 1 column 27"},
      {R"(["packet",1])", "invalid length 1, expected struct variant Line::Packet with 8 elements at line 1 column 12"},
      {R"(["note"])", "invalid length 0, expected struct variant Line::Note with 3 elements at line 1 column 8"},
      {R"(["confirm",1,"s","f",1.5,2.5])", "invalid length 5, expected struct variant Line::Confirm with 6 elements at line 1 column 29"},
      {R"(["note",1,"x",{},5])", "invalid length 4, expected 3 elements in sequence at line 1 column 19"},
      {R"(["header","f",1,"t","h","s",{},[["180d"]]])", "invalid length 1, expected struct GattService with 2 elements at line 1 column 40"},
      {R"(["header","f",1,"t","h","s",{},[["180d",[["2a37"]]]]])", "invalid length 1, expected struct GattCharacteristic with 2 elements at line 1 column 49"},
  };
  // A null is refused differently from a missing key: a missing "values" or "gatt" is fine, yet
  // null there is an error. Cases for a new field should therefore cover both.
  for (const auto& c : cases) {
    auto read = read_line(c.text);
    // Calling error() on a result that holds a line is undefined, so the test has to stop here if
    // the text was accepted. The text itself serves as the label.
    ASSERT_FALSE(read.has_value()) << c.text;
    // The full message is compared, so any change to wording, quoting or column counting in the
    // reader shows up here and needs its row changed as well.
    EXPECT_EQ(read.error(), c.want) << c.text;
  }
}

// Faults of the JSON text itself: the reader's own wording, but always a
// failure and never a crash, however deep or long the line.
TEST(ReadLine, RefusesMalformedJson) {
  // 100000 unclosed brackets. A parser that calls itself once per level without a limit could run
  // out of stack on this, which would kill the test program instead of failing one test.
  const std::string deep(100000, '[');
  // The same depth through objects: each round adds five characters, {"a":, giving 500000 in all.
  // Objects are tested apart from arrays because a depth limit on one doesn't prove a limit on the
  // other.
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s;
  }();
  // These are views, so deep and deep_objects have to be declared before the array and outlive it.
  // The short texts each break one rule of JSON: a missing brace, text or a second object after
  // the end, a leading zero, an unknown escape, NaN, a number too large for a double, and a raw
  // tab inside a string.
  const std::string_view cases[] = {
      R"({"type":"note","t":1,"text":"x")",
      R"({"type":"note","t":1,"text":"x"} x)",
      R"({"type":"note","t":1,"text":"x"}{})",
      R"({"type":"note","t":01,"text":"x"})",
      R"({"type":"note","t":1,"text":"x\q"})",
      R"({"type":"note","t":1,"text":"x","values":{"p":NaN}})",
      R"({"type":"note","t":1,"text":"x","values":{"p":1e999}})",
      "{\"type\":\"note\",\"t\":1,\"text\":\"a\tb\"}",
      deep,
      deep_objects,
  };
  for (const auto& text : cases) {
    auto read = read_line(text);
    // Prints at most 80 characters, because the deep cases would otherwise put hundreds of
    // thousands of brackets in the log.
    ASSERT_FALSE(read.has_value()) << text.substr(0, 80);
    // Only asks that there is a reason, leaving the JSON parser free to word it as it likes.
    EXPECT_FALSE(read.error().empty());
  }
}

// A line whose object is followed by a NUL is not one JSON value, whatever
// follows the NUL; alone, inside a capture text and in a file it is refused
// where the NUL stands. A NUL written as \u0000 is text like any other.
TEST(ReadLine, ANulAfterTheObjectIsTextAfterIt) {
  using namespace std::string_literals;
  // 101 characters long, so a NUL straight after it stands at column 102. Changing this text, the
  // note (32 characters) or the packet (66) moves the columns written in the table below.
  const std::string header =
      R"({"type":"header","format":"ivra-capture","version":1,"tool":"t","host":"h","started":"s","device":{}})";
  const std::string note = R"({"type":"note","t":1,"text":"x"})";
  const std::string packet = R"({"type":"packet","t":2,"kind":"notify","chr":"2a37","data":"0048"})";
  // The part of the message that all cases share; only the column differs. The NUL is shown as
  // <U+0000>, so the message stays printable and isn't cut short when handled as a C string.
  const std::string after = "syntax error while parsing value - unexpected '<U+0000>'; expected end of input";
  // The s suffix on the literals matters: it makes a std::string of the full length, whereas a
  // plain literal would end at its first NUL and the junk after it would never reach the reader.
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {note + "\0junk"s, after + " at line 1 column 33"},
      {note + "\0"s, after + " at line 1 column 33"},
      {note + " \0{}"s, after + " at line 1 column 34"},
      {packet + "\0\0"s, after + " at line 1 column 67"},
      {header + "\0x{["s, after + " at line 1 column 102"},
  };
  for (const auto& c : cases) {
    // The whole std::string is passed, length included, so the bytes after the NUL are in the
    // reader's view. A reader that stopped at the NUL would accept the line, and the next check
    // would catch it.
    const auto line = read_line(c.line);
    ASSERT_FALSE(line) << c.error;
    EXPECT_EQ(line.error(), c.error);
    // The damaged header has to be the first line itself, whereas a damaged note or packet needs a
    // good header before it. This picks the layout and, below, the line number expected.
    const bool first = c.line.starts_with(header);
    // A good note follows in both layouts, so the bad line isn't the last one and the error can't
    // come from the end of the text.
    const auto text = read_text(first ? c.line + "\n" + note + "\n" : header + "\n" + c.line + "\n" + note + "\n");
    ASSERT_FALSE(text) << c.error;
    EXPECT_EQ(text.error(), (first ? "line 1: " : "line 2: ") + c.error);
  }

  const auto escaped = read_line(R"({"type":"note","t":1,"text":"a\u0000b"})");
  ASSERT_TRUE(escaped) << escaped.error();
  // The s suffix keeps the expected text at three characters; without it the comparison would be
  // with "a" alone.
  EXPECT_EQ(escaped->note()->text, "a\0b"s);
}

// ---------------------------------------------------------------- whole texts

constexpr std::string_view kHeader =
    R"({"type":"header","format":"ivra-capture","version":1,"tool":"ivra studio 0.2.3","host":"linux","started":"2024-05-01T10:00:00Z","device":{}})";
// Must agree with the note that the table below expects, with t 5 and text "hi".
constexpr std::string_view kNote = R"({"type":"note","t":5,"text":"hi"})";

// Lets raw literals, which can't hold escapes such as \xFF or \n, stand beside ordinary ones and
// the constants above. The parts become views, so a part given as a plain literal ends at its
// first NUL.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Capture text without a file (uploads): the same rules, reasons without a path.
TEST(ReadText, Table) {
  // studio_header() must equal what kHeader parses to, field by field; a change to either needs
  // the same change in the other.
  const Line header{studio_header()};
  const Line note{Line::Note{.t = 5, .text = "hi"}};
  using Result = std::expected<std::vector<Line>, std::string>;
  const struct {
    const char* label;
    std::string text;
    Result want;
  } cases[] = {
      {"header only", joined({kHeader, "\n"}), std::vector{header}},
      {"no final line end", joined({kHeader, "\n", kNote}), std::vector{header, note}},
      {"CRLF", joined({kHeader, "\r\n", kNote, "\r\n"}), std::vector{header, note}},
      {"blank lines", joined({"\n \t\r\n", kHeader, "\n\n\xC2\xA0\n", kNote, "\n\n"}), std::vector{header, note}},
      {"a header further down is a line", joined({kHeader, "\n", kHeader, "\n"}), std::vector{header, header}},
      {"empty", "", std::unexpected("the first line is not a capture header")},
      {"blank lines only", "\n  \r\n\t\n", std::unexpected("the first line is not a capture header")},
      {"no header", joined({kNote, "\n", kHeader}), std::unexpected("the first line is not a capture header")},
      {"version 2", R"({"type":"header","format":"ivra-capture","version":2,"tool":"t","host":"h","started":"s","device":{}})",
       std::unexpected("not a capture this tool reads (ivra-capture version 2)")},
      {"other format", R"({"type":"header","format":"other-capture","version":1,"tool":"t","host":"h","started":"s","device":{}})",
       std::unexpected("not a capture this tool reads (other-capture version 1)")},
      {"blank lines are counted", joined({"\n\n", "{\"type\":\"note\"}\n", kHeader}),
       std::unexpected("line 3: missing field `t` at line 1 column 15")},
      // A malformed line anywhere wins over a missing header.
      {"second line bad, no header", joined({kNote, "\n", "[]\n"}), std::unexpected("line 2: missing field `type` at line 1 column 2")},
      {"only the first bad line", joined({kHeader, "\n5\n[]\n"}),
       std::unexpected("line 2: invalid type: integer `5`, expected internally tagged enum Line at line 1 column 1")},
      {"bad line after a wrong version", joined({R"({"type":"header","format":"ivra-capture","version":2,"tool":"t","host":"h","started":"s","device":{}})", "\n[]"}),
       std::unexpected("line 2: missing field `type` at line 1 column 2")},
      {"invalid UTF-8", joined({kHeader, "\n", R"({"type":"note","t":5,"text":"b)", "\xFF", "\"}\n"}),
       std::unexpected("stream did not contain valid UTF-8")},
      // Lines of the common kinds, which take the fast way when valid: a
      // surrogate, an overlong form, a code point past U+10FFFF, a cut
      // sequence, each in a text the line would otherwise carry as it stands.
      {"a surrogate in a packet", joined({kHeader, "\n", R"({"type":"packet","t":1,"kind":"adv","name":"a)", "\xED\xA0\x80", "\"}\n"}),
       std::unexpected("stream did not contain valid UTF-8")},
      {"an overlong form in a packet", joined({kHeader, "\n", R"({"type":"packet","t":1,"kind":"notify","chr":")", "\xC0\xAF", "\"}\n"}),
       std::unexpected("stream did not contain valid UTF-8")},
      {"past U+10FFFF in a confirmation", joined({kHeader, "\n", R"({"type":"confirm","t":1,"source_id":")", "\xF4\x90\x80\x80", R"(","field":"power","shown":1,"ok":true})", "\n"}),
       std::unexpected("stream did not contain valid UTF-8")},
      {"a cut sequence in a note's key", joined({kHeader, "\n", kNote, "\n", R"({"type":"note","t":5,"text":"b","values":{")", "\xE2\x82", R"(":1}})", "\n"}),
       std::unexpected("stream did not contain valid UTF-8")},
  };
  for (const auto& c : cases) {
    // One comparison covers both outcomes, since each row holds either a list of lines or an
    // error.
    EXPECT_EQ(read_text(c.text), c.want) << c.label;
  }
}

// A capture cut short at any byte reads as the lines before the cut, or
// fails naming the cut line; it never crashes or invents a line.
TEST(ReadText, TruncatedAnywhere) {
  std::string text;
  std::vector<Line> lines;
  std::vector<std::size_t> ends;  // offset after each line's "\n"
  for (const auto& c : line_cases()) {
    // Takes the first case whatever it is and leaves out later headers. The loop below reads from
    // the end of that first line, so the first case has to be a header the reader accepts.
    if (c.line.type() != Line::Type::header || lines.empty()) {
      ASSERT_TRUE(write_line(text, c.line));
      lines.push_back(c.line);
      ends.push_back(text.size());
    }
  }
  // Starts after the whole first line, so the header is intact and at least one end lies at or
  // before the cut. That makes ends[whole - 1] valid below.
  for (std::size_t cut = ends.front(); cut <= text.size(); ++cut) {
    const auto read = read_text(std::string_view(text).substr(0, cut));
    // With ends at 10 and 25, a cut at 17 gives whole = 1, and the line being cut is number 2.
    std::size_t whole = 0;  // lines complete before the cut
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    // Three cuts leave no broken line: after everything, just before a line's "\n", and just after
    // one. With ends at 10 and 25 those are 25, 24 and 10. The size test comes first because
    // ends[whole] would otherwise be read past the end.
    const bool at_line_end = whole == ends.size() || cut == ends[whole] - 1 || cut == ends[whole - 1];
    if (at_line_end) {
      ASSERT_TRUE(read.has_value()) << "cut at " << cut << ": " << read.error();
      // A cut just before the "\n" still keeps that line, as its object is complete. With ends at
      // 10 and 25, cut 10 keeps 1 line, cut 24 keeps 2 although whole is 1, and cut 25 keeps 2.
      const std::size_t kept = cut == ends[whole - 1] ? whole : whole + 1;
      EXPECT_EQ(*read, std::vector<Line>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(kept))) << cut;
    } else {
      // Anywhere else the object lacks its closing brace, so success would mean that a line was
      // made up from a part.
      ASSERT_FALSE(read.has_value()) << "cut at " << cut;
      // A cut inside a character leaves invalid UTF-8, which fails as such.
      const bool splits_character = (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
      const std::string reason =
          splits_character ? "stream did not contain valid UTF-8" : "line " + std::to_string(whole + 1) + ": ";
      // Only the start is compared, since what follows the line number depends on where the JSON
      // broke off.
      EXPECT_EQ(read.error().substr(0, reason.size()), reason) << "cut at " << cut;
    }
  }
}

// Any byte of a capture overwritten by a troublesome one: the read either
// succeeds or names a line; never a crash, never a partial list.
TEST(ReadText, DamagedBytes) {
  std::string text;
  for (const auto& c : line_cases()) {
    if (c.line.type() != Line::Type::header || text.empty()) {
      ASSERT_TRUE(write_line(text, c.line));
    }
  }
  // Chosen to upset different steps: bytes that break UTF-8, a quote and a backslash that shift
  // the ends of strings, a brace, a line end that splits a line in two, and a digit and an e that
  // change numbers. The text is read once per byte and position, so the work grows with the square
  // of its length.
  for (const char bad : {'\0', '\xFF', '\x80', '"', '\\', '{', '\n', '9', 'e'}) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      std::string damaged = text;
      damaged[at] = bad;
      const auto read = read_text(damaged);
      // A success isn't checked further, because many overwrites give another valid capture, such
      // as a 9 in place of a letter inside a note's text.
      if (!read) {
        const std::string& e = read.error();
        // Lists all the forms a refusal may take. The last two arise when the damage hits the
        // first line but leaves it valid JSON, for example by changing a digit of its version.
        EXPECT_TRUE(e.starts_with("line ") || e == "stream did not contain valid UTF-8" ||
                    e == "the first line is not a capture header" || e.starts_with("not a capture this tool reads"))
            << e;
      }
    }
  }
}

// ------------------------------------------------------------------- files

class ReadFile : public testing::Test {
 protected:
  // The process id and the test name keep tests apart when several run at once. The directory is
  // removed first because an earlier run that crashed may have had the same id and left files
  // behind.
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("capture-read-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Runs after a failed ASSERT too, so a test that stops early still leaves nothing behind.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name, std::string_view contents) const {
    const fs::path path = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is handed out. Binary mode keeps "\r\n" and "\n" exactly as
    // given.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  fs::path dir_;
};

// Reads a stored capture instead of one made by the current writer, so a change made to writer and
// reader together can't hide from it.
TEST_F(ReadFile, MixedFixture) {
  const fs::path path = fs::path(IVRA_FIXTURES) / "capture" / "mixed.capture.jsonl";
  Line::Header header{.format = "ivra-capture", .version = 1, .tool = "ivra studio 0.2.3", .host = "macos",
                      .started = "2024-05-01T10:00:00Z", .device = {.name = "KICKR", .company_id = "0a05"},
                      .gatt = {{.uuid = "1826", .characteristics = {{.uuid = "2ad2", .properties = {"notify"}}}}}};
  // In the order of the lines in the stored file. The header in the middle has another format and
  // version 9 and is still accepted as a line, because only the first line is checked for those.
  const std::vector<Line> want = {
      Line{header},
      Line{Line::Packet{.t = 0, .kind = PacketKind::adv, .name = "KICKR", .rssi = -60, .mfr = "050a0102", .service_data = {{"1826", "0100"}}}},
      Line{Line::Packet{.t = 250, .kind = PacketKind::notify, .chr = "2ad2", .data = "4400"}},
      Line{Line::Packet{.t = 500, .kind = PacketKind::read, .chr = "2a29", .data = "00"}},
      Line{Line::Note{.t = 750, .text = "power=150", .values = {{"power", 150.0}}}},
      Line{Line::Note{.t = 800, .text = "nothing"}},
      Line{Line::Header{.format = "other", .version = 9, .tool = "x", .host = "y", .started = "z"}},
      Line{Line::Confirm{.t = 1000, .source_id = "ftms:live", .field = "power", .shown = 150.0, .ok = true}},
      Line{Line::Confirm{.t = 1001, .source_id = "s", .field = "f", .shown = 1.5, .console = 151.0, .ok = false}},
      Line{Line::Note{.t = 2000, .text = "caf\xC3\xA9 \xC3\xA9nd", .values = {{"a", 2.5}, {"b", 3.0}}}},
  };
  EXPECT_EQ(read_file(path), want);
}

TEST_F(ReadFile, FailuresNameThePath) {
  const std::string header = std::string(kHeader) + "\n";
  const fs::path missing = dir_ / "missing.capture.jsonl";
  // The wording and number are those of the system error ENOENT, which is 2; EISDIR below is 21. A
  // directory gets its system error, unlike a FIFO or a device, which is "not a regular file".
  EXPECT_EQ(read_file(missing), std::unexpected(missing.string() + ": No such file or directory (os error 2)"));
  EXPECT_EQ(read_file(dir_), std::unexpected(dir_.string() + ": Is a directory (os error 21)"));

  // A reason that ends in ": " is only the start of the message, used where the rest is the JSON
  // parser's wording. Any other reason is the complete text after the path.
  const struct {
    const char* name;
    std::string contents;
    std::string_view reason;
  } cases[] = {
      {"empty", "", "the first line is not a capture header"},
      {"blank", "\r\n\n   \n", "the first line is not a capture header"},
      {"note-first", joined({kNote, "\n", kHeader, "\n"}), "the first line is not a capture header"},
      {"version-2", R"({"type":"header","format":"ivra-capture","version":2,"tool":"t","host":"h","started":"s","device":{}})" "\n",
       "not a capture this tool reads (ivra-capture version 2)"},
      {"bad-third", "\n\n{\"type\":\"note\",\"t\":-1,\"text\":\"x\"}\n", "line 3: invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {"cut-short", header + R"({"type":"note","t":5,"te)", "line 2: "},
      {"utf8", header + "{\"type\":\"note\",\"t\":5,\"text\":\"\xC3\"}\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const fs::path path = file(c.name, c.contents);
    const auto read = read_file(path);
    ASSERT_FALSE(read.has_value()) << c.name;
    // The length compared is the path, 2 for the ": " after it, and the reason. This holds for
    // both kinds of reason; the check below then asks the complete ones to match to the end.
    EXPECT_EQ(read.error().substr(0, path.string().size() + 2 + c.reason.size()),
              path.string() + ": " + std::string(c.reason))
        << c.name;
    if (!std::string_view(c.reason).ends_with(": ")) {
      EXPECT_EQ(read.error(), path.string() + ": " + std::string(c.reason));
    }
  }
}

// A FIFO without a writer is refused at once instead of waiting in the open
// for a writer that may never come.
TEST_F(ReadFile, AFifoIsRefusedAtOnce) {
  using namespace std::chrono_literals;
  const fs::path fifo = dir_ / "pipe.capture.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on its own thread so that this one can give up waiting. The reference to fifo is sound
  // because the future is finished before the test returns.
  auto read = std::async(std::launch::async, [&] { return read_file(fifo); });
  if (read.wait_for(5s) != std::future_status::ready) {
    // Records the failure without leaving the test. Returning here would destroy the future, whose
    // destructor waits for the thread, and the test would hang on the very open it is meant to
    // detect.
    ADD_FAILURE() << "read_file waits on a FIFO";
    // A writer lets the waiting open go on; closing it gives the reader its end.
    ::close(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  }
  EXPECT_EQ(read.get(), std::unexpected(fifo.string() + ": not a regular file"));
}

// Reads /dev/zero with at most 512 MiB more memory and 10 s, and exits 0
// when it was refused as it should be.
[[noreturn]] void read_dev_zero_bounded() {
  // The first number in statm is the size of the process's address space in pages, which is the
  // quantity RLIMIT_AS limits.
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  // The present size is added because the limit covers what is already mapped. With 10000 pages of
  // 4096 bytes, room is 40960000 + 536870912 = 577830912 bytes.
  const auto room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{512} << 20);
  // Sets the soft and the hard limit alike. The alarm set after it covers a read that uses little
  // memory but never ends: SIGALRM kills the process, which then doesn't count as an exit with
  // code 0.
  const rlimit limit{room, room};
  ::setrlimit(RLIMIT_AS, &limit);
  ::alarm(10);
  const auto read = read_file("/dev/zero");
  // Reports through the exit code, the one thing the parent looks at. The test of read comes first
  // so that error() is called only on a failure.
  std::exit(!read && read.error() == "/dev/zero: not a regular file" ? 0 : 1);
}

// Devices are refused before anything is read: /dev/null would read as an
// empty capture, /dev/zero would fill memory without end (so it is read in
// a child whose memory and time are bounded).
TEST(ReadDevice, DevicesAreNotRead) {
  EXPECT_EQ(read_file("/dev/null"), std::unexpected(std::string("/dev/null: not a regular file")));
  // The function runs in a child process, so its memory limit, its alarm and its exit don't touch
  // the tests that follow.
  EXPECT_EXIT(read_dev_zero_bounded(), ::testing::ExitedWithCode(0), "");
}

// Lines longer than the reader's chunks, and a line end split between
// chunks, read like any other.
TEST_F(ReadFile, LongLinesAcrossChunks) {
  std::string text;
  ASSERT_TRUE(write_line(text, Line{studio_header()}));
  std::vector<Line> want = {Line{studio_header()}};
  // 3 MiB, 1 MiB and 5 bytes: two long lines and then a short one, which shows that nothing of a
  // long line is left over for the next. The size doubles as t, so a mixed-up line is easy to
  // tell.
  for (std::size_t size : {std::size_t{3} << 20, std::size_t{1} << 20, std::size_t{5}}) {
    // The two-byte character at the end puts a multi-byte sequence right before the closing quote,
    // far into the line.
    Line note{Line::Note{.t = size, .text = std::string(size, 'x') + "\xC3\xA9"}};
    ASSERT_TRUE(write_line(text, note));
    want.push_back(note);
    // Position size() - 1 is that of the final "\n", so the line now ends in "\r\n". The expected
    // note stays as it was, because the "\r" belongs to the line end and not to the line.
    text.insert(text.size() - 1, "\r");  // CRLF, the "\r" possibly at the end of a chunk
  }
  EXPECT_EQ(read_file(file("long", text)), want);
}

// Many lines over several chunks read whole and in order.
TEST_F(ReadFile, ManyShortLines) {
  std::string text;
  ASSERT_TRUE(write_line(text, Line{studio_header()}));
  const std::size_t count = 20000;
  for (std::size_t i = 0; i < count; ++i) {
    // t is the running number, which makes each packet different from the others.
    ASSERT_TRUE(write_line(text, Line{Line::Packet{.t = i, .kind = PacketKind::notify, .chr = "2ad2", .data = "00"}}));
  }
  const auto read = read_file(file("many", text));
  ASSERT_TRUE(read.has_value()) << read.error();
  // The extra one is the header. This has to hold before back() is called, which is undefined on
  // an empty list.
  ASSERT_EQ(read->size(), count + 1);
  // With the count right, the last packet must have t 19999; a line lost and another doubled
  // further up would not show here.
  EXPECT_EQ(read->back(), (Line{Line::Packet{.t = count - 1, .kind = PacketKind::notify, .chr = "2ad2", .data = "00"}}));
}

}  // namespace
}  // namespace ivra::capture
