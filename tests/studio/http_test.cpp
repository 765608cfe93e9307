// The server over real connections: routing, page files, the reading and
// refusing of bodies and queries (through routes of the test's own that
// read them as the studio's operations do), foreign requests, start and
// stop.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "http_client.hpp"
#include "proc_sockets.hpp"
#include "server_fixture.hpp"
#include "studio/start.hpp"
#include "text/json_text.hpp"

namespace ivra::studio {
namespace {

using testing::HttpClient;
using testing::HttpReply;
using testing::HttpRequest;
using testing::TestServer;
using testing::fetch;
using namespace std::chrono_literals;

// Counts the runs of echo_text, echo_record and stop_like; the other two handlers leave it alone.
// It is not reset between tests, so tests compare it with a value taken before the request. Atomic
// because handlers run on the server's threads.
std::atomic<int> operations_run{0};

Response echo_text(const App&, TextReq request) {
  ++operations_run;
  return reply(nlohmann::json{{"text", request.text}});
}

// Answers with the length alone, so a body at the 64 MiB limit is not sent back in full.
Response text_length(const App&, TextReq request) {
  return reply(nlohmann::json{{"length", request.text.size()}});
}

// Keeps two kinds of nothing apart: no request at all gives {"request":null}, while a request
// whose `connect` is unset gives {"connect":null}.
Response echo_record(const App&, std::optional<RecordReq> request) {
  ++operations_run;
  if (!request) return reply(nlohmann::json{{"request", nullptr}});
  return reply(nlohmann::json{{"connect", request->connect ? nlohmann::json(*request->connect) : nullptr}});
}

// Takes the raw Request and never looks at it, so whatever body was sent cannot change the answer.
Outcome stop_like(const App&, Request&) {
  ++operations_run;
  return reply(nlohmann::json{{"ran", true}});
}

Response echo_name(const App&, NameReq request) { return reply(nlohmann::json{{"name", request.name}}); }

// Pairs each way of using a body with the adapter that parses for it. The handlers are template
// arguments of the adapters, so a handler's request type must match the type named beside it.
std::vector<Route> body_routes() {
  return {
      {"POST", "/test/text", BodyUse::json, with_json<TextReq, echo_text>},
      {"POST", "/test/length", BodyUse::json, with_json<TextReq, text_length>},
      {"POST", "/test/record", BodyUse::optional_json, with_optional_json<RecordReq, echo_record>},
      {"POST", "/test/stop", BodyUse::ignored, stop_like},
      {"GET", "/test/name", BodyUse::query, with_query<NameReq, echo_name>},
  };
}

// GoogleTest builds a new fixture for each test, so every TEST_F below has a server and a port of
// its own.
class Http : public ::testing::Test {
 protected:
  TestServer server{body_routes()};

  HttpReply send(HttpRequest request) {
    auto reply = fetch(server.port(), request);
    // A lost reply is recorded as a failure here and then stands as an HttpReply with status 0, so
    // the caller's own checks fail too instead of reading an empty optional. EXPECT rather than
    // ASSERT, since ASSERT can only be used in functions returning void.
    EXPECT_TRUE(reply) << request.method << " " << request.target;
    return reply.value_or(HttpReply{});
  }

  HttpReply post(const std::string& target, std::optional<std::string> content_type, std::string body) {
    HttpRequest request{.method = "POST", .target = target, .body = std::move(body)};
    // Without a content type the header is left out altogether, which the server treats
    // differently from a wrong one. The body is always present here, so "" goes out with
    // Content-Length: 0.
    if (content_type) request.headers.emplace_back("Content-Type", *content_type);
    return send(request);
  }
};

// A path has to match whole: /api/stat and a trailing slash both give 404. A known path with the
// wrong method gives 405, even for a made-up method, and a query string does not take part in the
// matching.
TEST_F(Http, RoutingCases) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* allow;
  };
  for (const Case& c : {
           Case{"GET", "/api/stat", 404, ""},
           Case{"GET", "/api/devices/", 404, ""},
           Case{"POST", "/nowhere", 404, ""},
           Case{"POST", "/api/events", 405, "GET, HEAD"},
           Case{"PUT", "/api/devices", 405, "GET, HEAD"},
           Case{"BREW", "/api/devices", 405, "GET, HEAD"},
           Case{"GET", "/test/text", 405, "POST"},
           Case{"HEAD", "/test/text", 405, "POST"},
           Case{"GET", "/api/devices?x=1", 200, ""},
       }) {
    const HttpReply reply = send({.method = c.method, .target = c.target});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    // header() gives "" for an absent field, so the cases with an empty `allow` require that no
    // methods are listed.
    EXPECT_EQ(reply.header("allow"), c.allow) << c.method << " " << c.target;
    if (c.status != 200) {
      EXPECT_EQ(reply.body, "") << c.method << " " << c.target;
    }
  }
}

