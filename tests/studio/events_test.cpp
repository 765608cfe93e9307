// GET /api/events over real connections: framing, keep-alive, lagging
// listeners, and the server's shutdown with streams and idle connections
// open.
#include <gtest/gtest.h>

#include <thread>

#include "http_client.hpp"
#include "server_fixture.hpp"

namespace ivra::studio {
namespace {

using testing::HttpClient;
using testing::StreamReader;
using testing::TestServer;
using namespace std::chrono_literals;

auto has(std::string_view wanted) {
  return [wanted](const std::string& got) { return got.find(wanted) != std::string::npos; };
}

TEST(Events, EveryListenerReceivesEachEventOnceWithExactFraming) {
  TestServer server;
  StreamReader first(server.port(), "/api/events");
  StreamReader second(server.port(), "/api/events");
  for (const StreamReader* reader : {&first, &second}) {
    EXPECT_EQ(reader->head().status, 200u);
    EXPECT_EQ(reader->head().header("content-type"), "text/event-stream");
    EXPECT_EQ(reader->head().header("cache-control"), "no-cache");
    EXPECT_EQ(reader->head().header("content-length"), "");
  }
  ASSERT_EQ(server.studio->event_sender.listeners(), 2u);

  server.studio->emit({{"type", "radio"}, {"status", "scanning"}});
  server.studio->emit({{"type", "recording"}, {"on", false}});
  const std::string expected =
      "data: {\"status\":\"scanning\",\"type\":\"radio\"}\n\n"
      "data: {\"on\":false,\"type\":\"recording\"}\n\n";
  for (StreamReader* reader : {&first, &second}) {
    reader->read_until([&](const std::string& got) { return got.size() >= expected.size(); });
    EXPECT_EQ(reader->read_for(200ms), expected);
  }
}

TEST(Events, AListenerReceivesNothingFromBeforeItsRequest) {
  TestServer server;
  StreamReader early(server.port(), "/api/events");
  server.studio->emit({{"type", "session"}});
  early.read_until(has("session"));
  StreamReader late(server.port(), "/api/events");
  server.studio->emit({{"type", "radio"}, {"status", "off"}});
  EXPECT_EQ(late.read_until(has("radio")), "data: {\"status\":\"off\",\"type\":\"radio\"}\n\n");
}

TEST(Events, AKeepAliveCommentAfterEachSilence) {
  ServeOptions options;
  options.keep_alive = 400ms;
  TestServer server({}, options);
  // Measured from before the request, as the reader may get the head late
  // on a busy machine: the first comment comes a whole interval after the
  // stream began, and nothing before it.
  const auto asked = std::chrono::steady_clock::now();
  StreamReader reader(server.port(), "/api/events");
  EXPECT_EQ(reader.read_until(has(":\n\n"), 2s), ":\n\n");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 380ms);

