// The app in a real window under Xvfb: its start, its window, its error
// page, its port and its exit; and the window's rules over a fixture page.
// Each test starts its own X server on a free display; without Xvfb they
// are skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "studio/body.hpp"
#include "studio/server_fixture.hpp"
#include "studio/http_client.hpp"
#include "studio/proc_sockets.hpp"
#include "x11_probe.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

fs::path fresh_folder(const std::string& name) {
  const fs::path folder = fs::path(::testing::TempDir()) / ("ivra-window-" + name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process; killed when still running at the end.
struct Child {
  pid_t pid = -1;
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit status within `within`, -1 when it did not end (it is then killed).
  int wait_exit(std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    int status = 0;
    while (Clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
};

// Starts `argv` with `env`, standard error into `stderr_file` and standard
// output into `stdout_file` when given.
void spawn(Child& child, std::vector<std::string> argv, std::vector<std::string> env, const fs::path& stderr_file = {},
           const fs::path& stdout_file = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stderr_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!stdout_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> vars;
  for (std::string& e : env) vars.push_back(e.data());
  vars.push_back(nullptr);
  ASSERT_EQ(posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), vars.data()), 0) << argv[0];
  posix_spawn_file_actions_destroy(&actions);
}

// An X server of the test's own on a display it picks.
struct Xvfb {
  Child server;
  std::string display;

  bool start() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string fd = std::to_string(pipe_fds[1]);
    std::vector<std::string> argv = {"Xvfb", "-displayfd", fd, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int spawned = posix_spawnp(&server.pid, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
      server.pid = -1;
      ::close(pipe_fds[0]);
      return false;
    }
    std::string number;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipe_fds[0]);
    display = ":" + number;
    return !number.empty();
  }
};

// The environment of a program under test: its own home, display and
// opener, no session bus and a system bus that is not there.
std::vector<std::string> test_env(const fs::path& home, const std::string& display, const fs::path& bin) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    for (const char* drop : {"HOME=", "DISPLAY=", "XDG_", "DBUS_", "PATH=", "WAYLAND_DISPLAY=", "ASAN_OPTIONS="}) {
      if (var.starts_with(drop)) goto skip;
    }
    env.push_back(var);
  skip:;
  }
  const char* path = std::getenv("PATH");
  env.push_back("PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
  env.push_back("DISPLAY=" + display);
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-system-bus").string());
  env.push_back("GDK_BACKEND=x11");
  // Under the sanitizers: GTK and WebKit keep allocations until the process
  // ends, which the leak check would take for ours.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  return env;
}

// A fake default opener that writes each address it gets on a line.
fs::path fake_opener(const fs::path& folder, const fs::path& log) {
  const fs::path bin = folder / "bin";
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  return bin;
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// The top-level window with the app's title, once it is mapped; 0 when
// none came within 60 s.
unsigned long find_window(const std::string& display) {
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    std::istringstream found(
        run("DISPLAY=" + display + " xdotool search --onlyvisible --name '^Ivra Studio 0\\.2\\.3$' 2>/dev/null"));
    for (unsigned long id = 0; found >> id;) {
      const auto geometry = ivra::app::testing::window_geometry(display, id);
      if (geometry && geometry->width > 100) return id;
    }
    std::this_thread::sleep_for(200ms);
  }
  return 0;
}

void press(const std::string& display, unsigned long window, const std::string& keys) {
  run("DISPLAY=" + display + " xdotool windowfocus --sync " + std::to_string(window) + " key " + keys);
}

// The loopback ports `pid` listens on.
std::set<unsigned> listening_ports(pid_t pid) {
  const auto held = ivra::studio::testing::socket_descriptors(pid);
  std::set<unsigned> ports;
  for (const auto& socket : ivra::studio::testing::tcp_sockets(pid)) {
    if (socket.listening && held.contains(socket.inode)) ports.insert(socket.local_port);
  }
  return ports;
}