TEST_F(Http, HeadAnswersAsGetWithoutTheBody) {
  // The GET comes first because its body size is what the HEAD reply has to announce.
  const HttpReply get = send({.target = "/api/guide"});
  const HttpReply head = send({.method = "HEAD", .target = "/api/guide"});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-type"), get.header("content-type"));
  EXPECT_EQ(head.header("cache-control"), "no-store");
  // The length is that of the body GET would send, although no byte of it follows. The client
  // parses this only because send() tells read_reply that the method was HEAD.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
}

// The bytes of a file of the page folder in the source tree.
std::string page_source(const char* name) {
  // Binary mode keeps line ends as they are, as the comparison is byte for byte. A file that
  // cannot be opened reads as "".
  std::ifstream in(std::filesystem::path(IVRA_PAGE_DIR) / name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Each page file is served byte for byte as it stands in the source tree.
TEST_F(Http, PageFiles) {
  struct Case {
    const char* target;
    const char* file;
    const char* type;
  };
  for (const Case& c : {
           Case{"/", "index.html", "text/html; charset=utf-8"},
           Case{"/studio.css", "studio.css", "text/css; charset=utf-8"},
           Case{"/studio.js", "studio.js", "text/javascript; charset=utf-8"},
           Case{"/tester.js", "tester.js", "text/javascript; charset=utf-8"},
           Case{"/api/guide", "guide.md", "text/markdown; charset=utf-8"},
       }) {
    const std::string source = page_source(c.file);
    const HttpReply reply = send({.target = c.target});
    EXPECT_EQ(reply.status, 200u) << c.target;
    EXPECT_EQ(reply.header("content-type"), c.type) << c.target;
    EXPECT_EQ(reply.header("cache-control"), "no-store") << c.target;
    // An unreadable source file gives "", which an empty reply would match; this check keeps such
    // a pair from passing.
    EXPECT_FALSE(source.empty()) << c.file;
    EXPECT_EQ(reply.body, source) << c.target;
  }
}

TEST_F(Http, DevicesOfANewStudio) {
  const HttpReply reply = send({.target = "/api/devices"});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, "[]");
}

// The refusals come in stages: a missing or wrong content type is 415, text that is not JSON is
// 400, and valid JSON of the wrong shape is 422. The cases send one body each and check status,
// text, content type and whether the handler ran.
TEST_F(Http, RequiredBodies) {
  constexpr const char* parse = "Failed to parse the request body as JSON: ";
  constexpr const char* shape = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    const char* label;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string text;  // the whole text, or its start when it ends with "..."
  };
  for (const Case& c : {
           // Columns count from 1 and point at the last character read. In {"text":1} the key ends
           // at 7, the colon is 8 and the value 9; in the duplicate case the second key ends at
           // 18. An array stands for the fields in order, and one too long is a 400 while one too
           // short is a 422. The NUL case passes its length, 16, because the string would
           // otherwise end at the NUL; the value takes 12 bytes, so the NUL is column 13.
           Case{"no content type", std::nullopt, R"({"text":"power=150"})", 415,
                "Expected request with `Content-Type: application/json`"},
           Case{"plain text", "text/plain", R"({"text":"power=150"})", 415,
                "Expected request with `Content-Type: application/json`"},
           Case{"form", "application/x-www-form-urlencoded", "text=x", 415,
                "Expected request with `Content-Type: application/json`"},
           Case{"json", "application/json", R"({"text":"power=150"})", 200, R"({"text":"power=150"})"},
           Case{"json with charset", "application/json; charset=utf-8", R"({"text":"a"})", 200, R"({"text":"a"})"},
           Case{"a +json type", "application/vnd.ivra+json", R"({"text":"b"})", 200, R"({"text":"b"})"},
           Case{"unknown key", "application/json", R"({"text":"x","extra":1})", 200, R"({"text":"x"})"},
           Case{"array form", "application/json", R"(["y"])", 200, R"({"text":"y"})"},
           Case{"empty", "application/json", "", 400, std::string(parse) + "..."},
           Case{"malformed", "application/json", R"({"text":)", 400, std::string(parse) + "..."},
           Case{"wrong shape", "application/json", "{}", 422,
                std::string(shape) + "missing field `text` at line 1 column 2"},
           Case{"wrong type", "application/json", R"({"text":1})", 422,
                std::string(shape) + "text: invalid type: integer `1`, expected a string at line 1 column 9"},
           Case{"duplicate key", "application/json", R"({"text":"a","text":"b"})", 422,
                std::string(shape) + "duplicate field `text` at line 1 column 18"},
           Case{"array too short", "application/json", "[]", 422,
                std::string(shape) + "invalid length 0, expected struct TextReq with 1 elements at line 1 column 2"},
           Case{"array too long", "application/json", R"(["a","b"])", 400, std::string(parse) + "..."},
           Case{"a NUL, then text after the value", "application/json", std::string("{\"text\":\"x\"}\0x{[", 16), 400,
                std::string(parse) +
                    "syntax error while parsing value - unexpected '<U+0000>'; expected end of input at line 1 "
                    "column 13"},
           Case{"a NUL written as an escape", "application/json", R"({"text":"a\u0000b"})", 200,
                R"({"text":"a\u0000b"})"},
       }) {
    const int before = operations_run;
    const HttpReply reply = post("/test/text", c.content_type, c.body);
    EXPECT_EQ(reply.status, c.status) << c.label;
    // The three dots are a mark, not expected text: they are cut off and the rest is compared with
    // the start of the reply.
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(reply.body.starts_with(c.text.substr(0, c.text.size() - 3))) << c.label << ": " << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.text) << c.label;
    }
    // Refusals come as plain text, so a caller can tell them from a JSON answer by the type alone.
    EXPECT_EQ(reply.header("content-type"), c.status == 200 ? "application/json" : "text/plain; charset=utf-8")
        << c.label;
    // The handler counts before it replies, so the count is up to date once the reply is here. A
    // refused body must not reach the handler, and an accepted one must reach it exactly once.
    EXPECT_EQ(operations_run - before, c.status == 200 ? 1 : 0) << c.label;
  }
}

