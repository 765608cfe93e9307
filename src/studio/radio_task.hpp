#pragma once
// The radio task: the studio's one Bluetooth worker. It scans, keeps the
// table of devices in range, connects on command, records what the
// connected device sends and performs writes, reporting its state as the
// studio's radio status: "scanning", "connecting", "connected",
// "error: {msg}".
//
// `RadioTask` is the task's logic as a machine over its inputs (commands
// and central events, in one inbox) and its one timer. Whoever drives it
// says what time it is: `run_radio` on the task's own thread with the
// real clock, the tests with instants of their own, so the 5 s, 2 s and
// 500 ms waits cost them nothing.
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ble/central.hpp"
#include "ble/connection.hpp"
#include "ble/scanner.hpp"
#include "studio/radio.hpp"
#include "studio/studio.hpp"

namespace ivra::studio {

// Waits of the task.
inline constexpr std::chrono::seconds kRetryStart{5};      // after a failed start
inline constexpr std::chrono::seconds kRetryScan{2};       // after the events ended or a connect failed
inline constexpr std::chrono::milliseconds kQuietCheck{500};  // without notification or command while connected

// Makes the platform's central, or says why there is none (no system bus).
using CentralMaker = std::function<std::expected<std::unique_ptr<ble::Central>, std::string>()>;

class RadioTask {
 public:
  enum class State { starting, waiting, scanning, connecting, connected, disconnecting, ended };

  // A task that starts with a scan. The central is made when the task first
  // starts (and tried again every 5 s while that fails); its events go to
  // `sink`, the task's inbox.
  RadioTask(std::shared_ptr<Studio> studio, CentralMaker make_central, std::function<void(ble::CentralEvent)> sink);

  // Runs the steps that need no input (starting, connecting, leaving a
  // device, commands held back while waiting) until the task waits for an
  // input or its timer. Connecting blocks on the central.
  void settle(Clock::time_point now);

  // When the task's timer fires; none while only an input can wake it.
  std::optional<Clock::time_point> deadline() const;

  // One input from the inbox. Commands that come while the task waits or
  // connects are held back in order for the next scanning or connected
  // step; central events that no state expects are dropped.
  void take(RadioInput input, Clock::time_point now);

  // The timer fired (call it at or after `deadline`).
  void timeout(Clock::time_point now);

  // The command queue closed: the task leaves a connected device and ends
  // (at once when it only scans or waits; it does not start a new scan
  // only to end it, which could wait forever without an adapter).
  void close();

  State state() const { return state_; }
  bool closing() const { return closing_; }

 private:
  void handle_scanning(RadioInput& input, Clock::time_point now);
  void handle_connected(RadioInput& input, Clock::time_point now);
  void connect(Clock::time_point now);
  void wait(std::chrono::milliseconds how_long, Clock::time_point now);
  // The recording lost its file: it ends as a stop from the page does.
  void end_failed_recording();

  std::shared_ptr<Studio> studio_;
  CentralMaker make_central_;
  std::function<void(ble::CentralEvent)> sink_;
  std::unique_ptr<ble::Central> central_;
  State state_ = State::starting;
  std::optional<ble::Scanner> scanner_;
  std::optional<ble::Connection> connection_;
  std::string connecting_to_;
  std::deque<Radio> held_;  // commands that came while waiting
  Clock::time_point timer_{};
  bool closing_ = false;
};

// Runs a RadioTask on the calling thread until the queue closes; its
// inputs come from `inbox`, which also takes the central's events.
void run_radio(std::shared_ptr<Studio> studio, CentralMaker make_central, RadioReceiver inbox);

}  // namespace ivra::studio
