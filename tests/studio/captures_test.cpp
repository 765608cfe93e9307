// The capture files on disk: the list over real folders (order, sizes,
// device names, what is left out) and the download of a recording by name,
// directly and through the server; the session's capture as JSON rows and
// as a file; uploads stored and opened as the session.
#include "studio/captures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>
#include <fstream>
#include <string>
#include <vector>

#include "capture/reader.hpp"
#include "capture/writer.hpp"
#include "support/day_capture.hpp"
#include "http_client.hpp"
#include "server_fixture.hpp"
#include "studio/recording_file.hpp"
#include "text/json_text.hpp"

namespace ivra::studio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using capture::Line;

// Checks the capture files from three sides: the functions that list, read and store them, the
// JSON made of a session's lines, and the same work done over HTTP. The Captures fixture gives
// each test a folder tree of its own, so whole listings can be compared; CapturesHttp runs a
// server whose captures folder is shared, so its tests look only for names they made and remove
// those files afterwards. Much of the input is built by hand to differ from what the writer
// produces, because stored copies must keep the bytes sent while a session's own file is written
// anew from its parsed lines.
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
    // Process id and test name together keep tests that run side by side out of each other's
    // folders.
    root = fs::path(::testing::TempDir()) / ("captures-test-" + std::to_string(::getpid()) + "-" + info->name());
    captures = root / "captures";
    registry = root / "registry";
    tables = registry / "tables";
    // An aborted run leaves its folder behind, and a leftover file would appear as an extra row;
    // the removal has to precede the two creations.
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
    // The time is set after the write, because writing sets the modification time to the present.
    fs::last_write_time(path, base - age);
    return path;
  }

  // Picks one key out of the rows for comparison as a list. A row without the key makes at()
  // throw, which fails the test instead of passing over the row.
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
  // Read once per test, so two files given the same age have exactly equal times, which the test
  // of equal times depends on.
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
  // Three near misses of the ending: upper case, something after it, and no dot before "capture".
  // Their age of 0h would put them at the top if they were listed.
  file(captures, "Notes.CAPTURE.JSONL", 0h);
  file(captures, "x.capture.jsonl.bak", 0h);
  file(captures, "capture.jsonl", 0h);
  file(tables, "old.capture.jsonl", 2h);
  file(tables, "new.capture.jsonl", 4h);
  file(tables, "newest.capture.jsonl", 0h);
  file(tables, "new.yaml", 0h);

  const json rows = capture_rows(captures, registry);
  // Ages sort within a folder, not across the two: captures gives 1h, 3h, 5h and then the link
  // without a time; only after them comes the registry with 0h, 2h, 4h, although its first file is
  // newer than any listed from captures.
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
  // The expected order is taken from the directory itself, as creation order says nothing about
  // it. It holds as long as the folder is unchanged between this walk and the one behind
  // capture_rows, so no file may be added after this point.
  for (const json& name : listing(captures)) {
    const std::string text = name.get<std::string>();
    if (text == "f.capture.jsonl" || text == "g.capture.jsonl") {
      without_time.push_back(name);
    } else if (text != "e.capture.jsonl") {
      same_time.push_back(name);
    }
  }
  // The newest file leads, the four of equal age follow as the system lists them, and the two
  // links without a time close the list. A sort that is not stable could swap entries inside
  // either group.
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
  // The sizes sit on both sides of a boundary: 1024 bytes are exactly 1, while 1025 start a second
  // kibibyte and give 2. Only the empty file gives 0.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{1024, 1}, Case{1025, 2}, Case{3 * 1024, 3}}) {
    // Emptying the folder for each case keeps the listing at one row, so rows[0] is the file just
    // written.
    fs::remove_all(captures);
    fs::create_directories(captures);
    file(captures, "s.capture.jsonl", 0h, std::string(c.bytes, 'x'));
    const json rows = capture_rows(captures, registry);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("kb"), c.kb) << c.bytes << " bytes";
  }
}

