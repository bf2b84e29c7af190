// The queue between a streamed read and its writer: bounded, ordered, and closable from either
// side without leaving the other waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "services/queries/batch_queue.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(BatchQueueTest, AProducerWaitsWhileTheQueueIsFull) {
  BatchQueue<int> queue(2);
  std::atomic<int> pushed{0};
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10; ++i) {
      if (!queue.push(i)) return;
      ++pushed;
    }
    queue.close_producer();
  });
  // The consumer has taken nothing: two items wait and the third push waits for room.
  for (int i = 0; i < 500 && pushed.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pushed.load(), 2);
  std::vector<int> taken;
  while (auto item = queue.pop()) taken.push_back(*item);
  producer.get();
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(BatchQueueTest, AGoneConsumerFailsTheProducerAndAClosedOneWakesItself) {
  BatchQueue<int> queue(1);
  ASSERT_TRUE(queue.push(1));
  auto blocked = std::async(std::launch::async, [&] { return queue.push(2); });
  std::this_thread::sleep_for(20ms);
  queue.close_consumer();
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(queue.push(3));
  EXPECT_FALSE(queue.pop().has_value());

  BatchQueue<int> idle(1);
  auto waiting = std::async(std::launch::async, [&] { return idle.pop(); });
  std::this_thread::sleep_for(20ms);
  idle.close_consumer();  // a cancel while the writer waits for the next batch
  EXPECT_FALSE(waiting.get().has_value());
}

}  // namespace
}  // namespace qv