// For an optional body the content type decides: without one the body is not parsed, even if it is
// garbage, and the handler gets no request. With the JSON type the body must parse, so an empty
// one is a 400. An ignored body is accepted with any type.
TEST_F(Http, OptionalAndIgnoredBodies) {
  struct Case {
    const char* label;
    const char* target;
    std::optional<std::string> content_type;
    std::optional<std::string> body;
    unsigned status;
    // Null means that only the start of the parse error is compared.
    const char* text;
  };
  for (const Case& c : {
           Case{"no content type, garbage body", "/test/record", std::nullopt, "not json at all", 200,
                R"({"request":null})"},
           Case{"no content type, no body", "/test/record", std::nullopt, std::nullopt, 200, R"({"request":null})"},
           Case{"plain text", "/test/record", "text/plain", "{}", 415,
                "Expected request with `Content-Type: application/json`"},
           Case{"json, empty", "/test/record", "application/json", "", 400, nullptr},
           Case{"json", "/test/record", "application/json", R"({"connect":true})", 200, R"({"connect":true})"},
           Case{"json null", "/test/record", "application/json", R"({"connect":null})", 200, R"({"connect":null})"},
           Case{"ignored, any body", "/test/stop", "text/plain", "whatever", 200, R"({"ran":true})"},
           Case{"ignored, none", "/test/stop", std::nullopt, std::nullopt, 200, R"({"ran":true})"},
       }) {
    // An absent body sends no Content-Length, while an empty string sends a length of 0; the cases
    // need both.
    HttpRequest request{.method = "POST", .target = c.target, .body = c.body};
    if (c.content_type) request.headers.emplace_back("Content-Type", *c.content_type);
    const HttpReply reply = send(request);
    EXPECT_EQ(reply.status, c.status) << c.label;
    if (c.text) {
      EXPECT_EQ(reply.body, c.text) << c.label;
    } else {
      EXPECT_TRUE(reply.body.starts_with("Failed to parse the request body as JSON: ")) << c.label;
    }
  }
}

