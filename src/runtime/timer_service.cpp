/*
 * Keeps timers on one io_context thread and passes their work to a WorkerPool when it falls due.
 * schedule() posts the new timer to that thread, arm() ties it to its cancel signal and starts the
 * first wait, and each expiry goes through hand_over(), which posts run_work() unless a run is
 * already under way. TimerWork, under its own lock, is shared by both sides; Impl's mutex guards
 * open, which decides whether anything more may be posted to the io_context.
 */
#include "runtime/timer_service.hpp"

#include <asio.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/task_failure.hpp"
#include "runtime/worker_pool.hpp"

namespace qv {

namespace {

// What a timer runs, shared by the timer and the pool tasks it posts (never the Asio timer
// itself, which must not outlive the io_context).
struct TimerWork {
  CancelSignalPtr signal;
  std::function<void()> fn;
  TimerService::MissedTicks missed = TimerService::MissedTicks::Skip;
  std::mutex mutex;
  bool running = false;
  std::size_t pending = 0;
};

void run_work(const std::shared_ptr<TimerWork>& work) {
  for (;;) {
    if (!work->signal->fired()) {
      try {
        work->fn();
      } catch (...) {
        report_task_failure("timer", std::current_exception());
      }
    }
    // The pending check and the clearing of running share one lock hold, so a tick is either
    // counted before it or finds running false and posts a new run. With RunLater, three ticks
    // missed during a run give three more runs back to back, unless a cancel comes first.
    std::lock_guard lock(work->mutex);
    if (work->pending > 0 && !work->signal->fired()) {
      --work->pending;
      continue;
    }
    work->pending = 0;
    work->running = false;
    return;
  }
}

}  // namespace

// Lives on the timer thread only.
struct TimerService::Timer {
  Timer(asio::io_context& io, std::shared_ptr<TimerWork> w, std::chrono::milliseconds i, bool r)
      : work(std::move(w)), timer(io), interval(i), repeating(r) {}
  std::shared_ptr<TimerWork> work;
  asio::steady_timer timer;
  std::chrono::milliseconds interval;
  bool repeating;
  CancelSignal::Subscription on_cancel;  // last: ended first, before the Asio timer goes
};

struct TimerService::Impl {
  explicit Impl(WorkerPool& p) : pool(p), guard(asio::make_work_guard(io)) {
    // Started in the constructor's body, when every member the thread uses already exists; the
    // work guard keeps run() from returning while no timer is armed.
    thread = std::thread([this] { io.run(); });
  }

  void arm(const std::shared_ptr<Timer>& timer, std::chrono::milliseconds first) {
    // Weak, because the timer owns the subscription: a shared pointer in the callback would keep
    // the timer alive through itself.
    std::weak_ptr<Timer> weak = timer;
    // A cancel stops the Asio timer at once, so that its work is released without waiting for
    // the expiry.
    timer->on_cancel = timer->work->signal->subscribe([this, weak] {
      std::lock_guard lock(mutex);
      if (!open) return;
      asio::post(io, [weak] {
        if (auto t = weak.lock()) t->timer.cancel();
      });
    });
    if (timer->work->signal->fired()) return;
    timer->timer.expires_after(first);
    wait(timer);
  }

  void wait(const std::shared_ptr<Timer>& timer) {
    timer->timer.async_wait([this, timer](const asio::error_code& ec) {
      // The pending handler holds the timer's shared pointer, so returning without a new wait lets
      // the timer go.
      if (ec || timer->work->signal->fired()) return;
      hand_over(timer->work);
      if (!timer->repeating) return;
      // Counted from the last expiry, not from now: with a 100 ms interval, a tick due at 100 and
      // handled at 130 is followed by one at 200, not 230.
      timer->timer.expires_at(timer->timer.expiry() + timer->interval);
      wait(timer);
    });
  }

  void hand_over(const std::shared_ptr<TimerWork>& work) {
    {
      std::lock_guard lock(work->mutex);
      if (work->running) {
        if (work->missed == MissedTicks::RunLater) ++work->pending;
        return;
      }
      work->running = true;
    }
    if (!pool.post([work] { run_work(work); })) {
      std::lock_guard lock(work->mutex);
      work->running = false;
    }
  }

  TimerHandle schedule(std::function<void()> fn, std::chrono::milliseconds first, std::chrono::milliseconds interval,
                       bool repeating, MissedTicks missed) {
    auto work = std::make_shared<TimerWork>();
    work->signal = make_cancel_signal();
    work->fn = std::move(fn);
    work->missed = missed;
    TimerHandle handle(work->signal);
    std::lock_guard lock(mutex);
    if (!open) {
      // Fired so that the handle returned reports cancelled() at once.
      work->signal->fire();
      return handle;
    }
    asio::post(io, [this, work, first, interval, repeating] {
      arm(std::make_shared<Timer>(io, work, interval, repeating), first);
    });
    return handle;
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (!open) return;
      open = false;
    }
    guard.reset();
    // Resetting the guard alone would leave run() waiting for armed timers to expire; stop() makes
    // it return without them, so the join is short.
    io.stop();
    if (thread.joinable()) thread.join();
  }

  WorkerPool& pool;
  // Declared before the io_context: cancel callbacks still running while the io_context
  // destroys its timers take this lock.
  std::mutex mutex;
  bool open = true;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
};

TimerService::TimerService(WorkerPool& pool) : impl_(std::make_unique<Impl>(pool)) {}

TimerService::~TimerService() { stop(); }

void TimerService::stop() { impl_->stop(); }

TimerHandle TimerService::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  return impl_->schedule(std::move(fn), delay, delay, false, MissedTicks::Skip);
}

TimerHandle TimerService::every(std::chrono::milliseconds interval, std::function<void()> fn, MissedTicks missed) {
  // An interval of zero would never move the expiry forward, and the timer would be due again
  // without pause; 1 ms is the least.
  if (interval.count() <= 0) interval = std::chrono::milliseconds(1);
  return impl_->schedule(std::move(fn), interval, interval, true, missed);
}

}  // namespace qv
