// Typed records read from JSON: a tagged union of line kinds and request
// records, with serde-style messages and places.
#include <gtest/gtest.h>

#include <cmath>

#include "text/record.hpp"

namespace demo_json {

// Neither key has to be present: {} reads as no name and no services.
struct DeviceInfo {
  std::optional<std::string> name;
  std::vector<std::string> services;
};
// The reader lives in ivra::text and finds this function through the namespace of the type inside
// std::type_identity, so it must stand in the same namespace as DeviceInfo. The first text is what
// messages name as the expected shape; each entry ties a JSON key to a member.
constexpr auto describe(std::type_identity<DeviceInfo>) {
  using namespace ivra::text;
  return record<DeviceInfo>("struct DeviceInfo", defaulted("name", &DeviceInfo::name),
                            defaulted("services", &DeviceInfo::services));
}

struct GattService {
  std::string uuid;
  std::vector<std::string> characteristics;
};
// Both keys must be there. The order given here is also the order of the array form, so
// ["180d",[]] sets uuid and then characteristics.
constexpr auto describe(std::type_identity<GattService>) {
  using namespace ivra::text;
  return record<GattService>("struct GattService", required("uuid", &GattService::uuid),
                             required("characteristics", &GattService::characteristics));
}

enum class PacketKind { adv, notify, read, write };
// Matching is by exact spelling, so "ADV" is refused, and messages name the variants in the order
// of this list. A value may also be written as an object with the variant as its key and null as
// its content, as in {"notify":null}.
constexpr auto describe(std::type_identity<PacketKind>) {
  return ivra::text::enumeration<PacketKind>("enum PacketKind", {{"adv", PacketKind::adv},
                                                                 {"notify", PacketKind::notify},
                                                                 {"read", PacketKind::read},
                                                                 {"write", PacketKind::write}});
}

struct Header {
  std::string format;
  std::uint32_t version = 0;
  DeviceInfo device;
  std::vector<GattService> gatt;
};
// The first text is the value of "type" that selects this record; the second names it in messages.
// The tag does not count as an element: ["header","f"] is reported as length 1.
constexpr auto describe(std::type_identity<Header>) {
  using namespace ivra::text;
  return tagged_record<Header>("header", "struct variant Line::Header", required("format", &Header::format),
                               required("version", &Header::version), required("device", &Header::device),
                               defaulted("gatt", &Header::gatt));
}

// rssi and data are optional, so null and a missing key both read as none. rssi takes -32768 to
// 32767; 40000 is refused rather than wrapped.
struct Packet {
  std::uint64_t t = 0;
  PacketKind kind{};
  std::optional<std::int16_t> rssi;
  std::map<std::string, std::string> service_data;
  std::optional<std::string> data;
};
// In the array form the values follow the tag in this order, and trailing defaulted fields may be
// left out: ["packet", 7, "read", -40] sets t, kind and rssi, and the last two members keep their
// initial values.
constexpr auto describe(std::type_identity<Packet>) {
  using namespace ivra::text;
  return tagged_record<Packet>("packet", "struct variant Line::Packet", required("t", &Packet::t),
                               required("kind", &Packet::kind), defaulted("rssi", &Packet::rssi),
                               defaulted("service_data", &Packet::service_data), defaulted("data", &Packet::data));
}

struct Note {
  std::uint64_t t = 0;
  std::string text;
  std::map<std::string, double> values;
};
constexpr auto describe(std::type_identity<Note>) {
  using namespace ivra::text;
  return tagged_record<Note>("note", "struct variant Line::Note", required("t", &Note::t),
                             required("text", &Note::text), defaulted("values", &Note::values));
}

using Line = std::variant<Header, Packet, Note>;
// The value under "type" picks the alternative, and the fields are then read against that
// alternative's record. Messages list the tags in the order of the variant's types: header,
// packet, note. Although Line is an alias for a std type, lookup still reaches this namespace
// through the variant's template arguments.
constexpr auto describe(std::type_identity<Line>) {
  return ivra::text::tagged_union<Line>("type", "internally tagged enum Line");
}

struct Mapping {
  std::string field;
  std::string expr;
  std::optional<std::string> only_when;
};
// only_when has a default, so ["cadence","u8[4]"] is a complete array form, while ["power"] lacks
// expr and is refused with length 1.
constexpr auto describe(std::type_identity<Mapping>) {
  using namespace ivra::text;
  return record<Mapping>("struct Mapping", required("field", &Mapping::field), required("expr", &Mapping::expr),
                         defaulted("only_when", &Mapping::only_when));
}

// A missing mappings key gives an empty list, but null is refused there: having a default does not
// make a field nullable. id takes null because it is a std::optional.
struct ProposeReq {
  std::optional<std::string> id;
  std::vector<Mapping> mappings;
  std::optional<std::uint64_t> stale_after_ms;
};
constexpr auto describe(std::type_identity<ProposeReq>) {
  using namespace ivra::text;
  return record<ProposeReq>("struct ProposeReq", defaulted("id", &ProposeReq::id),
                            defaulted("mappings", &ProposeReq::mappings),
                            defaulted("stale_after_ms", &ProposeReq::stale_after_ms));
}

}  // namespace demo_json

