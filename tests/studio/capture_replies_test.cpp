// Every route that reads a session's capture, answered for every capture
// fixture and for captures of damaged and unusual lines, compared with the
// replies recorded in tests/fixtures/capture/replies/. The capture's storage
// may change; what the routes say about it may not.
//
// IVRA_WRITE_REPLIES=1 writes the recorded replies anew instead of
// comparing (only ever from a build whose replies are known to be right).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "studio/route.hpp"
#include "studio/router.hpp"

namespace ivra::studio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Replays a fixed series of requests against the studio's routes for each capture and compares the
// complete replies with recorded text. cases() joins the fixture files with the captures built in
// code; transcript_of() gives each one a fresh folder and a Transcript, which finds handlers in
// the router and calls them directly, with no network between. Status, headers and body are
// appended to one text, and the parts that differ between runs are replaced before the comparison.
// The session request comes first, because the requests about a capture need the session it opens.
const fs::path kFixtures = fs::path(IVRA_FIXTURES);
const fs::path kReplies = kFixtures / "capture" / "replies";

// A file that cannot be opened reads as empty text, with no error raised.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_all(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Captures made of lines the writer never makes but readers take, and of
// lines they refuse: each is answered as a fixture is.
struct Generated {
  // Used twice: as the name of the capture file opened in the session and as the name of the
  // recorded reply, so renaming an entry needs its recording renamed too.
  std::string name;
  std::string text;
};

