// The worker pool, task groups and batches: the bound, growing and shrinking, failure reports,
// draining, and the corner where a pool goes from inside its own task.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "runtime/task_failure.hpp"
#include "runtime/task_group.hpp"
#include "runtime/worker_pool.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Waits for the condition with a generous bound; never asserts on speed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 20s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return condition();
}

// Collects the failure reports while it lives.
class ReportRecorder {
 public:
  // The reporter is shared by the whole process, so the previous one is kept and put back by the
  // destructor.
  ReportRecorder() { previous_ = set_task_failure_reporter(&record); }
  ~ReportRecorder() { set_task_failure_reporter(previous_); }
  // Returns a copy made under the lock, so a test can read it while workers go on reporting.
  static std::vector<std::pair<std::string, std::string>> reports() {
    std::lock_guard lock(mutex());
    return store();
  }

 private:
  // Static, to fit the plain function pointer that the reporter setter takes. It runs on whichever
  // thread saw the failure, hence the lock.
  static void record(std::string_view source, std::string_view what) noexcept {
    std::lock_guard lock(mutex());
    store().emplace_back(std::string(source), std::string(what));
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // Lives as long as the process and is not cleared between recorders. Tests therefore note the
  // size first and look only at what was added.
  static std::vector<std::pair<std::string, std::string>>& store() {
    static std::vector<std::pair<std::string, std::string>> s;
    return s;
  }
  TaskFailureReporter previous_;
};

// Opens a gate when the test leaves, so that a failed expectation never leaves a task blocked.
struct OpenOnExit {
  // Only a reference, so the gate has to be declared before this object and thus outlive it.
  CancelSignal& gate;
  ~OpenOnExit() { gate.fire(); }
};

// The default keep-alive is long, so that idle workers do not leave while a test is counting
// threads.
WorkerPool::Options options(std::size_t max_threads, std::chrono::milliseconds keep_alive = 30s) {
  return WorkerPool::Options{"test pool", max_threads, keep_alive};
}

TEST(WorkerPoolTest, GrowsWhileAllAreBusyUpToTheBoundThenQueues) {
  WorkerPool pool(options(3));
  CancelSignal gate;
  OpenOnExit open{gate};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.post([&] {
      started.fetch_add(1);
      gate.wait();
      finished.fetch_add(1);
    }));
  }
  // Five tasks meet a bound of three: three workers block on the gate and two tasks stay in the
  // queue.
  ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
  EXPECT_EQ(pool.thread_count(), 3u);
  EXPECT_EQ(pool.queued(), 2u);
  gate.fire();
  pool.wait_idle();
  EXPECT_EQ(finished.load(), 5);
  EXPECT_LE(pool.thread_count(), 3u);
}

TEST(WorkerPoolTest, AFreeWorkerIsReusedAndIdleWorkersLeaveAfterTheKeepAlive) {
  WorkerPool pool(options(8, 50ms));
  std::promise<std::thread::id> first;
  pool.post([&] { first.set_value(std::this_thread::get_id()); });
  auto first_id = first.get_future().get();
  // The promise is set inside the task, a moment before the worker is free. Posting without this
  // wait could find no idle worker and start a second thread.
  ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1; }));
  std::promise<std::thread::id> second;
  pool.post([&] { second.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(second.get_future().get(), first_id);
  EXPECT_EQ(pool.thread_count(), 1u);

  CancelSignal gate;
  OpenOnExit open{gate};
  for (int i = 0; i < 4; ++i) pool.post([&] { gate.wait(); });
  // All four tasks block, so the one idle worker is reused and three more are started.
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 4; }));
  gate.fire();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  // A pool that shrank to nothing grows again.
  std::promise<void> again;
  pool.post([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(20s), std::future_status::ready);
}

