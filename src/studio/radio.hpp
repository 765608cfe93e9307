#pragma once
// The radio task's inbox: the commands the studio sends it and the events
// of the Bluetooth central, in the order they came. Unbounded, any number
// of senders, one receiver; sending never waits. The queue counts as
// closed once every command sender is gone (the central's events do not
// keep it open).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ble/central.hpp"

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

// What the radio task receives: a command, or an event of the central.
using RadioInput = std::variant<Radio, ble::CentralEvent>;

struct RadioQueue;
struct SenderLife;

// A sending end; copies share the queue.
class RadioSender {
 public:
  // Queues `command`; false when the receiver is gone (callers ignore it).
  bool send(Radio command) const;

 private:
  friend std::pair<RadioSender, class RadioReceiver> radio_channel();
  RadioSender(std::shared_ptr<RadioQueue> queue, std::shared_ptr<SenderLife> life)
      : queue_(std::move(queue)), life_(std::move(life)) {}
  std::shared_ptr<RadioQueue> queue_;
  std::shared_ptr<SenderLife> life_;  // shared by every copy; the last one to go closes the queue
};

// The one receiving end. Move-only; when it is destroyed, sends fail.
class RadioReceiver {
 public:
  RadioReceiver(RadioReceiver&&) noexcept = default;
  RadioReceiver& operator=(RadioReceiver&&) noexcept = default;
  RadioReceiver(const RadioReceiver&) = delete;
  RadioReceiver& operator=(const RadioReceiver&) = delete;
  ~RadioReceiver();

  // The oldest queued input, waiting for one until `deadline`; none when
  // the deadline passed first or the queue is closed and empty. Blocks the
  // calling thread (the radio task's own).
  std::optional<RadioInput> receive_until(std::chrono::steady_clock::time_point deadline);

  // Every command sender is gone, or the queue was closed by `closer`.
  bool closed() const;

  // Closes the queue as if every sender were gone (for a shutdown while
  // senders still live); it may outlive the receiver.
  std::function<void()> closer() const;

  // A sink for the central's events (Central::subscribe): queues each one.
  // It does not count as a sender; it may outlive the receiver.
  std::function<void(ble::CentralEvent)> event_sink() const;

 private:
  friend std::pair<RadioSender, RadioReceiver> radio_channel();
  explicit RadioReceiver(std::shared_ptr<RadioQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<RadioQueue> queue_;
};

// A new, empty queue: its sending and its receiving end.
std::pair<RadioSender, RadioReceiver> radio_channel();

}  // namespace ivra::studio
