/*
 * Keeps sent texts in a ring of shared pointers that each listener walks with its own sequence
 * number. A number modulo the capacity finds the slot, and one mutex guards slots, counters and
 * wake functions. Broadcast and listeners own this state jointly, so a listener can outlive the
 * Broadcast that made it.
 */
#include "studio/broadcast.hpp"

#include <array>
#include <map>
#include <mutex>
#include <utility>

namespace ivra::studio {

struct Broadcast::Shared {
  mutable std::mutex mutex;
  std::array<SharedText, Broadcast::capacity> slots;
  std::uint64_t sent = 0;  // texts stored so far; the next goes to slot sent % capacity
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void()>> listeners;  // id -> wake (may be empty)
};

Broadcast::Broadcast() : shared_(std::make_shared<Shared>()) {}

void Broadcast::send(std::string text) const {
  // Made, and the text it replaces freed, outside the lock.
  SharedText shared = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lock(shared_->mutex);
  if (shared_->listeners.empty()) return;
  // The old text ends up in `shared`, which is declared before the lock and therefore destroyed
  // after it is released.
  shared_->slots[shared_->sent % capacity].swap(shared);
  ++shared_->sent;
  for (const auto& [id, wake] : shared_->listeners) {
    if (wake) wake();
  }
}

Listener Broadcast::subscribe() const {
  std::lock_guard lock(shared_->mutex);
  const std::uint64_t id = shared_->next_id++;
  shared_->listeners.emplace(id, nullptr);
  return Listener(shared_, id, shared_->sent);
}

std::size_t Broadcast::listeners() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->listeners.size();
}

Listener::Listener(std::shared_ptr<Broadcast::Shared> shared, std::uint64_t id, std::uint64_t next)
    : shared_(std::move(shared)), id_(id), next_(next) {}

Listener::Listener(Listener&& other) noexcept
    : shared_(std::move(other.shared_)), id_(other.id_), next_(other.next_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // Takes this object's old subscription and unregisters it when the block closes.
    Listener gone(std::move(*this));
    shared_ = std::move(other.shared_);
    id_ = other.id_;
    next_ = other.next_;
  }
  return *this;
}

Listener::~Listener() {
  // A moved-from listener has no shared state left and nothing to unregister.
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->listeners.erase(id_);
}

SharedText Listener::try_receive() {
  std::lock_guard lock(shared_->mutex);
  const std::uint64_t sent = shared_->sent;
  // With 1030 sent and next_ at 2, 1028 texts wait, so next_ moves to 6, the oldest still held.
  if (sent - next_ > Broadcast::capacity) next_ = sent - Broadcast::capacity;
  if (next_ == sent) return nullptr;
  return shared_->slots[next_++ % Broadcast::capacity];
}

void Listener::on_send(std::function<void()> wake) {
  std::lock_guard lock(shared_->mutex);
  shared_->listeners[id_] = std::move(wake);
}

}  // namespace ivra::studio