TEST_F(Captures, DeviceNameComesFromTheFirstLineOnly) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    json device;
  };
  // Null is expected wherever the first line fails to give a text: it is no JSON, is blank, has
  // something after the object, or holds a name that is absent or a number, or a device that is no
  // object. A good second line does not help. The s suffix matters for the NUL case; without it
  // the string would end at the NUL.
  const std::vector<Case> cases{
      {R"({"format":"ivra-capture","device":{"name":"Trainer X","id":"AA"}})" "\n{\"t\":1}\n", "Trainer X"},
      {"{\"device\":{\"name\":\"Rower \xc3\xa9\"}}\r\n", "Rower \xc3\xa9"},
      {R"({"device":{"name":"No line end"}})", "No line end"},
      {"not json\n{\"device\":{\"name\":\"second\"}}\n", nullptr},
      {"{\"device\":{\"name\":\"before a NUL\"}}\0 x\n"s, nullptr},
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
  // Opening a FIFO for reading normally waits until some process opens it for writing. Nobody does
  // here, so a listing that opened it that way would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo((captures / "pipe.capture.jsonl").c_str(), 0600), 0);
  const json rows = capture_rows(captures, registry);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("device"), nullptr);
  EXPECT_EQ(rows[0].at("kb"), 0);
}

TEST_F(Captures, MissingFoldersGiveNoRows) {
  file(tables, "one.capture.jsonl", 1h);
  file(tables, "two.capture.jsonl", 2h);
  // Each folder is taken away in turn while the other still holds files, so a missing folder must
  // not cost the other one its rows.
  fs::remove_all(captures);
  EXPECT_EQ(column(capture_rows(captures, registry), "place"), (std::vector<json>{"registry", "registry"}));
  fs::create_directories(captures);
  file(captures, "mine.capture.jsonl", 0h);
  fs::remove_all(tables);
  EXPECT_EQ(column(capture_rows(captures, registry), "name"), (std::vector<json>{"mine.capture.jsonl"}));
  // With both folders absent the result is an empty array, not null, so a caller can still loop
  // over it.
  EXPECT_EQ(capture_rows(root / "none", root / "none"), json::array());
}

TEST_F(Captures, ANameThatIsNotTextListsAsNullWithItsPathMended) {
  // The byte ff cannot occur in UTF-8, and JSON text has to be UTF-8. In the path it is replaced
  // by U+FFFD, the bytes ef bf bd, so that path no longer spells the name on disk.
  file(captures, "ride-\xff.capture.jsonl", 0h);
  const json rows = capture_rows(captures, registry);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("name"), nullptr);
  EXPECT_EQ(rows[0].at("path"), (captures / "ride-\xef\xbf\xbd.capture.jsonl").string());
}

TEST_F(Captures, RecordingTextIsTheFileUnchangedOrARefusal) {
  // Mixed line ends, blank lines and a missing final line end would each be lost if the text were
  // parsed and written again.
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
  // Names with a separator or two dots are refused for their form, even where the path leads to a
  // file that exists. The last name passes that rule: 18 characters, a NUL and 14 more make the 33
  // given as its length. Cut at the NUL it would open ride.capture.jsonl, so the refusal must show
  // that the whole name was looked up.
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
  // All four entries exist under a well-formed name, yet the answer is the one for a missing file:
  // bytes that are not UTF-8, a folder, a pipe nobody writes to, and a link to nothing.
  for (const char* name : {"binary.capture.jsonl", "folder.capture.jsonl", "pipe.capture.jsonl", "gone.capture.jsonl"}) {
    auto got = recording_text(captures, name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), std::string(name) + ": no such recording");
  }
}

// ---- uploads and the session's capture, over the test's own folders

std::string header_text(const std::string& format = "ivra-capture", std::uint32_t version = 1,
                        std::optional<std::string> company = std::nullopt) {
  // The defaults make a header that is accepted; tests of refusals change the format or the
  // version and leave the rest as it is.
  Line::Header header{.format = format, .version = version, .tool = "t", .host = "h", .started = "2026-01-01T00:00:00Z"};
  header.device.name = "Trainer X";
  header.device.company_id = company;
  std::string text;
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns a string.
  EXPECT_TRUE(capture::write_line(text, Line{header}));
  return text;
}

// A missing file reads as empty text, so a comparison with non-empty text fails instead of
// throwing.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// 2026-03-04 05:06:07 UTC.
const auto upload_time = std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + 5h + 6min + 7s;

// Sorted by byte value, since the system lists a folder in no set order; expected lists have to be
// written in that same order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReceivedStem, SuffixesGoThenTheStemRule) {
  struct Case {
    const char* name;
    const char* stem;
  };
  // Endings of .jsonl go first, repeatedly, and then those of .capture: "x.jsonl.capture" loses
  // only .capture and becomes "x-jsonl". What is left is put in lower case, outer spaces are
  // dropped and other characters turn into hyphens, one for each, so "../../" gives six. Endings
  // in upper case are not cut, and an empty rest becomes "device".
  for (const Case c : {Case{"Trainer X.capture.jsonl", "trainer-x"}, Case{"x.capture.jsonl.jsonl", "x"},
                       Case{"a.capture.capture.jsonl", "a"}, Case{"", "device"}, Case{".capture.jsonl", "device"},
                       Case{"x.jsonl.capture", "x-jsonl"}, Case{"ride.CAPTURE.JSONL", "ride-capture-jsonl"},
                       Case{" Rower 2.txt ", "rower-2-txt"}, Case{"../../etc/passwd", "------etc-passwd"}}) {
    EXPECT_EQ(received_stem(c.name), c.stem) << c.name;
  }
}

