#pragma once
// One thread (an Asio io_context) that keeps one-shot and repeating timers. A timer's work is
// posted to a WorkerPool when it falls due, so a slow piece of work never delays another timer;
// a repeating timer never runs its work twice at the same time.
//
// Thread-safety: every member may be called from any thread; TimerHandle::cancel too, also after
// the service has stopped or gone. The service's lock and each timer's run lock never nest, and
// neither is held while work runs or is handed to the pool.
//
// Ownership and shutdown: the pool must outlive the service. stop() (and the destructor) cancels
// every timer and joins the timer thread; work already handed to the pool runs on there, and
// nothing is posted afterwards. Timers asked for after stop() never fire.
#include <chrono>
#include <functional>
#include <memory>

#include "runtime/cancel_signal.hpp"

namespace qv {

class WorkerPool;

// Cancels its timer on request (not on destruction): a fire not yet handed to the pool is
// dropped; work already running finishes.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(CancelSignalPtr signal) : signal_(std::move(signal)) {}
  void cancel() const {
    if (signal_) signal_->fire();
  }
  bool cancelled() const { return !signal_ || signal_->fired(); }

 private:
  CancelSignalPtr signal_;
};

class TimerService {
 public:
  // What a repeating timer does with a tick that falls due while its work still runs: drop it,
  // or run the work again as soon as the running one ends (one run per missed tick).
  enum class MissedTicks { Skip, RunLater };

  explicit TimerService(WorkerPool& pool);
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs fn once after delay.
  TimerHandle after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs fn every interval (at a fixed rate), the first time one interval from now, until the
  // handle is cancelled or the service stops.
  TimerHandle every(std::chrono::milliseconds interval, std::function<void()> fn,
                    MissedTicks missed = MissedTicks::Skip);
  void stop();

 private:
  struct Impl;
  struct Timer;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
