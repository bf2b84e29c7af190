#include "runtime/timer_service.hpp"

#include <asio.hpp>
#include <thread>

#include "runtime/worker_pool.hpp"

namespace qv {

struct TimerService::Impl {
  explicit Impl(WorkerPool& p) : pool(p), guard(asio::make_work_guard(io)) {
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    guard.reset();
    io.stop();
    thread.join();
  }
  void schedule_every(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds interval,
                      std::shared_ptr<std::function<void()>> fn) {
    timer->expires_after(interval);
    timer->async_wait([this, timer, interval, fn](const asio::error_code& ec) {
      if (ec) return;
      pool.post([fn] { (*fn)(); });
      schedule_every(timer, interval, fn);
    });
  }

  WorkerPool& pool;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

TimerService::TimerService(WorkerPool& pool) : impl_(std::make_unique<Impl>(pool)) {}
TimerService::~TimerService() = default;

void TimerService::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([this, timer, fn = std::move(fn)](const asio::error_code& ec) mutable {
    if (!ec) impl_->pool.post(std::move(fn));
  });
}

void TimerService::every(std::chrono::milliseconds interval, std::function<void()> fn) {
  asio::post(impl_->io, [this, interval, fn = std::make_shared<std::function<void()>>(std::move(fn))] {
    impl_->schedule_every(std::make_shared<asio::steady_timer>(impl_->io), interval, fn);
  });
}

}  // namespace qv