// A query that does not fit gives 400, where a JSON body of the wrong shape gives 422.
TEST_F(Http, QueryStrings) {
  HttpReply missing = send({.target = "/test/name"});
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `name`");
  EXPECT_EQ(missing.header("content-type"), "text/plain; charset=utf-8");
  // Both forms of escape are decoded: "+" becomes a space and "%2E" a dot, so
  // my+ride%2Ecapture.jsonl arrives as "my ride.capture.jsonl".
  HttpReply named = send({.target = "/test/name?name=my+ride%2Ecapture.jsonl"});
  EXPECT_EQ(named.status, 200u);
  EXPECT_EQ(named.body, R"({"name":"my ride.capture.jsonl"})");
}

TEST_F(Http, ChunkedBodies) {
  // With `chunked` set the client announces no Content-Length, so the server has to put the body
  // together from its chunks before parsing it.
  HttpRequest request{.method = "POST", .target = "/test/text", .body = R"({"text":"chunked"})", .chunked = true};
  request.headers.emplace_back("Content-Type", "application/json");
  const HttpReply reply = send(request);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"text":"chunked"})");
}

// A JSON body of exactly `size` bytes: {"text":"xxx...x"}.
std::string body_of_size(std::size_t size) {
  const std::string open = R"({"text":")", close = R"("})";
  // The opening takes 9 bytes and the closing 2, so `size` must be at least 11; a smaller one
  // would wrap round in the unsigned subtraction.
  return open + std::string(size - open.size() - close.size(), 'x') + close;
}

TEST_F(Http, BodyLimitIsSixtyFourMebibytes) {
  for (const bool chunked : {false, true}) {
    // The limit itself is still accepted and one byte more is not. Both are tried with a length
    // announced up front and with chunks, where the total shows only as the body arrives.
    for (const std::size_t size : {body_limit, body_limit + 1}) {
      HttpRequest request{.method = "POST", .target = "/test/length", .body = body_of_size(size), .chunked = chunked};
      request.headers.emplace_back("Content-Type", "application/json");
      // 64 MiB take their time in a build with sanitizers.
      const auto reply = fetch(server.port(), request, 120s);
      const std::string label = std::to_string(size) + (chunked ? " chunked" : "");
      ASSERT_TRUE(reply) << label;
      if (size == body_limit) {
        EXPECT_EQ(reply->status, 200u) << label;
        // Of the whole body 11 bytes are the JSON around the text, so the handler counts size -
        // 11.
        EXPECT_EQ(reply->body, "{\"length\":" + std::to_string(size - 11) + "}") << label;
      } else {
        EXPECT_EQ(reply->status, 413u) << label;
        EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded") << label;
      }
    }
  }
}

// The upload takes a body of its own limit, twice every other route's, and
// refuses a longer one by its announced length before reading any of it.
TEST_F(Http, TheUploadHasALimitOfItsOwn) {
  EXPECT_EQ(upload_body_limit, 2 * body_limit);
  // One byte over the limit, and 2^40 bytes, which no test could send.
  for (const std::size_t length : {upload_body_limit + 1, std::size_t{1} << 40}) {
    HttpClient client(server.port(), 10s);
    // Written by hand because send() would announce the real size of its body. Only the 8 bytes
    // {"name": follow the header, so a server that waited for the rest would run the client into
    // its 10 s limit and give no reply.
    const auto reply = client.send_raw("POST /api/capture/upload HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(server.port()) +
                                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(length) + "\r\n\r\n{\"name\":");
    ASSERT_TRUE(reply) << length;
    EXPECT_EQ(reply->status, 413u) << length;
    EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded") << length;
  }
  // Longer than other routes take, but within the upload's limit: read,
  // then refused for what it holds.
  const auto reply = fetch(server.port(),
                           {.method = "POST",
                            .target = "/api/capture/upload",
                            .headers = {{"Content-Type", "application/json"}},
                            .body = body_of_size(body_limit + 1)},
                           120s);
  ASSERT_TRUE(reply);
  // The body is valid JSON but not what an upload holds. A 422 therefore shows that it was read
  // whole and parsed; the general limit would have given 413.
  EXPECT_EQ(reply->status, 422u);
  EXPECT_TRUE(reply->body.starts_with("Failed to deserialize the JSON body into the target type: ")) << reply->body;
}

