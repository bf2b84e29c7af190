#pragma once
// A one-shot cancellation signal: fired at most once, observed by waiters and by callbacks.
// Thread-safe; callbacks run on the firing thread (or at once, when added after the fire) and
// must not block.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qv {

class CancelSignal {
 public:
  // Answers true for the call that fired it.
  bool fire();
  bool fired() const;
  // Waits until fired or the deadline passes; answers whether it fired.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  void on_fire(std::function<void()> callback);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  std::vector<std::function<void()>> callbacks_;
};

using CancelSignalPtr = std::shared_ptr<CancelSignal>;

inline CancelSignalPtr make_cancel_signal() { return std::make_shared<CancelSignal>(); }

}  // namespace qv
