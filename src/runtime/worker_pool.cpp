#include "runtime/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/task_failure.hpp"

namespace qv {

struct WorkerPool::Core {
  explicit Core(Options o) : options(std::move(o)) {
    if (options.max_threads == 0) options.max_threads = 1;
  }

  Options options;
  mutable std::mutex mutex;
  std::condition_variable work_cv;  // workers wait for tasks
  std::condition_variable idle_cv;  // wait_idle() and drain() wait for the end of tasks
  std::deque<std::function<void()>> queue;
  std::unordered_map<std::thread::id, std::thread> workers;
  std::vector<std::thread> exited;  // left after the keep-alive; joined by the next post or drain
  std::size_t idle = 0;
  std::size_t running = 0;
  bool draining = false;  // outside work refused
  bool stopping = false;  // workers leave; every post refused
  bool drained = false;
  CancelSignal stopping_signal;
};

namespace {

// The pool whose worker the current thread is (each thread belongs to at most one pool).
thread_local const void* tl_pool_core = nullptr;

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads)
    : WorkerPool(Options{"worker pool", max_threads, std::chrono::milliseconds(30000)}) {}

WorkerPool::WorkerPool(Options options) : core_(std::make_shared<Core>(std::move(options))) {}

WorkerPool::~WorkerPool() { drain(); }

void WorkerPool::worker_loop(const std::shared_ptr<Core>& core) {
  tl_pool_core = core.get();
  std::unique_lock lock(core->mutex);
  for (;;) {
    if (core->queue.empty()) {
      if (core->stopping) return;  // drain() holds this thread's handle and joins it
      ++core->idle;
      const auto deadline = std::chrono::steady_clock::now() + core->options.keep_alive;
      bool woken = core->work_cv.wait_until(lock, deadline, [&] { return !core->queue.empty() || core->stopping; });
      --core->idle;
      if (!woken) {
        // Idle for the whole keep-alive: leave, handing the handle to whoever joins next.
        auto it = core->workers.find(std::this_thread::get_id());
        if (it != core->workers.end()) {
          core->exited.push_back(std::move(it->second));
          core->workers.erase(it);
        }
        return;
      }
      continue;
    }
    std::function<void()> task = std::move(core->queue.front());
    core->queue.pop_front();
    ++core->running;
    lock.unlock();
    try {
      task();
    } catch (...) {
      report_task_failure(core->options.name, std::current_exception());
    }
    try {
      task = nullptr;  // what the task captured is released outside the lock
    } catch (...) {
      report_task_failure(core->options.name, std::current_exception());
    }
    lock.lock();
    --core->running;
    if (core->queue.empty()) core->idle_cv.notify_all();
  }
}

bool WorkerPool::post(std::function<void()> task) {
  std::vector<std::thread> reap;
  bool accepted = false;
  bool wake = false;
  {
    std::lock_guard lock(core_->mutex);
    const bool own = tl_pool_core == core_.get();
    if (!core_->stopping && (!core_->draining || own)) {
      accepted = true;
      core_->queue.push_back(std::move(task));
      reap.swap(core_->exited);
      if (core_->idle >= core_->queue.size() || core_->workers.size() >= core_->options.max_threads) {
        wake = true;
      } else {
        try {
          std::thread thread([core = core_] { worker_loop(core); });
          auto id = thread.get_id();
          core_->workers.emplace(id, std::move(thread));
        } catch (const std::system_error&) {
          // No thread to be had now: the task waits for a worker that exists or comes later.
          report_task_failure(core_->options.name, std::current_exception());
          wake = true;
        }
      }
    }
  }
  // Woken after the lock is released, so the worker does not wake only to wait for it.
  if (wake) core_->work_cv.notify_one();
  for (auto& t : reap) t.join();
  return accepted;
}

void WorkerPool::wait_idle() {
  std::unique_lock lock(core_->mutex);
  core_->idle_cv.wait(lock, [&] { return core_->queue.empty() && core_->running == 0; });
}

void WorkerPool::drain() {
  const bool own = tl_pool_core == core_.get();
  std::unique_lock lock(core_->mutex);
  if (core_->draining) {
    if (!own) core_->idle_cv.wait(lock, [&] { return core_->drained; });
    return;
  }
  core_->draining = true;
  lock.unlock();
  core_->stopping_signal.fire();
  lock.lock();
  const std::size_t self = own ? 1 : 0;
  core_->idle_cv.wait(lock, [&] { return core_->queue.empty() && core_->running == self; });
  core_->stopping = true;
  std::vector<std::thread> threads;
  threads.reserve(core_->workers.size() + core_->exited.size());
  for (auto& [id, t] : core_->workers) threads.push_back(std::move(t));
  core_->workers.clear();
  for (auto& t : core_->exited) threads.push_back(std::move(t));
  core_->exited.clear();
  lock.unlock();
  core_->work_cv.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // released from its own task: it ends when that task returns
    } else {
      t.join();
    }
  }
  lock.lock();
  core_->drained = true;
  core_->idle_cv.notify_all();
}

const CancelSignal& WorkerPool::stopping() const { return core_->stopping_signal; }

const std::string& WorkerPool::name() const { return core_->options.name; }

std::size_t WorkerPool::max_threads() const { return core_->options.max_threads; }

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->workers.size();
}

std::size_t WorkerPool::idle_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->idle;
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(core_->mutex);
  return core_->queue.size();
}

bool WorkerPool::on_worker_thread() const { return tl_pool_core == core_.get(); }

}  // namespace qv
