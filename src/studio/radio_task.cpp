/*
 * Drives one Bluetooth central through scanning, connecting, recording and leaving a device.
 * settle runs the steps that need no input, take hands over one input, and timeout checks whether
 * a quiet link is still wanted; run_radio calls them in a loop on one thread. Most steps only set
 * the next state, and the following settle carries it out, so teardown sits in one place. A device
 * is left by way of disconnecting and starting, where the closing flag decides between a new scan
 * and the end.
 */
#include "studio/radio_task.hpp"

#include <thread>
#include <utility>
#include <variant>

#include "ble/uuid.hpp"
#include "studio/radio_steps.hpp"

namespace ivra::studio {

RadioTask::RadioTask(std::shared_ptr<Studio> studio, CentralMaker make_central,
                     std::function<void(ble::CentralEvent)> sink)
    : studio_(std::move(studio)), make_central_(std::move(make_central)), sink_(std::move(sink)) {}

void RadioTask::settle(Clock::time_point now) {
  // Every break goes round again with the new state; the loop is left when the task has to wait
  // for an input or its timer, or has ended.
  for (;;) {
    switch (state_) {
      case State::starting: {
        if (closing_) {
          state_ = State::ended;
          break;
        }
        // The central is kept for later starts, so a retry after a failed scan neither makes a
        // second one nor subscribes the sink twice.
        if (!central_) {
          auto made = make_central_();
          if (!made) {
            studio_->set_radio("error: Bluetooth: " + made.error());
            wait(kRetryStart, now);
            break;
          }
          central_ = std::move(*made);
          central_->subscribe(sink_);
        }
        auto scanner = ble::Scanner::start(*central_);
        if (!scanner) {
          studio_->set_radio("error: " + scanner.error());
          wait(kRetryStart, now);
          break;
        }
        scanner_ = std::move(*scanner);
        studio_->set_radio("scanning");
        state_ = State::scanning;
        break;
      }
      case State::waiting:
        if (closing_) {
          state_ = State::ended;
          break;
        }
        // A wait set earlier in this same call also stops here, since its timer lies after now.
        if (now < timer_) return;
        scanner_.reset();
        state_ = State::starting;
        break;
      case State::scanning:
      case State::connected:
        if (held_.empty()) {
          if (closing_ && state_ == State::scanning) {
            state_ = State::ended;
            break;
          }
          return;
        }
        {
          // One command per round, because it may change the state. With Connect and Write held,
          // Connect leads to connecting, and Write is then handled on the new link.
          RadioInput command = std::move(held_.front());
          held_.pop_front();
          if (state_ == State::scanning) {
            handle_scanning(command, now);
          } else {
            handle_connected(command, now);
          }
        }
        break;
      case State::connecting:
        connect(now);
        break;
      case State::disconnecting:
        (void)central_->disconnect(connection_->peripheral);
        // Only now, since the disconnect call above still needs the peripheral's id.
        connection_.reset();
        scanner_.reset();
        // The status stays until a new scanner has started.
        state_ = State::starting;
        break;
      case State::ended:
        scanner_.reset();
        return;
    }
  }
}

std::optional<Clock::time_point> RadioTask::deadline() const {
  if (state_ == State::waiting || state_ == State::connected) return timer_;
  return std::nullopt;
}

void RadioTask::take(RadioInput input, Clock::time_point now) {
  switch (state_) {
    case State::scanning:
      // An input is handled at once only when nothing is held, so it cannot overtake an older
      // command.
      if (held_.empty()) return handle_scanning(input, now);
      break;
    case State::connected:
      if (held_.empty()) return handle_connected(input, now);
      break;
    case State::ended:
      return;
    default:
      break;
  }
  if (auto* command = std::get_if<Radio>(&input)) held_.push_back(std::move(*command));
}

void RadioTask::timeout(Clock::time_point now) {
  // A waiting task needs nothing here: settle compares the timer itself.
  if (state_ != State::connected || now < timer_) return;
  // The link stays only while the session still wants what it sends.
  const bool wanted = studio_->with_state([](StudioState& state) {
    return state.session && state.session->recording.on && state.session->recording.connect;
  });
  if (wanted) {
    timer_ = now + kQuietCheck;
  } else {
    state_ = State::disconnecting;
  }
}

void RadioTask::close() {
  closing_ = true;
  // The other states need no change, as settle looks at the closing flag before it starts or goes
  // on waiting.
  if (state_ == State::connected) state_ = State::disconnecting;
}

void RadioTask::handle_scanning(RadioInput& input, Clock::time_point now) {
  if (auto* command = std::get_if<Radio>(&input)) {
    if (auto* connect = std::get_if<Radio::Connect>(&command->command)) {
      connecting_to_ = std::move(connect->device_id);
      state_ = State::connecting;
    } else if (auto* write = std::get_if<Radio::Write>(&command->command)) {
      // The write is reported as failed rather than kept for a later connection. A Disconnect has
      // nothing to do here and is dropped.
      studio_->on_write("", write->chr, write->bytes, "not connected");
    }
    return;
  }
  const auto& event = std::get<ble::CentralEvent>(input);
  if (std::holds_alternative<ble::EventsEndedEvent>(event)) return wait(kRetryScan, now);
  scanner_->take(event);
  // One event may complete more than one report, so the scanner is drained before the next input.
  while (auto report = scanner_->next()) {
    if (on_advertisement(*studio_, *report, now) == Recorded::write_failed) end_failed_recording();
  }
}

void RadioTask::handle_connected(RadioInput& input, Clock::time_point now) {
  if (auto* command = std::get_if<Radio>(&input)) {
    // Any command, even one that fails, puts off the quiet check by 500 ms.
    timer_ = now + kQuietCheck;
    if (std::holds_alternative<Radio::Disconnect>(command->command)) {
      state_ = State::disconnecting;
    } else if (auto* write = std::get_if<Radio::Write>(&command->command)) {
      auto written = connection_->write(*central_, write->chr, write->bytes, write->with_response);
      studio_->on_write(connection_->peripheral, write->chr, write->bytes,
                        written ? std::nullopt : std::optional<std::string>(written.error()));
    }
    return;
  }
  const auto& event = std::get<ble::CentralEvent>(input);
  if (const auto* notification = std::get_if<ble::NotificationEvent>(&event)) {
    // Notifications of another device are neither recorded nor allowed to keep this link's timer
    // going.
    if (notification->peripheral != connection_->peripheral) return;
    timer_ = now + kQuietCheck;
    if (on_notification(*studio_, ble::short_uuid(notification->characteristic), notification->value) ==
        Recorded::write_failed) {
      end_failed_recording();
    }
    return;
  }
  const auto* gone = std::get_if<ble::DisconnectedEvent>(&event);
  if ((gone != nullptr && gone->peripheral == connection_->peripheral) ||
      std::holds_alternative<ble::EventsEndedEvent>(event)) {
    studio_->set_radio("error: the device disconnected");
    (void)studio_->record_stop();
    // The link is already gone, but this state also clears the connection and the scanner.
    state_ = State::disconnecting;
  }
}

void RadioTask::connect(Clock::time_point now) {
  // Set before the call below, which blocks, so the status is right while it runs.
  studio_->set_radio("connecting");
  auto connection = ble::connect(*scanner_, connecting_to_);
  if (!connection) {
    studio_->set_radio("error: " + connection.error());
    (void)studio_->record_stop();
    return wait(kRetryScan, now);
  }
  connection_ = std::move(*connection);
  const Recorded recorded = on_connected(*studio_, *connection_);
  studio_->set_radio("connected");
  state_ = State::connected;
  timer_ = now + kQuietCheck;
  // Must follow the change to connected: end_failed_recording leaves the device only from that
  // state, and setting connected afterwards would undo it.
  if (recorded == Recorded::write_failed) end_failed_recording();
}

void RadioTask::wait(std::chrono::milliseconds how_long, Clock::time_point now) {
  state_ = State::waiting;
  timer_ = now + how_long;
}

void RadioTask::end_failed_recording() {
  // While scanning there is no link to drop, so the scan goes on and only the recording stops.
  if (state_ == State::connected) state_ = State::disconnecting;
  (void)studio_->record_stop();
}

void run_radio(std::shared_ptr<Studio> studio, CentralMaker make_central, RadioReceiver inbox) {
  RadioTask task(std::move(studio), std::move(make_central), inbox.event_sink());
  for (;;) {
    task.settle(Clock::now());
    if (task.state() == RadioTask::State::ended) return;
    const std::optional<Clock::time_point> deadline = task.deadline();
    // Without a timer only an input wakes the task; the hour is only a bound.
    auto input = inbox.receive_until(deadline.value_or(Clock::now() + std::chrono::hours(1)));
    if (input) {
      task.take(std::move(*input), Clock::now());
      continue;
    }
    // Asked only after the inbox gave nothing, so inputs queued before the close are still
    // handled. After close, the next settle runs through to ended.
    if (inbox.closed()) {
      if (!task.closing()) {
        task.close();
        continue;
      }
      if (deadline) std::this_thread::sleep_until(*deadline);
    }
    if (deadline && Clock::now() >= *deadline) task.timeout(Clock::now());
  }
}

}  // namespace ivra::studio