TEST_F(Captures, AnUploadIsStoredByteForByteInAFolderMadeForIt) {
  // Two levels are missing here, so storing has to create the parent as well as the folder.
  const fs::path folder = root / "new" / "captures";
  // The packet line has odd spacing, an unknown key and no line end. Parsing drops such details,
  // so equal bytes on disk mean that the text itself was stored and not its parsed lines.
  const std::string text = header_text() + "\r\n\n   \n{\"type\":\"packet\", \"t\":5,\"kind\":\"adv\",\"extra\":1}";
  auto stored = store_upload(folder, {.name = "Trainer X.capture.jsonl", .text = text}, upload_time);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->path, folder / "trainer-x-received-20260304-050607.capture.jsonl");
  EXPECT_EQ(read_all(stored->path), text);
  EXPECT_EQ(stored->lines, *capture::read_text(text));
}

TEST_F(Captures, UploadsInOneSecondNeverOverwriteEachOther) {
  const std::string first = header_text() + "{\"type\":\"note\",\"t\":1,\"text\":\"first\"}\n";
  const std::string second = header_text() + "{\"type\":\"note\",\"t\":1,\"text\":\"second\"}\n";
  const std::string third = header_text();
  for (const std::string* text : {&first, &second, &third}) {
    ASSERT_TRUE(store_upload(captures, {.name = "ride.capture.jsonl", .text = *text}, upload_time));
  }
  // The first upload gets the plain name and the next two get -2 and -3. The plain name stands
  // last in the list because a hyphen sorts before a dot.
  EXPECT_EQ(names_in(captures), (std::vector<std::string>{"ride-received-20260304-050607-2.capture.jsonl",
                                                          "ride-received-20260304-050607-3.capture.jsonl",
                                                          "ride-received-20260304-050607.capture.jsonl"}));
  EXPECT_EQ(read_all(captures / "ride-received-20260304-050607.capture.jsonl"), first);
  EXPECT_EQ(read_all(captures / "ride-received-20260304-050607-2.capture.jsonl"), second);
}

TEST_F(Captures, ARecordingFileIsCreatedOnlyWhereNoneIs) {
  write_file(captures / "r.capture.jsonl", "kept");
  write_file(captures / "r-3.capture.jsonl", "kept too");
  // A link to nothing takes its name too: nothing is made where it points.
  fs::create_symlink(root / "gone", captures / "r-4.capture.jsonl");
  std::vector<fs::path> made;
  // With r, r-3 and r-4 taken, the first call finds r-2, the second passes over everything up to
  // r-4 and gets r-5, and the third gets r-6. Gaps are filled, and a taken number does not end the
  // search.
  for (int i = 0; i < 3; ++i) {
    auto created = create_recording_file(captures, "r", "");
    ASSERT_TRUE(created) << created.error();
    made.push_back(created->path);
  }
  EXPECT_EQ(made, (std::vector<fs::path>{captures / "r-2.capture.jsonl", captures / "r-5.capture.jsonl",
                                          captures / "r-6.capture.jsonl"}));
  // Creating a file through the link would have made its target, so the target's absence shows
  // that the link was not followed.
  EXPECT_FALSE(fs::exists(root / "gone"));
  EXPECT_EQ(read_all(captures / "r.capture.jsonl"), "kept");
  EXPECT_EQ(read_all(captures / "r-3.capture.jsonl"), "kept too");

  // Unlike store_upload, this function does not create the folder; it hands back the system's
  // message behind the full path.
  auto refused = create_recording_file(root / "missing", "r", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (root / "missing" / "r.capture.jsonl").string() + ": No such file or directory");
}

