#pragma once
// A studio server started in-process on a port the system chooses: the
// studio's own routes, and optionally routes of the test's own after them.
// The radio commands the routes send wait in `radio_inbox`.
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "studio/listener.hpp"
#include "studio/start.hpp"

namespace ivra::studio::testing {

// A listener on 127.0.0.1 and a port the system chooses, opened as the
// studio opens its own (programs a test starts do not inherit it).
inline boost::asio::ip::tcp::acceptor loopback_listener(boost::asio::io_context& io) {
  boost::asio::ip::tcp::acceptor listener(io);
  if (auto ec = bind_loopback(listener, 0)) throw boost::system::system_error(ec);
  return listener;
}

struct TestServer {
  explicit TestServer(std::vector<Route> extra = {}, ServeOptions options = {},
                      std::filesystem::path registry = std::filesystem::path(::testing::TempDir()) / "registry",
                      std::filesystem::path captures = std::filesystem::path(::testing::TempDir()) / "captures")
      : studio(std::make_shared<Studio>(std::move(registry), std::move(captures))),
        running(start_server(std::move(extra), options)) {}

  ~TestServer() { (void)running.stop(); }

  std::uint16_t port() const { return running.port; }

  Runtime runtime{3};
  std::shared_ptr<Studio> studio;
  std::optional<RadioReceiver> radio_inbox;
  Running running;

 private:
  Running start_server(std::vector<Route> extra, ServeOptions options) {
    auto [radio, receiver] = radio_channel();
    radio_inbox.emplace(std::move(receiver));
    Router r = router(studio, radio);
    r.routes.insert(r.routes.end(), extra.begin(), extra.end());
    return serve(runtime.context(), loopback_listener(runtime.context()), std::move(r), options);
  }
};

}  // namespace ivra::studio::testing
