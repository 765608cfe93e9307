// Table drafts: the quoting of free texts, the exact text a design gives
// for a session (broadcast and notify, ids from names, defaults), and the
// propose and design routes with the "draft" event.
#include "studio/drafts.hpp"

#include <gtest/gtest.h>

#include "http_client.hpp"
#include "registry_fixture.hpp"
#include "server_fixture.hpp"
#include "session_fixtures.hpp"
#include "text/json_text.hpp"
#include "text/unicode.hpp"

namespace ivra::studio {
namespace {

using capture::Line;
using nlohmann::json;
using testing::header;

// Four rules show in these cases. The text gets double quotes around it, each quote and backslash
// inside gets a backslash before it, and a line feed becomes a blank. Carriage returns, tabs and
// letters outside ASCII stay as they are. Nothing is trimmed, so the final line feed of
// "two\nlines\n" is still there as a trailing blank.
TEST(YamlText, QuotesAndEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The input of a backslash and a quote guards the order of escaping. It must give three
  // backslashes and a quote between the outer quotes; escaping the quote first and then doubling
  // all backslashes would give four.
  for (const Case& c : {
           Case{"Power", "\"Power\""},
           Case{"", "\"\""},
           Case{"say \"hi\"", "\"say \\\"hi\\\"\""},
           Case{"ends in \\", "\"ends in \\\\\""},
           Case{"\\\"", "\"\\\\\\\"\""},
           Case{"two\nlines\n", "\"two lines \""},
           Case{"cr\r tab\t kept", "\"cr\r tab\t kept\""},
           Case{"ünï ✓", "\"ünï ✓\""},
       }) {
    EXPECT_EQ(yaml_text(c.in), c.out) << c.in;
  }
}

// `mfr` is hex text, two digits a byte, and starts with the company id, low byte first.
// "e502aabbcc" is therefore company 02e5 with the payload aabbcc.
Line adv(std::uint64_t t, std::string mfr) {
  return Line{Line::Packet{.t = t, .kind = capture::PacketKind::adv, .rssi = -60, .mfr = std::move(mfr)}};
}
// `data` is the hex text of the whole notification and has no company id in front. `chr` is the
// name by which a design's `stream` picks these packets.
Line notify(std::uint64_t t, std::string chr, std::string data) {
  return Line{Line::Packet{.t = t, .kind = capture::PacketKind::notify, .chr = std::move(chr), .data = std::move(data)}};
}

// Fills in only the name and the lines. No header is added, so a caller that wants one must put it
// first in `lines`; some cases below leave it out on purpose.
Session session_of(std::string name, std::vector<Line> lines) {
  Session s;
  s.name = std::move(name);
  s.lines = std::move(lines);
  return s;
}

TEST(ProposeYaml, BroadcastWithoutCompanyEveryPart) {
  // The header names no company, so nothing is taken off the payloads when they are measured. They
  // have 6 and 4 bytes, and the shorter one gives the `min_length: 4` expected below.
  const Session s = session_of("Bike Trainer 5A3B", {header("Bike Trainer 5A3B"), adv(100, "0a0501020304"),
                                                      adv(200, "0a050102"), notify(300, "2ad2", "00")});
  // A blank provenance counts as none, so the default sentence is written. No packet here belongs
  // to the stream "2a63", so the draft falls back to the capture's first stream, the
  // advertisements, and becomes a broadcast table.
  ProposeReq design{.provenance = "  ", .stream = "2a63"};
  // The form of a mapping depends on its condition. Cadence has one and is written as a nested
  // `value` and `only_when`; the blank condition of speed counts as none, so speed stays on one
  // line like power.
  design.mappings = {{"power", "u16le[2]", std::nullopt}, {"cadence", "u8[3]", "u8[0] == 1"}, {"speed", "u8[1]", " "}};
  design.only_when = "u8[0] != 0";
  // The label is left unset on purpose: an expression alone is enough for the instance block,
  // which then gets the label "device".
  design.instance_expr = "u8[1]";
  // Zero is a value of its own and must be written as 0. Only a missing value gets the default of
  // 3000, as the next test shows.
  design.stale_after_ms = 0;
  // The whole answer is compared, so it may hold no key besides `id` and `yaml`, and a changed
  // blank line or order of blocks in the text fails here.
  EXPECT_EQ(propose_yaml(s, design), json({{"id", "bike-trainer-5a3b"},
                                           {"yaml",
                                            "id: bike-trainer-5a3b\n"
                                            "name: \"Bike Trainer 5A3B\"\n"
                                            "reader: broadcast\n"
                                            "version: 1\n"
                                            "status: experimental\n"
                                            "\n"
                                            "provenance: \"My own capture, compared with the device's own display.\"\n"
                                            "verified_on:\n"
                                            "  - \"Bike Trainer 5A3B\"\n"
                                            "\n"
                                            "# Positions count from the start of the payload, after the 2-byte "
                                            "company id.\n"
                                            "match:\n"
                                            "  - name_prefix: \"Bike Trainer 5A3B\"\n"
                                            "    min_length: 4\n"
                                            "\n"
                                            "only_when: \"u8[0] != 0\"\n"
                                            "\n"
                                            "instance:\n"
                                            "  label: \"device\"\n"
                                            "  value: \"u8[1]\"\n"
                                            "\n"
                                            "stale_after_ms: 0\n"
                                            "\n"
                                            "fields:\n"
                                            "  power: \"u16le[2]\"\n"
                                            "  cadence:\n"
                                            "    value: \"u8[3]\"\n"
                                            "    only_when: \"u8[0] == 1\"\n"
                                            "  speed: \"u8[1]\"\n"}}));
}

// The service is not part of the design. It is looked up in the header's GATT list as the one that
// holds the chosen characteristic: 2ad2 is the second entry of the second service, which gives
// 1826.
TEST(ProposeYaml, NotifyFromTheHeadersServices) {
  // The quotes and the line feed in the session's name have to come out escaped and as a blank in
  // `name_prefix`. That line keeps the session's name even though the design has a name of its
  // own.
  Line h = header("KICKR \"x\"\nCORE");
  (*h.header()).gatt = {{"180a", {{"2a29", {"read"}}}}, {"1826", {{"2ad9", {}}, {"2ad2", {}}}}};
  // Only packets of the chosen stream count for the length. 440096 has 3 bytes and 44009600 has 4,
  // so the minimum is 3; the 2-byte packet of 2a37 must not lower it to 2.
  const Session s = session_of("KICKR \"x\"\nCORE", {h, notify(100, "2ad2", "440096"), notify(150, "2ad2", "44009600"),
                                                      notify(200, "2a37", "0078")});
  // An id that is not blank is used as sent, with its blanks, in the answer and in the text.
  // `verified_on` takes the place of the session's name, which is the default in the test above.
  ProposeReq design{.id = " my id ", .name = "Trainer", .verified_on = "KICKR v2", .stream = "2ad2"};
  design.provenance = "Read off the head unit.";
  // A label without an expression writes no instance block at all.
  design.instance_label = "unused without an expression";
  EXPECT_EQ(propose_yaml(s, design), json({{"id", " my id "},
                                           {"yaml",
                                            "id:  my id \n"
                                            "name: \"Trainer\"\n"
                                            "reader: notify\n"
                                            "version: 1\n"
                                            "status: experimental\n"
                                            "\n"
                                            "provenance: \"Read off the head unit.\"\n"
                                            "verified_on:\n"
                                            "  - \"KICKR v2\"\n"
                                            "\n"
                                            "# The device is connected to; this table reads one characteristic's "
                                            "notifications.\n"
                                            "match:\n"
                                            "  - name_prefix: \"KICKR \\\"x\\\" CORE\"\n"
                                            "\n"
                                            "notify:\n"
                                            "  service: \"1826\"\n"
                                            "  characteristic: \"2ad2\"\n"
                                            "  min_length: 3\n"
                                            "\n"
                                            "stale_after_ms: 3000\n"
                                            "\n"
                                            "fields:\n"
                                            "  # nothing mapped yet\n"}}));
}

// The line of the generated text that starts with `start`, or "".
std::string line_with(const json& proposal, std::string_view start) {
  const std::string text = proposal.at("yaml").get<std::string>();
  // Relies on every line ending in a line feed, the last one too: `end + 1` is then the start of
  // the next line or the size of the text, which ends the loop.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    // The first match wins, and the indentation is part of the comparison. This tells the
    // `min_length` of a broadcast match, four blanks in, from the one under `notify`, two blanks
    // in.
    if (line.starts_with(start)) return line;
    at = end + 1;
  }
  return "";
}

// Each case sets nothing in the design but the stream, so the expected lines follow from the
// capture and the defaults alone.
TEST(ProposeYaml, StreamAndMatchChoices) {
  struct Case {
    const char* label;
    std::vector<Line> lines;
    // Without a value the capture's first stream is used. "adv" asks for the advertisements,
    // anything else for a characteristic.
    std::optional<std::string> stream;
    std::vector<std::string> expected;  // lines that must be in the text
  };
  Line orphan = header("Strap");
  // In the company case the id is taken off first, so the payloads have 3 and 4 bytes. The packet
  // "e5" is too short to hold an id and must not pull the minimum of 3 down. With no packets at
  // all the minimum is 1. A characteristic whose service is unknown gets a placeholder for the
  // user to fill in.
  const std::vector<Case> cases = {
      {"no packets", {header("Strap")}, std::nullopt,
       {"reader: broadcast", "  - name_prefix: \"Strap\"", "    min_length: 1"}},
      {"no lines at all", {}, "adv", {"reader: broadcast", "    min_length: 1"}},
      {"a company: its id, payloads without it",
       {header("Strap", "02e5"), adv(1, "e502aabbcc"), adv(2, "e502aabbccdd"), adv(3, "e5")},
       std::nullopt,
       {"  - manufacturer_id: 0x02e5", "    min_length: 3"}},
      {"a stream the capture lacks: its first", {header("Strap"), notify(1, "2a37", "00"), notify(2, "2a37", "0011")},
       "2a38", {"reader: notify", "  characteristic: \"2a37\"", "  min_length: 1"}},
      {"adv named while there are notifications too",
       {header("Strap"), notify(1, "2a37", "00"), adv(2, "0a05ff")},
       "adv", {"reader: broadcast", "    min_length: 3"}},
      {"a characteristic outside the GATT list", {header("Strap"), notify(1, "2a37", "00")}, std::nullopt,
       {"  service: \"FILL-IN-THE-SERVICE\""}},
      {"a first line that is no header", {notify(1, "2a37", "00")}, std::nullopt,
       {"  - name_prefix: \"Strap\"", "  service: \"FILL-IN-THE-SERVICE\""}},
  };
  for (const Case& c : cases) {
    const json proposal = propose_yaml(session_of("Strap", c.lines), ProposeReq{.stream = c.stream});
    for (const std::string& expected : c.expected) {
      // The part of the expected line up to its first colon finds the line, then the whole line is
      // compared. A wrong value thus shows up as the line actually written, a missing line as "".
      EXPECT_EQ(line_with(proposal, expected.substr(0, expected.find(':') + 1)), expected) << c.label;
    }
  }
}

// Letters are made lower case, each run of characters other than ASCII letters and digits becomes
// one hyphen, and hyphens at the ends go. An id that would start with a digit gets "device-" in
// front, so "-9-" becomes "9" and then "device-9". If nothing is left, as with "!!!", the id is
// "device".
TEST(ProposeYaml, IdsFromNames) {
  struct Case {
    const char* name;
    const char* id;
  };
  for (const Case& c : {
           Case{"Bike Trainer 5A3B", "bike-trainer-5a3b"},
           Case{"  Über Bike!!  ", "ber-bike"},
           Case{"123 Rower", "device-123-rower"},
           Case{"!!!", "device"},
           Case{"", "device"},
           Case{"a--b  c", "a-b-c"},
           Case{"-9-", "device-9"},
       }) {
    // Neither the design's id nor its name is set here, so the id has to come from the session's
    // name.
    const json from_session = propose_yaml(session_of(c.name, {}), ProposeReq{});
    EXPECT_EQ(from_session["id"], c.id) << c.name;
    EXPECT_EQ(line_with(from_session, "id: "), std::string("id: ") + c.id) << c.name;
    // A blank design id and a design name: the id comes from that name.
    const json from_design = propose_yaml(session_of("Other", {}), ProposeReq{.id = " \t", .name = c.name});
    // Only the empty name is blank and skipped here. "!!!" is not blank, so it is still used and
    // gives "device".
    if (!text::trim_white_space(c.name).empty()) {
      EXPECT_EQ(from_design["id"], c.id) << c.name;
    }
  }
}

// ---- the routes

struct DraftRoutes : ::testing::Test {
  // The order of these members matters: the server is given the folder of `registry`, and `events`
  // subscribes at the running server. Members are built from top to bottom and destroyed in
  // reverse.
  testing::TempRegistry registry;
  testing::TestServer server{std::vector<Route>{}, ServeOptions{}, registry.folder};
  // Subscribed before the test body runs, so no event that a request sends can be missed.
  Listener events = server.studio->event_sender.subscribe();