TEST_F(Captures, TextsThatAreNoCaptureAreRefusedAndNotStored) {
  struct Case {
    std::string text;
    std::string refusal;  // after "That is not an Ivra recording: "
    bool whole;           // else the refusal's beginning: the line reader's position follows
  };
  const std::vector<Case> cases{
      // A broken line is reported before the missing header.
      {"{\"type\":\"note\",\"t\":1,\"text\":\"a\"}\n\n{broken\n", "line 3: ", false},
      {header_text() + "{\"type\":\"packet\",\"kind\":\"adv\"}\n", "line 2: missing field `t`", false},
      {"", "the first line is not a capture header", true},
      {"\n  \r\n\n", "the first line is not a capture header", true},
      {"{\"type\":\"note\",\"t\":1,\"text\":\"a\"}\n" + header_text(), "the first line is not a capture header", true},
      {header_text("other-capture"), "not a capture this tool reads (other-capture version 1)", true},
      {header_text("ivra-capture", 2), "not a capture this tool reads (ivra-capture version 2)", true},
  };
  for (const Case& c : cases) {
    auto got = store_upload(captures, {.name = "x", .text = c.text}, upload_time);
    ASSERT_FALSE(got) << c.text;
    const std::string expected = "That is not an Ivra recording: " + c.refusal;
    if (c.whole) {
      EXPECT_EQ(got.error(), expected);
    } else {
      EXPECT_TRUE(got.error().starts_with(expected)) << got.error();
    }
  }
  // One check after the loop covers all cases, since nothing has cleared the folder in between.
  EXPECT_TRUE(names_in(captures).empty());
}

TEST_F(Captures, AnUploadOpensAsTheSessionUnlessARecordingRuns) {
  Studio studio(registry, captures);
  const std::string text = header_text() + "{\"type\":\"note\",\"t\":9,\"text\":\"hi\"}\n";
  auto summary = upload_capture(studio, {.name = "mine.capture.jsonl", .text = text}, upload_time);
  ASSERT_TRUE(summary) << summary.error();
  const fs::path stored = captures / "mine-received-20260304-050607.capture.jsonl";
  EXPECT_EQ(summary->at("file"), stored.string());
  EXPECT_EQ(summary->at("from_file"), true);
  EXPECT_EQ(summary->at("name"), "Trainer X");
  EXPECT_EQ(summary->at("notes"), 1);

  // The session opened from the upload is turned by hand into one that is recording, which avoids
  // the need for a device.
  studio.with_state([](StudioState& state) {
    state.session->from_file = false;
    state.session->recording.on = true;
    state.session->recording.started = Clock::now();
  });
  auto refused = upload_capture(studio, {.name = "other", .text = text}, upload_time);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Stop the recording first.");
  // The second file is there although its upload was refused: storing comes before the attempt to
  // open, so the sent text is kept. Only the session goes on with its earlier file.
  EXPECT_EQ(names_in(captures), (std::vector<std::string>{"mine-received-20260304-050607.capture.jsonl",
                                                          "other-received-20260304-050607.capture.jsonl"}));
  EXPECT_EQ(studio.with_state([](StudioState& state) { return *state.session->file; }), stored);
}

// Fields without a parameter, such as name, rssi and service data, stay at their defaults.
Line packet(std::uint64_t t, capture::PacketKind kind, std::optional<std::string> mfr, std::optional<std::string> chr,
            std::optional<std::string> data) {
  return Line{Line::Packet{.t = t, .kind = kind, .mfr = std::move(mfr), .chr = std::move(chr), .data = std::move(data)}};
}

// Sets a name and the lines only. There is no file and no device id, so a test that needs either
// has to set it.
Session session_of(std::vector<Line> lines) {
  Session session;
  session.name = "Trainer X";
  session.lines = std::move(lines);
  return session;
}

