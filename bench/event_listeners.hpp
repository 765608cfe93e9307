#pragma once
// Timing one event through GET /api/events: a server over a studio the
// bench holds (so that it can emit), and listeners that hold the stream
// open and are all read on one client thread, so that a delivery is timed
// until the last listener has it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "studio/start.hpp"
#include "studio/studio.hpp"

namespace ivra::bench {

// The server over a studio this program holds: `start` keeps its studio to
// itself, and does no more than make one, bind a loopback port and serve
// the studio's router, as done here.
struct EmittingServer {
  EmittingServer(const std::filesystem::path& registry, const std::filesystem::path& captures)
      : studio(std::make_shared<studio::Studio>(registry, captures)),
        running(studio::serve(runtime.context(),
                              studio::tcp::acceptor(runtime.context(),
                                                    {boost::asio::ip::make_address_v4("127.0.0.1"), 0}),
                              studio::router(studio, studio::radio_channel().first))) {}
  ~EmittingServer() { (void)running.stop(); }

  studio::Runtime runtime;
  std::shared_ptr<studio::Studio> studio;
  studio::Running running;
};

// Connections that each hold GET /api/events open, read with plain
// system calls (one epoll set, one recv per readable connection), so that
// the client adds as little as it can to what is timed.
class EventListeners {
 public:
  EventListeners(std::uint16_t port, std::size_t count) : epoll_(::epoll_create1(EPOLL_CLOEXEC)), received_(count) {
    const std::string request =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockets_.push_back(fd);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("an event stream did not open");
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      epoll_event interest{.events = EPOLLIN, .data = {.u64 = i}};
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &interest);
    }
  }
  EventListeners(const EventListeners&) = delete;
  EventListeners& operator=(const EventListeners&) = delete;
  ~EventListeners() {
    for (const int fd : sockets_) ::close(fd);
    ::close(epoll_);
  }

  // Reads on every connection until its bytes hold `marker`, for at most
  // 10 s, and drops what came up to the marker's end. False when one
  // connection did not get it (the listeners are then unusable).
  bool all_read(std::string_view marker) {
    std::vector<bool> done(sockets_.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < sockets_.size(); ++i) count += take(i, marker, done);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::array<epoll_event, 128> ready;
    while (count < sockets_.size() && std::chrono::steady_clock::now() < deadline) {
      const int n = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 100);
      for (int k = 0; k < n; ++k) {
        const std::size_t i = ready[static_cast<std::size_t>(k)].data.u64;
        std::array<char, 4096> chunk;
        const ssize_t got = ::recv(sockets_[i], chunk.data(), chunk.size(), 0);
        if (got <= 0) return false;
        received_[i].append(chunk.data(), static_cast<std::size_t>(got));
        count += take(i, marker, done);
      }
    }
    return count == sockets_.size();
  }

 private:
  // Drops what came up to the marker's end once connection `i` holds it;
  // 1 the first time it does, else 0.
  std::size_t take(std::size_t i, std::string_view marker, std::vector<bool>& done) {
    if (done[i]) return 0;
    const std::size_t at = received_[i].find(marker);
    if (at == std::string::npos) return 0;
    received_[i].erase(0, at + marker.size());
    done[i] = true;
    return 1;
  }

  int epoll_;
  std::vector<int> sockets_;
  std::vector<std::string> received_;  // bytes read and not yet matched, per connection
};

}  // namespace ivra::bench