// The ports `pid` listens on once it listens on any, within 30 s.
std::set<unsigned> wait_listening(pid_t pid) {
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    if (auto ports = listening_ports(pid); !ports.empty()) return ports;
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

// The processes below `pid`, at any depth.
std::vector<pid_t> descendants(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(after_name + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> open = {pid};
  while (!open.empty()) {
    const pid_t next = open.back();
    open.pop_back();
    for (auto [child, end] = children.equal_range(next); child != end; ++child) {
      found.push_back(child->second);
      open.push_back(child->second);
    }
  }
  return found;
}

std::string command_name(pid_t pid) {
  std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

// Whether something accepts connections on 127.0.0.1:`port`.
bool port_accepts(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The keys and values of a desktop entry file.
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(read_file(file));
  for (std::string line; std::getline(lines, line);) {
    if (const auto equals = line.find('='); equals != std::string::npos) keys[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return keys;
}

class Window_ : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("Xvfb") || !have_program("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool (scripts/install-deps)";
    ASSERT_TRUE(xvfb.start()) << "Xvfb did not start";
  }

  // Starts the app with `args` in a fresh home whose Documents folder is
  // "Papers", as the XDG user directories say.
  void start_app(const std::string& name, std::vector<std::string> args) {
    home = fresh_folder(name);
    write_file(home / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    args.insert(args.begin(), IVRA_STUDIO_APP);
    spawn(app, args, test_env(home, xvfb.display, fake_opener(home, home / "opener.log")), home / "stderr.txt");
  }

  Xvfb xvfb;
  fs::path home;
  Child app;
};

TEST_F(Window_, DefaultStartSeedsTheRegistryServesOn4747AndQuitsWithAnOpenStream) {
  start_app("default", {});
  const unsigned long window = find_window(xvfb.display);
  ASSERT_NE(window, 0u) << read_file(home / "stderr.txt");

  // The registry seeded into the Documents folder of the user directories.
  const fs::path product = home / "Papers" / "Ivra Studio";
  EXPECT_EQ(read_file(product / "registry" / "tables" / "std-ftms-bike.yaml"),
            read_file(fs::path(IVRA_SHIPPED_REGISTRY) / "tables" / "std-ftms-bike.yaml"));
  EXPECT_TRUE(fs::is_directory(product / "captures"));
  const auto state = ivra::studio::testing::fetch(4747, {.target = "/api/state"});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200u);
  EXPECT_NE(state->body.find("\"version\":\"0.2.3\""), std::string::npos) << state->body;
  EXPECT_EQ(listening_ports(app.pid), (std::set<unsigned>{4747}));

  // Title, size and minimum size. The window frame drawn by GTK (title
  // bar, borders) adds the same to both sizes.
  const auto geometry = ivra::app::testing::window_geometry(xvfb.display, window);
  ASSERT_TRUE(geometry);
  ASSERT_TRUE(geometry->min_width && geometry->min_height);
  EXPECT_EQ(geometry->width - *geometry->min_width, 1280 - 900);
  EXPECT_EQ(geometry->height - *geometry->min_height, 860 - 600);
  EXPECT_GE(*geometry->min_width, 900);
  EXPECT_LE(*geometry->min_width, 900 + 40);
  EXPECT_GE(*geometry->min_height, 600);
  EXPECT_LE(*geometry->min_height, 600 + 100);

  // Ctrl+Q quits while an event stream is open, within 5 s, status 0.
  ivra::studio::testing::StreamReader events(4747, "/api/events");
  ASSERT_EQ(events.head().status, 200u);
  const auto asked = Clock::now();
  press(xvfb.display, window, "ctrl+q");
  EXPECT_EQ(app.wait_exit(5s), 0);
  EXPECT_LT(Clock::now() - asked, 5s);
  EXPECT_EQ(read_file(home / "stderr.txt").find("Ivra Studio:"), std::string::npos);
}

// WebKit's processes, started by the window, hold none of the server's
// sockets: after Quit nothing accepts on the port, and the next start
// takes 4747 again.
TEST_F(Window_, OnlyTheAppHoldsTheServerSocketsAndQuitFreesThePortAtOnce) {
  start_app("sockets", {});
  const unsigned long window = find_window(xvfb.display);
  ASSERT_NE(window, 0u) << read_file(home / "stderr.txt");
  ASSERT_EQ(wait_listening(app.pid), (std::set<unsigned>{4747}));

  // Once the page follows the event stream, the app holds the listener and
  // the page's connections, and WebKit's web and network processes run.
  std::set<std::string> server_sockets;
  std::vector<pid_t> webkit;
  bool connected = false;
  for (const auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    const auto held = ivra::studio::testing::socket_descriptors(app.pid);
    server_sockets.clear();
    connected = false;
    for (const auto& socket : ivra::studio::testing::tcp_sockets(app.pid)) {
      if (socket.local_port != 4747 || !held.contains(socket.inode)) continue;
      server_sockets.insert(socket.inode);
      connected = connected || !socket.listening;
    }
    webkit.clear();
    std::set<std::string> kinds;
    for (const pid_t child : descendants(app.pid)) {
      const std::string name = command_name(child);
      if (!name.starts_with("WebKit")) continue;
      webkit.push_back(child);
      kinds.insert(name.starts_with("WebKitWebProc") ? "web" : name.starts_with("WebKitNetwork") ? "network" : name);
    }
    if (connected && kinds.contains("web") && kinds.contains("network")) break;
  }
  ASSERT_TRUE(connected) << "the page never connected";
  ASSERT_GE(webkit.size(), 2u);
  for (const pid_t child : webkit) {
    const auto held = ivra::studio::testing::socket_descriptors(child);
    ASSERT_TRUE(fs::exists("/proc/" + std::to_string(child) + "/fd/0")) << "cannot read the descriptors of " << child;
    for (const auto& [inode, fd] : held) {
      EXPECT_FALSE(server_sockets.contains(inode)) << command_name(child) << " holds socket " << inode << " as " << fd;
    }
  }

  press(xvfb.display, window, "ctrl+q");
  ASSERT_EQ(app.wait_exit(5s), 0);
  EXPECT_FALSE(port_accepts(4747));
  start_app("sockets-again", {});
  EXPECT_EQ(wait_listening(app.pid), (std::set<unsigned>{4747}));
  const unsigned long again = find_window(xvfb.display);
  ASSERT_NE(again, 0u);
  press(xvfb.display, again, "ctrl+q");
  EXPECT_EQ(app.wait_exit(5s), 0);
}

// Docks and task bars find the launcher and icon of the window by one id:
// the window's class and application id, the desktop entry's name and
// StartupWMClass, the installed icons.
TEST_F(Window_, TheWindowAndItsInstalledDesktopEntryShareOneId) {
  if (!have_program("dbus-run-session")) GTEST_SKIP() << "needs dbus-run-session (scripts/install-deps)";
  // GTK names the window's application on X11 only for an application on
  // a session bus: the app gets one of its own.
  home = fresh_folder("identity");
  auto env = test_env(home, xvfb.display, fake_opener(home, home / "opener.log"));
  env.push_back("NO_AT_BRIDGE=1");
  spawn(app, {"dbus-run-session", "--", IVRA_STUDIO_APP, "--capture", "/nonexistent/ride.capture.jsonl"}, env,
        home / "stderr.txt");
  const unsigned long window = find_window(xvfb.display);
  ASSERT_NE(window, 0u);
  const auto identity = ivra::app::testing::window_identity(xvfb.display, window);
  ASSERT_TRUE(identity);
  const std::string id = "studio.ivra.IvraStudio";
  EXPECT_EQ(*identity, (ivra::app::testing::WindowIdentity{id, id, id}));
  press(xvfb.display, window, "ctrl+w");
  EXPECT_EQ(app.wait_exit(5s), 0);

  const fs::path prefix = home / "installed";
  ASSERT_EQ(std::system(("'" IVRA_CMAKE "' --install '" IVRA_BUILD_DIR "' --prefix '" + prefix.string() + "' >/dev/null")
                            .c_str()),
            0);
  const fs::path entry = prefix / "share" / "applications" / (id + ".desktop");
  ASSERT_TRUE(fs::exists(entry));
  const auto keys = desktop_entry(entry);
  EXPECT_EQ(keys.at("StartupWMClass"), identity->class_name);
  EXPECT_EQ(keys.at("Icon"), id);
  for (const char* size : {"32x32", "128x128", "256x256"}) {
    EXPECT_TRUE(fs::exists(prefix / "share" / "icons" / "hicolor" / size / "apps" / (id + ".png"))) << size;
  }
  EXPECT_TRUE(fs::exists(prefix / "bin" / keys.at("Exec")));
}

TEST_F(Window_, ARegistryThatDoesNotLoadShowsTheErrorPage) {
  const fs::path captures = fresh_folder("broken-captures");
  const std::string registry = std::string(IVRA_FIXTURES) + "/studio/broken-registry";
  start_app("broken", {"--registry", registry, "--captures", captures.string()});
  const unsigned long window = find_window(xvfb.display);
  ASSERT_NE(window, 0u);
  const std::string errors = read_file(home / "stderr.txt");
  EXPECT_TRUE(errors.starts_with("Ivra Studio: The registry in " + registry + " does not load:\n")) << errors;
  EXPECT_NE(errors.find("\nfields/power.yaml: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("\nfields/speed.yaml: "), std::string::npos) << errors;
  EXPECT_TRUE(errors.ends_with("\n" + registry + "/tables: No such file or directory (os error 2)\n")) << errors;
  EXPECT_EQ(listening_ports(app.pid), std::set<unsigned>{});
  EXPECT_FALSE(fs::exists(home / "Papers"));  // both folders given: no Documents folder used
  press(xvfb.display, window, "ctrl+w");
  EXPECT_EQ(app.wait_exit(5s), 0);
}

TEST_F(Window_, AMissingCaptureBindsNoSocket) {
  start_app("missing-capture", {"--capture", "/nonexistent/ride.capture.jsonl"});
  const unsigned long window = find_window(xvfb.display);
  ASSERT_NE(window, 0u);
  // The operating system's error with its number, as in every start failure.
  EXPECT_EQ(read_file(home / "stderr.txt"),
            "Ivra Studio: /nonexistent/ride.capture.jsonl: No such file or directory (os error 2)\n");
  EXPECT_EQ(listening_ports(app.pid), std::set<unsigned>{});
  EXPECT_FALSE(ivra::studio::testing::fetch(4747, {.target = "/api/state"}, 1s));
  press(xvfb.display, window, "ctrl+w");
  EXPECT_EQ(app.wait_exit(5s), 0);
}

TEST_F(Window_, ThePortFallsBackWhen4747IsTaken) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 4747});
  ::fcntl(taken.native_handle(), F_SETFD, FD_CLOEXEC);  // the app must not inherit it
  start_app("fallback", {});
  const auto ports = wait_listening(app.pid);
  ASSERT_EQ(ports.size(), 1u);
  const unsigned port = *ports.begin();
  EXPECT_NE(port, 4747u);
  const auto state = ivra::studio::testing::fetch(static_cast<std::uint16_t>(port), {.target = "/api/state"});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200u);
  const unsigned long window = find_window(xvfb.display);
  ASSERT_NE(window, 0u);
  press(xvfb.display, window, "ctrl+w");
  EXPECT_EQ(app.wait_exit(5s), 0);
}

// Without a display the app says why and fails, before it touches any
// folder.
TEST(WindowWithoutDisplay, TheAppSaysWhyAndFails) {
  struct Case {
    std::string display;  // DISPLAY, when set
    std::string reason;
  };
  for (const Case& c : {
           Case{"", "no display to open (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
           Case{":987", "cannot open the display (DISPLAY=:987)"},
       }) {
    const fs::path home = fresh_folder("no-display");
    std::vector<std::string> env;
    for (std::string& var : test_env(home, c.display, home / "bin")) {
      if (!var.starts_with("DISPLAY=") && !var.starts_with("GDK_BACKEND=")) env.push_back(std::move(var));
    }
    if (!c.display.empty()) env.push_back("DISPLAY=" + c.display);
    Child app;
    spawn(app, {IVRA_STUDIO_APP}, env, home / "stderr.txt");
    EXPECT_EQ(app.wait_exit(30s), 1) << c.reason;
    EXPECT_EQ(read_file(home / "stderr.txt"), "Ivra Studio could not start: " + c.reason + "\n");
    EXPECT_FALSE(fs::exists(home / "Documents")) << c.reason;
  }
}

// ---- the rules over a fixture page, in the window without a server

std::atomic<int> downloads_served{0};
std::atomic<bool> reached_done{false};
// Where the fixture page's downloads go; set before its server starts.
fs::path fixture_downloads;

std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) files[entry.path().filename()] = read_file(entry.path());
  return files;
}

ivra::studio::Outcome fixture_page(const ivra::studio::App&, ivra::studio::Request&) {
  ivra::studio::Response response;
  response.set("Content-Type", "text/html; charset=utf-8");
  response.body = read_file(fs::path(IVRA_APP_TESTS) / "fixture_page.html");
  return response;
}

ivra::studio::Outcome fixture_download(const ivra::studio::App&, ivra::studio::Request&) {
  ivra::studio::Response response;
  response.set("Content-Type", "application/octet-stream");
  response.set("Content-Disposition", "attachment; filename=\"server-name.txt\"");
  response.body = "download " + std::to_string(++downloads_served);
  return response;
}

// How many files in the downloads folder have their content (a claimed
// file is empty until its download ends): the page waits for each download
// to end before the next navigation, which may otherwise cancel it.
ivra::studio::Outcome fixture_finished(const ivra::studio::App&, ivra::studio::Request&) {
  ivra::studio::Response response;
  response.set("Content-Type", "text/plain");
  const auto files = files_in(fixture_downloads);
  response.body = std::to_string(std::ranges::count_if(files, [](const auto& file) { return !file.second.empty(); }));
  return response;
}

ivra::studio::Outcome fixture_done(const ivra::studio::App&, ivra::studio::Request&) {
  reached_done = true;
  ivra::studio::Response response;
  response.set("Content-Type", "text/html; charset=utf-8");
  response.body = "<p>done</p>";
  return response;
}

TEST_F(Window_, FixturePageNavigationOutsideLinksAndDownloads) {
  using ivra::studio::BodyUse;
  home = fresh_folder("fixture");
  fixture_downloads = home / "Incoming";
  ivra::studio::testing::TestServer server({{"GET", "/fixture", BodyUse::none, fixture_page},
                                           {"GET", "/dl", BodyUse::none, fixture_download},
                                           {"GET", "/finished", BodyUse::none, fixture_finished},
                                           {"GET", "/done", BodyUse::none, fixture_done}});
  // Downloads go to "Incoming", which does not exist yet.
  write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
  const fs::path log = home / "opener.log";
  const std::string port = std::to_string(server.port());
  spawn(app, {IVRA_WINDOW_HARNESS, "http://127.0.0.1:" + port + "/fixture?port=" + port},
        test_env(home, xvfb.display, fake_opener(home, log)), home / "stderr.txt");

  const auto deadline = Clock::now() + 60s;
  while (!reached_done && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(reached_done) << read_file(home / "stderr.txt");

  const std::map<std::string, std::string> expected = {
      {"ride.capture.jsonl", "download 1"},
      {"ride (1).capture.jsonl", "download 2"},
      {"escape.txt", "download 3"},
      {"recording.capture.jsonl", "download 4"},
      {"tester-report.txt", "report text"},
  };
  std::map<std::string, std::string> files;
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    files = files_in(fixture_downloads);
    if (files == expected) break;
  }
  EXPECT_EQ(files, expected);
  EXPECT_FALSE(fs::exists(home / "escape.txt"));
  EXPECT_EQ(read_file(log),
            "http://localhost:4747/outside\n"
            "mailto:someone@example.com\n"
            "http://127.0.0.1@evil.example/\n"
            "https://example.com/a?b=c\n");
}

// ---- the menu and the About dialog, over a page to edit

std::mutex edited_mutex;
std::string edited_text;  // the page's text as it last reported it

ivra::studio::Outcome editing_page(const ivra::studio::App&, ivra::studio::Request&) {
  ivra::studio::Response response;
  response.set("Content-Type", "text/html; charset=utf-8");
  response.body = read_file(fs::path(IVRA_APP_TESTS) / "editing_page.html");
  return response;
}

ivra::studio::Outcome edited_value(const ivra::studio::App&, ivra::studio::Request& request) {
  for (const auto& [key, value] : ivra::studio::form_fields(request.query)) {
    if (key != "text") continue;
    std::lock_guard lock(edited_mutex);
    edited_text = value;
  }
  ivra::studio::Response response;
  response.set("Content-Type", "text/plain");
  return response;
}

// Whether the page's text becomes `want` within 10 s.
testing::AssertionResult page_text_becomes(const std::string& want) {
  std::string seen;
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    std::lock_guard lock(edited_mutex);
    seen = edited_text;
    if (seen == want) return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "the page holds \"" << seen << "\", not \"" << want << "\"";
}

// The menu shows each action's shortcut beside it, and the editing
// shortcuts act on the page; the About dialog names the app, its version
// and what it is, in plain words.
TEST_F(Window_, TheMenuShowsItsShortcutsWhichEditThePageAndAboutShowsPlainText) {
  using ivra::studio::BodyUse;
  home = fresh_folder("menu");
  ivra::studio::testing::TestServer server({{"GET", "/editing", BodyUse::none, editing_page},
                                           {"GET", "/value", BodyUse::query, edited_value}});
  const fs::path shown = home / "shown.txt";
  spawn(app, {IVRA_WINDOW_HARNESS, "--show-menu", "http://127.0.0.1:" + std::to_string(server.port()) + "/editing"},
        test_env(home, xvfb.display, fake_opener(home, home / "opener.log")), home / "stderr.txt", shown);
  for (const auto until = Clock::now() + 30s; Clock::now() < until && !read_file(shown).ends_with("end\n");) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(read_file(shown),
            "About Ivra Studio\t\n"
            "--\n"
            "Undo\tCtrl+Z\n"
            "Redo\tShift+Ctrl+Z\n"
            "--\n"
            "Cut\tCtrl+X\n"
            "Copy\tCtrl+C\n"
            "Paste\tCtrl+V\n"
            "Select All\tCtrl+A\n"
            "--\n"
            "Full Screen\tF11\n"
            "Minimize\t\n"
            "Maximize\t\n"
            "--\n"
            "Close Window\tCtrl+W\n"
            "Quit\tCtrl+Q\n"
            "about:\n"
            "Ivra Studio\n"
            "0.2.3\n"
            "Ivra Studio as an app with its own window: the same page and server as \u201Civra studio\u201D, without a "
            "browser or a terminal.\n"
            "end\n")
      << read_file(home / "stderr.txt");

  const unsigned long window = find_window(xvfb.display);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(page_text_becomes("ready"));
  // Each step's keys, then the text box's text after them.
  const std::pair<std::string, std::string> steps[] = {
      {"a b c", "abc"},
      {"ctrl+a ctrl+x", ""},
      {"ctrl+v ctrl+v", "abcabc"},
      {"ctrl+z", "abc"},
      {"shift+ctrl+z", "abcabc"},
      {"ctrl+a ctrl+c End ctrl+v", "abcabcabcabc"},
  };
  for (const auto& [keys, text] : steps) {
    press(xvfb.display, window, keys);
    EXPECT_TRUE(page_text_becomes(text)) << "after " << keys;
  }
  press(xvfb.display, window, "ctrl+q");
  EXPECT_EQ(app.wait_exit(5s), 0);
}

}  // namespace