TEST(CaptureJson, RowsByKindWithCompanyBytesCutFromAdvertsOnly) {
  using capture::PacketKind;
  Line::Header header{.format = "ivra-capture", .version = 1};
  header.device.company_id = "0059";
  // The helper cannot set service data, so the packet is taken out of its line, extended and
  // wrapped again. It has no mfr, and the test expects no row for it.
  Line::Packet with_service_data = packet(2, PacketKind::adv, std::nullopt, std::nullopt, std::nullopt).packet()->owned();
  with_service_data.service_data = {{"180d", "01"}};
  const Line adv_service_data{with_service_data};
  std::vector<Line> lines{
      Line{header},
      packet(1, PacketKind::adv, "5900aabb", std::nullopt, std::nullopt),
      adv_service_data,
      packet(3, PacketKind::adv, "59", std::nullopt, std::nullopt),
      packet(4, PacketKind::adv, "5", std::nullopt, std::nullopt),
      packet(5, PacketKind::notify, std::nullopt, "2a37", "0102"),
      packet(6, PacketKind::notify, std::nullopt, "2a37", "zz"),
      packet(7, PacketKind::write, std::nullopt, "fff1", "0a"),
      packet(8, PacketKind::read, std::nullopt, "2a29", "4142"),
      packet(9, PacketKind::read, std::nullopt, "2a29", std::nullopt),
      Line{Line::Note{.t = 10, .text = "power=150", .values = {{"power", 150.0}}}},
      Line{Line::Confirm{.t = 11, .source_id = "s", .field = "power", .shown = 150.0, .console = 151.5, .ok = true}},
  };
  const json got = capture_json(session_of(lines));
  // Company 0059 stands in an advert as 59 00, so "5900aabb" is cut to "aabb". "59" is shorter
  // than the company and leaves an empty text, but still a row. The half byte "5" and the "zz"
  // that is no hex give no row, and neither does the read without data at time 9.
  EXPECT_EQ(got.at("packets"), json::parse(R"([[1,"adv","aabb"],[3,"adv",""],[5,"2a37","0102"]])"));
  EXPECT_EQ(got.at("io"), json::parse(R"([[7,"write","fff1","0a"],[8,"read","2a29","4142"]])"));
  EXPECT_EQ(got.at("notes"), json::array({lines[10].serialize()}));
  EXPECT_EQ(got.at("confirms"), json::array({lines[11].serialize()}));
  EXPECT_EQ(got.at("header"), lines[0].serialize());
  EXPECT_EQ(got.at("session"), session_json(session_of(lines)));
  // Whole floats keep their ".0"; times stay integers.
  const std::string text = text::json_text(got);
  EXPECT_NE(text.find(R"("values":{"power":150.0})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("shown":150.0)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"([1,"adv","aabb"])"), std::string::npos) << text;

  // Without a company in the header the adverts come whole.
  lines[0] = Line{Line::Header{.format = "ivra-capture", .version = 1}};
  EXPECT_EQ(capture_json(session_of(lines)).at("packets"),
            json::parse(R"([[1,"adv","5900aabb"],[3,"adv","59"],[5,"2a37","0102"]])"));
  const json empty = capture_json(session_of({}));
  EXPECT_EQ(empty.at("header"), nullptr);
  EXPECT_EQ(empty.at("packets"), json::array());
}

TEST(CaptureJson, OnlyTheNewestPacketRowsAreKept) {
  using capture::PacketKind;
  // The counts stand just below, at and above the limit, where an error of one would show.
  for (const std::size_t count : {kMaxPacketRows - 1, kMaxPacketRows, kMaxPacketRows + 1, kMaxPacketRows + 7}) {
    std::vector<Line> lines{Line{Line::Header{.format = "ivra-capture", .version = 1}}};
    for (std::size_t t = 1; t <= count; ++t) {
      lines.push_back(packet(t, PacketKind::notify, std::nullopt, "2a37", "01"));
      lines.push_back(packet(t, PacketKind::write, std::nullopt, "fff1", "02"));
      lines.push_back(Line{Line::Note{.t = t, .text = "n"}});
    }
    const json got = capture_json(session_of(std::move(lines)));
    const std::size_t kept = std::min(count, kMaxPacketRows);
    ASSERT_EQ(got.at("packets").size(), kept) << count;
    // Times run from 1 to count, so the first one kept is count - kept + 1: with 7 rows too many,
    // times 1 to 7 are gone and the list starts at 8. Writes and notes of the same times are not
    // cut.
    EXPECT_EQ(got.at("packets").front().at(0), count - kept + 1) << count;
    EXPECT_EQ(got.at("packets").back().at(0), count) << count;
    EXPECT_EQ(got.at("io").size(), count);
    EXPECT_EQ(got.at("notes").size(), count);
  }
}

// ---- through the server, whose captures folder is the shared temporary
// one: every file written there has a name of this process's own.

class CapturesHttp : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(server.studio->captures_folder); }
  void TearDown() override {
    // The folder outlives the test, so each file made in it has to be listed in written, including
    // copies that the server stored. Removing one that does not exist is no error.
    for (const fs::path& path : written) fs::remove(path);
  }

  std::string own_name(const std::string& stem) {
    return stem + "-" + std::to_string(::getpid()) + ".capture.jsonl";
  }

  void put(const std::string& name, const std::string& bytes) {
    // The path is noted before the write, so a file left half written by a failure is removed too.
    written.push_back(server.studio->captures_folder / name);
    write_file(written.back(), bytes);
  }

  // Without a reply the test is marked as failed but goes on with an empty one, so the checks that
  // follow compare against status 0 instead of reading a value that is not there.
  testing::HttpReply get(const std::string& target) {
    auto reply = testing::fetch(server.port(), {.target = target});
    EXPECT_TRUE(reply) << target;
    return reply.value_or(testing::HttpReply{});
  }

  // A POST of the JSON text `body`; no reply at all fails the test and
  // gives status 0.
  testing::HttpReply post(const std::string& target, std::string body,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto reply = testing::fetch(server.port(),
                                {.method = "POST",
                                 .target = target,
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = std::move(body)},
                                timeout);
    EXPECT_TRUE(reply) << target;
    return reply.value_or(testing::HttpReply{});
  }

  // The fixture is built anew for each test, so each starts with a server of its own and no
  // session from another test.
  testing::TestServer server;
  std::vector<fs::path> written;
};

