#include "studio/radio.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ivra::studio {

struct RadioQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Radio> commands;
  bool receiver_gone = false;
};

bool RadioSender::send(Radio command) const {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone) return false;
    queue_->commands.push_back(std::move(command));
  }
  queue_->ready.notify_one();
  return true;
}

RadioReceiver::~RadioReceiver() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  queue_->commands.clear();
}

std::optional<Radio> RadioReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(queue_->mutex);
  if (!queue_->ready.wait_until(lock, deadline, [&] { return !queue_->commands.empty(); })) return std::nullopt;
  Radio command = std::move(queue_->commands.front());
  queue_->commands.pop_front();
  return command;
}

std::pair<RadioSender, RadioReceiver> radio_channel() {
  auto queue = std::make_shared<RadioQueue>();
  return {RadioSender(queue), RadioReceiver(queue)};
}

}  // namespace ivra::studio