// In both cases the server cannot tell where the next request would begin, so it answers 400 and
// announces the end of the connection.
TEST_F(Http, RequestsThatCannotBeReadAreRefused) {
  const int before = operations_run;
  // Names the server's own address, as a request for a foreign host is answered with 403 instead.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  {
    HttpClient client(server.port());
    // "zz" stands where the chunk's size in hexadecimal belongs, so the body breaks off after a
    // header that was in order.
    const auto reply = client.send_raw("POST /test/text HTTP/1.1\r\n" + host +
                                       "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "zz\r\n{}\r\n0\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400u);
    EXPECT_EQ(reply->body, "Failed to buffer the request body: bad chunk");
    EXPECT_TRUE(reply->server_closes);
  }
  {
    HttpClient client(server.port());
    // Fails in the request line already, before there is a path to route or a body to read.
    const auto reply = client.send_raw("NOT HTTP AT ALL\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400u);
    EXPECT_TRUE(reply->body.starts_with("Bad request: ")) << reply->body;
    EXPECT_TRUE(reply->server_closes);
  }
  EXPECT_EQ(operations_run, before);
}

// A client that announces its body with "Expect: 100-continue" waits for
// the interim answer before sending it; a refusal that needs no body comes
// instead of it.
TEST_F(Http, ExpectContinue) {
  // Doubles as the expected reply: echo_text gives back the same JSON, byte for byte.
  const std::string body = R"({"text":"x"})";
  // Builds the header alone, up to its empty line. `length` is what is announced, whatever is sent
  // later, and an empty `expect` leaves that field out.
  const auto header = [&](const std::string& version, const std::string& expect, std::size_t length,
                          const std::string& type) {
    std::string text = "POST /test/text " + version + "\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                       "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    if (!expect.empty()) text += "Expect: " + expect + "\r\n";
    return text + "\r\n";
  };
  // The expectation is matched without regard to case.
  for (const char* expect : {"100-continue", "100-Continue"}) {
    // The client waits at most 2 s for each answer.
    HttpClient client(server.port(), 2s);
    // Sends only the header. An interim answer has no body, so the client's parser finishes at its
    // empty line and gives the 100 as a reply of its own.
    const auto go_on = client.send_raw(header("HTTP/1.1", expect, body.size(), "application/json"));
    ASSERT_TRUE(go_on) << expect;
    EXPECT_EQ(go_on->status, 100u) << expect;
    // Carries on the same request on the same connection: these bytes are just the body, and the
    // reply read now is the final one.
    const auto reply = client.send_raw(body);
    ASSERT_TRUE(reply) << expect;
    EXPECT_EQ(reply->status, 200u) << expect;
    EXPECT_EQ(reply->body, body) << expect;
  }
  struct Case {
    const char* label;
    std::string version;
    std::string expect;
    std::size_t length;
    std::string type;
    bool send_body;
    unsigned status;  // of the first answer
  };
  for (const Case& c : {
           // The first two are refused on the header alone, so the first answer is the refusal and
           // no 100 comes before it; their body is held back. The last two send header and body
           // together, and their first answer has to be the final 200: HTTP/1.0 has no interim
           // answers, and without an Expect field nobody asked for one.
           Case{"too long", "HTTP/1.1", "100-continue", body_limit + 1, "application/json", false, 413},
           Case{"not JSON", "HTTP/1.1", "100-continue", body.size(), "text/plain", false, 415},
           Case{"HTTP/1.0", "HTTP/1.0", "100-continue", body.size(), "application/json", true, 200},
           Case{"not asked", "HTTP/1.1", "", body.size(), "application/json", true, 200},
       }) {
    HttpClient client(server.port(), 2s);
    const auto reply = client.send_raw(header(c.version, c.expect, c.length, c.type) + (c.send_body ? body : ""));
    ASSERT_TRUE(reply) << c.label;
    EXPECT_EQ(reply->status, c.status) << c.label;
  }
}

