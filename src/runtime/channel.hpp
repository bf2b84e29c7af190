#pragma once
// A bounded channel between producers and consumers of a stream. send blocks while the channel
// is full, so a producer waits for a lagging consumer and memory stays bounded; receive blocks
// until a message arrives. Either side may end it: close() from the producing side (queued
// messages are still delivered), close_receiver() from the consuming side (queued messages are
// dropped and every later send fails). A blocked send or receive also gives up when the
// CancelSignal handed to it fires.
//
// Thread-safety: every member may be called from any thread, by any number of senders and
// receivers. One mutex guards the queue; it is never held while a message is destroyed or a
// cancel callback runs. A signal passed to send or receive must outlive that call.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "runtime/cancel_signal.hpp"

namespace qv {

template <typename T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // False, with the message dropped, when the channel was closed (either side) or the signal
  // fired (before there was room, or already when called).
  bool send(T message, const CancelSignal* cancel = nullptr) {
    CancelSignal::Subscription wake = wake_on(cancel, not_full_);
    {
      std::unique_lock lock(mutex_);
      not_full_.wait(lock, [&] { return closed() || queue_.size() < capacity_ || (cancel && cancel->fired()); });
      if (!closed() && queue_.size() < capacity_ && !(cancel && cancel->fired())) {
        queue_.push_back(std::move(message));
        lock.unlock();
        not_empty_.notify_one();
        return true;
      }
    }
    return false;
  }

  // The next message; none once the channel is closed and empty, the receiver side was closed,
  // or the signal fired first.
  std::optional<T> receive(const CancelSignal* cancel = nullptr) {
    CancelSignal::Subscription wake = wake_on(cancel, not_empty_);
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || closed() || (cancel && cancel->fired()); });
    if (queue_.empty() || receiver_gone_ || (cancel && cancel->fired())) return std::nullopt;
    std::optional<T> message(std::move(queue_.front()));
    queue_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return message;
  }

  // The producing side is done.
  void close() {
    {
      std::lock_guard lock(mutex_);
      sender_gone_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // The consuming side is gone: queued messages are dropped, every send fails from now on.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(queue_);
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  bool closed() const { return sender_gone_ || receiver_gone_; }

  CancelSignal::Subscription wake_on(const CancelSignal* cancel, std::condition_variable& cv) {
    if (cancel == nullptr) return {};
    // Taking the lock orders the notify after a waiter's predicate check.
    return cancel->subscribe([this, &cv] {
      { std::lock_guard lock(mutex_); }
      cv.notify_all();
    });
  }

  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> queue_;
  const std::size_t capacity_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace qv
