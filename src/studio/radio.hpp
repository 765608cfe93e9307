#pragma once
// Commands to the radio task and the queue that carries them: unbounded,
// any number of senders, one receiver. Sending never waits.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ivra::studio {

struct Radio {
  // Connect to the device with this id (lower-case hyphenated UUID text).
  struct Connect {
    std::string device_id;
    bool operator==(const Connect&) const = default;
  };
  // Leave the connected device, if any.
  struct Disconnect {
    bool operator==(const Disconnect&) const = default;
  };
  // Write `bytes` to characteristic `chr` (short or full form, as the
  // request named it); `with_response` absent acts as true.
  struct Write {
    std::string chr;
    std::vector<std::uint8_t> bytes;
    std::optional<bool> with_response;
    bool operator==(const Write&) const = default;
  };

  std::variant<Connect, Disconnect, Write> command;

  bool operator==(const Radio&) const = default;
};

struct RadioQueue;

// A sending end; copies share the queue.
class RadioSender {
 public:
  // Queues `command`; false when the receiver is gone (callers ignore it).
  bool send(Radio command) const;

 private:
  friend std::pair<RadioSender, class RadioReceiver> radio_channel();
  explicit RadioSender(std::shared_ptr<RadioQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<RadioQueue> queue_;
};

// The one receiving end. Move-only; when it is destroyed, sends fail.
class RadioReceiver {
 public:
  RadioReceiver(RadioReceiver&&) noexcept = default;
  RadioReceiver& operator=(RadioReceiver&&) noexcept = default;
  RadioReceiver(const RadioReceiver&) = delete;
  RadioReceiver& operator=(const RadioReceiver&) = delete;
  ~RadioReceiver();

  // The oldest queued command, waiting for one until `deadline`; none when
  // the deadline passed first. Blocks the calling thread (the radio task's
  // own).
  std::optional<Radio> receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  friend std::pair<RadioSender, RadioReceiver> radio_channel();
  explicit RadioReceiver(std::shared_ptr<RadioQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<RadioQueue> queue_;
};

// A new, empty queue: its sending and its receiving end.
std::pair<RadioSender, RadioReceiver> radio_channel();

}  // namespace ivra::studio
