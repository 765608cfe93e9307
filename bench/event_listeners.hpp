#pragma once
// Timing one event through GET /api/events: a server over a studio the
// bench holds (so that it can emit), and listeners that hold the stream
// open and are all read on one client thread, so that a delivery is timed
// until the last listener has it.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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

// Connections that each hold GET /api/events open.
class EventListeners {
 public:
  EventListeners(std::uint16_t port, std::size_t count) : received_(count), chunks_(count) {
    const std::string request =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    for (std::size_t i = 0; i < count; ++i) {
      studio::tcp::socket& socket = sockets_.emplace_back(io_);
      socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
      boost::asio::write(socket, boost::asio::buffer(request));
    }
  }

  // Reads on every connection until its bytes hold `marker`, for at most
  // 10 s, and drops what came up to the marker's end. False when one
  // connection did not get it (the listeners are then unusable).
  bool all_read(std::string_view marker) {
    std::size_t done = 0;
    for (std::size_t i = 0; i < sockets_.size(); ++i) read_until(i, marker, done);
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    return done == sockets_.size();
  }

 private:
  void read_until(std::size_t i, std::string_view marker, std::size_t& done) {
    if (const std::size_t at = received_[i].find(marker); at != std::string::npos) {
      received_[i].erase(0, at + marker.size());
      ++done;
      return;
    }
    sockets_[i].async_read_some(boost::asio::buffer(chunks_[i]),
                                [=, this, &done](boost::system::error_code ec, std::size_t n) {
                                  received_[i].append(chunks_[i].data(), n);
                                  if (!ec) read_until(i, marker, done);
                                });
  }

  boost::asio::io_context io_;
  std::vector<studio::tcp::socket> sockets_;
  std::vector<std::string> received_;  // bytes read and not yet matched, per connection
  std::vector<std::array<char, 4096>> chunks_;
};

}  // namespace ivra::bench