std::vector<Generated> generated_captures() {
  const std::string header =
      R"({"type":"header","format":"ivra-capture","version":1,"tool":"ivra studio 0.1.0","host":"linux",)"
      R"("started":"2024-05-01T10:00:00Z","device":{"name":"Probe","company_id":"0a05","services":["1826"]}})";
  const std::string vendor = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";
  std::string hex_forms = header + "\n";
  for (int i = 0; i < 6; ++i) {
    // The digits 5 and 7 are appended to this text, not added: for i = 1 the advert is at 1001 and
    // the notifications at 10015 and 10017, so times in the file do not rise from line to line.
    const std::string t = std::to_string(1000 * i + 1);
    hex_forms += R"({"type":"packet","t":)" + t + R"(,"kind":"adv","name":"Probe","rssi":-61,"mfr":"050a)" +
                 std::string(i % 2 ? "0102" : "0A0B") + "\"}\n";
    hex_forms += R"({"type":"packet","t":)" + t + R"(5,"kind":"notify","chr":"2ad2","data":"4400)" +
                 std::string(i % 3 == 0 ? "9600" : i % 3 == 1 ? "96 00" : "9A00") + "\"}\n";
    // 39 hex digits and the digit i make 20 bytes, the last being 0x30 + i, so a series over
    // u8[19] has 48 to 53 to read.
    hex_forms += R"({"type":"packet","t":)" + t + R"(7,"kind":"notify","chr":")" + vendor +
                 R"(","data":"00112233445566778899aabbccddeeff0011223)" + std::to_string(i) + "\"}\n";
  }
  hex_forms += R"({"type":"packet","t":6100,"kind":"notify","chr":"2ad2","data":""})" "\n";
  hex_forms += R"({"type":"packet","t":6200,"kind":"read","chr":"2a29","data":"4B49434B"})" "\n";
  hex_forms += R"({"type":"packet","t":6300,"kind":"write","chr":"2ad9","data":"00 01"})" "\n";
  hex_forms += R"({"type":"packet","t":6400,"kind":"adv","rssi":-70,"service_data":{"1826":"01AB","180a":"00"}})" "\n";
  hex_forms += R"({"type":"note","t":3000,"text":"power=150 cadence=80","values":{"power":150,"cadence":80}})" "\n";
  hex_forms += R"({"type":"note","t":5000,"text":"power=154","values":{"power":154}})" "\n";
  hex_forms += R"({"type":"confirm","t":5100,"source_id":"std-ftms-bike:Probe","field":"power","shown":154,"ok":true})" "\n";

  // This capture mixes line ends, gives some lines as arrays, changes the order of keys, adds an
  // unknown one and stops without a line end.
  std::string loose = header + "\r\n\r\n";
  loose += R"(["packet",100,"adv","Probe",-60,"050a0102",{"1826":"0100"}])" "\r\n";
  loose += R"({"kind":"notify","t":250,"data":"4400","chr":"2ad2","type":"packet","extra":{"a":[1,null]}})" "\r\n";
  loose += R"({"type":"packet","t":500,"kind":{"read":null},"chr":"2a29","data":"00","name":null,"rssi":null})" "\n";
  loose += R"({"type":"packet","t":600,"kind":"notify","chr":"2ad2","data":"4400960052","mfr":null})" "\n";
  loose += R"(["note",750,"power=150",{"power":150}])" "\n";
  loose += R"({"type":"note","t":800,"text":"caf\u00e9 \"x\"","values":{}})" "\n";
  loose += R"({"type":"confirm","t":1000,"source_id":"s:1","field":"power","shown":150,"console":null,"ok":false})" "\n";
  loose += R"({"type":"packet","t":1200,"kind":"notify","chr":"2ad2","data":"4400970052"})";  // no final end

  // Three hex digits are one byte and a half, so this data has no whole-byte reading; a
  // well-formed note follows it.
  const std::string odd = header + "\n" + R"({"type":"packet","t":10,"kind":"notify","chr":"2ad2","data":"440"})" "\n" +
                          R"({"type":"note","t":20,"text":"power=1","values":{"power":1}})" "\n";
  const std::string not_hex = header + "\n" + R"({"type":"packet","t":10,"kind":"adv","mfr":"050azz"})" "\n" +
                              R"({"type":"packet","t":20,"kind":"notify","chr":"2ad2","data":"4400"})" "\n";
  // A good packet comes before the bad line, whose t is a string and whose kind is absent.
  const std::string bad_line = header + "\n" + R"({"type":"packet","t":10,"kind":"notify","chr":"2ad2","data":"44"})" "\n" +
                               R"({"type":"packet","t":"x"})" "\n";
  const std::string wrong_header =
      R"({"type":"header","format":"other","version":9,"tool":"x","host":"y","started":"z","device":{}})" "\n";
  // The device has no company_id, and the adverts hold one byte and three bytes: one shorter and
  // one longer than a company's two bytes.
  const std::string no_company =
      R"({"type":"header","format":"ivra-capture","version":1,"tool":"t","host":"linux","started":"s","device":{}})" "\n"
      R"({"type":"packet","t":1,"kind":"adv","mfr":"0A"})" "\n"
      R"({"type":"packet","t":2,"kind":"adv","mfr":"0a0b0c"})" "\n";
  // Decoded by the broadcast table below and by nothing else, so that a
  // save goes through and writes its evidence, exact texts included.
  std::string saved =
      R"({"type":"header","format":"ivra-capture","version":1,"tool":"t","host":"linux","started":"s","device":{"name":"Gold","company_id":"0157"}})" "\n";
  // Each advert is the company bytes 57 01 (0x0157, low byte first), then 00 and the power.
  // Counted after the company, the power is byte 1, matching the u8[1] of kBroadcastTable: 96 is
  // 150 and 9A is 154. For i = 1, 4 and 7 it is written "9 6", with a space inside the byte.
  for (int i = 0; i < 8; ++i) {
    const std::string t = std::to_string(500 * i);
    const std::string power = i % 3 == 0 ? "96" : i % 3 == 1 ? "9 6" : "9A";
    saved += R"({"type":"packet","t":)" + t + R"(,"kind":"adv","name":"Gold","rssi":-50,"mfr":"570100)" + power + "\"}\n";
  }
  saved += R"({"type":"note","t":1000,"text":"power=150","values":{"power":150}})" "\n";
  return {{"generated-hex-forms", hex_forms}, {"generated-saved", saved}, {"generated-loose", loose},         {"generated-odd", odd},
          {"generated-not-hex", not_hex},     {"generated-bad-line", bad_line}, {"generated-wrong-header", wrong_header},
          {"generated-no-company", no_company}};
}

