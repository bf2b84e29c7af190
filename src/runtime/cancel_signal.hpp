#pragma once
// A one-shot cancellation signal: fired at most once, observed by waiters and by callbacks. The
// runtime's one cancellation primitive: timers, channels, task groups and pool shutdown use it.
//
// Thread-safety: every member may be called from any thread. Callbacks run on the firing thread
// (or at once on the registering thread, when registered after the fire), outside the signal's
// lock; they must not block. A callback that throws is reported (runtime/task_failure.hpp).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace qv {

class CancelSignal {
 public:
  // A callback registered for the life of this object. Its destruction unregisters it, or waits
  // for it to return when another thread is running it right now, so the callback may refer to
  // what the subscriber owns. The signal must outlive its subscriptions.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset() noexcept;

   private:
    friend class CancelSignal;
    Subscription(const CancelSignal* signal, std::uint64_t id) : signal_(signal), id_(id) {}
    const CancelSignal* signal_ = nullptr;
    std::uint64_t id_ = 0;
  };

  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Answers true for the call that fired it.
  bool fire();
  bool fired() const;
  // Waits until fired.
  void wait() const;
  // Waits until fired or the deadline passes; answers whether it fired.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // Registers a callback for good (it lives until the fire).
  void on_fire(std::function<void()> callback);
  // Registers a callback for as long as the subscription lives.
  [[nodiscard]] Subscription subscribe(std::function<void()> callback) const;

 private:
  void unsubscribe(std::uint64_t id) const noexcept;
  static void run_callback(const std::function<void()>& callback) noexcept;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  // Set while fire() runs the callbacks, so that an unsubscribe from another thread can wait.
  bool running_callbacks_ = false;
  std::thread::id firing_thread_;
  mutable std::uint64_t next_id_ = 1;
  mutable std::map<std::uint64_t, std::function<void()>> callbacks_;
};

using CancelSignalPtr = std::shared_ptr<CancelSignal>;

inline CancelSignalPtr make_cancel_signal() { return std::make_shared<CancelSignal>(); }

}  // namespace qv
