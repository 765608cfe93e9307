// Reading request bodies and query strings into the request types, with
// the exact statuses and texts of the refusals.
#include "studio/body.hpp"

#include <gtest/gtest.h>

#include "studio/requests.hpp"
#include "text/json_text.hpp"

namespace ivra::studio {
namespace {

// Case, blanks around the type and parameters after the semicolon make no difference, and an
// application type ending in +json counts too. The refused entries show that a matching prefix is
// not enough (application/jsonx), nor is the subtype alone (text/json).
TEST(Body, JsonContentTypes) {
  struct Case {
    const char* value;
    bool json;
  };
  // Only the first entry has to name Case: the loop deduces its element type from it, and the bare
  // braces that follow convert to that type.
  for (const Case& c : {
           Case{"application/json", true},
           {"application/json; charset=utf-8", true},
           {"Application/JSON", true},
           {" application/json ;charset=UTF-8", true},
           {"application/vnd.api+json", true},
           {"application/ld+json; profile=x", true},
           {"application/jsonx", false},
           {"application/json-patch", false},
           {"text/json", false},
           {"text/plain", false},
           {"application/x-www-form-urlencoded", false},
           {"json", false},
           {"", false},
       }) {
    EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
  }
}

// The refusal of a body, as status and text; status 0 when it reads.
template <class T>
std::pair<unsigned, std::string> outcome(std::string_view body) {
  // The helper returns a value, so it can use EXPECT but not ASSERT, which needs a void function.
  // A body that is accepted by mistake comes back as status 0 and fails the caller's comparison.
  auto value = read_body<T>(body);
  if (value) return {0, ""};
  EXPECT_EQ(*value.error().header("Content-Type"), "text/plain; charset=utf-8");
  return {value.error().status, value.error().body};
}

// In the table below this prefix goes with status 400 and the next one with 422. An array with too
// many elements belongs to the first group, one with too few to the second.
constexpr std::string_view kParse = "Failed to parse the request body as JSON: ";
constexpr std::string_view kShape = "Failed to deserialize the JSON body into the target type: ";

TEST(Body, RefusalsOfRequiredBodies) {
  struct Case {
    const char* label;
    // Filled while the table is being built, before the loop runs, so a wrong Content-Type found
    // inside outcome is reported without the label.
    std::pair<unsigned, std::string> got;
    unsigned status;
    std::string text;
  };
  // Columns count from 1 and name the last character read when the refusal arose. In the body with
  // the key given twice, the second key ends at column 18, so it is refused before its value is
  // read. The body with a NUL passes its length, 16, since a view made from the bare literal would
  // stop at the NUL and lose the text after it.
  for (const Case& c : {
           Case{"empty", outcome<TextReq>(""), 400,
                std::string(kParse) +
                    "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at "
                    "line 1 column 0"},
           Case{"cut short", outcome<TextReq>(R"({"text":)"), 400,
                std::string(kParse) +
                    "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at "
                    "line 1 column 8"},
           Case{"text after the value", outcome<TextReq>(R"({"text":"x"} {})"), 400,
                std::string(kParse) +
                    "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 14"},
           Case{"a NUL, then text after the value", outcome<TextReq>(std::string_view("{\"text\":\"x\"}\0x{[", 16)), 400,
                std::string(kParse) +
                    "syntax error while parsing value - unexpected '<U+0000>'; expected end of input at line 1 "
                    "column 13"},
           Case{"not an object", outcome<TextReq>(R"("note")"), 422,
                std::string(kShape) + "invalid type: string \"note\", expected struct TextReq at line 1 column 6"},
           Case{"required key missing", outcome<TextReq>("{}"), 422,
                std::string(kShape) + "missing field `text` at line 1 column 2"},
           Case{"wrong type", outcome<TextReq>(R"({"text":5})"), 422,
                std::string(kShape) + "text: invalid type: integer `5`, expected a string at line 1 column 9"},
           Case{"key given twice", outcome<TextReq>(R"({"text":"a","text":"b"})"), 422,
                std::string(kShape) + "duplicate field `text` at line 1 column 18"},
           Case{"array too short", outcome<TextReq>("[]"), 422,
                std::string(kShape) + "invalid length 0, expected struct TextReq with 1 elements at line 1 column 2"},
           Case{"array too long", outcome<TextReq>(R"(["a","b"])"), 400,
                std::string(kParse) + "invalid length 2, expected 1 element in sequence at line 1 column 9"},
           Case{"series array too short", outcome<SeriesReq>(R"(["adv"])"), 422,
                std::string(kShape) +
                    "invalid length 1, expected struct SeriesReq with 2 elements at line 1 column 7"},
           Case{"confirm array too short", outcome<ConfirmReq>("[]"), 422,
                std::string(kShape) +
                    "invalid length 0, expected struct ConfirmReq with 3 elements at line 1 column 2"},
           Case{"write array too short", outcome<WriteReq>(R"(["2ad9"])"), 422,
                std::string(kShape) + "invalid length 1, expected struct WriteReq with 3 elements at line 1 column 8"},
           Case{"field array too short", outcome<FieldReq>(R"(["power"])"), 422,
                std::string(kShape) +
                    "invalid length 1, expected struct FieldReq with 10 elements at line 1 column 9"},
           Case{"upload array too short", outcome<UploadReq>(R"(["x"])"), 422,
                std::string(kShape) + "invalid length 1, expected struct UploadReq with 2 elements at line 1 column 5"},
           Case{"wrong type names the request", outcome<WriteReq>("7"), 422,
                std::string(kShape) + "invalid type: integer `7`, expected struct WriteReq at line 1 column 1"},
           Case{"nested key path", outcome<ProposeReq>(R"({"mappings":[{"field":"power"}]})"), 422,
                std::string(kShape) + "mappings[0]: missing field `expr` at line 1 column 30"},
           Case{"out of range", outcome<ProposeReq>(R"({"stale_after_ms":-1})"), 422,
                std::string(kShape) + "stale_after_ms: invalid value: integer `-1`, expected u64 at line 1 column 20"},
           Case{"null for a required key", outcome<YamlReq>(R"({"yaml":null})"), 422,
                std::string(kShape) + "yaml: invalid type: null, expected a string at line 1 column 12"},
       }) {
    EXPECT_EQ(c.got.first, c.status) << c.label;
    EXPECT_EQ(c.got.second, c.text) << c.label;
  }
}

TEST(Body, AcceptedBodies) {
  // Keys the request does not know are skipped, whatever value they hold, nested ones included.
  auto note = read_body<TextReq>(R"({"text": "power=150", "extra": [1, {"x": null}]})");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->text, "power=150");

