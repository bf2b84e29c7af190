#include "runtime/blocking_pool.hpp"

#include "runtime/timer_service.hpp"

namespace qv {

WorkerPool& blocking_pool() {
  static WorkerPool pool(WorkerPool::Options{"blocking pool", 256, std::chrono::milliseconds(10000)});
  return pool;
}

TimerService& blocking_timers() {
  // Made after the pool (which it takes), so destroyed before it.
  static TimerService timers(blocking_pool());
  return timers;
}

}  // namespace qv
