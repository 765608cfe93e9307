// The headless test server as the page tests run it: the address on its
// first line, the same routes, a clean end on SIGTERM and SIGINT.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "http_client.hpp"
#include "session_fixtures.hpp"
#include "support/fake_bluez_session.hpp"

extern char** environ;

namespace ivra::studio {
namespace {

using namespace std::chrono_literals;
using testing::file_text;

struct Started {
  pid_t pid = -1;
  std::string first_line;
};

// Starts the server with `args`, reading its first line of standard output.
Started launch(std::vector<std::string> args) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  args.insert(args.begin(), IVRA_TEST_SERVER);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Started started;
  EXPECT_EQ(posix_spawn(&started.pid, IVRA_TEST_SERVER, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') started.first_line += c;
  ::close(out[0]);
  return started;
}

// The exit status within `within`, or -1 (the process is then killed).
int wait_exit(pid_t pid, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(TestServer, ServesUntilASignalEndsIt) {
  const std::string folder = ::testing::TempDir();
  const std::string capture = std::string(IVRA_FIXTURES) + "/studio/ride.capture.jsonl";
  for (const int signal : {SIGTERM, SIGINT}) {
    Started server = launch({"--registry", folder, "--captures", folder, "--capture", capture});
    ASSERT_TRUE(server.first_line.starts_with("http://127.0.0.1:")) << server.first_line;
    const auto port = static_cast<std::uint16_t>(std::stoi(server.first_line.substr(17)));
    const auto page = testing::fetch(port, {.target = "/"});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    // An open event stream does not keep it from ending.
    testing::StreamReader events(port, "/api/events");
    EXPECT_EQ(events.head().status, 200u);
    ::kill(server.pid, signal);
    EXPECT_EQ(wait_exit(server.pid, 3s), 0);
    EXPECT_TRUE(events.wait_closed(1s));
  }
}

TEST(TestServer, RefusesToStartWithoutItsFolders) {
  Started server = launch({"--registry", "x"});
  EXPECT_EQ(server.first_line, "");
  EXPECT_EQ(wait_exit(server.pid, 3s), 2);
  const std::string missing = std::string(::testing::TempDir()) + "/missing.capture.jsonl";
  server = launch({"--registry", "x", "--captures", "y", "--capture", missing});
  EXPECT_EQ(server.first_line, "");
  EXPECT_EQ(wait_exit(server.pid, 3s), 1);
}

// The test server under the fake BlueZ playing the bike trainer: the
// device is listed with the name of the table that recognised it, and the
// event stream follows the radio.
TEST(TestServer, ScansThroughBluez) {
  if (auto why = ble::testing::FakeBluezSession::missing()) GTEST_SKIP() << *why;
  ble::testing::FakeBluezSession bluez;
  ASSERT_EQ(bluez.start_script(std::string(IVRA_TEST_SUPPORT) + "/fake_bluez/trainer.json"), std::nullopt);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bluez.address().c_str(), 1);
  const std::string folder = ::testing::TempDir();
  Started server = launch({"--registry", IVRA_SHIPPED_REGISTRY, "--captures", folder});
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(server.first_line.starts_with("http://127.0.0.1:")) << server.first_line;
  const auto port = static_cast<std::uint16_t>(std::stoi(server.first_line.substr(17)));

  testing::StreamReader events(port, "/api/events");
  const std::string trainer = R"("device_id":"3ca90a29-9416-5108-892b-6b0ab8cbf8e2")";
  std::string seen = events.read_until([&](const std::string& s) { return s.find(trainer) != std::string::npos; });
  EXPECT_NE(seen.find(R"("type":"devices")"), std::string::npos) << seen;
  const auto devices = testing::fetch(port, {.target = "/api/devices"});
  ASSERT_TRUE(devices);
  EXPECT_NE(devices->body.find(R"("known":"Indoor bike (FTMS) · Ivra Trainer")"), std::string::npos) << devices->body;
  EXPECT_NE(devices->body.find(R"("name":"Ivra Trainer")"), std::string::npos) << devices->body;
  const auto state = testing::fetch(port, {.target = "/api/state"});
  ASSERT_TRUE(state);
  EXPECT_NE(state->body.find(R"("radio":"scanning")"), std::string::npos) << state->body;

  // The adapter goes: the radio says so and tries again.
  g_variant_unref(bluez.control("RemoveAdapter", g_variant_new("(o)", "/org/bluez/hci0")));
  const std::string no_adapter = R"({"status":"error: this computer has no Bluetooth adapter","type":"radio"})";
  seen = events.read_until([&](const std::string& s) { return s.find(no_adapter) != std::string::npos; });
  EXPECT_NE(seen.find(no_adapter), std::string::npos) << seen;

  ::kill(server.pid, SIGTERM);
  EXPECT_EQ(wait_exit(server.pid, 10s), 0);
}

// Without a system bus, or on a bus without BlueZ, the radio's status
// says what is missing and what to do about it.
TEST(TestServer, TheRadioSaysWhatBluetoothLacks) {
  if (auto why = ble::testing::FakeBluezSession::missing()) GTEST_SKIP() << *why;
  ble::testing::FakeBluezSession bus_alone;
  ASSERT_EQ(bus_alone.start(/*with_fake=*/false), std::nullopt);
  const struct {
    const char* what;
    std::string address;
    std::string status;
  } cases[] = {
      {"no system bus", "unix:path=/nonexistent/ivra-test-bus",
       "error: Bluetooth: there is no system D-Bus, through which Bluetooth is reached (Could not connect: No such "
       "file or directory). Start the system message bus (sudo systemctl start dbus); Ivra Studio tries again every "
       "few seconds."},
      {"no BlueZ", bus_alone.address(),
       "error: Bluetooth: BlueZ, the Bluetooth service, is not running or not installed (The name org.bluez was not "
       "provided by any .service files). Install the bluez package and start it (sudo systemctl start bluetooth); "
       "Ivra Studio tries again every few seconds."},
  };
  const std::string folder = ::testing::TempDir();
  for (const auto& c : cases) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", c.address.c_str(), 1);
    Started server = launch({"--registry", IVRA_SHIPPED_REGISTRY, "--captures", folder});
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(server.first_line.starts_with("http://127.0.0.1:")) << server.first_line;
    const auto port = static_cast<std::uint16_t>(std::stoi(server.first_line.substr(17)));
    std::string radio = "off";
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         radio == "off" && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      const auto state = testing::fetch(port, {.target = "/api/state"});
      ASSERT_TRUE(state) << c.what;
      radio = nlohmann::json::parse(state->body).value("radio", "");
    }
    EXPECT_EQ(radio, c.status) << c.what;
    ::kill(server.pid, SIGTERM);
    EXPECT_EQ(wait_exit(server.pid, 10s), 0) << c.what;
  }
}

// A whole recording under the fake BlueZ playing the trainer, as a person
// makes one: choose the device, record connected, stop. The event stream
// shows the trainer's notifications decoded by the shipped FTMS table, and
// the capture file holds the header with the GATT list, the values read
// at connect time and the notifications.
TEST(TestServer, RecordsThroughBluez) {
  if (auto why = ble::testing::FakeBluezSession::missing()) GTEST_SKIP() << *why;
  ble::testing::FakeBluezSession bluez;
  ASSERT_EQ(bluez.start_script(std::string(IVRA_TEST_SUPPORT) + "/fake_bluez/trainer.json"), std::nullopt);
  const std::filesystem::path captures =
      std::filesystem::path(::testing::TempDir()) / ("records-through-bluez-" + std::to_string(::getpid()));
  std::filesystem::remove_all(captures);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bluez.address().c_str(), 1);
  Started server = launch({"--registry", IVRA_SHIPPED_REGISTRY, "--captures", captures.string()});
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(server.first_line.starts_with("http://127.0.0.1:")) << server.first_line;
  const auto port = static_cast<std::uint16_t>(std::stoi(server.first_line.substr(17)));
  const auto post = [&](const std::string& target, const std::string& body) {
    auto reply = testing::fetch(
        port, {.method = "POST", .target = target, .headers = {{"Content-Type", "application/json"}}, .body = body});
    EXPECT_TRUE(reply);
    return reply.value_or(testing::HttpReply{});
  };
  const auto has = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };

  testing::StreamReader events(port, "/api/events");
  const std::string trainer = "3ca90a29-9416-5108-892b-6b0ab8cbf8e2";
  std::string seen = events.read_until([&](const std::string& s) { return has(s, trainer); });
  ASSERT_TRUE(has(seen, trainer)) << seen;

  EXPECT_EQ(post("/api/session", R"({"device_id":")" + trainer + R"("})").status, 200u);
  const auto started = post("/api/record/start", R"({"connect":true})");
  ASSERT_EQ(started.status, 200u) << started.body;
  const std::string file = nlohmann::json::parse(started.body)["file"];
  EXPECT_TRUE(std::filesystem::path(file).filename().string().starts_with("ivra-trainer-")) << file;

  // The trainer offers FTMS Indoor Bike Data (4400 b80b b400 c800: 200 W
  // at 90 rpm) and Cycling Power (0000 c800: 200 W) in step; whichever
  // notification reaches the engine first is shown live.
  seen = events.read_until([&](const std::string& s) { return has(s, R"("power":200)"); }, 15s);
  for (const char* part : {R"("type":"connected")", R"("stream":"2ad2","t")", R"("type":"source")",
                           R"("type":"values")", R"("power":200)"}) {
    EXPECT_TRUE(has(seen, part)) << part << " in " << seen;
  }
  EXPECT_LT(seen.find(R"({"on":true,"type":"recording"})"), seen.find(R"("type":"connected")")) << seen;

  EXPECT_EQ(post("/api/record/stop", "{}").status, 200u);
  const std::string text = file_text(file);
  const std::string header = text.substr(0, text.find('\n'));
  for (const char* part : {R"("tool":"ivra studio 0.2.3")", R"("host":"linux")", R"("name":"Ivra Trainer")",
                           R"("company_id":"ffff")", R"("uuid":"2ad2","properties":["notify"])"}) {
    EXPECT_TRUE(has(header, part)) << part << " in " << header;
  }
  // The "connected" event lists the trainer's services as the header does.
  const std::size_t connected_at = seen.find(R"("type":"connected")");
  ASSERT_NE(connected_at, std::string::npos) << seen;
  const std::size_t frame = seen.rfind("data: ", connected_at) + std::string_view("data: ").size();
  const auto connected = nlohmann::json::parse(seen.substr(frame, seen.find('\n', frame) - frame));
  const auto header_json = nlohmann::json::parse(header);
  ASSERT_TRUE(header_json.contains("gatt")) << header;
  EXPECT_EQ(connected["gatt"], header_json["gatt"]);
  for (const char* part : {R"("kind":"read","chr":"2a24","data":"547261696e6572204f6e65")",
                           R"("kind":"notify","chr":"2ad2","data":"4400b80bb400c800")"}) {
    EXPECT_TRUE(has(text, part)) << part << " in " << text;
  }

  ::kill(server.pid, SIGTERM);
  EXPECT_EQ(wait_exit(server.pid, 10s), 0);
}

}  // namespace
}  // namespace ivra::studio
