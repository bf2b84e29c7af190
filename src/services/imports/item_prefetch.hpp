#pragma once
// Reads the items of an import ahead on the blocking pool while the caller writes the rows it
// already has: the producer calls `next` (parse one record or item; none at the end) and hands
// over blocks of items through a bounded channel, so at most a few blocks wait in memory. The
// caller sees the same items, errors and end, in the same order, as if it called `next` itself:
// an exception thrown by `next` reaches the caller after the items read before it.
//
// Thread-safety: one caller thread uses the prefetch; `next` runs on one pool thread at a time
// and owns whatever it touches until the prefetch is destroyed. The destructor stops the
// producer and waits for it, so `next` may reference the caller's locals declared before it.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"

namespace qv {

template <typename Item>
class ItemPrefetch {
 public:
  ItemPrefetch(std::function<std::optional<Item>()> next, std::size_t block_items)
      : next_(std::move(next)), block_items_(block_items == 0 ? 1 : block_items) {
    running_ = true;
    if (!blocking_pool().post([this] { produce(); })) {
      running_ = false;
      direct_ = true;  // the pool is draining: read in the caller's thread
    }
  }
  ItemPrefetch(const ItemPrefetch&) = delete;
  ItemPrefetch& operator=(const ItemPrefetch&) = delete;

  ~ItemPrefetch() {
    channel_.close_receiver();
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return !running_; });
  }

  // The next item; none at the end. Rethrows the producer's exception at its place.
  std::optional<Item> next() {
    if (direct_) return next_();
    while (at_ == block_.items.size()) {
      if (block_.error) std::rethrow_exception(std::exchange(block_.error, nullptr));
      if (block_.last) return std::nullopt;
      std::optional<Block> received = channel_.receive();
      if (!received) return std::nullopt;
      block_ = std::move(*received);
      at_ = 0;
    }
    return std::move(block_.items[at_++]);
  }

 private:
  struct Block {
    std::vector<Item> items;
    std::exception_ptr error;  // thrown by `next` after the items
    bool last = false;         // no block follows
  };

  void produce() {
    bool more = true;
    while (more) {
      Block block;
      block.items.reserve(block_items_);
      try {
        while (block.items.size() < block_items_) {
          std::optional<Item> item = next_();
          if (!item) {
            block.last = true;
            break;
          }
          block.items.push_back(std::move(*item));
        }
      } catch (...) {
        block.error = std::current_exception();
        block.last = true;
      }
      more = !block.last;
      if (!channel_.send(std::move(block))) break;  // the caller is gone
    }
    std::lock_guard lock(mutex_);
    running_ = false;
    stopped_.notify_all();
  }

  std::function<std::optional<Item>()> next_;
  const std::size_t block_items_;
  BoundedChannel<Block> channel_{2};
  Block block_;
  std::size_t at_ = 0;
  bool direct_ = false;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool running_ = false;
};

}  // namespace qv