  testing::Posted post(const char* target, const std::string& body) {
    return testing::post_json(server.port(), target, body);
  }
  // Writes the state directly and not through a route, so the events a test drains come from its
  // own requests.
  void set_session(std::optional<Session> session) {
    server.studio->with_state([&](StudioState& state) {
      // The 0 returned below has no meaning; it only gives the lambda a result.
      state.session = std::move(session);
      return 0;
    });
  }
  // Needs a session: `state.session` is dereferenced without a check, so call set_session() with
  // one first.
  json summary() {
    return server.studio->with_state([](StudioState& state) { return session_json(*state.session); });
  }
  // Takes the events that are already waiting and does not wait for more. A test may call it right
  // after the reply only because the route sends its event before it answers. Each call empties
  // the listener.
  std::vector<json> drain() {
    std::vector<json> out;
    while (auto text = events.try_receive()) out.push_back(json::parse(*text));
    return out;
  }
};

// "{}" is a body both routes can read, as the tests below show for design, so the 400 comes from
// the missing session alone.
TEST_F(DraftRoutes, WithoutASessionBothRefuse) {
  for (const char* target : {"/api/table/propose", "/api/table/design"}) {
    const auto refused = post(target, "{}");
    EXPECT_EQ(refused.status, 400u) << target;
    EXPECT_EQ(refused.body, json({{"error", "Choose a device or open a capture first."}})) << target;
  }
  EXPECT_TRUE(drain().empty());
}

TEST_F(DraftRoutes, ProposeChangesNothing) {
  set_session(session_of("Strap", {header("Strap")}));
  const json before = summary();
  // A mapping may be sent as an array of field and expression with the condition left out. The
  // design test below sends the object form.
  const auto proposed = post("/api/table/propose", R"({"name":"Strap","mappings":[["heart_rate","u8[1]"]]})");
  ASSERT_EQ(proposed.status, 200u) << proposed.body;
  EXPECT_EQ(proposed.body, propose_yaml(session_of("Strap", {header("Strap")}),
                                        ProposeReq{.name = "Strap", .mappings = {{"heart_rate", "u8[1]", {}}}}));
  // Unlike design, propose must leave the session's stored draft and design alone and tell no
  // listener.
  EXPECT_EQ(summary(), before);
  EXPECT_TRUE(drain().empty());
}

TEST_F(DraftRoutes, DesignIsKeptAnsweredAndSent) {
  Session s = session_of("Strap", {header("Strap")});
  // Starts from a draft marked as edited by hand, to show that a new design replaces that text and
  // resets the mark.
  s.table.draft_edited = true;
  s.table.draft = "an old hand-written text";
  set_session(std::move(s));
  // Null reads like a missing value, and the unknown keys `extra` and `unknown` are ignored;
  // neither may turn up in the design that comes back.
  const auto kept = post("/api/table/design",
                         R"({"id":"strap","stale_after_ms":null,"mappings":[{"field":"heart_rate","expr":"u8[1]",
                             "only_when":null,"extra":1}],"unknown":true})");
  ASSERT_EQ(kept.status, 200u) << kept.body;
  // The stored design names every key, with null for what was not sent, so a client needs no check
  // for missing keys.
  const json design = {{"id", "strap"},         {"name", nullptr},          {"only_when", nullptr},
                       {"instance_label", nullptr}, {"instance_expr", nullptr}, {"stale_after_ms", nullptr},
                       {"provenance", nullptr},  {"verified_on", nullptr},  {"stream", nullptr},
                       {"mappings", {{{"field", "heart_rate"}, {"expr", "u8[1]"}, {"only_when", nullptr}}}}};
  EXPECT_EQ(kept.body["design"], design);
  EXPECT_EQ(kept.body["type"], "draft");
  EXPECT_EQ(kept.body["edited"], false);
  // The four keys are `type`, `edited`, `design` and `yaml`; one more would fail here.
  EXPECT_EQ(kept.body.size(), 4u);
  const json generated = propose_yaml(session_of("Strap", {header("Strap")}),
                                      ProposeReq{.id = "strap", .mappings = {{"heart_rate", "u8[1]", {}}}});
  EXPECT_EQ(kept.body["yaml"], generated["yaml"]);
  // Exactly one event is sent, and it equals the answer to the request, so other listeners learn
  // the same as the sender.
  EXPECT_EQ(drain(), std::vector<json>{kept.body});
  const json now = summary();
  EXPECT_EQ(now["draft"], kept.body["yaml"]);
  EXPECT_EQ(now["design"], design);
  EXPECT_EQ(now["draft_edited"], false);
}

