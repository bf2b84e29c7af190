// The bounded channel: back-pressure, the two ways to close it, and waits given up on a cancel.
// And the cancel signal's scoped callbacks, which the channel's cancellable waits use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "runtime/channel.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 20s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

TEST(BoundedChannelTest, AFullChannelHoldsTheProducerBackAndKeepsTheOrder) {
  BoundedChannel<int> channel(2);
  std::atomic<int> sent{0};
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5; ++i) {
      if (!channel.send(i)) return;
      sent.fetch_add(1);
    }
    channel.close();
  });
  ASSERT_TRUE(eventually([&] { return sent.load() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), 2);  // blocked while full
  EXPECT_EQ(channel.size(), 2u);
  std::vector<int> received;
  while (auto m = channel.receive()) received.push_back(*m);
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(producer.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(channel.send(9));
}

TEST(BoundedChannelTest, EndingEitherSide) {
  {  // The producer closes: what is queued still arrives, then nothing.
    BoundedChannel<std::string> channel(4);
    ASSERT_TRUE(channel.send("a"));
    ASSERT_TRUE(channel.send("b"));
    channel.close();
    EXPECT_FALSE(channel.send("c"));
    EXPECT_EQ(channel.receive(), "a");
    EXPECT_EQ(channel.receive(), "b");
    EXPECT_EQ(channel.receive(), std::nullopt);
  }
  {  // The consumer leaves: a producer blocked on a full channel gives up, the queue is dropped.
    BoundedChannel<std::string> channel(1);
    ASSERT_TRUE(channel.send("a"));
    auto blocked = std::async(std::launch::async, [&] { return channel.send("b"); });
    EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
    channel.close_receiver();
    ASSERT_EQ(blocked.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    EXPECT_EQ(channel.size(), 0u);
    EXPECT_EQ(channel.receive(), std::nullopt);
  }
}

TEST(BoundedChannelTest, BlockedWaitsGiveUpWhenTheirSignalFires) {
  BoundedChannel<int> channel(1);
  CancelSignal stop_receiving;
  auto receiver = std::async(std::launch::async, [&] { return channel.receive(&stop_receiving); });
  EXPECT_EQ(receiver.wait_for(20ms), std::future_status::timeout);
  stop_receiving.fire();
  ASSERT_EQ(receiver.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(receiver.get(), std::nullopt);

  ASSERT_TRUE(channel.send(1));
  CancelSignal stop_sending;
  auto sender = std::async(std::launch::async, [&] { return channel.send(2, &stop_sending); });
  EXPECT_EQ(sender.wait_for(20ms), std::future_status::timeout);
  stop_sending.fire();
  ASSERT_EQ(sender.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  // The channel itself is still open.
  EXPECT_EQ(channel.receive(), 1);
  EXPECT_FALSE(channel.send(3, &stop_sending));  // a fired signal refuses even with room
  EXPECT_TRUE(channel.send(3));
}

TEST(CancelSignalTest, SubscriptionsLastAsLongAsTheirObject) {
  CancelSignal signal;
  int kept = 0;
  int ended = 0;
  auto keep = signal.subscribe([&] { ++kept; });
  {
    auto gone = signal.subscribe([&] { ++ended; });
  }
  EXPECT_TRUE(signal.fire());
  EXPECT_FALSE(signal.fire());
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(ended, 0);
  int late = 0;
  auto after = signal.subscribe([&] { ++late; });  // runs at once
  EXPECT_EQ(late, 1);
}

TEST(CancelSignalTest, EndingASubscriptionWaitsForItsRunningCallback) {
  CancelSignal signal;
  std::atomic<bool> in_callback{false};
  std::atomic<bool> callback_done{false};
  auto subscription = std::make_unique<CancelSignal::Subscription>(signal.subscribe([&] {
    in_callback.store(true);
    std::this_thread::sleep_for(50ms);
    callback_done.store(true);
  }));
  auto firing = std::async(std::launch::async, [&] { signal.fire(); });
  ASSERT_TRUE(eventually([&] { return in_callback.load(); }));
  subscription.reset();
  EXPECT_TRUE(callback_done.load());
  firing.get();
}

}  // namespace
}  // namespace qv