  // An event restarts the silence: no comment until a whole interval after it.
  std::this_thread::sleep_for(200ms);
  // Taken before the emit, for the same reason as `asked`.
  const auto event_sent = std::chrono::steady_clock::now();
  server.studio->emit({{"type", "session"}});
  const std::string event = "data: {\"type\":\"session\"}\n\n";
  const std::string frame = reader.read_until(has("session"));
  // Only comments before the event: one, or more when a busy machine
  // oversleeps past another interval.
  ASSERT_TRUE(frame.ends_with(event)) << frame;
  EXPECT_EQ(frame.find_first_not_of(":\n"), frame.size() - event.size()) << frame;
  EXPECT_EQ(reader.read_until(has(frame + ":\n\n"), 2s), frame + ":\n\n");
  EXPECT_GE(std::chrono::steady_clock::now() - event_sent, 380ms);
}

TEST(Events, ALaggingListenerSkipsAheadWithoutError) {
  TestServer server;
  StreamReader reader(server.port(), "/api/events");
  // Far more than the ring and the socket buffers hold while the client
  // does not read: 64 MiB in 4000 events.
  const std::string padding(16 * 1024, 'p');
  constexpr int sent = 4000;
  for (int i = 0; i < sent; ++i) server.studio->emit({{"type", "tx"}, {"n", i}, {"hex", padding}});
  const std::string last = "\"n\":" + std::to_string(sent - 1) + ",";
  const std::string body = reader.read_until(has(last), 30s);

  int frames = 0, previous = -1;
  std::size_t at = 0;
  while (at < body.size()) {
    ASSERT_EQ(body.compare(at, 6, "data: "), 0) << "frame " << frames;
    const std::size_t end = body.find("\n\n", at);
    ASSERT_NE(end, std::string::npos);
    const auto event = nlohmann::json::parse(body.substr(at + 6, end - at - 6));
    const int n = event.at("n").get<int>();
    EXPECT_GT(n, previous);
    previous = n;
    ++frames;
    at = end + 2;
  }
  EXPECT_EQ(previous, sent - 1);
  EXPECT_LT(frames, sent);  // some were lost to the lag, without any marker
  EXPECT_GE(frames, static_cast<int>(Broadcast::capacity));

  server.studio->emit({{"type", "session"}});
  EXPECT_TRUE(reader.read_until(has("data: {\"type\":\"session\"}\n\n")).ends_with("data: {\"type\":\"session\"}\n\n"));
}

TEST(Events, HeadAnswersWithTheHeadersOnly) {
  TestServer server;
  const auto reply = testing::fetch(server.port(), {.method = "HEAD", .target = "/api/events"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->header("content-type"), "text/event-stream");
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(server.studio->event_sender.listeners(), 0u);
}

TEST(Events, AClientThatLeavesIsUnsubscribed) {
  ServeOptions options;
  options.keep_alive = 50ms;
  TestServer server({}, options);
  {
    StreamReader reader(server.port(), "/api/events");
    EXPECT_EQ(server.studio->event_sender.listeners(), 1u);
  }
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::this_thread::sleep_for(10ms);
    gone = server.studio->event_sender.listeners() == 0;
  }
  EXPECT_TRUE(gone);
}

// With the usual 15 s keep-alive no write would find the closed connection
// for a long while: the stream sees the client's end by itself.
TEST(Events, AClientThatClosesIsUnsubscribedAtOnce) {
  TestServer server;
  {
    StreamReader reader(server.port(), "/api/events");
    ASSERT_EQ(reader.head().status, 200u);
    EXPECT_EQ(server.studio->event_sender.listeners(), 1u);
  }
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (server.studio->event_sender.listeners() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.studio->event_sender.listeners(), 0u);
}

// A listener that leaves its stream unread for longer than any response
// write may take only lags: it keeps its connection and later receives the
// newest events.
TEST(Events, ASlowListenerLagsButStaysConnected) {
  ServeOptions options;
  options.write_timeout = 100ms;
  TestServer server({}, options);
  StreamReader reader(server.port(), "/api/events");
  // 32 MiB: far more than the socket buffers hold, so a write waits.
  const std::string padding(16 * 1024, 'p');
  for (int i = 0; i < 2000; ++i) server.studio->emit({{"type", "tx"}, {"n", i}, {"hex", padding}});
  std::this_thread::sleep_for(500ms);
  server.studio->emit({{"type", "session"}});
  const std::string frame = "data: {\"type\":\"session\"}\n\n";
  EXPECT_TRUE(reader.read_until(has(frame), 30s).ends_with(frame));
  EXPECT_FALSE(reader.closed());
  EXPECT_EQ(server.studio->event_sender.listeners(), 1u);
}

TEST(Events, StopReturnsPromptlyWithAnOpenStreamAndAnIdleConnection) {
  ServeOptions options;
  options.shutdown_grace = 10s;  // a stop that waited for these would take this long
  TestServer server({}, options);
  StreamReader stream(server.port(), "/api/events");
  HttpClient idle(server.port());
  ASSERT_TRUE(idle.send({.target = "/api/devices"}));

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.running.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(stream.wait_closed(2s));
  EXPECT_TRUE(idle.closed_by_server(2s));
  EXPECT_EQ(server.studio->event_sender.listeners(), 0u);
}

Response note(const App&, TextReq) { return empty_reply(200); }

TEST(Events, StopBoundsItsWaitForARequestThatNeverEnds) {
  ServeOptions options;
  options.shutdown_grace = 300ms;
  TestServer server({{"POST", "/test/note", BodyUse::json, with_json<TextReq, note>}}, options);
  // A request whose body never comes: the connection is busy reading it.
  HttpClient stuck(server.port());
  std::thread writer([&] {
    (void)stuck.send_raw("POST /test/note HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                         "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
  });
  std::this_thread::sleep_for(100ms);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.running.stop());
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, 2s);
  writer.join();
}

}  // namespace
}  // namespace ivra::studio
