/*
 * Checks the text that write_line produces, both appended to a string and written to a file
 * descriptor, and that Line::serialize agrees with it. The table from line_cases() pairs a line
 * with its expected text, without the newline, and drives the string, JSON and file tests alike.
 * Bad input goes one of three ways: a non-finite optional number is left out, a non-finite shown
 * value is refused with nothing written, and invalid UTF-8 is replaced. The file tests use real
 * descriptors, so contents are read back through the path and errors come from the system.
 */
#include "capture/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "line_cases.hpp"
#include "text/json_text.hpp"

namespace ivra::capture {
namespace {

// A failed write is reported but does not stop the caller, which then compares whatever text did
// get into the string. done.error() is evaluated only when the check fails, so it is not touched
// on success.
std::string written(const Line& line) {
  std::string out;
  auto done = write_line(out, line);
  EXPECT_TRUE(done.has_value()) << done.error();
  return out;
}

TEST(WriteLine, ExactText) {
  for (const auto& c : line_cases()) {
    EXPECT_EQ(written(c.line), std::string(c.text) + "\n") << c.label;
  }
}

// Starting from a non-empty string shows that write_line adds to its target and does not replace
// it. "kept\n" must still be in front after all the cases.
TEST(WriteLine, AppendsToWhatIsThere) {
  const auto cases = line_cases();
  std::string out = "kept\n";
  for (const auto& c : cases) ASSERT_TRUE(write_line(out, c.line));
  std::string want = "kept\n";
  for (const auto& c : cases) want += std::string(c.text) + "\n";
  EXPECT_EQ(out, want);
}

// The value form has the same keys and values as the file form; printed, its
// keys come out sorted.
TEST(Serialize, SameKeysAndValuesAsTheFileForm) {
  for (const auto& c : line_cases()) {
    // Parsing into nlohmann::json sorts the keys, so both sides print in the same order and the
    // comparison does not depend on the order in the file form.
    const auto from_file = nlohmann::json::parse(c.text);
    EXPECT_EQ(text::json_text(c.line.serialize()), text::json_text(from_file)) << c.label;
  }
  // The expected text is spelled out here, because the loop above would not notice if both forms
  // went wrong in the same way. 150.0 must print with its ".0", since a float stays a float.
  const Line note{Line::Note{.t = 7, .text = "x", .values = {{"power", 150.0}}}};
  EXPECT_EQ(text::json_text(note.serialize()), R"({"t":7,"text":"x","type":"note","values":{"power":150.0}})");
}

// A NaN or infinity would come out as null, which the reader refuses in
// "values" and "shown": such a line would make the whole recording unreadable.
TEST(WriteLine, NonFiniteValuesAreLeftOut) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // In the mixed note a, p and z are dropped and c stays. When no value is finite the whole
  // "values" key goes, not just its contents. A confirmation loses its "console" key but is still
  // written, because its shown value of 1.5 is finite.
  const struct {
    const char* label;
    Line line;
    std::string_view text;
  } cases[] = {
      {"note, mixed", Line{Line::Note{.t = 1, .text = "p=1e999 c=90", .values = {{"a", nan}, {"c", 90.0}, {"p", inf}, {"z", -inf}}}},
       R"({"type":"note","t":1,"text":"p=1e999 c=90","values":{"c":90.0}})"},
      {"note, none finite", Line{Line::Note{.t = 1, .text = "p=1e999", .values = {{"p", inf}}}},
       R"({"type":"note","t":1,"text":"p=1e999"})"},
      {"confirm, console", Line{Line::Confirm{.t = 2, .source_id = "s", .field = "power", .shown = 1.5, .console = nan, .ok = false}},
       R"({"type":"confirm","t":2,"source_id":"s","field":"power","shown":1.5,"ok":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.line), std::string(c.text) + "\n") << c.label;
    // The value form must drop the same entries as the file form, or the two would disagree for
    // the same line.
    EXPECT_EQ(text::json_text(c.line.serialize()), text::json_text(nlohmann::json::parse(c.text))) << c.label;
  }
}

// The shown value cannot be left out the way console can, so the line is refused as a whole. The
// string must come back unchanged, because half a line in it would spoil the lines around it.
TEST(WriteLine, RefusesAConfirmationWhoseShownValueIsNotFinite) {
  for (double shown : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    // Everything but shown is valid, console included, so the refusal can have no other cause.
    const Line line{Line::Confirm{.t = 2, .source_id = "s", .field = "power", .shown = shown, .console = 3.0, .ok = true}};
    std::string out = "before\n";
    auto done = write_line(out, line);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "the shown value of a confirmation is not a finite number");
    EXPECT_EQ(out, "before\n");
  }
}

// Device names and values shown as text may be invalid UTF-8; each bad byte
// becomes U+FFFD so that the file stays readable.
TEST(WriteLine, ReplacesInvalidUtf8) {
  // C0 AF is an overlong form and FF never occurs in UTF-8. The two bytes of the name give two
  // replacement characters, not one for the pair, and strings inside the services list are treated
  // the same way.
  Line::Header header{.format = "ivra-capture", .version = 1, .tool = "t", .host = "linux", .started = "s",
                      .device = {.name = "\xC0\xAF", .services = {"18\xFF"}}};
  EXPECT_EQ(written(Line{header}),
            R"({"type":"header","format":"ivra-capture","version":1,"tool":"t","host":"linux","started":"s","device":{"name":"��","services":["18�"]}})"
            "\n");
  // C3 would start a two-byte character, but the string ends there, so the cut-off lead byte is
  // replaced as well.
  const Line packet{Line::Packet{.t = 5, .kind = PacketKind::adv, .name = "Bike\xFF\xC3"}};
  EXPECT_EQ(written(packet), R"({"type":"packet","t":5,"kind":"adv","name":"Bike��"})" "\n");
  // ED A0 80 encodes a surrogate, which UTF-8 does not allow, and its three bytes give three
  // replacements. Keys in "values" are repaired just like the text.
  const Line note{Line::Note{.t = 1, .text = "a\xED\xA0\x80", .values = {{"k\xFF", 1.0}}}};
  EXPECT_EQ(written(note), R"({"type":"note","t":1,"text":"a���","values":{"k�":1.0}})" "\n");
}

// Gives each test its own file path, made of the process id and the test name, so that test
// processes running side by side do not share a file.
class WriteLineToFile : public testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::path(testing::TempDir()) /
            ("capture-write-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl");
    // The tests open with O_EXCL, which fails if the file exists, so a leftover from an earlier
    // run with the same process id has to go first.
    std::filesystem::remove(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // Opens the file anew at each call, so it sees what has reached the file and not what a writer
  // might still hold back. An empty file gives an empty string: the copy then sets the stream's
  // fail bit, but str() still works.
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path path_;
};

TEST_F(WriteLineToFile, AppendsEachLineAtTheEnd) {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  std::string want;
  for (const auto& c : line_cases()) {
    auto done = write_line(fd, c.line);
    ASSERT_TRUE(done.has_value()) << done.error();
    want += std::string(c.text) + "\n";
    EXPECT_EQ(contents(), want) << "after " << c.label;  // on disk at once, no buffering
  }
  ::close(fd);
}

// The descriptor is valid and writable, so the refusal comes from the line itself. It must happen
// before any byte is written, and the file stays empty.
TEST_F(WriteLineToFile, RefusedLineLeavesTheFileAlone) {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  const Line bad{Line::Confirm{.t = 1, .source_id = "s", .field = "f", .shown = std::nan(""), .ok = true}};
  EXPECT_FALSE(write_line(fd, bad).has_value());
  ::close(fd);
  EXPECT_EQ(contents(), "");
}

TEST(WriteLineToFileErrors, GivesTheSystemsErrorText) {
  const Line line{Line::Note{.t = 1, .text = "x"}};
  const int full = ::open("/dev/full", O_WRONLY);
  // /dev/full fails writes with ENOSPC. Not all systems have it, so this half is skipped where it
  // cannot be opened.
  if (full >= 0) {
    auto done = write_line(full, line);
    ::close(full);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "No space left on device");
  }
  // Writing to a descriptor opened for reading fails with EBADF, whatever device is behind it, so
  // this half needs no special device.
  const int read_only = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  auto done = write_line(read_only, line);
  ::close(read_only);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Bad file descriptor");
}

}  // namespace
}  // namespace ivra::capture
