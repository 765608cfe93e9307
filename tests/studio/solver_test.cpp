// The analyses of a session's capture: the byte-position solver (planted
// readings, windows, tolerances, ranking, and a differential check against
// the plain reference solver), expression series, and the registry tables
// that already decode a capture; the three routes over a real connection.
#include "studio/solver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "capture/helpers.hpp"
#include "http_client.hpp"
#include "reference_solver.hpp"
#include "server_fixture.hpp"
#include "session_fixtures.hpp"
#include "studio/analysis.hpp"
#include "studio/similar.hpp"
#include "text/json_text.hpp"

namespace ivra::studio {
namespace {

using capture::Line;
using capture::PacketKind;
using nlohmann::json;
using testing::file_text;
using testing::header;
using testing::reference_solve;

// The payload is stored as hex text, the form packets have in a capture line. "2ad2" is the stream
// most tests here solve for.
Line notify(std::uint64_t t, std::vector<std::uint8_t> bytes, std::string chr = "2ad2") {
  return Line{Line::Packet{.t = t, .kind = PacketKind::notify, .chr = std::move(chr), .data = capture::hex_text(bytes)}};
}

Line note(std::uint64_t t, std::map<std::string, double> values) {
  return Line{Line::Note{.t = t, .text = "DISPLAY", .values = std::move(values)}};
}

// A registry of one field `key` with range [min, max] and a tolerance.
registry::Registry registry_of(std::string key, double min, double max, registry::Tolerance tolerance = {}) {
  registry::Registry r;
  core::Field field;
  field.key = key;
  field.min = min;
  field.max = max;
  r.bundle.fields.push_back(field);
  // The range and the tolerance sit in different places of the registry and are looked up
  // separately by key, so both must be filled under the same one.
  r.tolerances[key] = tolerance;
  return r;
}

// Keeps the order of the reply, so element 0 is the best-ranked candidate.
std::vector<std::string> exprs(const json& field) {
  std::vector<std::string> out;
  for (const json& c : field["candidates"]) out.push_back(c["expr"]);
  return out;
}

// Goes straight to the solver and returns the object of fields by key, past the route's choice of
// stream and its refusals.
json solved(const std::vector<Sample>& samples, const NotedValues& notes, const registry::Registry* r = nullptr) {
  return solve_fields(samples, notes, r);
}

// ---- the route over a real connection, on a capture with planted readings

struct Server : testing::TestServer {
  // The default folder is one the tests expect not to load, which makes fields unknown to the
  // solver and has /api/similar refuse. Pass a real folder for a test that needs tables.
  explicit Server(std::filesystem::path registry = std::filesystem::path(::testing::TempDir()) / "registry")
      : TestServer({}, {}, std::move(registry)) {}
  // Replaces the whole session, so one test can go through several captures on the same server.
  // The change goes through with_state because the server is already running by then.
  void use(std::vector<Line> lines) {
    Session s;
    s.name = "KICKR";
    s.from_file = true;
    s.lines = std::move(lines);
    studio->with_state([&](StudioState& state) { state.session = std::move(s); });
  }
  testing::HttpReply post(std::string target, std::optional<std::string> body,
                          std::string type = "application/json") {
    testing::HttpRequest r{.method = "POST", .target = std::move(target)};
    // Without a body no Content-Type is sent either, which the solve route takes as "use the
    // defaults". An empty string is different: it is sent as JSON and refused.
    if (body) {
      r.body = body;
      r.headers.push_back({"Content-Type", type});
    }
    auto reply = testing::fetch(port(), r);
    EXPECT_TRUE(reply);
    // A failed request is reported above and then answered with an empty reply, so the caller's
    // own checks fail instead of an empty result being read.
    return reply.value_or(testing::HttpReply{});
  }
  testing::HttpReply get(std::string target) {
    auto reply = testing::fetch(port(), {.target = std::move(target)});
    EXPECT_TRUE(reply);
    return reply.value_or(testing::HttpReply{});
  }
};

// Two minutes at 4 packets a second: flags, a counter, power u16le[2],
// cadence u8[4], noise, speed u16le[6] in 0.01 km/h, noise; notes every
// ten seconds as a display rounds them (power and cadence whole, speed to
// one decimal).
std::vector<Line> planted_capture() {
  // The fixed seed gives the noise bytes the same values on each run, so the ranking cannot change
  // by chance.
  std::mt19937 random(7);
  std::vector<Line> lines{header("KICKR")};
  for (std::uint64_t t = 0; t < 120000; t += 250) {
    const double s = static_cast<double>(t) / 1000;
    // Runs between about 130 and 370. Going over 255 matters: it puts the power's high byte to
    // use, which ranks u16le ahead of a plain u8.
    const auto power = static_cast<unsigned>(250 + 120 * std::sin(s / 9));
    const auto cadence = static_cast<std::uint8_t>(80 + 15 * std::sin(s / 13));
    const auto speed = static_cast<unsigned>(3000 + 900 * std::sin(s / 17));
    lines.push_back(notify(t, {0x44, static_cast<std::uint8_t>(t / 250), static_cast<std::uint8_t>(power),
                               static_cast<std::uint8_t>(power >> 8), cadence,
                               static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(speed),
                               static_cast<std::uint8_t>(speed >> 8), static_cast<std::uint8_t>(random())}));
    // Notes fall at 5000, 15000 and so on up to 115000, twelve in all. Each has the time of a
    // packet just added, so the exact reading lies in its window.
    if (t % 10000 == 5000) {
      // Speed is rounded the way a display would show it: 3456 becomes 345.6, then 346, then 34.6,
      // while the packet reads 34.56.
      lines.push_back(note(t, {{"power", power}, {"cadence", cadence}, {"speed", std::round(speed / 10.0) / 10}}));
    }
  }
  return lines;
}

TEST(SolveRoute, PlantedReadingsRankFirst) {
  Server server;
  server.use(planted_capture());
  // No Content-Type: no body, the default stream.
  const auto reply = server.post("/api/solve", std::nullopt);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const json body = json::parse(reply.body);
  EXPECT_EQ(body["stream"], "2ad2");
  // 120000 ms at one packet per 250 ms.
  EXPECT_EQ(body["packets"], 480);
  const std::map<std::string, std::string> planted = {
      {"power", "u16le[2]"}, {"cadence", "u8[4]"}, {"speed", "u16le[6] / 100"}};
  for (const auto& [key, expr] : planted) {
    const json& field = body["fields"][key];
    EXPECT_EQ(field["known_field"], false) << key;  // the test server's registry does not load
    EXPECT_EQ(field["notes"], 12) << key;
    ASSERT_FALSE(field["candidates"].empty()) << key;
    const json& best = field["candidates"][0];
    EXPECT_EQ(best["expr"], expr) << key;
    EXPECT_EQ(best["fits"], 12) << key;
    EXPECT_EQ(best["notes"], 12) << key;
    EXPECT_EQ(best["varies"], true) << key;
    // Power and cadence are noted exactly; speed is rounded to a tenth, so it can be off by 0.05
    // at most.
    EXPECT_LE(best["mean_error"].get<double>(), 0.05) << key;
    EXPECT_LE(field["candidates"].size(), 5u);
  }
  // The same reply for the stream named.
  EXPECT_EQ(json::parse(server.post("/api/solve", R"({"stream":"2ad2"})").body), body);
}

TEST(SolveRoute, RefusalsAndStreams) {
  Server server;
  const std::string no_session = R"({"error":"Choose a device or open a capture first."})";
  EXPECT_EQ(server.post("/api/solve", std::nullopt).body, no_session);
  EXPECT_EQ(server.post("/api/series", R"({"expr":""})").body, no_session);
  // With no session and no loadable registry both refusals would apply; the status alone is
  // checked here, and the exact text for a missing session is checked with a loadable registry
  // further down.
  EXPECT_EQ(server.get("/api/similar").status, 400u);  // the registry refuses first

  // Notes without packets: the default stream is refused before the notes.
  server.use({header("KICKR"), note(10, {{"power", 150}})});
  EXPECT_EQ(server.post("/api/solve", std::nullopt).body, R"({"error":"Nothing has been recorded yet."})");
  // A named stream, even the empty one, is used as given.
  for (const char* request : {R"({"stream":""})", R"({"stream":"2a37"})", R"([""])"}) {
    const auto reply = server.post("/api/solve", request);
    ASSERT_EQ(reply.status, 200u) << request;
    const json body = json::parse(reply.body);
    // No packet matches these streams, yet the reply is a success that still lists the noted key
    // with its count and no candidates.
    EXPECT_EQ(body["packets"], 0) << request;
    EXPECT_EQ(body["fields"], json::parse(R"({"power":{"candidates":[],"known_field":false,"notes":1}})"));
  }

  // Packets without notes.
  server.use({header("KICKR"), notify(10, {1, 2})});
  EXPECT_EQ(server.post("/api/solve", std::nullopt).body,
            R"({"error":"There are no notes with values yet. While recording, type what the device's display )"
            R"(shows, for example power=150 cadence=82."})");
  // A wrong content type gives 415 and an empty JSON body 400, unlike a request that has neither
  // body nor type.
  EXPECT_EQ(server.post("/api/solve", "hello", "text/plain").status, 415u);
  EXPECT_EQ(server.post("/api/solve", "").status, 400u);
}

// ---- the solver's rules, on samples and notes given directly

TEST(Solver, WindowsReachEightSecondsBackAndTwoForward) {
  // Both edges are tested on either side: a note at 18000 reaches back to exactly 10000, one at
  // 18001 only to 10001; a note at 8000 reaches forward to 10000, one at 7999 only to 9999. The
  // last three cases have notes earlier than 8000, where subtracting in unsigned numbers would
  // wrap and lose or add samples.
  struct Case {
    std::uint64_t sample_t;
    std::uint64_t note_t;
    bool seen;
  };
  for (const Case& c : {Case{10000, 18000, true}, Case{10000, 18001, false}, Case{10000, 8000, true},
                        Case{10000, 7999, false}, Case{100, 500, true}, Case{7000, 0, false},
                        Case{2000, 0, true}}) {
    // The sample equals the noted value, so a candidate appears exactly when the sample is in the
    // window.
    const json fields = solved({{c.sample_t, {150}}}, {{"power", {{c.note_t, 150}}}});
    EXPECT_EQ(!fields["power"]["candidates"].empty(), c.seen) << c.sample_t << " " << c.note_t;
  }
}

TEST(Solver, WindowsDoNotAssumeSortedTimes) {
  // The window of the note at 11000 is 3000 to 13000 and holds 150 and 90; that of the note at
  // 29000 is 21000 to 31000 and holds 50 alone. Stopping at the first sample past a window would
  // miss them.
  const std::vector<Sample> samples = {{30000, {50}}, {10000, {150}}, {20000, {70}}, {5000, {90}}};
  const json fields = solved(samples, {{"power", {{11000, 150}, {29000, 50}}}});
  const json& best = fields["power"]["candidates"][0];
  EXPECT_EQ(best["expr"], "u8[0]");
  EXPECT_EQ(best["fits"], 2);
  EXPECT_EQ(best["mean_error"], 0.0);
}

TEST(Solver, Tolerances) {
  const auto fits = [](std::vector<std::uint8_t> payload, double noted, const registry::Registry* r,
                       const std::string& expr) {
    // One sample at the time of the one note, so nothing but the tolerance decides whether `expr`
    // is among the candidates.
    const json fields = solved({{1000, payload}}, {{"power", {{1000, noted}}}}, r);
    const auto all = exprs(fields["power"]);
    return std::find(all.begin(), all.end(), expr) != all.end();
  };
  // Without a registry tolerance: 2 % of 150 is 3.
  EXPECT_TRUE(fits({0xf9, 0x05}, 150, nullptr, "u16le[0] / 10"));   // 152.9
  EXPECT_FALSE(fits({0xfb, 0x05}, 150, nullptr, "u16le[0] / 10"));  // 153.1
  // 2 % of 10 is only 0.2, so the distance of 0.45 passes through the absolute part.
  EXPECT_TRUE(fits({0x15, 0x04}, 10, nullptr, "u16le[0] / 100"));   // 10.45, by the absolute 0.5
  // The registry's own: 1 % of 150 is 1.5.
  const auto strict = registry_of("power", 0, 2000, {0, 1});
  // 152.9 is 2.9 away and passed under the default 2 %; with 1 % it no longer does.
  EXPECT_FALSE(fits({0xf9, 0x05}, 150, &strict, "u16le[0] / 10"));
  EXPECT_TRUE(fits({0xe5, 0x05}, 150, &strict, "u16le[0] / 10"));  // 150.9
  // Only one number zero: used as it is, so no absolute slack.
  const auto percent_only = registry_of("power", 0, 2000, {0, 1});
  // 1 % of 10 is 0.1, and the default 0.5 must not step in for the zero, so 0.45 is too far.
  EXPECT_FALSE(fits({0x15, 0x04}, 10, &percent_only, "u16le[0] / 100"));
}

TEST(Solver, AZeroHighByteRanksTheByteFirst) {
  std::vector<Sample> samples;
  // The second byte is 0 throughout, so u8[0] and u16le[0] give the same values and tie on fits,
  // variation and error. Sample 10 holds 110 at 2500 and sample 30 holds 130 at 7500, both exact.
  for (std::uint8_t i = 0; i < 40; ++i) samples.push_back({i * 250ull, {static_cast<std::uint8_t>(100 + i), 0}});
  const json fields = solved(samples, {{"cadence", {{2500, 110}, {7500, 130}}}});
  const auto ranked = exprs(fields["cadence"]);
  ASSERT_GE(ranked.size(), 2u);
  EXPECT_EQ(ranked[0], "u8[0]");
  EXPECT_EQ(ranked[1], "u16le[0]");
}

TEST(Solver, ConstantReadingsRankAfterVaryingOnes) {
  // u8[0] fits the one note but never changes; u8[1] fits it too and varies.
  std::vector<Sample> samples;
  for (std::uint8_t i = 0; i < 20; ++i) samples.push_back({i * 1000ull, {90, static_cast<std::uint8_t>(80 + i)}});
  const json fields = solved(samples, {{"cadence", {{10000, 90}}}});
  // Both bytes read 90 at 10000 and tie on fits and error. Without the rule on variation u8[0]
  // would come first, as the lower position.
  EXPECT_EQ(exprs(fields["cadence"])[0], "u8[1]");
  EXPECT_EQ(fields["cadence"]["candidates"][0]["varies"], true);
}

TEST(Solver, OutOfRangeReadingsRankLower) {
  // u8[0] equals u8[1] near the note but leaves the field's range [0, 200]
  // on `outliers` of 100 samples; up to 2 % keeps it in range.
  for (const auto& [outliers, first] : std::vector<std::pair<int, std::string>>{{2, "u8[0]"}, {3, "u8[1]"}}) {
    std::vector<Sample> samples;
    for (int i = 0; i < 100; ++i) {
      const auto power = static_cast<std::uint8_t>(100 + i % 7);
      // The outliers start at sample 50, far outside the window of the note at 5000, so they
      // change the range check and leave the score alone. With two, 98 of 100 samples are in range
      // and u8[0] wins the tie by position; with three, 97 are not enough.
      const auto x = static_cast<std::uint8_t>(i >= 50 && i < 50 + outliers ? 250 : power);
      samples.push_back({static_cast<std::uint64_t>(i) * 1000, {x, power}});
    }
    const auto r = registry_of("power", 0, 200);
    const json fields = solved(samples, {{"power", {{5000, 105}}}}, &r);
    EXPECT_EQ(fields["power"]["known_field"], true);
    EXPECT_EQ(exprs(fields["power"])[0], first) << outliers;
  }
}

TEST(Solver, NotesWithoutValuesCountOnlyInNotes) {
  // Three notes; one finds no sample, one fits, one is counted but far off.
  const std::vector<Sample> samples = {{10000, {150}}, {40000, {10}}};
  const json fields = solved(samples, {{"power", {{10000, 150}, {25000, 100}, {40000, 30}}}});
  const json& best = fields["power"]["candidates"][0];
  EXPECT_EQ(best["expr"], "u8[0]");
  EXPECT_EQ(best["fits"], 1);
  EXPECT_EQ(best["notes"], 3);
  EXPECT_EQ(best["mean_error"], 10.0);  // (0 + 20) / 2 counted notes
}

TEST(Solver, PositionsStopAtSixtyFour) {
  // A two-byte reading needs a second position, and a payload of one byte offers none.
  const json one_byte = solved({{0, {7}}}, {{"x", {{0, 7}}}});
  EXPECT_EQ(exprs(one_byte["x"]), (std::vector<std::string>{"u8[0]"}));
  // 150 at position `at` of 70 zero bytes: position 63 is read, 64 is not.
  for (const auto& [at, found] : std::vector<std::pair<std::size_t, std::vector<std::string>>>{
           {63, {"u8[63]", "u16be[62]", "u8[62] * 60 + u8[63]"}}, {64, {}}}) {
    std::vector<std::uint8_t> payload(70, 0);
    payload[at] = 150;
    EXPECT_EQ(exprs(solved({{0, payload}}, {{"x", {{0, 150}}}})["x"]), found) << at;
  }
}

// ---- the fast solver against the plain one

TEST(Solver, EqualsTheReferenceOnRandomCaptures) {
  // Fixed seed, so a round that fails can be run again with the same numbers.
  std::mt19937_64 random(20240501);
  // Zero is answered without a draw, since `% 0` is undefined.
  const auto below = [&](std::uint64_t n) { return n == 0 ? 0 : random() % n; };
  // Whole seconds often, so that window edges are met exactly.
  const auto time_below = [&](std::uint64_t n) { return below(3) == 0 ? below(n / 1000 + 1) * 1000 : below(n); };
  const std::vector<std::string> keys = {"power", "cadence", "x"};
  int ranked = 0;  // rounds where some key has candidates: the comparison has teeth
  for (int round = 0; round < 300; ++round) {
    std::vector<Line> lines;
    const bool company = below(2) == 0;
    lines.push_back(header("dev", company ? std::optional<std::string>("0a05") : std::nullopt));
    const std::uint64_t span = 1000 + below(60000);
    // One round in four allows payloads of up to 70 bytes, past the limit of 64 positions; the
    // others stay at 8 or less, where readings of the same bytes meet more often.
    const std::size_t longest = 1 + below(below(4) == 0 ? 70 : 8);
    std::vector<std::vector<std::uint8_t>> seen;
    const std::size_t packets = below(60);
    for (std::size_t p = 0; p < packets; ++p) {
      std::vector<std::uint8_t> bytes(below(longest + 1));
      // A quarter of the bytes are 0, 1 or 2, which brings about zero high bytes, constant
      // readings and ties in the ranking.
      for (auto& b : bytes) b = static_cast<std::uint8_t>(below(4) == 0 ? below(3) : random());
      const std::uint64_t t = time_below(span);
      if (below(3) == 0) {
        // The company id "0a05" of the header with its low byte first, as manufacturer data
        // carries it.
        std::vector<std::uint8_t> mfr = {0x05, 0x0a};
        mfr.insert(mfr.end(), bytes.begin(), bytes.end());
        // Now and then the data is cut to 0 or 1 bytes, too short to hold even the id.
        if (below(8) == 0) mfr.resize(below(2));
        lines.push_back(Line{Line::Packet{.t = t, .kind = PacketKind::adv, .mfr = capture::hex_text(mfr)}});
      } else {
        lines.push_back(notify(t, bytes, below(4) == 0 ? "2a37" : "2ad2"));
      }
      // Stored without the company id, so notes can be drawn from advert bytes as well as from
      // notifications.
      seen.push_back(bytes);
    }
    const std::size_t notes = below(8);
    for (std::size_t n = 0; n < notes; ++n) {
      std::map<std::string, double> values;
      for (const std::string& key : keys) {
        if (below(2) == 0) continue;
        double value = static_cast<double>(below(300));
        // Often a value the packets hold, scaled, or near it.
        if (!seen.empty() && below(3) != 0) {
          const auto& bytes = seen[below(seen.size())];
          if (!bytes.empty()) {
            const double scales[] = {1, 0.1, 0.01, 0.001, 10};
            // A scaled byte plus 0 to 1 in steps of 0.25 lands inside, on and outside the default
            // tolerance of 0.5.
            value = bytes[below(bytes.size())] * scales[below(5)] + static_cast<double>(below(5)) * 0.25;
          }
        }
        // Negative values check that the percentage is taken of the size of the value and not of
        // its sign.
        if (below(10) == 0) value = -value;
        values[key] = value;
      }
      // Notes may come up to ten seconds after the last packet time, so some windows end up partly
      // or wholly empty.
      lines.push_back(note(time_below(span + 10000), std::move(values)));
    }
    // The header stays first; packets and notes are mixed, so neither solver can lean on lines
    // being in time order.
    std::shuffle(lines.begin() + 1, lines.end(), random);

    std::optional<registry::Registry> r;
    if (below(2) == 0) {
      // Covers both numbers zero, where the defaults apply, each one zero alone, and neither. Only
      // "power" is in the registry, so the other two keys run as unknown fields beside it.
      const registry::Tolerance tolerances[] = {{0, 0}, {1, 0}, {0, 5}, {0.25, 1}};
      r = registry_of("power", 0, static_cast<double>(50 + below(300)), tolerances[below(4)]);
    }
    std::optional<std::string> stream;
    switch (below(4)) {
      case 0: stream = "adv"; break;
      case 1: stream = "2ad2"; break;
      case 2: stream = "2a37"; break;
      default: break;
    }
    const LineLog log(lines);
    const auto fast = solve_of(log.snapshot(), stream, r ? &*r : nullptr);
    // The reference takes a stream by name, so the default is worked out here first. If there is
    // none, the fast solver must refuse with the same words, and there is nothing to compare.
    const auto chosen = stream ? std::expected<std::string, std::string>(*stream) : Studio::default_stream(lines);
    if (!chosen) {
      ASSERT_FALSE(fast);
      EXPECT_EQ(fast.error(), chosen.error());
      continue;
    }
    const auto plain = reference_solve(lines, *chosen, r ? &*r : nullptr);
    ASSERT_EQ(fast.has_value(), plain.has_value()) << round;
    if (!fast) {
      EXPECT_EQ(fast.error(), plain.error());
      continue;
    }
    // Compares the text and not the values, because nlohmann's == holds 1 and 1.0 to be equal
    // while the replies would differ in bytes.
    ASSERT_EQ(text::json_text(*fast), text::json_text(*plain)) << "round " << round;
    for (const auto& [key, field] : (*fast)["fields"].items()) {
      if (!field["candidates"].empty()) {
        // The break follows at once, so a round counts once however many keys have candidates.
        ++ranked;
        break;
      }
    }
  }
  EXPECT_GT(ranked, 100);
}

// ---- series

TEST(SeriesRoute, CountsRangesThinningAndRefusals) {
  Server server;
  std::vector<Line> lines{header("KICKR")};
  for (std::uint64_t i = 0; i < 5000; ++i) {
    // Low byte first, so u16le[0] reads back the packet's number i.
    lines.push_back(notify(i, {static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256)}));
  }
  lines.push_back(notify(5000, {1}, "2a37"));  // too short for u16le[0]
  server.use(lines);

