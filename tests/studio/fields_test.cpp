// Adding a registry field: the words the similarity rule compares, the
// exact file text, and POST /api/field over a real connection against a
// registry folder of the test's own (the file written, the ids, similar
// fields, every refusal leaving the folder as it was, and parallel
// requests for one key).
#include "studio/fields.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "registry/registry.hpp"
#include "registry_fixture.hpp"
#include "server_fixture.hpp"
#include "session_fixtures.hpp"
#include "text/unicode.hpp"

namespace ivra::studio {
namespace {

using nlohmann::json;
using testing::file_text;
using testing::post_json;
using testing::TempRegistry;

// Words end at anything that is not a letter or digit, the underscore included, and are compared
// in lower case, also outside ASCII. The limit counts UTF-8 bytes, not letters: "xy" has two and
// is dropped, "äö" has four and stays. A number such as "120" is a word too.
TEST(FieldWords, ThreeBytesOrMoreBetweenLettersAndDigits) {
  struct Case {
    const char* text;
    std::set<std::string> words;
  };
  for (const Case& c : {
           Case{"heart_rate", {"heart", "rate"}},
           Case{"Power (W)", {"power"}},
           Case{"HR 2", {}},
           Case{"Heart-Rate Monitor", {"heart", "rate", "monitor"}},
           Case{"GEAR gear Gear", {"gear"}},
           Case{"Über°Temp 120", {"über", "temp", "120"}},
           Case{"ÄÖ xy", {"äö"}},  // two letters, but four bytes
           Case{"", {}},
       }) {
    EXPECT_EQ(words_of(c.text), c.words) << c.text;
  }
}

// A complete and valid request; the tests change single members of it.
FieldReq body_temperature() {
  return FieldReq{.key = "body_temperature", .name = "Body temperature", .unit = "°C", .type = "decimal",
                  .decimals = 2, .min = 30, .max = 45, .kind = "instantaneous",
                  .description = "Core temperature.", .confirm_new = false};
}

TEST(FieldFile, ExactLines) {
  // The id is not part of the request but is passed in. The `decimals` line is there because the
  // type is decimal.
  EXPECT_EQ(field_file_text(body_temperature(), 57),
            "id: 57\nkey: body_temperature\nname: \"Body temperature\"\nunit: \"°C\"\ntype: decimal\n"
            "decimals: 2\nmin: 30\nmax: 45\nkind: instantaneous\ntier: experimental\n"
            "description: \"Core temperature.\"\n");

  // Blanks around the key, name and description go, while the line feed inside the name becomes a
  // blank. An int field gets no `decimals` line although 3 was asked for. The maximum must come
  // out as 0.0000001 and not in exponent form.
  FieldReq gear{.key = "  gear ", .name = " Say \"hi\" \\ now\nplease ", .unit = "", .type = "int", .decimals = 3,
                .min = -40, .max = 0.0000001, .kind = "state", .description = "\tA gear.\r\n", .confirm_new = true};
  EXPECT_EQ(field_file_text(gear, 3),
            "id: 3\nkey: gear\nname: \"Say \\\"hi\\\" \\\\ now please\"\nunit: \"\"\ntype: int\nmin: -40\n"
            "max: 0.0000001\nkind: state\ntier: experimental\ndescription: \"A gear.\"\n");
}

// The number asked for is brought into the range 1 to 4 and not refused: 0 becomes 1, while 9 and
// 255 become 4.
TEST(FieldFile, Decimals) {
  struct Case {
    std::uint8_t asked;
    const char* written;
  };
  for (const Case& c : {Case{0, "decimals: 1\n"}, Case{1, "decimals: 1\n"}, Case{4, "decimals: 4\n"},
                        Case{9, "decimals: 4\n"}, Case{255, "decimals: 4\n"}}) {
    FieldReq request = body_temperature();
    request.decimals = c.asked;
    // The line feed in `written` makes sure that the whole number matches. The cast to int makes a
    // failure print a number, as std::uint8_t would print as a character.
    EXPECT_NE(field_file_text(request, 1).find(c.written), std::string::npos) << int(c.asked);
  }
}

struct FieldRoute : ::testing::Test {
  TempRegistry registry;
  // Started by the first post() and not by the fixture, so a test can still add or remove files in
  // the folder before the server sees it.
  std::optional<testing::TestServer> server;

