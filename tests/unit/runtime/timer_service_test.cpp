// The timer service: work handed to the pool, cancellation, repeating timers that never overlap,
// failure reports, and timers after the service stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "runtime/task_failure.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/worker_pool.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Checks one-shot and repeating timers whose work runs on a real worker pool. The tests declare
// the pool before the timer service, so the service is destroyed first and the pool is still there
// for it. Counts are read after cancelling or waiting for an idle pool, so that work already
// handed over has finished. The helper polls a condition every 2 ms and looks once more after the
// deadline, which keeps slow machines from failing a test.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 20s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

TEST(TimerServiceTest, OneShotWorkRunsOnceOnThePoolAndACancelledOneNever) {
  WorkerPool pool(WorkerPool::Options{"timer pool", 4, 30s});
  TimerService timers(pool);
  std::atomic<int> cancelled_runs{0};
  TimerHandle cancelled = timers.after(20ms, [&] { cancelled_runs.fetch_add(1); });
  cancelled.cancel();
  EXPECT_TRUE(cancelled.cancelled());

  std::atomic<int> runs{0};
  std::promise<bool> on_pool;
  // The returned handle is dropped at once and the work still runs, so letting go of a handle does
  // not cancel its timer.
  timers.after(60ms, [&] {
    // Setting a promise twice throws, so only the first run sets it. A wrong second run then shows
    // up in the counter.
    if (runs.fetch_add(1) == 0) on_pool.set_value(pool.on_worker_thread());
  });
  auto ran = on_pool.get_future();
  ASSERT_EQ(ran.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(ran.get());
  pool.wait_idle();
  EXPECT_EQ(runs.load(), 1);
  // The cancelled timer fell due before the other one.
  EXPECT_EQ(cancelled_runs.load(), 0);
}

TEST(TimerServiceTest, RepeatingWorkNeverOverlapsAndStopsWhenCancelled) {
  for (auto missed : {TimerService::MissedTicks::Skip, TimerService::MissedTicks::RunLater}) {
    WorkerPool pool(WorkerPool::Options{"timer pool", 8, 30s});
    TimerService timers(pool);
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<int> runs{0};
    TimerHandle handle = timers.every(
        1ms,
        [&] {
          // Keeps the highest number of runs seen at the same time. When the exchange fails it
          // reloads seen, so the loop ends once the stored peak is at least now; two overlapping
          // runs would leave 2.
          int now = inside.fetch_add(1) + 1;
          int seen = most_inside.load();
          while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
          }
          // Long against the interval, so that ticks fall due while it runs.
          std::this_thread::sleep_for(5ms);
          inside.fetch_sub(1);
          runs.fetch_add(1);
        },
        missed);
    EXPECT_TRUE(eventually([&] { return runs.load() >= 5; }));
    handle.cancel();
    // A run that had already started may still finish after the cancel, so the count is taken once
    // the pool is idle.
    pool.wait_idle();
    const int after_cancel = runs.load();
    std::this_thread::sleep_for(30ms);
    pool.wait_idle();
    EXPECT_EQ(runs.load(), after_cancel);
    EXPECT_EQ(most_inside.load(), 1);
  }
}

TEST(TimerServiceTest, FailingWorkIsReportedAndTheTimerGoesOn) {
  // Static because the reporter is a plain function pointer and its lambda can capture nothing;
  // the unary plus makes that conversion explicit.
  static std::atomic<int> reports{0};
  auto previous = set_task_failure_reporter(+[](std::string_view source, std::string_view what) noexcept {
    if (source == "timer" && what == "tick failed") reports.fetch_add(1);
  });
  {
    WorkerPool pool(WorkerPool::Options{"timer pool", 2, 30s});
    TimerService timers(pool);
    std::atomic<int> runs{0};
    TimerHandle handle = timers.every(2ms, [&] {
      runs.fetch_add(1);
      throw std::runtime_error("tick failed");
    });
    EXPECT_TRUE(eventually([&] { return runs.load() >= 3; }));
    handle.cancel();
    timers.stop();
    pool.wait_idle();
  }
  // Restored only after the pool and the service are gone, so a late failure still reaches the
  // counter.
  set_task_failure_reporter(previous);
  EXPECT_GE(reports.load(), 3);
}

TEST(TimerServiceTest, AfterStopNothingFiresAndHandlesOutliveTheService) {
  WorkerPool pool(WorkerPool::Options{"timer pool", 2, 30s});
  std::atomic<int> runs{0};
  TimerHandle pending;
  TimerHandle late;
  {
    TimerService timers(pool);
    pending = timers.every(1h, [&] { runs.fetch_add(1); });
    timers.stop();
    late = timers.after(1ms, [&] { runs.fetch_add(1); });
    // A stopped service accepts the call but returns a handle that is already cancelled.
    EXPECT_TRUE(late.cancelled());
  }
  pending.cancel();  // the service is gone
  late.cancel();
  std::this_thread::sleep_for(20ms);
  pool.wait_idle();
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace qv