TEST_F(DraftRoutes, AnEmptyDesignHasTenKeys) {
  set_session(session_of("Strap", {header("Strap")}));
  const auto kept = post("/api/table/design", "{}");
  ASSERT_EQ(kept.status, 200u) << kept.body;
  const json& design = kept.body["design"];
  EXPECT_EQ(design.size(), 10u);
  // `mappings` is the one key that is an empty array and not null when unset. The next test shows
  // that null is refused for it on the way in.
  for (const auto& [key, value] : design.items()) {
    if (key == "mappings") {
      EXPECT_EQ(value, json::array());
    } else {
      EXPECT_TRUE(value.is_null()) << key;
    }
  }
  EXPECT_NE(kept.body["yaml"].get<std::string>().find("  # nothing mapped yet\n"), std::string::npos);
}

// The refused bodies are a null list, a mapping without its expression in both forms, a negative
// and a fractional time, and a number as id. They get 422, while a readable request without a
// session gets 400.
TEST_F(DraftRoutes, BodiesThatDoNotRead) {
  set_session(session_of("Strap", {header("Strap")}));
  for (const char* body : {R"({"mappings":null})", R"({"mappings":[["heart_rate"]]})",
                           R"({"mappings":[{"field":"heart_rate"}]})", R"({"stale_after_ms":-1})",
                           R"({"stale_after_ms":1.5})", R"({"id":5})"}) {
    EXPECT_EQ(post("/api/table/design", body).status, 422u) << body;
  }
  EXPECT_TRUE(drain().empty());
  // A refused body must not leave half a design behind: the session still has none.
  EXPECT_EQ(summary()["design"], nullptr);
}

}  // namespace
}  // namespace ivra::studio
