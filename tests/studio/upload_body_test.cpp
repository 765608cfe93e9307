// The upload body read where it lies: every body it takes reads as the
// positioned reader reads it, with the text in the body's own storage; every
// body it does not take is left unchanged for that reader.
#include "studio/upload_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "studio/body.hpp"

namespace ivra::studio {
namespace {

using namespace std::string_literals;

TEST(UploadBody, TakesThePagesFormAsThePositionedReaderReadsIt) {
  // Escapes shrink when decoded, so a value fits over its own source: in the sixth body the name's
  // five Unicode escapes take 30 characters and decode to 1 + 2 + 3 + 4 = 10 bytes of UTF-8. The
  // raw literals pass their backslashes on to the reader unchanged.
  const std::vector<std::string> bodies = {
      R"({"name":"ride.capture.jsonl","text":"{\"type\":\"header\"}\n"})",
      R"({"text":"t","name":"n"})",
      " \t\n{ \"name\" :\r\n\"a\" , \"text\" : \"b\" } \r\n",
      R"({"name":"","text":""})",
      R"({"name":"\"\\\/\b\f\n\r\t","text":"x\"y\\z"})",
      R"({"name":"\u0041\u00e9\u20ac\ud83d\ude00","text":"\u0000\u001f\uDBFF\uDFFF\uFFFF"})",
      "{\"name\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\",\"text\":\"\xE2\x82\xAC\\u00e9\xC3\xA9\"}",
      // The text after the name, or before it: either is written to the
      // body's start.
      R"({"name":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9","text":"\"\"\"\"abc\ud83d\ude00"})",
      R"({"text":"\"\"\"\"abc\ud83d\ude00","name":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})",
  };
  for (const std::string& sent : bodies) {
    // The reader gets a copy, since it may overwrite the body while decoding; `sent` keeps the
    // original for read_body and for the failure text.
    std::string body = sent;
    const char* storage = body.data();
    const auto taken = read_upload_in_place(body);
    // An assertion rather than an expectation, because the lines below dereference the result; the
    // first body refused ends the test.
    ASSERT_TRUE(taken) << sent;
    const auto positioned = read_body<UploadReq>(sent);
    ASSERT_TRUE(positioned) << sent;
    EXPECT_EQ(taken->name, positioned->name) << sent;
    EXPECT_EQ(taken->text, positioned->text) << sent;
    if (taken->text.size() >= sizeof(std::string)) {
      EXPECT_EQ(taken->text.data(), storage) << "the text was copied: " << sent;
    }
  }
}

TEST(UploadBody, LeavesEveryOtherBodyUnchangedForThePositionedReader) {
  // Not all of these are broken JSON: an extra member, a repeated name and an escaped key that
  // decodes to "name" are well formed and still refused. The bytes ED A0 80 are the surrogate
  // U+D800 put into UTF-8 form, which UTF-8 does not allow.
  const std::vector<std::string> bodies = {
      "",
      "[\"a\",\"b\"]",
      R"({"name":"a"})",
      R"({"name":"a","text":"b","more":1})",
      R"({"name":"a","text":"b","name":"c"})",
      R"({"name":"a","name":"b"})",
      R"({"n\u0061me":"a","text":"b"})",
      R"({"name":"a","text":null})",
      R"({"name":"a","text":5})",
      R"({"name":"a","text":["b"]})",
      R"({"name":"a","text":"\ud800"})",
      R"({"name":"a","text":"\udc00"})",
      R"({"name":"a","text":"\ud800\u0041"})",
      R"({"name":"a","text":"\ud800x"})",
      R"({"name":"a","text":"\x"})",
      R"({"name":"a","text":"\u12G4"})",
      R"({"name":"a","text":"\u12"})",
      "{\"name\":\"a\",\"text\":\"tab\tinside\"}",
      "{\"name\":\"a\",\"text\":\"\xFF\"}",
      "{\"name\":\"a\",\"text\":\"\xED\xA0\x80\"}",
      "\xEF\xBB\xBF{\"name\":\"a\",\"text\":\"b\"}",
      R"({"name":"a","text":"b"} x)",
      R"({"name":"a","text":"b"}})",
      R"({"name":"a","text":"b")",
      R"({"name":"a","text":"b)",
      R"({"name":"a","text":"b\)",
      R"({"name":"a" "text":"b"})",
      R"({"name":"a",,"text":"b"})",
      R"({"name":"a","text":"b",})",
      R"({name:"a","text":"b"})",
  };
  for (const std::string& sent : bodies) {
    std::string body = sent;
    EXPECT_FALSE(read_upload_in_place(body)) << sent;
    // Some bodies go wrong only at their end, such as the one with a stray x after the closing
    // brace, so this also catches a value decoded over its source before the error was met.
    EXPECT_EQ(body, sent);
  }
}

}  // namespace
}  // namespace ivra::studio
