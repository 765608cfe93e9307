// The radio command queue: unbounded, many senders, one receiver that
// waits with a deadline; sends fail once the receiver is gone.
#include "studio/radio.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ivra::studio {
namespace {

using namespace std::chrono_literals;

TEST(RadioQueue, CommandsArriveInOrder) {
  auto [sender, receiver] = radio_channel();
  const RadioSender copy = sender;
  EXPECT_TRUE(sender.send({Radio::Connect{"6f1d2c3e-0000-4000-8000-00000000abcd"}}));
  EXPECT_TRUE(copy.send({Radio::Write{"2ad9", {0x00, 0x01}, std::nullopt}}));
  EXPECT_TRUE(sender.send({Radio::Disconnect{}}));
  const auto soon = std::chrono::steady_clock::now() + 1s;
  EXPECT_EQ(receiver.receive_until(soon), RadioInput(Radio{Radio::Connect{"6f1d2c3e-0000-4000-8000-00000000abcd"}}));
  EXPECT_EQ(receiver.receive_until(soon), RadioInput(Radio{Radio::Write{"2ad9", {0x00, 0x01}, std::nullopt}}));
  EXPECT_EQ(receiver.receive_until(soon), RadioInput(Radio{Radio::Disconnect{}}));
}

TEST(RadioQueue, AReceiverWaitsUntilItsDeadline) {
  auto [sender, receiver] = radio_channel();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(receiver.receive_until(before + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);

  std::thread late([sender = sender] {
    std::this_thread::sleep_for(30ms);
    sender.send({Radio::Disconnect{}});
  });
  EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 5s), RadioInput(Radio{Radio::Disconnect{}}));
  late.join();
}

TEST(RadioQueue, ManySendersNoLimit) {
  auto [sender, receiver] = radio_channel();
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([sender = sender, s] {
      for (int i = 0; i < 5000; ++i) sender.send({Radio::Write{std::to_string(s), {}, std::nullopt}});
    });
  }
  for (auto& t : senders) t.join();
  int received = 0;
  while (receiver.receive_until(std::chrono::steady_clock::now())) ++received;
  EXPECT_EQ(received, 20000);
}

TEST(RadioQueue, SendsFailOnceTheReceiverIsGone) {
  auto [sender, receiver] = radio_channel();
  EXPECT_TRUE(sender.send({Radio::Disconnect{}}));
  { RadioReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send({Radio::Disconnect{}}));
}

// The queue closes when the last sender goes, not before; the central's
// events neither keep it open nor are refused while the receiver lives.
TEST(RadioQueue, ClosesWithItsLastSender) {
  auto [sender, receiver] = radio_channel();
  const auto sink = receiver.event_sink();
  std::optional<RadioSender> copy = sender;
  { RadioSender first = std::move(sender); }
  EXPECT_FALSE(receiver.closed());
  sink(ble::RssiEvent{"dev", -60});
  EXPECT_TRUE(copy->send({Radio::Disconnect{}}));
  copy.reset();
  EXPECT_TRUE(receiver.closed());
  // What was queued before the close is still received, in order; then nothing, at once.
  const auto soon = std::chrono::steady_clock::now() + 1s;
  EXPECT_EQ(receiver.receive_until(soon), RadioInput(ble::CentralEvent(ble::RssiEvent{"dev", -60})));
  EXPECT_EQ(receiver.receive_until(soon), RadioInput(Radio{Radio::Disconnect{}}));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(receiver.receive_until(before + 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

}  // namespace
}  // namespace ivra::studio
