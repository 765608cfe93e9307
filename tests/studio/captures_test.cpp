// The capture files on disk: the list over real folders (order, sizes,
// device names, what is left out) and the download of a recording by name,
// directly and through the server.
#include "studio/captures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "server_fixture.hpp"

namespace ivra::studio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// A folder of the test's own, empty at the start.
class Captures : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = fs::path(::testing::TempDir()) / ("captures-test-" + std::to_string(::getpid()) + "-" + info->name());
    captures = root / "captures";
    registry = root / "registry";
    tables = registry / "tables";
    fs::remove_all(root);
    fs::create_directories(captures);
    fs::create_directories(tables);
  }
  void TearDown() override { fs::remove_all(root); }

  // Writes `bytes` to `folder`/`name` with a modification time `age` before
  // a fixed moment.
  fs::path file(const fs::path& folder, const std::string& name, fs::file_time_type::duration age,
                const std::string& bytes = "") {
    const fs::path path = folder / name;
    write_file(path, bytes);
    fs::last_write_time(path, base - age);
    return path;
  }

  std::vector<json> column(const json& rows, const char* key) {
    std::vector<json> values;
    for (const json& row : rows) values.push_back(row.at(key));
    return values;
  }

  // The names of `folder`'s entries in the order the system lists them.
  static std::vector<json> listing(const fs::path& folder) {
    std::vector<json> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path root;
  fs::path captures;
  fs::path registry;
  fs::path tables;
  const fs::file_time_type base = fs::file_time_type::clock::now();
};

TEST_F(Captures, EachFolderNewestFirstWithEntriesWithoutATimeLast) {
  file(captures, "a.capture.jsonl", 3h);
  file(captures, "b.capture.jsonl", 1h);
  // Only the path's ending counts: a folder so named is listed too.
  fs::create_directory(captures / "d.capture.jsonl");
  fs::last_write_time(captures / "d.capture.jsonl", base - 5h);
  // A link to nothing has no modification time to read.
  fs::create_symlink(root / "gone", captures / "z.capture.jsonl");
  file(captures, "Notes.CAPTURE.JSONL", 0h);
  file(captures, "x.capture.jsonl.bak", 0h);
  file(captures, "capture.jsonl", 0h);
  file(tables, "old.capture.jsonl", 2h);
  file(tables, "new.capture.jsonl", 4h);
  file(tables, "newest.capture.jsonl", 0h);
  file(tables, "new.yaml", 0h);

  const json rows = capture_rows(captures, registry);
  EXPECT_EQ(column(rows, "name"), (std::vector<json>{"b.capture.jsonl", "a.capture.jsonl", "d.capture.jsonl",
                                                      "z.capture.jsonl", "newest.capture.jsonl",
                                                      "old.capture.jsonl", "new.capture.jsonl"}));
  EXPECT_EQ(column(rows, "place"),
            (std::vector<json>{"captures", "captures", "captures", "captures", "registry", "registry", "registry"}));
  EXPECT_EQ(rows[0].at("path"), (captures / "b.capture.jsonl").string());
  EXPECT_EQ(rows[4].at("path"), (tables / "newest.capture.jsonl").string());
  EXPECT_EQ(rows[2].at("kb"), 0) << "a folder has no size of its own";
  EXPECT_EQ(rows[3].at("kb"), 0);
  EXPECT_EQ(rows[3].at("device"), nullptr);
}

TEST_F(Captures, EqualTimesAndMissingTimesKeepTheListingsOrder) {
  // Created in name order; the system lists them in an order of its own.
  for (const char* name : {"a.capture.jsonl", "b.capture.jsonl", "c.capture.jsonl", "d.capture.jsonl"}) {
    file(captures, name, 1h);
  }
  file(captures, "e.capture.jsonl", 0h);
  fs::create_symlink(root / "gone", captures / "f.capture.jsonl");
  fs::create_symlink(root / "gone", captures / "g.capture.jsonl");

  std::vector<json> same_time, without_time;
  for (const json& name : listing(captures)) {
    const std::string text = name.get<std::string>();
    if (text == "f.capture.jsonl" || text == "g.capture.jsonl") {
      without_time.push_back(name);
    } else if (text != "e.capture.jsonl") {
      same_time.push_back(name);
    }
  }
  std::vector<json> expected{"e.capture.jsonl"};
  expected.insert(expected.end(), same_time.begin(), same_time.end());
  expected.insert(expected.end(), without_time.begin(), without_time.end());
  EXPECT_EQ(column(capture_rows(captures, registry), "name"), expected);
}

TEST_F(Captures, SizesCountAStartedKibibyteAsAWholeOne) {
  struct Case {
    std::size_t bytes;
    int kb;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{1024, 1}, Case{1025, 2}, Case{3 * 1024, 3}}) {
    fs::remove_all(captures);
    fs::create_directories(captures);
    file(captures, "s.capture.jsonl", 0h, std::string(c.bytes, 'x'));
    const json rows = capture_rows(captures, registry);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("kb"), c.kb) << c.bytes << " bytes";
  }
}

