#pragma once
// A small HTTP/1.1 client over Boost.Beast for the server tests: every
// call has a timeout, so a server fault fails a test instead of hanging it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ivra::studio::testing {

using namespace std::chrono_literals;

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  // Sent as given; "Host: 127.0.0.1:{port}" is added unless `host` is set.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> host{};
  std::optional<std::string> body{};  // sent with Content-Length (or chunked)
  bool chunked = false;
};

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool server_closes = false;  // the reply said the connection ends

  // The header's value, "" when absent.
  std::string header(const std::string& lower_name) const;
};

// One connection to 127.0.0.1:`port`, reused for every request sent on it.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = 10s);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and reads the reply; none when the connection failed,
  // closed or timed out first.
  std::optional<HttpReply> send(const HttpRequest& request);

  // Sends `bytes` exactly as given (a request written by hand) and reads
  // the reply.
  std::optional<HttpReply> send_raw(const std::string& bytes);

  // True when the server closes the connection within `within`.
  bool closed_by_server(std::chrono::milliseconds within);

 private:
  std::optional<HttpReply> read_reply(bool head);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own.
std::optional<HttpReply> fetch(std::uint16_t port, const HttpRequest& request,
                               std::chrono::milliseconds timeout = 10s);

// A request whose response body is read as raw bytes as they arrive: for
// the endless event stream.
class StreamReader {
 public:
  StreamReader(std::uint16_t port, const std::string& target);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The response header; status 0 when it did not come.
  const HttpReply& head() const;

  // Body bytes received until `done(all bytes so far)` holds or `timeout`
  // passes; gives every byte received since the header.
  template <class Done>
  std::string read_until(Done done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(received_) && !closed_ && std::chrono::steady_clock::now() < deadline) {
      read_some(deadline);
    }
    return received_;
  }

  // Reads for `duration` and gives every byte received since the header.
  std::string read_for(std::chrono::milliseconds duration);

  // True once the server has closed the stream (after a read saw it).
  bool closed() const { return closed_; }

  // Waits up to `within` for the server to close the stream.
  bool wait_closed(std::chrono::milliseconds within);

 private:
  void read_some(std::chrono::steady_clock::time_point deadline);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string received_;
  bool closed_ = false;
};

}  // namespace ivra::studio::testing