  // These two fields take the ids up to 2, which is why the first field added in the tests below
  // gets 3.
  void SetUp() override {
    registry.field("power", testing::kPowerField);
    registry.field("cadence", testing::kCadenceField);
  }
  testing::Posted post(const json& body) {
    if (!server) server.emplace(std::vector<Route>{}, ServeOptions{}, registry.folder);
    return post_json(server->port(), "/api/field", body.dump());
  }
  // Only puts the path together; whether the file exists is for the caller to check.
  std::filesystem::path field_path(const std::string& key) const {
    return registry.folder / "fields" / (key + ".yaml");
  }
};

// Leaves out `decimals` and `confirm_new`, which a request may do. Without `confirm_new` the
// similarity rule applies.
json field_body(std::string key, std::string name, std::string unit = "", std::string kind = "instantaneous") {
  return {{"key", std::move(key)}, {"name", std::move(name)}, {"unit", std::move(unit)}, {"type", "int"},
          {"min", 0},              {"max", 10},               {"kind", std::move(kind)}, {"description", "Something."}};
}

TEST_F(FieldRoute, WritesTheFileReloadsAndAnswers) {
  json body = field_body(" body_temp ", "Say \"hi\" \\ now\nplease", "°C");
  body["type"] = "decimal";
  // Asks for 0 decimals to show that the route applies the same lower limit: the file says 1.
  body["decimals"] = 0;
  body["min"] = 0.5;
  body["max"] = 2000;
  const auto created = post(body);
  ASSERT_EQ(created.status, 200u) << created.body;
  const auto path = field_path("body_temp");
  EXPECT_EQ(created.body, json({{"file", path.string()}, {"id", 3}, {"key", "body_temp"}}));
  EXPECT_EQ(file_text(path),
            "id: 3\nkey: body_temp\nname: \"Say \\\"hi\\\" \\\\ now please\"\nunit: \"°C\"\ntype: decimal\n"
            "decimals: 1\nmin: 0.5\nmax: 2000\nkind: instantaneous\ntier: experimental\n"
            "description: \"Something.\"\n");
  // The registry reads back the name as sent, its line feed a blank.
  auto loaded = registry::load(registry.folder);
  // Loading the folder afresh shows that the written file passes the registry's own checks and
  // that the escaping is undone on reading.
  ASSERT_TRUE(loaded);
  const core::Field* field = loaded->bundle.field("body_temp");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->name, "Say \"hi\" \\ now please");
}

// The next id is one above the largest, here 90 + 1, and the gap between 2 and 90 is not filled.
TEST_F(FieldRoute, TheNextIdFollowsTheLargest) {
  registry.field("far", "id: 90\nkey: far\nname: \"Far\"\nunit: \"\"\ntype: int\nmin: 0\nmax: 1\n"
                        "kind: state\ntier: experimental\ndescription: \"Far away.\"\n");
  const auto created = post(field_body("zzz_new", "Zzz"));
  ASSERT_EQ(created.status, 200u) << created.body;
  EXPECT_EQ(created.body["id"], 91);
  EXPECT_NE(file_text(field_path("zzz_new")).find("id: 91\n"), std::string::npos);
}

TEST_F(FieldRoute, AnEmptyRegistryStartsAtOne) {
  // Both files have to go before the first post(), which starts the server.
  std::filesystem::remove(field_path("power"));
  std::filesystem::remove(field_path("cadence"));
  const auto created = post(field_body("first", "First"));
  ASSERT_EQ(created.status, 200u) << created.body;
  EXPECT_EQ(created.body["id"], 1);
}

// A field is similar if it shares a word of its key or name with the new one, or if both its unit
// and its kind are the same. The unit is trimmed, so " rpm " matches, but its case counts, so
// "RPM" does not.
TEST_F(FieldRoute, SimilarFieldsUnlessConfirmed) {
  const json advice = "These fields already exist. Use one of them if it means the same thing; send confirm_new: "
                      "true to add yours anyway.";
  const json cadence_row = {{"key", "cadence"}, {"name", "Cadence"}, {"unit", "rpm"},
                            {"description", "Crank revolutions per minute at this moment."}};
  const json power_row = {{"key", "power"}, {"name", "Power"}, {"unit", "W"}, {"description", "Power at this moment."}};
  struct Case {
    const char* label;
    json body;
    json similar;  // empty: the field is created
  };
  // In the case with both fields power comes before cadence, so the rows are not in the order of
  // the file names.
  const std::vector<Case> cases = {
      {"a shared word", field_body("rear_power", "Rear power"), json::array({power_row})},
      {"a word of the key", field_body("cadence_left", "Left"), json::array({cadence_row})},
      {"unit and kind", field_body("spin", "Spin", " rpm "), json::array({cadence_row})},
      {"both fields", field_body("power_cadence", "Spin", "rpm"), json::array({power_row, cadence_row})},
      {"the unit's case differs", field_body("spin", "Spin", "RPM"), json::array()},
      {"another kind", field_body("spin", "Spin", "rpm", "state"), json::array()},
      {"two-letter words", field_body("hr_zone", "HR zone"), json::array()},
  };
  for (const Case& c : cases) {
    const auto answered = post(c.body);
    // Advice is answered with 200 as well, so the status does not tell whether a field was
    // created; only the body does.
    ASSERT_EQ(answered.status, 200u) << c.label << answered.body;
    const std::string key(text::trim_white_space(c.body["key"].get<std::string>()));
    if (c.similar.empty()) {
      EXPECT_EQ(answered.body["key"], key) << c.label;
      // Each case has to start with the same two fields. Several use the key "spin", which would
      // be refused as existing if the file stayed. This also relies on the server reading the
      // folder again for each request.
      std::filesystem::remove(field_path(key));
      continue;
    }
    EXPECT_EQ(answered.body, json({{"advice", advice}, {"similar", c.similar}})) << c.label;
    // Advice alone must write nothing.
    EXPECT_EQ(registry.names("fields"), (std::vector<std::string>{"cadence.yaml", "power.yaml"})) << c.label;
    // The same body sent again with `confirm_new` must go through, so the advice never blocks a
    // field for good.
    json confirmed = c.body;
    confirmed["confirm_new"] = true;
    const auto created = post(confirmed);
    EXPECT_EQ(created.status, 200u) << c.label << created.body;
    EXPECT_EQ(created.body["key"], key) << c.label;
    std::filesystem::remove(field_path(key));
  }
}

TEST_F(FieldRoute, RefusalsLeaveTheFolderAsItWas) {
  // Takes the body by value, so `fresh` stays unchanged, and calls can be nested to change two
  // keys.
  auto with = [](json body, const char* key, json value) {
    body[key] = std::move(value);
    return body;
  };
  const json fresh = field_body("body_temp", "Body temperature");
  struct Case {
    json body;
    std::string error;
  };
  // An existing key is refused even with `confirm_new`, and " power " is trimmed before the check.
  // Types and kinds are compared with their case. The rule for keys keeps "../x" from becoming a
  // path outside the folder, and 41 letters are too long. In the minimum case 11 is above the 10
  // that field_body() sets as maximum.
  const std::vector<Case> cases = {
      {field_body("power", "Power"), "A field 'power' already exists."},
      {with(field_body(" power ", "Whatever"), "confirm_new", true), "A field 'power' already exists."},
      {with(fresh, "type", "Int"), "Choose a number type and a kind."},
      {with(fresh, "type", "list"), "Choose a number type and a kind."},
      {with(fresh, "kind", "Instantaneous"), "Choose a number type and a kind."},
      {with(fresh, "key", "Body"), "fields/Body.yaml: key 'Body' must be lower case letters, digits and _"},
      {with(fresh, "key", "2nd"), "fields/2nd.yaml: key '2nd' must be lower case letters, digits and _"},
      {with(fresh, "key", "../x"), "fields/../x.yaml: key '../x' must be lower case letters, digits and _"},
      {with(fresh, "key", "a.b"), "fields/a.b.yaml: key 'a.b' must be lower case letters, digits and _"},
      {with(fresh, "key", std::string(41, 'a')),
       "fields/" + std::string(41, 'a') + ".yaml: key '" + std::string(41, 'a') +
           "' must be lower case letters, digits and _"},
      {with(with(fresh, "min", 11), "confirm_new", true), "fields/body_temp.yaml: min is above max"},
      {with(with(fresh, "name", " "), "confirm_new", true), "fields/body_temp.yaml: name and description are required"},
  };
  const auto before = registry.names("fields");
  for (const Case& c : cases) {
    const auto refused = post(c.body);
    EXPECT_EQ(refused.status, 400u) << c.body;
    EXPECT_EQ(refused.body, json({{"error", c.error}})) << c.body;
    // Compares the file names after every case, so a file left behind is blamed on the request
    // that wrote it.
    EXPECT_EQ(registry.names("fields"), before) << c.body;
  }
}

TEST_F(FieldRoute, ALeftoverIsNeitherReplacedNorRemoved) {
  // Whatever stands at fields/<key>.yaml without being that field keeps
  // the registry from loading: the request is refused with the registry's
  // line and the leftover stays as it is.
  testing::write_file(field_path("gear"), "not: a field\n");
  // A directory in the place of a field's file has to be reported like an unreadable file.
  std::filesystem::create_directory(field_path("spoke"));
  for (const char* key : {"gear", "spoke"}) {
    // The whole registry is loaded for each request, so either key is answered with the lines of
    // both leftovers.
    const auto refused = post(field_body(key, "Something"));
    EXPECT_EQ(refused.status, 400u);
    EXPECT_NE(refused.body["error"].get<std::string>().find("fields/gear.yaml: unknown field `not`"),
              std::string::npos)
        << refused.body;
    EXPECT_NE(refused.body["error"].get<std::string>().find("fields/spoke.yaml: "), std::string::npos)
        << refused.body;
  }
  EXPECT_EQ(file_text(field_path("gear")), "not: a field\n");
  EXPECT_TRUE(std::filesystem::is_directory(field_path("spoke")));
}

// The bodies lack the description, have 300 or -1 decimals, which do not fit std::uint8_t, or are
// an array that is too short. All are refused with 422 before the registry's rules come into play.
TEST_F(FieldRoute, BodiesThatDoNotReadAreRefusedBeforeAnything) {
  for (const char* body : {R"({"key":"a","name":"A","type":"int","min":0,"max":1,"kind":"state"})",
                           R"({"key":"a","name":"A","type":"int","decimals":300,"min":0,"max":1,"kind":"state","description":"d"})",
                           R"({"key":"a","name":"A","type":"int","decimals":-1,"min":0,"max":1,"kind":"state","description":"d"})",
                           R"(["a","A"])"}) {
    // post() takes JSON values and would not send these texts as they stand, so the server is
    // started here in the same way.
    if (!server) server.emplace(std::vector<Route>{}, ServeOptions{}, registry.folder);
    EXPECT_EQ(post_json(server->port(), "/api/field", body).status, 422u) << body;
  }
  // A body may also be an array with the values by position, from key, name and unit to
  // description and `confirm_new`.
  const auto as_array = post_json(server->port(), "/api/field",
                                  R"(["arr_key","Arr","","int",0,0,1,"state","An array body.",true])");
  EXPECT_EQ(as_array.status, 200u) << as_array.body;
  EXPECT_EQ(as_array.body["key"], "arr_key");
}

// One broken file stops every addition, even of an unrelated key, since the next id and the
// similar fields come from the loaded registry.
TEST_F(FieldRoute, ARegistryThatDoesNotLoadRefusesWithItsLines) {
  registry.field("broken", "id: 0\n");
  const auto refused = post(field_body("new_one", "New one"));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, json({{"error", "fields/broken.yaml: missing field `key`"}}));
}