  auto body = json::parse(server.post("/api/series", R"({"expr":"u16le[0] / 10"})").body);
  EXPECT_EQ(body["stream"], "2ad2");
  EXPECT_EQ(body["count"], 5000);
  // Every third sample is kept: 0, 3 and so on up to 4998.
  EXPECT_EQ(body["points"].size(), 1667u);
  EXPECT_EQ(body["points"][1], json::parse("[3, 0.3]"));  // a division, unlike the solver's scales
  EXPECT_EQ(body["min"], 0.0);
  // This is sample 4999, which thinning leaves out of the points, so the extremes must be taken
  // over all samples.
  EXPECT_EQ(body["max"], 499.9);

  body = json::parse(server.post("/api/series", R"({"stream":"2a37","expr":"u16le[0]"})").body);
  // The stream has a packet, but it gives no value. The count covers values, not packets, and the
  // extremes are null rather than 0.
  EXPECT_EQ(body, json::parse(R"({"count":0,"max":null,"min":null,"points":[],"stream":"2a37"})"));
  const std::string huge = "(0xffffffffffffffff * 0xffffffffffffffff * 0xffffffffffffffff * 0xffffffffffffffff)";
  // Each factor is about 2^64, so `huge` is about 2^256 and four of them reach 2^1024, just past
  // the largest double. The request is an array, with stream and expression by position.
  const json infinite = json::array({"2a37", "u8[0] * " + huge + " * " + huge + " * " + huge + " * " + huge});
  body = json::parse(server.post("/api/series", infinite.dump()).body);
  EXPECT_EQ(body["count"], 1);
  // JSON has no infinity. The sample is still counted and keeps its time, but its value is null
  // and it gives no minimum or maximum.
  EXPECT_EQ(body["points"], json::parse("[[5000, null]]"));  // not finite
  EXPECT_EQ(body["min"], nullptr);
  EXPECT_EQ(body["max"], nullptr);