TEST_F(CapturesHttp, DownloadSendsTheFileByteForByteAsAnAttachment) {
  const std::string name = own_name("my ride");
  const std::string text = "{\"format\":\"ivra-capture\",\"device\":{\"name\":\"B\"}}\r\n\n{\"t\":5,\"x\":\"\xc3\xa9\"}";
  put(name, text);
  // The query spells the name in its encoded forms, + for the space and %2E for a dot, and the
  // decoded name has to come back in the content-disposition header.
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
  // Other processes may have files in this folder, so the test looks for its own row and does not
  // rely on the number or order of rows.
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
  // In the query %2F is a slash, %5C a backslash, %00 a NUL, %09 a tab and %0A a line feed.
  // Control characters pass the rule for names, so a missing file answers 400 with its name in the
  // error. The last name leads to a file that exists and gives 500, because the name cannot be put
  // into the response header.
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
    // Holds for each refusal, the 500 included: an answer that carries no recording must not be
    // offered as a download.
    EXPECT_TRUE(reply.header("content-disposition").empty()) << c.query;
    if (c.status == 500) {
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.body, "Failed to build the response: invalid header value");
      // The body of the 500 is plain text, and parsing it as JSON below would throw.
      continue;
    }
    EXPECT_EQ(reply.header("content-type"), "application/json") << c.query;
    EXPECT_EQ(json::parse(reply.body), (json{{"error", c.error}})) << c.query;
  }
}

