#pragma once
// The studio's event broadcast: a ring of the last 1024 texts sent, read by
// any number of listeners at their own pace.
//
// Sending never waits. With no listener subscribed a text is dropped. A
// listener receives, in order, every text sent after it subscribed; one that
// has fallen more than `capacity` texts behind has lost the oldest and goes
// on with the oldest text still held, without being told.
//
// A text is stored once and shared: every listener receives the same
// stored copy, so a hundred listeners cost one copy of the text, not a
// hundred.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ivra::studio {

class Listener;

// A sent text as listeners receive it: the one stored copy.
using SharedText = std::shared_ptr<const std::string>;

class Broadcast {
 public:
  static constexpr std::size_t capacity = 1024;

  Broadcast();

  // Stores `text` once for every current listener and calls their wake
  // functions; drops it when nobody listens. Thread-safe; holds only the broadcast's
  // own lock, briefly.
  void send(std::string text) const;

  // A new listener that receives what is sent from now on.
  Listener subscribe() const;

  // How many listeners are subscribed at this moment.
  std::size_t listeners() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// One subscription; unsubscribes when destroyed. Move-only.
class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The next text (the copy every listener shares), skipping silently past
  // any it lagged out of; null when it has read everything sent so far.
  SharedText try_receive();

  // `wake` is called after every send from the sending thread, under the
  // broadcast's lock: it must only schedule work (post), never block or send.
  void on_send(std::function<void()> wake);

 private:
  friend class Broadcast;
  Listener(std::shared_ptr<Broadcast::Shared> shared, std::uint64_t id, std::uint64_t next);

  std::shared_ptr<Broadcast::Shared> shared_;
  std::uint64_t id_ = 0;
  std::uint64_t next_ = 0;  // sequence number of the next text to read
};

}  // namespace ivra::studio
