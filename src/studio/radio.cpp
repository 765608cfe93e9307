/*
 * Passes commands and central events from other threads to one receiver through a deque guarded by
 * a mutex. Both ends and the callbacks they give out hold the queue by shared_ptr, so it lives
 * until the last holder goes. Two flags in the queue record which side has left: one makes push
 * refuse, the other ends a wait.
 */
#include "studio/radio.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ivra::studio {

struct RadioQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<RadioInput> inputs;
  bool receiver_gone = false;
  bool senders_gone = false;

  bool push(RadioInput input) {
    {
      std::lock_guard lock(mutex);
      if (receiver_gone) return false;
      inputs.push_back(std::move(input));
    }
    ready.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex);
      senders_gone = true;
    }
    ready.notify_one();
  }
};

// Closes the queue when the last copy of the senders lets it go.
struct SenderLife {
  std::shared_ptr<RadioQueue> queue;

  ~SenderLife() {
    if (queue) queue->close();
  }
};

bool RadioSender::send(Radio command) const { return queue_->push(std::move(command)); }

RadioReceiver::~RadioReceiver() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  // Nothing will read these any more, and a sender or sink may keep the queue itself alive.
  queue_->inputs.clear();
}

std::optional<RadioInput> RadioReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(queue_->mutex);
  // The close does not discard inputs: those still queued are handed out first, and only an empty
  // queue gives none.
  if (!queue_->ready.wait_until(lock, deadline, [&] { return !queue_->inputs.empty() || queue_->senders_gone; }) ||
      queue_->inputs.empty()) {
    return std::nullopt;
  }
  RadioInput input = std::move(queue_->inputs.front());
  queue_->inputs.pop_front();
  return input;
}

bool RadioReceiver::closed() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->senders_gone;
}

std::function<void()> RadioReceiver::closer() const {
  return [queue = queue_] { queue->close(); };
}

std::function<void(ble::CentralEvent)> RadioReceiver::event_sink() const {
  return [queue = queue_](ble::CentralEvent event) { (void)queue->push(std::move(event)); };
}

std::pair<RadioSender, RadioReceiver> radio_channel() {
  auto queue = std::make_shared<RadioQueue>();
  // Built in place, because a temporary SenderLife would close the queue in its own destructor.
  std::shared_ptr<SenderLife> life(new SenderLife{queue});
  return {RadioSender(queue, std::move(life)), RadioReceiver(queue)};
}

}  // namespace ivra::studio