TEST_F(FieldRoute, ParallelRequestsForOneKeyCreateOneFile) {
  // Started before the threads, because post() creates the server on first use and must not do so
  // from several threads at once.
  server.emplace(std::vector<Route>{}, ServeOptions{}, registry.folder);
  const std::uint16_t port = server->port();
  json body = field_body("race", "Race");
  body["confirm_new"] = true;
  constexpr int kRequests = 16;
  std::vector<std::future<testing::Posted>> answers;
  for (int i = 0; i < kRequests; ++i) {
    // std::launch::async gives each request a thread of its own. Capturing `body` by reference is
    // fine here, as nothing changes it while the requests run.
    answers.push_back(std::async(std::launch::async, [&] { return post_json(port, "/api/field", body.dump()); }));
  }
  int created = 0;
  for (auto& answer : answers) {
    const auto posted = answer.get();
    // The key `file` is only in the answer for a created field, so advice with status 200 would
    // not be counted.
    if (posted.status == 200u && posted.body.contains("file")) {
      ++created;
    } else {
      EXPECT_EQ(posted.status, 400u) << posted.body;
      EXPECT_EQ(posted.body, json({{"error", "A field 'race' already exists."}}));
    }
  }
  // The check for the key and the writing of the file have to act as one step; otherwise two
  // requests could both find the key free.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(registry.names("fields"), (std::vector<std::string>{"cadence.yaml", "power.yaml", "race.yaml"}));
  EXPECT_TRUE(registry::load(registry.folder));
}

