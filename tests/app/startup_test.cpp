// The start before the window: the registry check, the server start's
// failures and the error page.
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fstream>

#include "app/error_page.hpp"
#include "app/identity.hpp"
#include "text/version.hpp"
#include "fresh_folder.hpp"

namespace ivra::app {
namespace {

namespace fs = std::filesystem;

using testing::fresh_folder;

TEST(Identity, TitleCarriesTheProgramVersion) {
  EXPECT_EQ(app_version, ivra::version);
  EXPECT_EQ(std::string(window_title), std::string(product_name) + " " + std::string(ivra::version));
}

// The two files fail in different ways, one as YAML syntax and one by its content, so a check that
// stopped at the first problem would not pass.
TEST(Startup, ARegistryThatDoesNotLoadIsRefusedWithEveryProblem) {
  const fs::path folder = fresh_folder("broken");
  fs::create_directories(folder / "fields");
  fs::create_directories(folder / "tables");
  // The bracket is never closed, so this is not valid YAML; the file below it parses, as a mapping
  // with the one key "nothing".
  std::ofstream(folder / "fields" / "a.yaml") << "key: [\n";
  std::ofstream(folder / "fields" / "b.yaml") << "nothing: here\n";
  const auto checked = check_registry(folder);
  ASSERT_FALSE(checked);
  const std::string& text = checked.error();
  const std::string first = "The registry in " + folder.string() + " does not load:\n";
  // Must hold before going on: substr below throws when the text is shorter than this first line.
  ASSERT_TRUE(text.starts_with(first)) << text;
  const std::string problems = text.substr(first.size());
  // Problems come one a line with a.yaml first, so only b.yaml has a newline before its path.
  EXPECT_TRUE(problems.starts_with("fields/a.yaml: ")) << problems;
  EXPECT_NE(problems.find("\nfields/b.yaml: "), std::string::npos) << problems;
  EXPECT_FALSE(problems.ends_with("\n"));

  EXPECT_TRUE(check_registry(IVRA_SHIPPED_REGISTRY));
}

TEST(Startup, AFailedStartLeavesThePortFree) {
  const fs::path folder = fresh_folder("start");
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port; its number is read back before the probe closes and
  // gives it up.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();

  studio::Runtime runtime(2);
  const Options options{.registry = IVRA_SHIPPED_REGISTRY, .captures = folder.string(),
                        .capture = (folder / "missing.capture.jsonl").string()};
  const auto started = start_studio(runtime, options, {}, port, {});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("missing.capture.jsonl"), std::string::npos) << started.error();
  // Opened and bound in separate steps because the constructor that takes an endpoint turns on
  // address reuse and throws on failure. Here a port still held shows up in `error`.
  boost::asio::ip::tcp::acceptor again(io);
  boost::system::error_code error;
  again.open(boost::asio::ip::tcp::v4());
  again.bind({boost::asio::ip::make_address_v4("127.0.0.1"), port}, error);
  EXPECT_FALSE(error) << error.message();
}

TEST(Startup, StartsOnAnotherPortWhenTheFirstIsTaken) {
  const fs::path folder = fresh_folder("fallback");
  boost::asio::io_context io;
  // Stays open to the end of the test, so the port asked for is occupied during the whole start.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  studio::Runtime runtime(2);
  const Options options{.registry = IVRA_SHIPPED_REGISTRY, .captures = folder.string(), .capture = {}};
  auto started = start_studio(runtime, options, {}, port, {});
  ASSERT_TRUE(started) << started.error();
  EXPECT_NE(started->port, port);
  EXPECT_EQ(started->url, "http://127.0.0.1:" + std::to_string(started->port));
  EXPECT_TRUE(started->stop());
}

TEST(ErrorPage, EscapesTheTextAndEncodesEveryOtherByte) {
  // Text that already looks escaped gets no special treatment: "&amp;" becomes "&amp;amp;". Quotes
  // stay as they are.
  EXPECT_EQ(error_page("a < b & c > d &amp; \"q\" 'a'"),
            "<body style=\"font:15px/1.5 -apple-system,Segoe UI,sans-serif;margin:48px;color:#1a202c\">"
            "<h2>Ivra Studio could not start</h2><pre style=\"white-space:pre-wrap\">"
            "a &lt; b &amp; c &gt; d &amp;amp; \"q\" 'a'</pre></body>");
  // Encoding goes byte by byte: "é" is two bytes in UTF-8 and becomes %C3%A9, while letters,
  // digits and "-_.~" pass unchanged.
  EXPECT_EQ(html_data_url("aZ09-_.~ é%/:\n"), "data:text/html;charset=utf-8,aZ09-_.~%20%C3%A9%25%2F%3A%0A");
}

}  // namespace
}  // namespace ivra::app
