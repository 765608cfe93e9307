// The route table and the router's own decisions, the foreign-request
// guard, and the reply helpers.
#include "studio/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ivra::studio {
namespace {

// The receiver is dropped when this function returns, so nothing would take a radio command. That
// is enough for the tests that use it, which look at the route table and do not run a handler.
Router studio_router() {
  auto [radio, receiver] = radio_channel();
  return router(std::make_shared<Studio>("registry", "captures"), radio);
}

// Compares the whole table, order included, so a route that is added, moved or renamed must be
// changed here as well.
TEST(Router, RoutesInRegistrationOrder) {
  const Router r = studio_router();
  std::vector<std::string> table;
  for (const Route& route : r.routes) table.push_back(std::string(route.method) + " " + std::string(route.path));
  EXPECT_EQ(table, (std::vector<std::string>{"GET /", "GET /studio.css", "GET /studio.js", "GET /tester.js",
                                             "GET /api/guide", "GET /api/events", "GET /api/state",
                                             "GET /api/devices", "POST /api/session", "POST /api/record/start",
                                             "POST /api/record/stop", "POST /api/write", "GET /api/capture",
                                             "GET /api/capture/file", "GET /api/captures",
                                             "GET /api/captures/download", "POST /api/capture/upload",
                                             "POST /api/note", "POST /api/confirm", "POST /api/series",
                                             "POST /api/solve", "GET /api/similar", "POST /api/table/propose",
                                             "POST /api/table/design", "POST /api/table/check",
                                             "POST /api/field", "POST /api/save"}));
  EXPECT_TRUE(r.app.bluetooth);
}

// The path decides first and must match exactly, in letter case and trailing slash. An unknown
// path gives 404 whatever the method; a known path with a method it does not take gives 405 and
// names the methods it does. Methods are case-sensitive too, so "get" is refused where "GET" is
// found.
TEST(Router, DecisionsFromMethodAndPath) {
  const Router r = studio_router();
  struct Case {
    const char* method;
    const char* path;
    unsigned status;  // 0: the route is found
    const char* allow;
  };
  for (const Case& c : {
           Case{"GET", "/api/devices", 0, ""},
           Case{"HEAD", "/api/devices", 0, ""},
           Case{"GET", "/", 0, ""},
           Case{"POST", "/api/devices", 405, "GET, HEAD"},
           Case{"DELETE", "/api/events", 405, "GET, HEAD"},
           Case{"BREW", "/studio.js", 405, "GET, HEAD"},
           Case{"get", "/api/devices", 405, "GET, HEAD"},
           Case{"GET", "/api/device", 404, ""},
           Case{"GET", "/api/devices/", 404, ""},
           Case{"GET", "/API/DEVICES", 404, ""},
           Case{"GET", "", 404, ""},
           Case{"BREW", "/nowhere", 404, ""},
       }) {
    auto found = find_route(r.routes, c.method, c.path);
    const std::string label = std::string(c.method) + " " + c.path;
    if (c.status == 0) {
      // A fatal check, because std::get on the wrong alternative would throw and hide which case
      // failed.
      ASSERT_TRUE(std::holds_alternative<const Route*>(found)) << label;
      EXPECT_EQ(std::get<const Route*>(found)->path, c.path) << label;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Response>(found)) << label;
    const Response& response = std::get<Response>(found);
    EXPECT_EQ(response.status, c.status) << label;
    EXPECT_EQ(response.body, "") << label;
    if (c.status == 405) {
      // Asked for in lower case here and as "Allow" in the next test: header lookup must not
      // depend on letter case.
      ASSERT_TRUE(response.header("allow")) << label;
      EXPECT_EQ(*response.header("allow"), c.allow) << label;
    }
  }
}

// A handler to fill the Route with. find_route only picks the route, so this is not called.
Outcome nothing(const App&, Request&) { return empty_reply(200); }

// HEAD comes along with GET and not with POST, so a HEAD request to a POST route is refused like a
// GET.
TEST(Router, APostRouteAllowsOnlyPost) {
  const std::vector<Route> routes{{"POST", "/api/note", BodyUse::json, nothing}};
  auto found = find_route(routes, "GET", "/api/note");
  ASSERT_TRUE(std::holds_alternative<Response>(found));
  EXPECT_EQ(std::get<Response>(found).status, 405u);
  EXPECT_EQ(*std::get<Response>(found).header("Allow"), "POST");
  EXPECT_TRUE(std::holds_alternative<Response>(find_route(routes, "HEAD", "/api/note")));
}

TEST(Router, ForeignRequestsAreRefused) {
  struct Case {
    const char* method;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    bool refused;
  };
  for (const Case& c : {
           Case{"GET", "127.0.0.1:4747", std::nullopt, false},
           Case{"GET", "localhost:4747", std::nullopt, false},
           Case{"GET", "LocalHost:4747", std::nullopt, false},
           Case{"POST", "127.0.0.1:4747", "http://127.0.0.1:4747", false},
           Case{"POST", "127.0.0.1:4747", "http://localhost:4747", false},
           Case{"POST", "localhost:4747", std::nullopt, false},
           Case{"GET", "127.0.0.1:4747", "http://evil.example", false},  // only POST origins are checked
           Case{"GET", std::nullopt, std::nullopt, true},
           Case{"GET", "127.0.0.1", std::nullopt, true},
           Case{"GET", "127.0.0.1:4748", std::nullopt, true},
           Case{"GET", "evil.example:4747", std::nullopt, true},
           Case{"GET", "localhost.evil.example:4747", std::nullopt, true},
           Case{"GET", "127.0.0.1:4747:4747", std::nullopt, true},
           Case{"GET", "", std::nullopt, true},
           Case{"POST", "127.0.0.1:4747", "http://evil.example:4747", true},
           Case{"POST", "127.0.0.1:4747", "https://127.0.0.1:4747", true},
           Case{"POST", "127.0.0.1:4747", "http://127.0.0.1:4748", true},
           Case{"POST", "127.0.0.1:4747", "null", true},
           Case{"POST", "127.0.0.1:4747", "", true},
       }) {
    // 4747 stands for the server's own port, which is why 4748 in a host or an origin counts as
    // foreign.
    Request request{.method = c.method, .path = "/api/note", .host = c.host, .origin = c.origin};
    auto refusal = refuse_foreign(request, 4747);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.method << " " << c.host.value_or("-") << " "
                                              << c.origin.value_or("-");
    if (refusal) {
      EXPECT_EQ(refusal->status, 403u);
      EXPECT_EQ(*refusal->header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Reply, ValuesAndErrors) {
  const Response ok = reply(nlohmann::json{{"b", 1}, {"a", 1.0}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(*ok.header("content-type"), "application/json");
  EXPECT_EQ(ok.body, R"({"a":1.0,"b":1})");

  // An unexpected string becomes a 400 with the text under "error", as JSON just like a good
  // answer.
  const Response refused = reply(std::unexpected(std::string("Nothing is being recorded.")));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(*refused.header("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, R"({"error":"Nothing is being recorded."})");
}

// Each control character becomes one underscore, so "\r\n" gives two and the name stays inside its
// header line. Quotes and backslashes get a backslash in front, which keeps the quoted string
// closed where it should be; the UTF-8 bytes of "é" pass unchanged.
TEST(Reply, DownloadNamesCannotSplitTheResponse) {
  struct Case {
    std::string name;
    std::string disposition;
  };
  for (const Case& c : {
           Case{"ride.capture.jsonl", R"(attachment; filename="ride.capture.jsonl")"},
           Case{"a\r\nSet-Cookie: x=1", R"(attachment; filename="a__Set-Cookie: x=1")"},
           Case{std::string("nul\0tab\tdel\x7f", 12), R"(attachment; filename="nul_tab_del_")"},
           Case{"say \"hi\"\\", R"(attachment; filename="say \"hi\"\\")"},
           Case{"vélo.capture.jsonl", "attachment; filename=\"vélo.capture.jsonl\""},
       }) {
    const Response response = file_reply("{}\n", "application/x-ndjson", c.name);
    EXPECT_EQ(*response.header("Content-Disposition"), c.disposition);
    EXPECT_EQ(*response.header("Content-Type"), "application/x-ndjson");
    EXPECT_EQ(response.body, "{}\n");
  }
}

// Carriage return, line feed and NUL in a value throw, and so does a line feed in a name. File
// names are cleaned before they get this far; here such a character is a mistake of the caller.
TEST(Reply, HeaderValuesWithLineBreaksAreABrokenInvariant) {
  Response response;
  EXPECT_THROW(response.set("X-Name", "a\nb"), std::invalid_argument);
  EXPECT_THROW(response.set("X-Name", "a\rb"), std::invalid_argument);
  EXPECT_THROW(response.set("X-Na\nme", "a"), std::invalid_argument);
  EXPECT_THROW(response.set("X-Name", std::string("a\0b", 3)), std::invalid_argument);
  // The checks come before the header is stored, so a refused call leaves nothing behind. A tab is
  // allowed in a value.
  EXPECT_TRUE(response.headers.empty());
  response.set("X-Name", "a\tb");
  EXPECT_EQ(response.headers.size(), 1u);
}

}  // namespace
}  // namespace ivra::studio
