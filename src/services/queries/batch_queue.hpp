#pragma once
// The queue between a streamed read and the writer of its events. It holds at most `capacity`
// batches: a read that gets ahead of a slow window (or a slow reader of the IPC driver's output)
// waits in push() instead of growing memory.
//
// Thread-safety: one producer and one consumer thread; close_consumer() may come from any thread
// (a cancel). The queue is shared by both sides, since a cancelled consumer leaves a producer that
// ends on its own.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qv {

template <typename T>
class BatchQueue {
 public:
  explicit BatchQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Blocks while the queue is full; false once the consumer has gone (the item is dropped).
  bool push(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return consumer_gone_ || items_.size() < capacity_; });
    if (consumer_gone_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // The next item; none once the producer has ended and every item was taken, or once the
  // consumer side was closed.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return consumer_gone_ || producer_done_ || !items_.empty(); });
    if (consumer_gone_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  void close_producer() {
    {
      std::lock_guard lock(mutex_);
      producer_done_ = true;
    }
    not_empty_.notify_all();
  }

  // Drops the waiting items, wakes both sides and makes every later push fail.
  void close_consumer() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      consumer_gone_ = true;
      dropped.swap(items_);
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  const std::size_t capacity_;
  bool producer_done_ = false;
  bool consumer_gone_ = false;
};

}  // namespace qv