TEST_F(CapturesHttp, TheQueryMustNameOneRecording) {
  // The file exists, so the answer to the repeated name comes from the query and not from a
  // missing recording. The repetition is refused although both values agree.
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

TEST_F(CapturesHttp, TheSessionsCaptureAsJsonAndAsAFile) {
  // Runs before anything is opened: both routes must refuse as JSON while there is no session.
  for (const std::string target : {"/api/capture", "/api/capture/file"}) {
    const testing::HttpReply reply = get(target);
    EXPECT_EQ(reply.status, 400u) << target;
    EXPECT_EQ(json::parse(reply.body), (json{{"error", "Choose a device or open a capture first."}})) << target;
    EXPECT_TRUE(reply.header("content-disposition").empty()) << target;
  }

  // A device session that never recorded is named by the stem rule.
  const Line header{Line::Header{.format = "ivra-capture", .version = 1, .tool = "t", .host = "h"}};
  const Line note{Line::Note{.t = 3, .text = "x", .values = {{"power", 2.0}}}};
  // The session is put straight into the shared state with no file behind it, so the download has
  // only the name "Trainer X 2" to be called after.
  server.studio->with_state([&](StudioState& state) {
    state.session = session_of({header, note});
    state.session->name = "Trainer X 2";
    state.session->device_id = "AA";
  });
  std::string expected;
  ASSERT_TRUE(capture::write_line(expected, header));
  ASSERT_TRUE(capture::write_line(expected, note));
  testing::HttpReply file = get("/api/capture/file");
  EXPECT_EQ(file.status, 200u);
  EXPECT_EQ(file.body, expected);
  EXPECT_EQ(file.header("content-type"), "application/x-ndjson");
  EXPECT_EQ(file.header("content-disposition"), "attachment; filename=\"trainer-x-2.capture.jsonl\"");

  const testing::HttpReply capture = get("/api/capture");
  EXPECT_EQ(capture.status, 200u);
  EXPECT_EQ(capture.header("content-type"), "application/json");
  EXPECT_EQ(json::parse(capture.body).at("notes"), json::array({note.serialize()}));

  // A session opened from a file is named after it and written afresh.
  const fs::path folder = fs::path(::testing::TempDir()) / ("capture-file-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path opened = folder / "Ride 1.capture.jsonl";
  // Cuts the closing brace and the line end from the last line, adds an unknown key, and puts
  // blank lines around the whole. The parsed lines are the same as before but the bytes are not,
  // so a reply equal to expected proves it was written from the lines and not copied from the
  // file.
  write_file(opened, "\n" + expected.substr(0, expected.size() - 2) + ",\"extra\":1}\r\n\n");
  ASSERT_TRUE(server.studio->open_capture(opened));
  file = get("/api/capture/file");
  EXPECT_EQ(file.body, expected);
  EXPECT_EQ(file.header("content-disposition"), "attachment; filename=\"Ride 1.capture.jsonl\"");

  // A name a header cannot carry sends nothing at all.
  const fs::path broken = folder / "line\nfeed.capture.jsonl";
  write_file(broken, expected);
  ASSERT_TRUE(server.studio->open_capture(broken));
  file = get("/api/capture/file");
  EXPECT_EQ(file.status, 500u);
  EXPECT_EQ(file.body, "Failed to build the response: invalid header value");
  fs::remove_all(folder);
}

TEST_F(CapturesHttp, AnUploadOpensItsStoredCopy) {
  const std::string name = "upload " + std::to_string(::getpid()) + ".capture.jsonl";
  const std::string text = header_text() + "{\"type\":\"note\",\"t\":4,\"text\":\"sent\"}\n";
  const testing::HttpReply reply = post("/api/capture/upload", json{{"name", name}, {"text", text}}.dump());
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // The stored name holds the server's time of arrival, which the test cannot know in advance, so
  // the path is taken from the reply.
  const fs::path stored = json::parse(reply.body).at("file").get<std::string>();
  written.push_back(stored);
  EXPECT_EQ(stored.parent_path(), server.studio->captures_folder);
  EXPECT_TRUE(stored.filename().string().starts_with("upload-" + std::to_string(::getpid()) + "-received-"))
      << stored;
  EXPECT_EQ(read_all(stored), text);
  EXPECT_EQ(json::parse(get("/api/capture").body).at("notes").at(0).at("text"), "sent");
}

// A body followed by a NUL and more text is not one JSON value: the session
// stays as it was and nothing is stored. The same goes for a line of an
// uploaded text whose object is followed by a NUL.
TEST_F(CapturesHttp, ANulAfterAWholeValueIsRefusedAndChangesNothing) {
  using namespace std::string_literals;
  const std::string text = header_text() + "{\"type\":\"note\",\"t\":4,\"text\":\"sent\"}\n";
  const std::string upload = json{{"name", own_name("nul")}, {"text", text}}.dump();
  const std::string after = "syntax error while parsing value - unexpected '<U+0000>'; expected end of input";
  const std::string stored = "nul-" + std::to_string(::getpid()) + "-received-";
  const struct {
    const char* target;
    std::string body;
    std::string error;
  } cases[] = {
      {"/api/session", "{}\0x{["s, "Failed to parse the request body as JSON: " + after + " at line 1 column 3"},
      {"/api/capture/upload", upload + "\0garbage"s,
       "Failed to parse the request body as JSON: " + after + " at line 1 column " +
           std::to_string(upload.size() + 1)},
      {"/api/capture/upload",
       json{{"name", own_name("nul")}, {"text", header_text() + "{\"type\":\"note\",\"t\":4,\"text\":\"x\"}\0junk\n"s}}
           .dump(),
       R"({"error":"That is not an Ivra recording: line 2: )" + after + R"( at line 1 column 33"})"},
  };
  for (const auto& c : cases) {
    const testing::HttpReply reply = post(c.target, c.body);
    EXPECT_EQ(reply.status, 400u) << c.target;
    EXPECT_EQ(reply.body, c.error) << c.target;
    // Asked after each case, so a refusal that had already touched the session would be caught
    // with its own target named.
    EXPECT_EQ(json::parse(get("/api/state").body).at("session"), nullptr) << c.target;
    for (const auto& entry : fs::directory_iterator(server.studio->captures_folder)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(stored)) << c.target << " stored " << entry.path();
    }
  }
}

// Texts that differ only in where a NUL stands, and numbers of more digits
// than a 64-bit mantissa holds, come back from the session as they were
// read, whether the capture was opened from a file or uploaded; the upload's
// stored copy downloads byte for byte.
TEST_F(CapturesHttp, UnusualTextsAndLongNumbersComeBackAsRead) {
  using namespace std::string_literals;
  // Joined by a NUL, the name and chr of each neighbouring pair of two texts give the same bytes:
  // "a NUL b" with "c" and "a" with "b NUL c" both read a NUL b NUL c. Storage that kept them so
  // could not tell them apart. The last pair differs only in which of the two is absent.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> pairs = {
      {"a\0b"s, "c"s}, {"a"s, "b\0c"s}, {"\0"s, ""s}, {""s, "\0"s},
      {"a\0\0b"s, "c"s}, {"a\0"s, "b\0c"s}, {"a\0"s, std::nullopt}, {std::nullopt, "a\0"s},
  };
  const std::vector<std::string> numbers = {
      "0.95000000000000000000", "-0.95000000000000000000", "0.1000000000000000000000000001",
      "12345678901234567890.5", "1234567890123456789012345678901234567890", "1.00000000000000000000000e3",
  };
  const std::string sent_header = header_text();
  // Two texts are built side by side: sent is what goes in, and expected is the same lines as the
  // writer would give them. They differ only in how the numbers are spelled.
  std::string sent = sent_header, expected = sent_header;
  std::uint64_t t = 0;
  for (const auto& [name, chr] : pairs) {
    const Line packet{Line::Packet{.t = ++t, .kind = capture::PacketKind::notify, .name = name, .chr = chr,
                                   .data = "0102"}};
    ASSERT_TRUE(capture::write_line(sent, packet));
    ASSERT_TRUE(capture::write_line(expected, packet));
  }
  for (const std::string& n : numbers) {
    ++t;
    sent += R"({"type":"note","t":)" + std::to_string(t) + R"(,"text":"DISPLAY","values":{"power":)" + n + "}}\n";
    // The value a reader must arrive at is the double nearest to all the digits; one that dropped
    // digits past 64 bits could round to a neighbour.
    const double exact = std::strtod(n.c_str(), nullptr);
    ASSERT_TRUE(capture::write_line(expected, Line{Line::Note{.t = t, .text = "DISPLAY", .values = {{"power", exact}}}}));
  }

  const std::string opened = own_name("unusual");
  put(opened, sent);
  const testing::HttpReply session = post("/api/session", json{{"capture", written.back().string()}}.dump());
  ASSERT_EQ(session.status, 200u) << session.body;
  EXPECT_EQ(get("/api/capture/file").body, expected) << "opened";

  const testing::HttpReply upload = post("/api/capture/upload", json{{"name", opened}, {"text", sent}}.dump());
  ASSERT_EQ(upload.status, 200u) << upload.body;
  const fs::path stored = json::parse(upload.body).at("file").get<std::string>();
  written.push_back(stored);
  EXPECT_EQ(get("/api/capture/file").body, expected) << "uploaded";
  // The download is compared with sent, not expected: the stored copy keeps the long digits, while
  // the session's file has the writer's shorter form.
  EXPECT_EQ(get("/api/captures/download?name=" + stored.filename().string()).body, sent);
}

