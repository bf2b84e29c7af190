#pragma once
// One thread that runs timers and intervals; the callbacks are handed to a WorkerPool so that a
// slow callback never delays another timer. Thread-safe.
#include <chrono>
#include <functional>
#include <memory>

namespace qv {

class WorkerPool;

class TimerService {
 public:
  explicit TimerService(WorkerPool& pool);
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs fn once after delay.
  void after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs fn every interval, the first time one interval from now, until the service stops.
  void every(std::chrono::milliseconds interval, std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