  EXPECT_EQ(server.post("/api/series", R"({"expr":"u16le[4] /"})").body,
            R"({"error":"'u16le[4] /': the expression ends too early"})");
  EXPECT_EQ(server.post("/api/series", R"({"expr":""})").body,
            R"({"error":"'': the expression ends too early"})");
  // A missing expression is a request of the wrong shape and gets 422, whereas an empty one gets
  // as far as the parser, whose message comes back.
  EXPECT_EQ(server.post("/api/series", R"({"stream":"2ad2"})").status, 422u);

  // The header and 2000 packets. This many samples are returned whole, while the 5000 above were
  // thinned. `lines` is still complete here because use() was given a copy.
  lines.resize(2001);
  server.use(lines);
  body = json::parse(server.post("/api/series", R"({"expr":"u8[0]"})").body);
  EXPECT_EQ(body["count"], 2000);
  EXPECT_EQ(body["points"].size(), 2000u);

  server.use({header("KICKR"), note(1, {{"power", 1}})});
  EXPECT_EQ(server.post("/api/series", R"({"expr":"u8[0]"})").body,
            R"({"error":"Nothing has been recorded yet."})");
}

// ---- similar tables

const std::filesystem::path kShipped = IVRA_SHIPPED_REGISTRY;

// A strap with the standard Bluetooth heart rate service 180d and three packets on its measurement
// characteristic 2a37, which a shipped table can decode.
std::vector<Line> heart_rate_capture(std::optional<std::string> company) {
  Line first = header("Strap", std::move(company));
  (*first.header()).device.services = {"180d"};
  std::vector<Line> lines{first};
  for (std::uint64_t t : {100, 1100, 2100}) lines.push_back(notify(t, {0x00, 0x48}, "2a37"));
  return lines;
}