TEST_F(Captures, DeviceNameComesFromTheFirstLineOnly) {
  struct Case {
    const char* bytes;
    json device;
  };
  const std::vector<Case> cases{
      {R"({"format":"ivra-capture","device":{"name":"Trainer X","id":"AA"}})" "\n{\"t\":1}\n", "Trainer X"},
      {"{\"device\":{\"name\":\"Rower \xc3\xa9\"}}\r\n", "Rower \xc3\xa9"},
      {R"({"device":{"name":"No line end"}})", "No line end"},
      {"not json\n{\"device\":{\"name\":\"second\"}}\n", nullptr},
      {"\n{\"device\":{\"name\":\"second\"}}\n", nullptr},
      {R"({"device":{"id":"AA"}})" "\n", nullptr},
      {R"({"device":{"name":7}})" "\n", nullptr},
      {R"({"device":"Trainer"})" "\n", nullptr},
      {R"(["device"])" "\n", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    fs::remove_all(captures);
    fs::create_directories(captures);
    file(captures, "d.capture.jsonl", 0h, c.bytes);
    const json rows = capture_rows(captures, registry);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("device"), c.device) << c.bytes;
  }
}

TEST_F(Captures, AFifoListsWithoutBeingWaitedOn) {
  ASSERT_EQ(::mkfifo((captures / "pipe.capture.jsonl").c_str(), 0600), 0);
  const json rows = capture_rows(captures, registry);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("device"), nullptr);
  EXPECT_EQ(rows[0].at("kb"), 0);
}

TEST_F(Captures, MissingFoldersGiveNoRows) {
  file(tables, "one.capture.jsonl", 1h);
  file(tables, "two.capture.jsonl", 2h);
  fs::remove_all(captures);
  EXPECT_EQ(column(capture_rows(captures, registry), "place"), (std::vector<json>{"registry", "registry"}));
  fs::create_directories(captures);
  file(captures, "mine.capture.jsonl", 0h);
  fs::remove_all(tables);
  EXPECT_EQ(column(capture_rows(captures, registry), "name"), (std::vector<json>{"mine.capture.jsonl"}));
  EXPECT_EQ(capture_rows(root / "none", root / "none"), json::array());
}

TEST_F(Captures, ANameThatIsNotTextListsAsNullWithItsPathMended) {
  file(captures, "ride-\xff.capture.jsonl", 0h);
  const json rows = capture_rows(captures, registry);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("name"), nullptr);
  EXPECT_EQ(rows[0].at("path"), (captures / "ride-\xef\xbf\xbd.capture.jsonl").string());
}

TEST_F(Captures, RecordingTextIsTheFileUnchangedOrARefusal) {
  const std::string text = "{\"format\":\"ivra-capture\"}\r\n\n  \n{\"t\":1,\"x\":\"\xc3\xa9\"}";
  file(captures, "ride.capture.jsonl", 0h, text);
  EXPECT_EQ(recording_text(captures, "ride.capture.jsonl"), text);
  // A file outside the folder that a path trick would reach.
  file(root, "outside.capture.jsonl", 0h, "secret");

  struct Case {
    std::string name;
    std::string refusal;
  };
  const std::string not_a_name = "Not a recording's name.";
  const std::vector<Case> cases{
      {"", not_a_name},
      {"ab", not_a_name},
      {"ride.capture.JSONL", not_a_name},
      {"ride.capture.jsonl.bak", not_a_name},
      {"../outside.capture.jsonl", not_a_name},
      {"..capture.jsonl", not_a_name},
      {"x/../../outside.capture.jsonl", not_a_name},
      {(root / "outside.capture.jsonl").string(), not_a_name},
      {"..\\outside.capture.jsonl", not_a_name},
      {"sub/ride.capture.jsonl", not_a_name},
      {"missing.capture.jsonl", "missing.capture.jsonl: no such recording"},
      {std::string("ride.capture.jsonl\0.capture.jsonl", 33),
       std::string("ride.capture.jsonl\0.capture.jsonl", 33) + ": no such recording"},
  };
  for (const Case& c : cases) {
    auto got = recording_text(captures, c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.refusal) << c.name;
  }
}

TEST_F(Captures, OnlyReadableTextFromRegularFilesIsARecording) {
  file(captures, "binary.capture.jsonl", 0h, "{\"a\":\"\xff\"}\n");
  fs::create_directory(captures / "folder.capture.jsonl");
  ASSERT_EQ(::mkfifo((captures / "pipe.capture.jsonl").c_str(), 0600), 0);
  fs::create_symlink(root / "gone", captures / "gone.capture.jsonl");
  for (const char* name : {"binary.capture.jsonl", "folder.capture.jsonl", "pipe.capture.jsonl", "gone.capture.jsonl"}) {
    auto got = recording_text(captures, name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), std::string(name) + ": no such recording");
  }
}