TEST_F(Http, KeepAliveCarriesRequestsInOrder) {
  HttpClient client(server.port());
  for (int i = 0; i < 3; ++i) {
    const auto reply = client.send({.target = "/api/devices"});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    // A reply announcing the end would also make the client unusable, and the next send would
    // return nothing.
    EXPECT_FALSE(reply->server_closes);
  }
  // A refusal leaves the connection usable when the body was read or there was none.
  const auto refused = client.send({.target = "/nowhere"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404u);
  // Has a value only if the connection survived the 404, since the client does not reconnect.
  EXPECT_TRUE(client.send({.target = "/api/devices"}));
}

TEST_F(Http, ABodyLeftUnreadEndsTheConnectionAfterTheReply) {
  HttpClient client(server.port());
  // Without a Content-Type the refusal comes before the body is read. Its bytes are still on the
  // way and would be taken for the next request, so the connection cannot be kept.
  const auto reply = client.send({.method = "POST", .target = "/test/text", .body = R"({"text":"x"})"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 415u);
  EXPECT_TRUE(reply->server_closes);
  // Works although the reply has already marked the client unusable, because closed_by_server does
  // not look at that mark. It goes by the socket itself, so this checks the close and not just its
  // announcement.
  EXPECT_TRUE(client.closed_by_server(5s));
}

TEST_F(Http, ForeignHostsAndOriginsAreRefused) {
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* label;
    std::string method;
    std::string target;
    std::string host;
    std::optional<std::string> origin;
    unsigned status;
  };
  for (const Case& c : {
           // The foreign host on an unknown path gets 403 and not 404, so the host is judged
           // before the path. The text "null" is an origin like any other that is not the
           // server's, and is refused.
           Case{"own address", "GET", "/api/devices", "127.0.0.1:" + port, std::nullopt, 200},
           Case{"localhost", "GET", "/api/devices", "localhost:" + port, std::nullopt, 200},
           Case{"rebound name", "GET", "/api/devices", "attacker.example:" + port, std::nullopt, 403},
           Case{"other port", "GET", "/", "127.0.0.1:1", std::nullopt, 403},
           Case{"unknown path, foreign host", "GET", "/nowhere", "attacker.example", std::nullopt, 403},
           Case{"own origin", "POST", "/test/stop", "127.0.0.1:" + port, "http://127.0.0.1:" + port, 200},
           Case{"localhost origin", "POST", "/test/stop", "127.0.0.1:" + port, "http://localhost:" + port, 200},
           Case{"foreign origin", "POST", "/test/stop", "127.0.0.1:" + port, "http://attacker.example", 403},
           Case{"null origin", "POST", "/test/stop", "127.0.0.1:" + port, "null", 403},
       }) {
    const int before = operations_run;
    HttpRequest request{.method = c.method, .target = c.target, .host = c.host};
    if (c.origin) request.headers.emplace_back("Origin", *c.origin);
    const HttpReply reply = send(request);
    EXPECT_EQ(reply.status, c.status) << c.label;
    if (c.status == 403) {
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.label;
      EXPECT_TRUE(reply.body.starts_with("Refused: ")) << c.label;
      // The status alone would not show whether the operation ran before the refusal; /test/stop
      // counts its runs, so for that route the unchanged count does.
      EXPECT_EQ(operations_run, before) << c.label;
    }
  }
}

Outcome broken(const App&, Request&) { throw std::logic_error("a broken invariant"); }

// An exception in a connection is a failure that should not happen: it ends
// the whole process with its message, instead of vanishing with the
// connection.
TEST(HttpDeathTest, AnExceptionInAConnectionEndsTheProcessWithItsMessage) {
  // The server runs threads: the child starts afresh rather than forking them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, whose error output must match the text. If the server
  // survived the exception, fetch would return within 5 s, the block would reach its end and the
  // test would fail.
  EXPECT_DEATH(
      {
        TestServer server({{"GET", "/test/broken", BodyUse::none, broken}});
        (void)fetch(server.port(), {.target = "/test/broken"}, 5s);
      },
      "Ivra Studio: a broken invariant");
}

TEST(HttpStart, BindsThePortOrAnother) {
  Runtime runtime(2);
  const auto folder = std::filesystem::path(::testing::TempDir());
  // Port 0 lets the system pick a free one, and `port` must then give the real number. The last
  // argument says whether another port may be taken when the wanted one is in use.
  auto first = start(runtime, folder, folder, std::nullopt, 0, false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_NE(first->port, 0);
  EXPECT_EQ(first->url, "http://127.0.0.1:" + std::to_string(first->port));

  // Asks for the port `first` is still listening on, with no other allowed, so the start has to
  // fail.
  auto taken = start(runtime, folder, folder, std::nullopt, first->port, false);
  ASSERT_FALSE(taken);
  // The text holds Linux's number for this error, 98, so the test is tied to that system.
  EXPECT_EQ(taken.error(), "port " + std::to_string(first->port) +
                               ": Address already in use (os error 98) (another `ivra studio` running? try --port)");

  // The same taken port, but now another may be used: the start succeeds and reports the port it
  // really got.
  auto other = start(runtime, folder, folder, std::nullopt, first->port, true);
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(other->port, first->port);
  EXPECT_EQ(fetch(other->port, {.target = "/api/devices"})->status, 200u);
  EXPECT_TRUE(other->stop());
  EXPECT_TRUE(first->stop());
}

// The app's window starts processes from another thread at any time: the
// listener and every connection it accepts are close-on-exec from the
// start, or those processes would keep the port open.
TEST(HttpStart, TheListenerAndItsConnectionsAreCloseOnExec) {
  Runtime runtime(2);
  const auto folder = std::filesystem::path(::testing::TempDir());
  auto running = start(runtime, folder, folder, std::nullopt, 0, false);
  ASSERT_TRUE(running) << running.error();
  // Keeps one connection open while the descriptors are looked at; an ordinary request could be
  // over by then.
  testing::StreamReader events(running->port, "/api/events");
  // The header has arrived, so the server has accepted the connection and its descriptor exists.
  ASSERT_EQ(events.head().status, 200u);

  // Descriptors by socket inode. The inode joins the two lists: one knows the ports and states,
  // the other the descriptor number that fcntl needs.
  const auto held = testing::socket_descriptors(::getpid());
  std::multiset<std::string> checked;
  for (const auto& socket : testing::tcp_sockets(::getpid())) {
    const auto fd = held.find(socket.inode);
    if (socket.local_port != running->port || fd == held.end()) continue;  // the client's end has it as remote
    const std::string what = socket.listening ? "listener" : "connection";
    checked.insert(what);
    EXPECT_NE(::fcntl(fd->second, F_GETFD) & FD_CLOEXEC, 0) << what;
  }
  // Demands exactly one of each kind. Without it, a loop that matched no socket would check
  // nothing and still pass.
  EXPECT_EQ(checked, (std::multiset<std::string>{"connection", "listener"}));
  EXPECT_TRUE(running->stop());
}

TEST(HttpStart, ACaptureThatCannotBeOpenedFailsTheStartBeforeAnyBind) {
  Runtime runtime(2);
  const auto folder = std::filesystem::path(::testing::TempDir());
  // Find a free port, then let it go: a start that failed must leave it free.
  std::uint16_t port = 0;
  {
    // The listener closes at the end of this block, which must come before the start below or the
    // port would still be taken.
    auto probe = testing::loopback_listener(runtime.context());
    port = probe.local_endpoint().port();
  }
  const auto missing = folder / "no-such.capture.jsonl";
  auto failed = start(runtime, folder, folder, missing, port, false);
  ASSERT_FALSE(failed);
  // The error names the capture, not the port, so it was the file that stopped the start.
  EXPECT_TRUE(failed.error().starts_with(missing.string() + ": ")) << failed.error();
  // No other port is allowed here, so this start succeeds only if the failed one holds nothing on
  // the port.
  auto again = start(runtime, folder, folder, std::nullopt, port, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->port, port);
}

TEST(HttpStop, StopEndsTheServerAndDroppingStartsTheSame) {
  Runtime runtime(2);
  const auto folder = std::filesystem::path(::testing::TempDir());
  std::uint16_t port = 0;
  {
    auto running = start(runtime, folder, folder, std::nullopt, 0, false);
    ASSERT_TRUE(running);
    port = running->port;
    EXPECT_TRUE(fetch(port, {.target = "/"}));
    EXPECT_TRUE(running->stop());
    // Nothing listens any more, so the connect fails and fetch gives no reply.
    EXPECT_FALSE(fetch(port, {.target = "/"}));
    EXPECT_TRUE(running->stop());  // the task has ended: at once, same result
  }
  {
    auto running = start(runtime, folder, folder, std::nullopt, 0, false);
    ASSERT_TRUE(running);
    // Only the port is kept: `running` is destroyed at the end of this block without a call to
    // stop().
    port = running->port;
  }
  // Nobody waits for a dropped server; it closes its listener shortly.
  bool closed = false;
  // Up to 100 tries with 20 ms between them, so about 2 s of waiting plus the time of the
  // requests. It ends at the first request that gets no reply.
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = !fetch(port, {.target = "/"});
    if (!closed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace ivra::studio

namespace ivra::studio {
namespace {

const std::filesystem::path kFixtures = std::filesystem::path(IVRA_FIXTURES) / "studio";

TEST(HttpState, VersionRegistryRadioAndSession) {
  // No routes of its own; the third argument is the registry folder whose content the state must
  // show.
  TestServer server({}, {}, kFixtures / "registry");
  // Fields and tables come in the bundle's order; the description trimmed,
  // an infinite maximum as null, a field without tolerance at 0.
  const auto empty = fetch(server.port(), {.target = "/api/state"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200u);
  EXPECT_EQ(empty->header("content-type"), "application/json");
  // Compared as one string, so the order of keys and the form of numbers count as well: 250 in
  // place of 250.0 would fail.
  EXPECT_EQ(
      empty->body,
      R"({"radio":"off","registry":{"fields":[{"decimals":0,"description":"Heart rate at this moment, in beats per minute.","id":4,"key":"heart_rate","kind":"instantaneous","max":250.0,"min":20.0,"name":"Heart rate","tier":"experimental","tolerance":{"abs":2.0,"pct":0.0},"type":"int","unit":"bpm"},{"decimals":1,"description":"Energy spent since the start.","id":9,"key":"energy","kind":"cumulative","max":null,"min":0.0,"name":"Energy","tier":"experimental","tolerance":{"abs":0.0,"pct":0.0},"type":"decimal","unit":"kJ"}],"tables":[{"draft":true,"id":"hr-strap","name":"Heart rate strap","reader":"notify","version":3}]},"session":null,"version":"0.2.3"})");

  // Changes the studio directly and not through a request, so the next reply shows whether the
  // state is built afresh each time. ASSERT, because the session is dereferenced further down.
  ASSERT_TRUE(server.studio->open_capture(kFixtures / "ride.capture.jsonl"));
  server.studio->set_radio("scanning");
  const auto with_session = fetch(server.port(), {.target = "/api/state"});
  ASSERT_TRUE(with_session);
  EXPECT_TRUE(with_session->body.starts_with(R"({"radio":"scanning",)")) << with_session->body;
  // The expected session comes from the server's own session_json. This checks that the state
  // carries it unchanged in its place, not what a session holds.
  const std::string session =
      text::json_text(server.studio->with_state([](StudioState& s) { return session_json(*s.session); }));
  // Only the two ends are compared here; the registry between them was checked whole above.
  EXPECT_TRUE(with_session->body.ends_with(R"(,"session":)" + session + R"(,"version":"0.2.3"})"))
      << with_session->body;

  const auto head = fetch(server.port(), {.method = "HEAD", .target = "/api/state"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->body, "");
  // Holds only while nothing changes the state between the GET and this HEAD, as the length is
  // that of the earlier body.
  EXPECT_EQ(head->header("content-length"), std::to_string(with_session->body.size()));
  const auto post = fetch(server.port(), {.method = "POST", .target = "/api/state"});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405u);
  EXPECT_EQ(post->header("allow"), "GET, HEAD");
}

// A registry that fails to load does not fail the request: the status stays 200, the load error
// stands under "error", and fields and tables are still there as empty arrays, so a reader can go
// through them without a special case.
TEST(HttpState, ARegistryThatDoesNotLoadIsReportedInsideTheState) {
  TestServer server({}, {}, kFixtures / "broken-registry");
  const auto reply = fetch(server.port(), {.target = "/api/state"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  const auto state = nlohmann::json::parse(reply->body);
  EXPECT_EQ(state["registry"]["error"], server.studio->registry().error());
  EXPECT_EQ(state["registry"]["fields"], nlohmann::json::array());
  EXPECT_EQ(state["registry"]["tables"], nlohmann::json::array());
}

TEST(HttpStart, ACaptureNamedAtStartIsTheFirstSession) {
  Runtime runtime(2);
  const auto folder = std::filesystem::path(::testing::TempDir());
  const auto capture = kFixtures / "ride.capture.jsonl";
  // The capture goes in as an argument of start, and no request opens it afterwards; a session in
  // the first state read can only come from there.
  auto running = start(runtime, kFixtures / "registry", folder, capture, 0, false);
  ASSERT_TRUE(running) << running.error();
  const auto reply = fetch(running->port, {.target = "/api/state"});
  ASSERT_TRUE(reply);
  const auto session = nlohmann::json::parse(reply->body)["session"];
  EXPECT_EQ(session["name"], "KICKR CORE");
  // The session gives the path as it was passed to start, folder included, not just the file's
  // name.
  EXPECT_EQ(session["file"], capture.string());
  EXPECT_EQ(session["from_file"], true);
  EXPECT_TRUE(running->stop());
}

}  // namespace
}  // namespace ivra::studio