TEST(SimilarRoute, RowsAndAdvice) {
  Server server(kShipped);
  // This registry loads, so the missing session is the reason given.
  EXPECT_EQ(server.get("/api/similar").body, R"({"error":"Choose a device or open a capture first."})");

  server.use(heart_rate_capture("0a05"));
  json body = json::parse(server.get("/api/similar").body);
  EXPECT_EQ(body["company_id"], "0a05");
  ASSERT_EQ(body["existing_tables"].size(), 1u);
  const json& row = body["existing_tables"][0];
  EXPECT_EQ(row["table"], "std-heart-rate");
  // Both counts are 3, the number of notify packets; the capture holds no adverts.
  EXPECT_EQ(row["of_adverts"], 3);
  EXPECT_EQ(row["packets_decoded"], 3);
  // The table's file is returned whole and unchanged, so that it can be extended as the advice
  // says.
  EXPECT_EQ(row["yaml"], file_text(kShipped / "tables" / "std-heart-rate.yaml"));
  EXPECT_EQ(body["advice"],
            "The registry already decodes this device with table 'std-heart-rate'. Extend that table (bump its "
            "version) instead of adding a second one.");

  server.use({notify(100, {1, 2, 3})});  // no header, nothing decodes
  body = json::parse(server.get("/api/similar").body);
  EXPECT_EQ(body, json::parse(R"({"advice":"No table in the registry decodes this device. A new table is the right thing.",
                                  "company_id":null,"existing_tables":[]})"));
}

TEST(Similar, RowsInIdOrderWithUnreadableTables) {
  const auto loaded = registry::load(kShipped);
  ASSERT_TRUE(loaded);
  // A folder without the table files: rows stay, their text is null.
  const json body = similar_of(LineLog(heart_rate_capture(std::nullopt)).snapshot(), *loaded,
                               std::filesystem::path(::testing::TempDir()) / "no-registry-here");
  EXPECT_EQ(body["company_id"], nullptr);
  ASSERT_EQ(body["existing_tables"].size(), 1u);
  EXPECT_EQ(body["existing_tables"][0]["yaml"], nullptr);
}

TEST(SimilarRoute, ARegistryThatDoesNotLoadIsRefused) {
  Server server;  // its registry folder does not exist
  // A session is in place, so the refusal can only come from the registry.
  server.use(heart_rate_capture(std::nullopt));
  const auto reply = server.get("/api/similar");
  EXPECT_EQ(reply.status, 400u);
  // Looks for the one word "fields", the folder that cannot be found, and leaves the rest of the
  // message free to change.
  EXPECT_NE(json::parse(reply.body)["error"].get<std::string>().find("fields"), std::string::npos) << reply.body;
}

}  // namespace
}  // namespace ivra::studio