// ---- through the server, whose captures folder is the shared temporary
// one: every file written there has a name of this process's own.

class CapturesHttp : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(server.studio->captures_folder); }
  void TearDown() override {
    for (const fs::path& path : written) fs::remove(path);
  }

  std::string own_name(const std::string& stem) {
    return stem + "-" + std::to_string(::getpid()) + ".capture.jsonl";
  }

  void put(const std::string& name, const std::string& bytes) {
    written.push_back(server.studio->captures_folder / name);
    write_file(written.back(), bytes);
  }

  testing::HttpReply get(const std::string& target) {
    auto reply = testing::fetch(server.port(), {.target = target});
    EXPECT_TRUE(reply) << target;
    return reply.value_or(testing::HttpReply{});
  }

  testing::TestServer server;
  std::vector<fs::path> written;
};

TEST_F(CapturesHttp, DownloadSendsTheFileByteForByteAsAnAttachment) {
  const std::string name = own_name("my ride");
  const std::string text = "{\"format\":\"ivra-capture\",\"device\":{\"name\":\"B\"}}\r\n\n{\"t\":5,\"x\":\"\xc3\xa9\"}";
  put(name, text);
  const testing::HttpReply reply = get("/api/captures/download?name=my+ride-" + std::to_string(::getpid()) +
                                       "%2Ecapture.jsonl");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, text);
  EXPECT_EQ(reply.header("content-type"), "application/x-ndjson");
  EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=\"" + name + "\"");

  const testing::HttpReply list = get("/api/captures");
  EXPECT_EQ(list.status, 200u);
  EXPECT_EQ(list.header("content-type"), "application/json");
  bool listed = false;
  for (const json& row : json::parse(list.body)) {
    if (row.at("name") == name) {
      listed = true;
      EXPECT_EQ(row.at("device"), "B");
      EXPECT_EQ(row.at("place"), "captures");
      EXPECT_EQ(row.at("kb"), 1);
    }
  }
  EXPECT_TRUE(listed);
}

TEST_F(CapturesHttp, NamesThatAreRefused) {
  const std::string name = own_name("kept");
  put(name, "{\"format\":\"ivra-capture\"}\n");
  // A file whose name holds a line feed exists; its name cannot be a header.
  const std::string broken = own_name("line\nfeed");
  put(broken, "secret text\n");

  struct Case {
    std::string query;
    unsigned status;
    std::string error;  // the JSON refusal; empty for the plain-text 500
  };
  const std::string pid = std::to_string(::getpid());
  const std::vector<Case> cases{
      {"name=", 400, "Not a recording's name."},
      {"name=ab", 400, "Not a recording's name."},
      {"name=x.capture.JSONL", 400, "Not a recording's name."},
      {"name=..%2F" + name, 400, "Not a recording's name."},
      {"name=%2Fetc%2F" + name, 400, "Not a recording's name."},
      {"name=..%5C" + name, 400, "Not a recording's name."},
      {"name=a..b.capture.jsonl", 400, "Not a recording's name."},
      {"name=" + own_name("absent"), 400, own_name("absent") + ": no such recording"},
      // Cut at the NUL the name would open the file kept above.
      {"name=" + name + "%00.capture.jsonl", 400, name + std::string(1, '\0') + ".capture.jsonl: no such recording"},
      // A control character in the name of a file that is not there.
      {"name=tab%09absent-" + pid + ".capture.jsonl", 400, "tab\tabsent-" + pid + ".capture.jsonl: no such recording"},
      {"name=line%0Afeed-" + pid + ".capture.jsonl", 500, ""},
  };
  for (const Case& c : cases) {
    const testing::HttpReply reply = get("/api/captures/download?" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_TRUE(reply.header("content-disposition").empty()) << c.query;
    if (c.status == 500) {
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.body, "Failed to build the response: invalid header value");
      continue;
    }
    EXPECT_EQ(reply.header("content-type"), "application/json") << c.query;
    EXPECT_EQ(json::parse(reply.body), (json{{"error", c.error}})) << c.query;
  }
}

TEST_F(CapturesHttp, TheQueryMustNameOneRecording) {
  put(own_name("q"), "{}\n");
  for (const std::string target : {"/api/captures/download", "/api/captures/download?other=1"}) {
    const testing::HttpReply reply = get(target);
    EXPECT_EQ(reply.status, 400u) << target;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(reply.body, "Failed to deserialize query string: missing field `name`") << target;
  }
  const testing::HttpReply twice = get("/api/captures/download?name=" + own_name("q") + "&name=" + own_name("q"));
  EXPECT_EQ(twice.status, 400u);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string: ")) << twice.body;
  EXPECT_TRUE(twice.header("content-disposition").empty());
}

}  // namespace
}  // namespace ivra::studio