TEST_F(FieldRoute, FieldsOfDifferentKeysInParallelTakeDifferentIds) {
  server.emplace(std::vector<Route>{}, ServeOptions{}, registry.folder);
  const std::uint16_t port = server->port();
  constexpr int kRequests = 8;
  std::vector<std::future<testing::Posted>> answers;
  for (int i = 0; i < kRequests; ++i) {
    json body = field_body("key_" + std::string(1, static_cast<char>('a' + i)), "Thing");
    // The keys key_a to key_h share the word "key" and all names are the same, so without this
    // most requests could get advice and no id.
    body["confirm_new"] = true;
    // The text is copied into the lambda because `body` ends with each turn of the loop, while the
    // thread may still be running.
    answers.push_back(std::async(std::launch::async, [port, text = body.dump()] {
      return post_json(port, "/api/field", text);
    }));
  }
  std::set<int> ids;
  for (auto& answer : answers) {
    const auto posted = answer.get();
    ASSERT_EQ(posted.status, 200u) << posted.body;
    ids.insert(posted.body["id"].get<int>());
  }
  // A set drops duplicates, so eight ids from 3 to 10 prove that no two requests got the same one
  // and that none was skipped.
  EXPECT_EQ(ids, (std::set<int>{3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(registry::load(registry.folder));
}

}  // namespace
}  // namespace ivra::studio