namespace {

using ivra::text::read_json;

// Gives "read" for a line that reads, otherwise the message with its path in front, so one
// comparison covers success, wording and place.
std::string line_problem(const std::string& text) {
  auto line = read_json<demo_json::Line>(text);
  return line ? "read" : line.error().text();
}

TEST(RecordJson, ReadsEveryKindOfLine) {
  auto header = read_json<demo_json::Line>(
      R"({"type":"header","format":"ivra-capture","version":1,"device":{},"gatt":[{"uuid":"180d","characteristics":["2a37"]}]})");
  ASSERT_TRUE(header) << header.error().text();
  const auto& h = std::get<demo_json::Header>(*header);
  EXPECT_EQ(h.version, 1u);
  EXPECT_FALSE(h.device.name);
  ASSERT_EQ(h.gatt.size(), 1u);
  EXPECT_EQ(h.gatt[0].characteristics, std::vector<std::string>{"2a37"});

  // "type" last, keys in any order, unknown keys (of other kinds too) ignored,
  // null as none, a repeated map key: the later value stands.
  auto packet = read_json<demo_json::Line>(
      R"({"kind":"adv","t":18446744073709551615,"rssi":null,"text":5,"service_data":{"b":"01","a":"02","b":"03"},"type":"packet"})");
  ASSERT_TRUE(packet) << packet.error().text();
  const auto& p = std::get<demo_json::Packet>(*packet);
  EXPECT_EQ(p.t, 18446744073709551615u);
  EXPECT_FALSE(p.rssi);
  EXPECT_EQ(p.service_data, (std::map<std::string, std::string>{{"a", "02"}, {"b", "03"}}));

  auto note = read_json<demo_json::Line>(R"({"type":"note","t":5,"text":"power 150","values":{"power":150}})");
  ASSERT_TRUE(note) << note.error().text();
  EXPECT_EQ(std::get<demo_json::Note>(*note).values.at("power"), 150.0);

  // The enumeration's object form and the array form of the line.
  auto object_kind = read_json<demo_json::Line>(R"({"type":"packet","t":1,"kind":{"notify":null}})");
  ASSERT_TRUE(object_kind) << object_kind.error().text();
  EXPECT_EQ(std::get<demo_json::Packet>(*object_kind).kind, demo_json::PacketKind::notify);
  auto array = read_json<demo_json::Line>(R"(["packet", 7, "read", -40])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(std::get<demo_json::Packet>(*array).rssi, std::optional<std::int16_t>(-40));
  // Arrays nest by the same rule: [null,["180d"]] is a device without a name and with one service,
  // and [["180d",[]]] is a list of one GattService with no characteristics.
  auto nested_array = read_json<demo_json::Line>(R"(["header","ivra-capture",1,[null,["180d"]],[["180d",[]]]])");
  ASSERT_TRUE(nested_array) << nested_array.error().text();
  EXPECT_EQ(std::get<demo_json::Header>(*nested_array).device.services, std::vector<std::string>{"180d"});
}

TEST(RecordJson, LineMessages) {
  // The limits are tested just past their edge: 4294967296 is 2^32, one more than a u32 holds. The
  // spelling decides the kind of a number, so 1e2 is refused for a u64 although it equals 100.
  struct Case {
    std::string line;
    std::string message;
  };
  // Places follow what is refused: a missing field is placed at the closing brace, a duplicate at
  // the closing quote of the second key, and a wrong scalar at its last character. In {"t":1} the
  // brace is in column 7. An unexpected end is placed at the last character, so a text of 31
  // characters gives column 31 and an empty one column 0.
  for (const Case& c : std::vector<Case>{
           {R"(5)", "invalid type: integer `5`, expected internally tagged enum Line at line 1 column 1"},
           {R"("header")", "invalid type: string \"header\", expected internally tagged enum Line at line 1 column 8"},
           {R"(null)", "invalid type: null, expected internally tagged enum Line at line 1 column 4"},
           {R"({"t":1})", "missing field `type` at line 1 column 7"},
           {R"([])", "missing field `type` at line 1 column 2"},
           {R"({"type":"Header"})",
            "unknown variant `Header`, expected one of `header`, `packet`, `note` at line 1 column 16"},
           {R"({"type":"note","type":"note","t":1,"text":""})", "duplicate field `type` at line 1 column 21"},
           {R"({"type":"note","t":1,"t":2,"text":""})", "duplicate field `t` at line 1 column 24"},
           {R"({"type":"packet","t":1,"mfr":"0102"})", "missing field `kind` at line 1 column 36"},
           {R"({"type":"packet","t":12.5,"kind":"adv"})",
            "t: invalid type: floating point `12.5`, expected u64 at line 1 column 25"},
           {R"({"type":"packet","t":1e2,"kind":"adv"})",
            "t: invalid type: floating point `100.0`, expected u64 at line 1 column 24"},
           {R"({"type":"packet","t":-1,"kind":"adv"})",
            "t: invalid value: integer `-1`, expected u64 at line 1 column 23"},
           {R"({"type":"packet","t":"5","kind":"adv"})",
            "t: invalid type: string \"5\", expected u64 at line 1 column 24"},
           {R"({"type":"packet","t":1,"kind":"adv","rssi":40000})",
            "rssi: invalid value: integer `40000`, expected i16 at line 1 column 48"},
           {R"({"type":"packet","t":1,"kind":"ADV"})",
            "kind: unknown variant `ADV`, expected one of `adv`, `notify`, `read`, `write` at line 1 column 35"},
           {R"({"type":"packet","t":1,"kind":null})",
            "kind: invalid type: null, expected enum PacketKind at line 1 column 34"},
           {R"({"type":"packet","t":1,"kind":{"adv":1}})",
            "kind: invalid type: integer `1`, expected unit variant at line 1 column 38"},
           {R"({"type":"note","t":1,"text":null})", "text: invalid type: null, expected a string at line 1 column 32"},
           {R"({"type":"note","t":1,"text":"","values":{"power":null}})",
            "values.power: invalid type: null, expected f64 at line 1 column 53"},
           {R"({"type":"note","t":1,"text":"","values":[]})",
            "values: invalid type: sequence, expected a map at line 1 column 41"},
           {R"({"type":"header","format":"f","version":4294967296,"device":{}})",
            "version: invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
           {R"({"type":"header","format":"f","version":1,"device":null})",
            "device: invalid type: null, expected struct DeviceInfo at line 1 column 55"},
           {R"({"type":"header","format":"f","version":1,"device":{},"gatt":[{"uuid":"180d"}]})",
            "gatt[0]: missing field `characteristics` at line 1 column 77"},
           {R"(["header","f"])", "invalid length 1, expected struct variant Line::Header with 4 elements at line 1 column 14"},
           {R"(["note",1,"x",{},7])", "invalid length 4, expected 3 elements in sequence at line 1 column 19"},
           {R"(["header","f",1,{},[["180d"]]])",
            "gatt[0]: invalid length 1, expected struct GattService with 2 elements at line 1 column 28"},
           {R"(["packet",1,"adv",null,{},null])", "read"},
           {R"({"type":"note","t":1,"text":"x"} {})",
            "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 34"},
           {R"({"type":"note","t":1,"text":"x")",
            "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 31"},
           {R"({"type":"note","t":1,"text":7,)", "text: invalid type: integer `7`, expected a string at line 1 column 29"},
           {R"({"type":"note","t":1,"text":"x","extra":[[[)",
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 43"},
           {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
           {"{\"type\":\"note\",\"t\":1,\n\"text\":\"a\xff\"}",
            "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"a\xEF\xBF\xBD' at line 2 column 10"},
       }) {
    // Reading goes front to back, so a wrong value ahead of a break is reported first: "text":7 is
    // refused at column 29 although the line breaks off after the comma. Where the fields before
    // the break are fine, as with "extra":[[[, the syntax error is what remains.
    EXPECT_EQ(line_problem(c.line), c.message) << c.line;
  }
}

// The error keeps the path apart from the wording, so a caller can use either alone. List
// positions in a path count from 0, and a problem with the whole body has an empty path.
TEST(RecordJson, RequestRecordsCarryTheirPath) {
  auto req = read_json<demo_json::ProposeReq>(
      R"({"mappings":[{"field":"power","expr":"u16[2]","only_when":null},["cadence","u8[4]"]],"id":null})");
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_FALSE(req->id);
  ASSERT_EQ(req->mappings.size(), 2u);
  EXPECT_EQ(req->mappings[1].field, "cadence");
  EXPECT_FALSE(req->mappings[1].only_when);

  struct Case {
    std::string body;
    std::string path;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"mappings":[{"field":"power"}]})", "mappings[0]", "missing field `expr` at line 1 column 30"},
           {R"({"mappings":[["power"]]})", "mappings[0]", "invalid length 1, expected struct Mapping with 3 elements at line 1 column 22"},
           {R"({"mappings":[{"field":5,"expr":"x"}]})", "mappings[0].field",
            "invalid type: integer `5`, expected a string at line 1 column 23"},
           {R"({"stale_after_ms":-5})", "stale_after_ms", "invalid value: integer `-5`, expected u64 at line 1 column 20"},
           {R"({"mappings":null})", "mappings", "invalid type: null, expected a sequence at line 1 column 16"},
           {R"("text")", "", "invalid type: string \"text\", expected struct ProposeReq at line 1 column 6"},
       }) {
    auto result = read_json<demo_json::ProposeReq>(c.body);
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().path, c.path) << c.body;
    EXPECT_EQ(result.error().text_without_path(), c.message) << c.body;
    // These bodies are well-formed JSON that does not fit the record, so syntax stays false; the
    // body that is cut off below sets it.
    EXPECT_FALSE(result.error().syntax) << c.body;
  }
  auto broken = read_json<demo_json::ProposeReq>("{\"id\":");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().syntax);
}

}  // namespace