struct Case {
  std::string name;
  std::string text;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  // The walk passes through the replies folder as well, but its .txt files fail the test of the
  // ending.
  for (const auto& entry : fs::recursive_directory_iterator(kFixtures)) {
    const std::string file = entry.path().filename().string();
    if (!entry.is_regular_file() || !file.ends_with(".capture.jsonl")) continue;
    const std::string name = fs::relative(entry.path(), kFixtures).string();
    std::string key = name.substr(0, name.size() - std::string_view(".capture.jsonl").size());
    // A file bikes/one.capture.jsonl gets the key "bikes-one", a flat name that can stand as one
    // file in the replies folder.
    std::ranges::replace(key, '/', '-');
    out.push_back({key, read_all(entry.path())});
  }
  for (Generated& g : generated_captures()) out.push_back({std::move(g.name), std::move(g.text)});
  // A directory walk has no set order; sorting makes failures come in the same order on each
  // machine.
  std::ranges::sort(out, {}, &Case::name);
  return out;
}

// A table that decodes the FTMS bike data of most fixtures, under an id
// of its own so that saving it adds a table.
std::string probe_table() {
  std::string yaml = read_all(fs::path(IVRA_SHIPPED_REGISTRY) / "tables" / "std-ftms-bike.yaml");
  const auto at = yaml.find("id: std-ftms-bike");
  // Without the id line the text goes back unchanged, still under the shipped id.
  if (at != std::string::npos) yaml.replace(at, std::string_view("id: std-ftms-bike").size(), "id: probe-bike");
  return yaml;
}

// A broadcast table of its own company: what the save writes.
const std::string kBroadcastTable = R"(id: golden-broadcast
name: "Golden"
reader: broadcast
version: 1
status: experimental
provenance: "test fixture"
verified_on: ["test fixture"]
match:
  - manufacturer_id: 0x0157
stale_after_ms: 3000
fields:
  power: "u8[1]"
)";

// The replies of the capture routes for one capture, as one text.
class Transcript {
 public:
  explicit Transcript(const fs::path& root) : root_(root) {
    // The root must exist before the copy, since copying a folder creates only the last level of
    // its target.
    fs::create_directories(root / "captures");
    // The save request writes into the registry, so each transcript works on a copy and the
    // shipped one keeps its tables.
    fs::copy(IVRA_SHIPPED_REGISTRY, root / "registry", fs::copy_options::recursive);
    auto [radio, receiver] = radio_channel();
    receiver_.emplace(std::move(receiver));
    router_.emplace(router(std::make_shared<Studio>(root / "registry", root / "captures"), std::move(radio)));
  }

  void call(std::string_view method, std::string_view path, std::optional<json> body = std::nullopt) {
    Request request{.method = std::string(method), .path = std::string(path)};
    // Kept apart: the route takes the request's body as it reads it.
    const std::string body_text = body ? body->dump() : "";
    if (body) {
      request.content_type = "application/json";
      request.body = body_text;
    }
    auto found = find_route(router_->routes, method, path);
    // A failed ASSERT leaves only this method. The remaining calls still run, and the text then
    // lacks this section.
    ASSERT_TRUE(std::holds_alternative<const Route*>(found)) << path;
    Outcome outcome = std::get<const Route*>(found)->handler(router_->app, request);
    ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << path;
    const Response& response = std::get<Response>(outcome);
    // Bodies as long as a table are named by their size alone.
    const std::string sent = !body                   ? ""
                             : body_text.size() < 200 ? " " + body_text
                                                      : " (" + std::to_string(body_text.size()) + " bytes)";
    text_ += "== " + std::string(method) + " " + std::string(path) + sent + "\n";
    text_ += std::to_string(response.status) + "\n";
    for (const auto& [name, value] : response.headers) text_ += name + ": " + value + "\n";
    text_ += response.body + "\n";
  }

