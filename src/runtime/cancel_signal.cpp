/*
 * Turns one fire into wake-ups for blocked waiters and a single run of each registered callback.
 * The mutex guards the flag and the callback map, and callbacks run with it released, so they may
 * call back into the signal. The condition variable serves both threads waiting for the fire and
 * unsubscribers waiting for the callbacks to finish.
 */
#include "runtime/cancel_signal.hpp"

#include "runtime/task_failure.hpp"

namespace qv {

CancelSignal::Subscription::Subscription(Subscription&& other) noexcept
    : signal_(other.signal_), id_(other.id_) {
  // Empties the source, so its destructor does not unregister the callback now owned here.
  other.signal_ = nullptr;
}

CancelSignal::Subscription& CancelSignal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    signal_ = other.signal_;
    id_ = other.id_;
    other.signal_ = nullptr;
  }
  return *this;
}

void CancelSignal::Subscription::reset() noexcept {
  if (signal_ == nullptr) return;
  signal_->unsubscribe(id_);
  signal_ = nullptr;
}

// Catches everything, so one failing callback does not keep fire() from running the rest.
void CancelSignal::run_callback(const std::function<void()>& callback) noexcept {
  try {
    callback();
  } catch (...) {
    report_task_failure("cancel signal", std::current_exception());
  }
}

bool CancelSignal::fire() {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return false;
    fired_ = true;
    running_callbacks_ = true;
    firing_thread_ = std::this_thread::get_id();
    // Taking the whole map marks these callbacks as started: unsubscribe no longer finds their ids
    // and has to wait.
    callbacks.swap(callbacks_);
  }
  // Waiters are released before the callbacks run, not after.
  cv_.notify_all();
  for (auto& [id, cb] : callbacks) run_callback(cb);
  {
    std::lock_guard lock(mutex_);
    running_callbacks_ = false;
  }
  cv_.notify_all();
  return true;
}

bool CancelSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void CancelSignal::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return fired_; });
}

bool CancelSignal::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [this] { return fired_; });
}

void CancelSignal::on_fire(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      callbacks_.emplace(next_id_++, std::move(callback));
      return;
    }
  }
  run_callback(callback);
}

CancelSignal::Subscription CancelSignal::subscribe(std::function<void()> callback) const {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      std::uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return Subscription(this, id);
    }
  }
  run_callback(callback);
  return Subscription();
}

void CancelSignal::unsubscribe(std::uint64_t id) const noexcept {
  std::unique_lock lock(mutex_);
  if (callbacks_.erase(id) != 0) return;
  // Already taken by a fire: wait until that fire has run it, unless this thread is the one
  // running the callbacks (a callback ending its own subscription).
  if (firing_thread_ == std::this_thread::get_id()) return;
  // Waits for the whole batch, not just this callback, so the caller must not hold a lock that one
  // of the callbacks takes.
  cv_.wait(lock, [this] { return !running_callbacks_; });
}

}  // namespace qv
