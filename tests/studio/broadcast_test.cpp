// The event broadcast: who receives what, in which order, and what a
// listener that falls behind loses.
#include "studio/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ivra::studio {
namespace {

// Puts the event broadcast through its rules, from one thread and in the last test from four
// sending threads. Listeners subscribe to a Broadcast, texts are sent, and drain() empties a
// listener by calling try_receive until it yields nothing, so the vectors compared show both
// content and order. A listener's place starts at its subscription, which makes the order of
// subscribe and send calls the substance of the tests.
std::vector<std::string> drain(Listener& listener) {
  std::vector<std::string> out;
  while (auto text = listener.try_receive()) out.push_back(*text);
  return out;
}

TEST(Broadcast, ListenersReceiveOnlyWhatIsSentAfterTheySubscribed) {
  Broadcast broadcast;
  broadcast.send("before anyone listens");
  Listener first = broadcast.subscribe();
  broadcast.send("a");
  Listener second = broadcast.subscribe();
  broadcast.send("b");
  broadcast.send("c");
  EXPECT_EQ(drain(first), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(drain(second), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(first.try_receive());
}

TEST(Broadcast, TextsSentWithNoListenerAreDroppedForLaterListeners) {
  Broadcast broadcast;
  {
    // The block's end destroys the only listener, which is what takes the count from 1 back to 0
    // before the sends.
    Listener gone = broadcast.subscribe();
    EXPECT_EQ(broadcast.listeners(), 1u);
  }
  EXPECT_EQ(broadcast.listeners(), 0u);
  for (int i = 0; i < 2000; ++i) broadcast.send("dropped");
  Listener late = broadcast.subscribe();
  EXPECT_FALSE(late.try_receive());
  broadcast.send("x");
  EXPECT_EQ(drain(late), std::vector<std::string>{"x"});
}

TEST(Broadcast, ALaggingListenerGoesOnWithTheOldestTextStillHeld) {
  Broadcast broadcast;
  Listener slow = broadcast.subscribe();
  // Numbers 0 to 1029 are 1030 texts; the ring holds 1024, so 0 to 5 are overwritten and the first
  // text received is "6".
  for (int i = 0; i < 1030; ++i) broadcast.send(std::to_string(i));
  const auto got = drain(slow);
  ASSERT_EQ(got.size(), Broadcast::capacity);
  EXPECT_EQ(got.front(), "6");
  EXPECT_EQ(got.back(), "1029");
  broadcast.send("after");
  EXPECT_EQ(drain(slow), std::vector<std::string>{"after"});
}

TEST(Broadcast, AListenerExactlyOneRingBehindLosesNothing) {
  Broadcast broadcast;
  Listener listener = broadcast.subscribe();
  for (std::size_t i = 0; i < Broadcast::capacity; ++i) broadcast.send(std::to_string(i));
  const auto got = drain(listener);
  ASSERT_EQ(got.size(), Broadcast::capacity);
  EXPECT_EQ(got.front(), "0");
}

// A hundred listeners cost one copy of a text, not a hundred.
TEST(Broadcast, EveryListenerReceivesTheOneStoredCopyOfAText) {
  Broadcast broadcast;
  std::vector<Listener> listeners;
  for (int i = 0; i < 3; ++i) listeners.push_back(broadcast.subscribe());
  const std::string text(200, 'x');
  broadcast.send(text);
  std::vector<SharedText> received;
  for (Listener& listener : listeners) received.push_back(listener.try_receive());
  ASSERT_TRUE(received[0]);
  EXPECT_EQ(*received[0], text);
  // Comparing addresses rather than contents is what shows that no listener was given a copy of
  // its own.
  EXPECT_EQ(received[1].get(), received[0].get());
  EXPECT_EQ(received[2].get(), received[0].get());
}

TEST(Broadcast, EverySendWakesEveryListener) {
  Broadcast broadcast;
  Listener a = broadcast.subscribe();
  Listener b = broadcast.subscribe();
  int woken_a = 0, woken_b = 0;
  a.on_send([&] { ++woken_a; });
  b.on_send([&] { ++woken_b; });
  broadcast.send("1");
  broadcast.send("2");
  EXPECT_EQ(woken_a, 2);
  EXPECT_EQ(woken_b, 2);
}

TEST(Broadcast, AMovedListenerKeepsItsPlaceAndUnsubscribesOnce) {
  Broadcast broadcast;
  Listener original = broadcast.subscribe();
  broadcast.send("1");
  Listener moved = std::move(original);
  EXPECT_EQ(broadcast.listeners(), 1u);
  EXPECT_EQ(drain(moved), std::vector<std::string>{"1"});
  Listener other = broadcast.subscribe();
  // The assignment must give up the place that other held and take over the one of moved: two
  // subscriptions before it, one after.
  other = std::move(moved);
  EXPECT_EQ(broadcast.listeners(), 1u);
}

TEST(Broadcast, ConcurrentSendersKeepEachSendersOrder) {
  Broadcast broadcast;
  Listener listener = broadcast.subscribe();
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < 200; ++i) broadcast.send(std::to_string(s) + ":" + std::to_string(i));
    });
  }
  for (auto& t : senders) t.join();
  std::vector<int> next(4, 0);
  for (const std::string& text : drain(listener)) {
    // Texts read "sender:number" with a one-digit sender, so index 0 is the sender and the number
    // starts at index 2: "3:17" gives 3 and "17".
    const int s = text[0] - '0';
    EXPECT_EQ(text.substr(2), std::to_string(next[s])) << text;
    ++next[s];
  }
  // A lost text fails here at the latest. The 4 times 200 texts are 800, below the ring's 1024, so
  // none may be overwritten.
  EXPECT_EQ(next, std::vector<int>(4, 200));
}

}  // namespace
}  // namespace ivra::studio