// A day-long recording, 61 MB that JSON's escaped quotes make a body of
// 70 MB, more than other routes take, uploads and is stored byte for byte.
TEST_F(CapturesHttp, ADayLongRecordingUploadsAndIsStoredByteForByte) {
  const fs::path day = fs::path(::testing::TempDir()) / ("day-" + std::to_string(::getpid()) + ".capture.jsonl");
  ASSERT_TRUE(support::write_day(day, 24));
  const std::string text = read_all(day);
  fs::remove(day);
  const std::string body = json{{"name", "day.capture.jsonl"}, {"text", text}}.dump();
  // Makes sure the body really is beyond the general limit; if that limit grew past it, the upload
  // would no longer test the larger allowance.
  ASSERT_GT(body.size(), body_limit);

  // The helper's usual ten seconds may be too short for a body of this size.
  const testing::HttpReply reply = post("/api/capture/upload", body, std::chrono::seconds(300));
  ASSERT_EQ(reply.status, 200u) << reply.body.substr(0, 200);
  const json summary = json::parse(reply.body);
  const fs::path stored = summary.at("file").get<std::string>();
  written.push_back(stored);
  const std::string kept = read_all(stored);
  EXPECT_EQ(kept.size(), text.size());
  // A plain truth test keeps a failure short, where EXPECT_EQ would print both texts of many
  // megabytes.
  EXPECT_TRUE(kept == text) << "the stored copy differs from the text sent";
  EXPECT_EQ(summary.at("notes"), support::day_counts(24).notes);
}

}  // namespace
}  // namespace ivra::studio
