// The window's rules as plain decisions: reading URLs, what a navigation
// does, what a download is called and where it goes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/downloads.hpp"
#include "app/navigation.hpp"
#include "app/url.hpp"

namespace ivra::app {
namespace {

namespace fs = std::filesystem;

TEST(Url, ReadsSchemeHostAndQueryAsTheStandardDoes) {
  struct Case {
    const char* url;
    std::optional<std::string> scheme;  // none: not a URL
    std::optional<std::string> host;
    std::optional<std::string> query;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4747/", "http", "127.0.0.1", std::nullopt},
      {"HTTP://LocalHost:80/a?b=c#d?e", "http", "localhost", "b=c"},
      // IPv4 in every form the standard reads.
      {"http://0x7f.1/", "http", "127.0.0.1", std::nullopt},
      {"http://2130706433/", "http", "127.0.0.1", std::nullopt},
      {"http://0177.0.0.1/", "http", "127.0.0.1", std::nullopt},
      {"http://127.1/", "http", "127.0.0.1", std::nullopt},
      {"http://127.0.0.1./", "http", "127.0.0.1", std::nullopt},
      {"http://127.0.0.%31/", "http", "127.0.0.1", std::nullopt},
      {"http://0x7F000001", "http", "127.0.0.1", std::nullopt},
      {"http://256.0.0.1/", std::nullopt, std::nullopt, std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt, std::nullopt, std::nullopt},
      {"http://09.0.0.1/", std::nullopt, std::nullopt, std::nullopt},
      {"http://127.0.0.1.evil.example/", "http", "127.0.0.1.evil.example", std::nullopt},
      // User info is not the host.
      {"http://127.0.0.1@evil.example/", "http", "evil.example", std::nullopt},
      {"http://evil.example@127.0.0.1:4747/x", "http", "127.0.0.1", std::nullopt},
      {"http://a@b@127.0.0.1/", "http", "127.0.0.1", std::nullopt},
      // Backslashes, missing slashes, blanks, tabs and line breaks.
      {"http:\\\\127.0.0.1\\x", "http", "127.0.0.1", std::nullopt},
      {"http:127.0.0.1/x", "http", "127.0.0.1", std::nullopt},
      {"  http://12\t7.0.\n0.1/ ", "http", "127.0.0.1", std::nullopt},
      {"http://[::1]:4747/", "http", "[::1]", std::nullopt},
      {"mailto:someone@example.com?subject=x", "mailto", std::nullopt, "subject=x"},
      {"smb://127.0.0.1/share", "smb", "127.0.0.1", std::nullopt},
      {"data:text/html,hi", "data", std::nullopt, std::nullopt},
      {"/relative/path", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"http:///", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto url = parse_url(c.url);
    ASSERT_EQ(url.has_value(), c.scheme.has_value()) << c.url;
    if (!url) continue;
    EXPECT_EQ(url->scheme, *c.scheme) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->query, c.query) << c.url;
  }
}

TEST(Navigation, KeepsTheWindowOnTheStudio) {
  using enum Navigation;
  struct Case {
    const char* url;
    Navigation expected;
  };
  const std::vector<Case> cases = {
      // The studio's own server, any port, path or query, and the pages of
      // the window itself.
      {"http://127.0.0.1:4747/", load},
      {"http://127.0.0.1:5000/other?x=1", load},
      {"ws://127.0.0.1:4747/", load},
      {"http://0x7f.1:4747/", load},
      {"http://evil.example@127.0.0.1:4747/", load},
      {"about:blank", load},
      {"data:text/html;charset=utf-8,%3Cbody%3E", load},
      {"DATA:text/plain,x", load},
      // Blob addresses by the URL inside them, never to the opener.
      {"blob:http://127.0.0.1:4747/3f1c0a9e-5d1b-4c51-9b7d-1f1a0c0e2b77", load},
      {"blob:https://evil.example/3f1c0a9e", refuse},
      {"blob:null/3f1c0a9e", refuse},
      {"blob:", refuse},
      // Everything else on the web and mail go to the opener.
      {"http://localhost:4747/", open},
      {"http://[::1]:4747/", open},
      {"https://example.com/issues/new?template=device-request.yml", open},
      {"http://127.0.0.1@evil.example/", open},
      {"http://127.0.0.1.evil.example/", open},
      {"mailto:someone@example.com", open},
      {"MAILTO:someone@example.com", open},
      // Nothing that could start a local program or read local files.
      {"file:///etc/passwd", refuse},
      {"file://127.0.0.1/etc/passwd", load},  // the Part's host rule; WebKit shows a local file, opens nothing
      {"smb://fileserver/share", refuse},
      {"ssh://host", refuse},
      {"vscode://file/x", refuse},
      {"javascript:alert(1)", refuse},
      {"http://256.0.0.1/", refuse},
      {"not a url", refuse},
  };
  for (const Case& c : cases) EXPECT_EQ(navigation_rule(c.url), c.expected) << c.url;
}

TEST(Downloads, NameComesFromTheAddress) {
  struct Case {
    const char* url;
    const char* suggested;
    const char* name;
  };
  const std::string long_name(256, 'a');
  const std::string longest(255, 'a');
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4747/api/captures/download?name=ride.capture.jsonl", "x.txt", "ride.capture.jsonl"},
      {"http://127.0.0.1:4747/api/captures/download?name=my+ride%20%C3%A9.capture.jsonl", "", "my ride é.capture.jsonl"},
      {"http://127.0.0.1:4747/d?other=1&name=a.txt&name=b.txt", "", "a.txt"},
      {"http://127.0.0.1:4747/d?name=folder/inner/last.txt", "", "last.txt"},
      {"http://127.0.0.1:4747/d?name=..%2F..%2Fetc%2Fpasswd", "", "passwd"},
      {"http://127.0.0.1:4747/d?name=trailing/", "", "trailing"},
      // A name that counts as absent gives the default, not a later pair.
      {"http://127.0.0.1:4747/d?name=..&name=b.txt", "", "recording.capture.jsonl"},
      {"http://127.0.0.1:4747/d?name=.", "", "recording.capture.jsonl"},
      {"http://127.0.0.1:4747/d?name=", "", "recording.capture.jsonl"},
      {"http://127.0.0.1:4747/d?name=%2F%2F", "", "recording.capture.jsonl"},
      {"http://127.0.0.1:4747/d?name=a%00b.txt", "", "recording.capture.jsonl"},
      // The session's capture: whatever the server suggests.
      {"http://127.0.0.1:4747/api/capture/file", "bike-20260101-120000.capture.jsonl", "recording.capture.jsonl"},
      {"http://127.0.0.1:4747/d?name#frag", "", "recording.capture.jsonl"},
      // A blob names nothing: the page's own name for it comes first.
      {"blob:http://127.0.0.1:4747/3f1c0a9e", "tester-report.txt", "tester-report.txt"},
      {"blob:http://127.0.0.1:4747/3f1c0a9e", "dir/report.txt", "report.txt"},
      {"blob:http://127.0.0.1:4747/3f1c0a9e", "", "recording.capture.jsonl"},
      {"blob:http://127.0.0.1:4747/3f1c0a9e", "..", "recording.capture.jsonl"},
  };
  for (const Case& c : cases) EXPECT_EQ(download_file_name(c.url, c.suggested), c.name) << c.url;
  EXPECT_EQ(download_file_name("http://127.0.0.1/d?name=" + longest, ""), longest);
  EXPECT_EQ(download_file_name("http://127.0.0.1/d?name=" + long_name, ""), "recording.capture.jsonl");
  EXPECT_EQ(download_file_name("blob:http://127.0.0.1/x", long_name), "recording.capture.jsonl");
  EXPECT_EQ(download_file_name("blob:http://127.0.0.1/x", std::string("a\0b", 3)), "recording.capture.jsonl");
}

TEST(Downloads, NumberedNamesKeepTheExtension) {
  EXPECT_EQ(numbered_name("ride.capture.jsonl", 1), "ride (1).capture.jsonl");
  EXPECT_EQ(numbered_name("report.txt", 2), "report (2).txt");
  EXPECT_EQ(numbered_name("v1.2-report.txt", 3), "v1.2-report (3).txt");
  EXPECT_EQ(numbered_name("notes", 3), "notes (3)");
  EXPECT_EQ(numbered_name(".hidden", 1), ".hidden (1)");
  EXPECT_EQ(numbered_name(".capture.jsonl", 1), ".capture (1).jsonl");
  // Within 255 bytes, never splitting a character: "é" is two bytes.
  std::string long_name;
  for (int i = 0; i < 125; ++i) long_name += "é";
  long_name += ".txt";  // 254 bytes
  const std::string numbered = numbered_name(long_name, 12);
  EXPECT_LE(numbered.size(), 255u);
  EXPECT_TRUE(numbered.ends_with("é (12).txt")) << numbered;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Downloads, ClaimNeverReplacesWhatIsThere) {
  const fs::path root = fs::path(::testing::TempDir()) / "ivra-app-claim";
  fs::remove_all(root);
  // The folder is made when missing.
  const fs::path folder = root / "Downloads";
  const auto first = claim_download_path(folder, "ride.capture.jsonl");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, folder / "ride.capture.jsonl");
  std::ofstream(*first) << "first";
  // A file, a folder and a dangling link each keep their name.
  fs::create_directory(folder / "ride (1).capture.jsonl");
  fs::create_symlink(root / "nowhere", folder / "ride (2).capture.jsonl");
  const auto next = claim_download_path(folder, "ride.capture.jsonl");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, folder / "ride (3).capture.jsonl");
  EXPECT_EQ(read(folder / "ride.capture.jsonl"), "first");
  EXPECT_FALSE(fs::exists(root / "nowhere"));
  EXPECT_EQ(fs::file_size(*next), 0u);
}

TEST(Downloads, ClaimFailsWhenTheFolderCannotBeMade) {
  const fs::path root = fs::path(::testing::TempDir()) / "ivra-app-claim-file";
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "Downloads") << "a file";
  const auto claimed = claim_download_path(root / "Downloads", "a.txt");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), (root / "Downloads").string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace ivra::app