  // An array fills the fields in order. The third may be left out, while the one-element array in
  // the refusals above is too short.
  auto by_position = read_body<WriteReq>(R"(["2ad9", "0001"])");
  ASSERT_TRUE(by_position);
  EXPECT_EQ(by_position->chr, "2ad9");
  EXPECT_EQ(by_position->hex, "0001");
  EXPECT_FALSE(by_position->response);

  // For an optional field null reads the same as an absent key; for a required one, such as yaml
  // above, it is refused.
  auto nulls = read_body<SessionReq>(R"({"device_id": null, "capture": "/tmp/a.capture.jsonl"})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->device_id);
  EXPECT_EQ(nulls->capture, "/tmp/a.capture.jsonl");

  // unit, decimals and confirm_new are left out and take their defaults. The maximum keeps its
  // fraction even though the type given is int; 1.5 is exact in binary, so plain equality works.
  auto defaults = read_body<FieldReq>(
      R"({"key":"k","name":"K","type":"int","min":0,"max":1.5,"kind":"state","description":"d"})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->unit, "");
  EXPECT_EQ(defaults->decimals, 0);
  EXPECT_FALSE(defaults->confirm_new);
  EXPECT_EQ(defaults->max, 1.5);

  auto confirm = read_body<ConfirmReq>(R"({"field":"power","console":null,"wrong":true})");
  ASSERT_TRUE(confirm);
  EXPECT_FALSE(confirm->console);
  EXPECT_TRUE(confirm->wrong);
}

TEST(Body, TheDesignIsWrittenBackWithEveryKey) {
  // One mapping is an object, the other an array in the order field, expr, only_when; both are
  // written back as objects. The raw string needs the delimiter j because the text itself contains
  // a closing parenthesis followed by a quote, as in u16le(2)", which would end a plain one.
  auto design = read_body<ProposeReq>(
      R"j({"id":"bike","mappings":[{"field":"power","expr":"u16le(2)"},["cadence","u8(4)","u8(0) == 1"]],"stale_after_ms":3000})j");
  ASSERT_TRUE(design);
  // Keys come out in alphabetical order, and those not given are written as null instead of being
  // left out.
  EXPECT_EQ(text::json_text(propose_json(*design)),
            R"j({"id":"bike","instance_expr":null,"instance_label":null,"mappings":[{"expr":"u16le(2)","field":"power","only_when":null},{"expr":"u8(4)","field":"cadence","only_when":"u8(0) == 1"}],"name":null,"only_when":null,"provenance":null,"stale_after_ms":3000,"stream":null,"verified_on":null})j");
  // An untouched request still writes mappings as an empty array, not as null.
  EXPECT_EQ(
      text::json_text(propose_json(ProposeReq{})),
      R"({"id":null,"instance_expr":null,"instance_label":null,"mappings":[],"name":null,"only_when":null,"provenance":null,"stale_after_ms":null,"stream":null,"verified_on":null})");
}

TEST(Body, RefusalsForReadingTheBodyItself) {
  EXPECT_EQ(unsupported_media_type().status, 415u);
  EXPECT_EQ(unsupported_media_type().body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(body_too_long().status, 413u);
  EXPECT_EQ(body_too_long().body, "Failed to buffer the request body: length limit exceeded");
  // The reason passed in ends up in the text after the fixed prefix.
  EXPECT_EQ(body_unreadable("bad chunk").status, 400u);
  EXPECT_EQ(body_unreadable("bad chunk").body, "Failed to buffer the request body: bad chunk");
  // 0x4000000 is 67108864, or 64 * 1024 * 1024.
  EXPECT_EQ(body_limit, 0x4000000u);
}

TEST(Query, FormFields) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_fields(""), Fields{});
  // The parentheses around the expected value keep the macro from splitting its arguments at the
  // commas inside the braces.
  EXPECT_EQ(form_fields("name=a.capture.jsonl"), (Fields{{"name", "a.capture.jsonl"}}));
  // A plus sign becomes a space but %2B stays a plus, so plus signs have to be replaced before the
  // escapes are decoded. The empty piece between the two ampersands is dropped, and a name without
  // an equals sign gets an empty value.
  EXPECT_EQ(form_fields("name=my+ride%2Bx%20y&&flag"), (Fields{{"name", "my ride+x y"}, {"flag", ""}}));
  // Escapes that are not two hex digits, here %zz and the cut-off %4, stay as they were written.
  EXPECT_EQ(form_fields("a=%zz%4"), (Fields{{"a", "%zz%4"}}));
  // Decoded bytes are read as UTF-8: C3 A9 is one valid character, while the lone FF becomes
  // U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(form_fields("a=%C3%A9%ff"), (Fields{{"a", "\xC3\xA9\xEF\xBF\xBD"}}));
  // Only the first equals sign splits the name from the value.
  EXPECT_EQ(form_fields("a=b=c"), (Fields{{"a", "b=c"}}));
  // The expected string is given its length, as one built from the bare literal would be empty.
  EXPECT_EQ(form_fields("x=%00"), (Fields{{"x", std::string("\0", 1)}}));
}

TEST(Query, NameRequests) {
  // Other fields in the query are ignored, which is why nam=x below is refused for the missing
  // name and not for the unknown one.
  auto name = read_query<NameReq>("name=ride-20240501-100000.capture.jsonl&other=1");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->name, "ride-20240501-100000.capture.jsonl");

  struct Case {
    const char* query;
    const char* text;
  };
  // A repeated name is refused rather than letting the first or last one win. Unlike bodies of the
  // wrong shape, which get 422, these refusals all have status 400.
  for (const Case& c : {
           Case{"", "Failed to deserialize query string: missing field `name`"},
           Case{"nam=x", "Failed to deserialize query string: missing field `name`"},
           Case{"name=a&name=b", "Failed to deserialize query string: duplicate field `name`"},
       }) {
    auto refused = read_query<NameReq>(c.query);
    // ASSERT ends the test here if the query was accepted, so error() is read only from a refusal.
    ASSERT_FALSE(refused) << c.query;
    EXPECT_EQ(refused.error().status, 400u) << c.query;
    EXPECT_EQ(refused.error().body, c.text) << c.query;
  }
}

}  // namespace
}  // namespace ivra::studio