  void file(const fs::path& path) {
    std::error_code ec;
    text_ += "== file " + fs::relative(path, root_).string() + "\n";
    // A marker instead of an error lets a save that wrote nothing be recorded like one that did.
    text_ += fs::exists(path, ec) ? read_all(path) : std::string("(none)\n");
  }

  // The text with the run's own folder and times left out.
  std::string text() const {
    std::string out = text_;
    // The root holds the process id and so changes from run to run. The loop ends because "<root>"
    // does not contain the path it replaces.
    for (std::size_t at; (at = out.find(root_.string())) != std::string::npos;) out.replace(at, root_.string().size(), "<root>");
    // Stamps such as 20260304-050607 become "<stamp>"; a started value like 2024-05-01T10:00:00Z
    // does not match and stays as it is.
    return std::regex_replace(out, std::regex("[0-9]{8}-[0-9]{6}"), "<stamp>");
  }

 private:
  fs::path root_;
  // Declared before router_ and therefore destroyed after it: the channel's receiving end outlasts
  // the router that was given the sending end.
  std::optional<RadioReceiver> receiver_;
  std::optional<Router> router_;
  std::string text_;
};

std::string transcript_of(const Case& c) {
  const fs::path root = fs::path(::testing::TempDir()) / ("capture-replies-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left; a leftover table in the
  // registry could change the replies.
  fs::remove_all(root);
  std::string out;
  {
    // The inner block destroys the transcript and its router before the folder they work on is
    // removed.
    Transcript t(root);
    const fs::path file = root / "captures" / (c.name + ".capture.jsonl");
    write_all(file, c.text);
    t.call("POST", "/api/session", json{{"capture", file.string()}});
    t.call("GET", "/api/capture");
    t.call("GET", "/api/capture/file");
    t.call("POST", "/api/series", json{{"expr", "u8[0]"}});
    t.call("POST", "/api/series", json{{"stream", "adv"}, {"expr", "u16le[0] * 2"}});
    t.call("POST", "/api/series", json{{"stream", "6e400003-b5a3-f393-e0a9-e50e24dcca9e"}, {"expr", "u8[19]"}});
    t.call("POST", "/api/solve");
    t.call("POST", "/api/solve", json{{"stream", "adv"}});
    t.call("GET", "/api/similar");
    t.call("POST", "/api/table/check", json{{"yaml", probe_table()}});
    t.call("POST", "/api/table/check", json{{"yaml", kBroadcastTable}});
    t.call("POST", "/api/save", json{{"yaml", kBroadcastTable}});
    t.file(root / "registry" / "tables" / "golden-broadcast.capture.jsonl");
    // An accepted upload replaces the session's capture, so it must follow the requests about the
    // opened file; the GET after it shows what the session holds then.
    t.call("POST", "/api/capture/upload", json{{"name", c.name + ".capture.jsonl"}, {"text", c.text}});
    t.call("GET", "/api/capture");
    out = t.text();
  }
  fs::remove_all(root);
  return out;
}

TEST(CaptureReplies, EveryCaptureRouteAnswersAsRecorded) {
  // Presence alone counts: IVRA_WRITE_REPLIES=0 or an empty value also rewrites the files.
  const bool write = std::getenv("IVRA_WRITE_REPLIES") != nullptr;
  if (write) fs::create_directories(kReplies);
  for (const Case& c : cases()) {
    const std::string got = transcript_of(c);
    const fs::path golden = kReplies / (c.name + ".txt");
    if (write) {
      write_all(golden, got);
      continue;
    }
    // A capture without a recording ends the whole test, while a differing reply is reported and
    // the loop goes on.
    ASSERT_TRUE(fs::exists(golden)) << golden;
    EXPECT_EQ(got, read_all(golden)) << c.name;
  }
}

}  // namespace
}  // namespace ivra::studio