TEST(WorkerPoolTest, EscapingExceptionsAreReportedAndTheWorkerGoesOn) {
  // Declared before the pool, so it is still installed while the pool's destructor finishes the
  // workers.
  ReportRecorder recorder;
  const auto before = ReportRecorder::reports().size();
  // With a single worker the two failing tasks run in the order they were posted, which fixes the
  // order of their reports.
  WorkerPool pool(options(1));
  pool.post([] { throw std::runtime_error("boom"); });
  pool.post([] { throw 42; });
  std::promise<void> after;
  pool.post([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(20s), std::future_status::ready);
  // After this wait the failing tasks are fully done, so their reports can be counted.
  pool.wait_idle();
  auto reports = ReportRecorder::reports();
  ASSERT_EQ(reports.size(), before + 2);
  EXPECT_EQ(reports[before], std::make_pair(std::string("test pool"), std::string("boom")));
  EXPECT_EQ(reports[before + 1], std::make_pair(std::string("test pool"), std::string("unknown exception")));
}

TEST(WorkerPoolTest, DrainRunsWhatIsQueuedRefusesOutsideWorkAndJoins) {
  WorkerPool pool(options(1));
  CancelSignal gate;
  OpenOnExit open{gate};
  std::atomic<int> ran{0};
  std::atomic<bool> follow_up_accepted{true};
  // Occupies the only worker, so the three tasks posted next are still queued when the drain
  // begins.
  pool.post([&] { gate.wait(); });
  for (int i = 0; i < 3; ++i) {
    pool.post([&] {
      ran.fetch_add(1);
      // Follow-up work of a running task is still taken while the pool drains.
      if (!pool.post([&] { ran.fetch_add(1); })) follow_up_accepted.store(false);
    });
  }
  // drain() returns only when the work is done, and that work waits for the gate, so it needs a
  // thread of its own.
  auto draining = std::async(std::launch::async, [&] { pool.drain(); });
  // Waits until the drain has really begun. Without this the post below could come too early and
  // be accepted.
  EXPECT_TRUE(pool.stopping().wait_until(std::chrono::steady_clock::now() + 20s));
  EXPECT_FALSE(pool.post([] {}));
  gate.fire();
  EXPECT_EQ(draining.wait_for(20s), std::future_status::ready);
  // Three queued tasks and one follow-up from each of them.
  EXPECT_EQ(ran.load(), 6);
  EXPECT_TRUE(follow_up_accepted.load());
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_FALSE(pool.post([] {}));
  pool.drain();  // a second drain is a no-op
}

TEST(WorkerPoolTest, APoolReleasedInsideItsOwnTaskDrainsTheOthers) {
  auto pool = std::make_shared<WorkerPool>(options(4));
  CancelSignal other_may_end;
  std::atomic<bool> other_ended{false};
  pool->post([&] {
    other_may_end.wait();
    other_ended.store(true);
  });
  auto released = std::make_shared<std::promise<void>>();
  auto released_future = released->get_future();
  // The capture is a second owner of the pool, and the lambda is mutable so that it can let go of
  // it.
  pool->post([&other_may_end, released, owner = pool]() mutable {
    // Has to come before the reset. Destroying the pool waits for the other task, which would
    // otherwise still be blocked on this signal.
    other_may_end.fire();
    owner.reset();  // the last owner: the pool is destroyed on its own worker
    released->set_value();
  });
  pool.reset();
  EXPECT_EQ(released_future.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(other_ended.load());
}

TEST(TaskGroupTest, JoinWaitsForTheTasksAndAStoppedGroupRefusesMore) {
  auto pool = std::make_shared<WorkerPool>(options(4));
  TaskGroup group(pool, "test group");
  CancelSignal gate;
  OpenOnExit open{gate};
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(group.spawn([&] {
      gate.wait();
      ran.fetch_add(1);
    }));
  }
  EXPECT_TRUE(eventually([&] { return group.active() == 3; }));
  auto joined = std::async(std::launch::async, [&] { group.join(); });
  // Shows that join() really blocks while the gate is closed; the short timeout is the expected
  // result.
  EXPECT_EQ(joined.wait_for(50ms), std::future_status::timeout);
  gate.fire();
  EXPECT_EQ(joined.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ran.load(), 3);

  group.stop();
  EXPECT_TRUE(group.stop_signal().fired());
  // After stop() the group turns work away without running it, so the counter stays at 3.
  EXPECT_FALSE(group.spawn([&] { ran.fetch_add(1); }));
  group.join();
  EXPECT_EQ(ran.load(), 3);
}

TEST(TaskGroupTest, WorkTheDrainedPoolRefusesRunsOnTheCaller) {
  auto pool = std::make_shared<WorkerPool>(options(2));
  // Drained before the group is used, so the pool refuses whatever the group posts.
  pool->drain();
  TaskGroup group(pool, "test group");
  std::thread::id ran_on;
  // spawn() still reports success, because the refused work has already run by the time it
  // returns. That is why ran_on can be read straight away without a lock.
  EXPECT_TRUE(group.spawn([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  std::vector<std::function<void()>> batch;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) batch.emplace_back([&] { ran.fetch_add(1); });
  run_all(*pool, std::move(batch), "test batch");
  EXPECT_EQ(ran.load(), 3);
}

TEST(RunAllTest, ABatchFinishesWhenEveryWorkerIsTaken) {
  ReportRecorder recorder;
  const auto before = ReportRecorder::reports().size();
  WorkerPool pool(options(1));
  CancelSignal gate;
  OpenOnExit open{gate};
  pool.post([&] { gate.wait(); });  // the only worker is busy until the batch is done
  std::atomic<int> ran{0};
  std::vector<std::function<void()>> batch;
  for (int i = 0; i < 4; ++i) batch.emplace_back([&] { ran.fetch_add(1); });
  batch.emplace_back([] { throw std::runtime_error("check failed"); });
  // The one worker is held by the gate, so the batch can finish only if the thread calling run_all
  // does the work itself.
  auto done = std::async(std::launch::async, [&] { run_all(pool, std::move(batch), "test batch"); });
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ran.load(), 4);
  auto reports = ReportRecorder::reports();
  ASSERT_EQ(reports.size(), before + 1);
  // The report carries the name given to the batch, not the name of the pool.
  EXPECT_EQ(reports.back(), std::make_pair(std::string("test batch"), std::string("check failed")));
}

}  // namespace
}  // namespace qv
