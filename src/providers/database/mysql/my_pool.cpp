#include "providers/database/mysql/my_pool.hpp"

#include <vector>

namespace qv::my {

using Clock = std::chrono::steady_clock;

bool idle_probe_due(std::chrono::nanoseconds idle, std::chrono::milliseconds threshold) {
  auto idle_s = std::chrono::duration_cast<std::chrono::seconds>(idle);
  auto threshold_s = std::chrono::duration_cast<std::chrono::seconds>(threshold);
  if (idle_s != threshold_s) return idle_s > threshold_s;
  auto idle_sub = (idle - idle_s).count();
  auto threshold_sub =
      std::chrono::duration_cast<std::chrono::nanoseconds>(threshold - threshold_s).count();
  return idle_sub > threshold_sub;
}

MyLease::MyLease(std::shared_ptr<MyPool> pool, std::unique_ptr<MyConnection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

MyLease::MyLease(MyLease&& other) noexcept = default;

MyLease& MyLease::operator=(MyLease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

MyLease::~MyLease() { release(); }

std::unique_ptr<MyConnection> MyLease::detach() {
  if (conn_ && pool_) pool_->forget(conn_.get());
  pool_.reset();
  return std::move(conn_);
}

void MyLease::release() {
  if (conn_ && pool_) pool_->give_back(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

MyPool::MyPool(PoolSettings settings, Opener opener)
    : settings_(settings), opener_(std::move(opener)) {
  if (settings_.max_connections == 0) settings_.max_connections = 1;
}

MyPool::~MyPool() = default;

MyLease MyPool::acquire() {
  const auto deadline = Clock::now() + settings_.acquire_timeout;
  std::unique_lock lock(mutex_);
  while (true) {
    if (closed_) throw MyError(MyErrorKind::PoolClosed, "attempted to acquire a connection on a closed pool");
    while (!idle_.empty()) {
      std::unique_ptr<MyConnection> conn = std::move(idle_.back());
      idle_.pop_back();
      const auto now = Clock::now();
      const auto idle = now - conn->last_used();
      bool expired = now - conn->created_at() > settings_.max_lifetime ||
                     (idle > settings_.idle_timeout && total_ > settings_.min_connections);
      bool probe = !expired && (settings_.validate_on_borrow ||
                                idle_probe_due(idle, settings_.idle_probe_threshold));
      if (probe) {
        lock.unlock();
        bool alive = conn->ping();
        lock.lock();
        expired = !alive;
      }
      if (expired || closed_) {
        --total_;
        lock.unlock();
        conn.reset();
        lock.lock();
        cv_.notify_one();
        if (closed_) break;
        continue;
      }
      borrowed_.insert(conn.get());
      return MyLease(shared_from_this(), std::move(conn));
    }
    if (closed_) continue;
    if (total_ < settings_.max_connections) {
      ++total_;
      lock.unlock();
      std::unique_ptr<MyConnection> conn;
      try {
        conn = opener_();
      } catch (...) {
        lock.lock();
        --total_;
        cv_.notify_one();
        throw;
      }
      lock.lock();
      if (closed_) {
        --total_;
        lock.unlock();
        conn.reset();
        cv_.notify_all();
        throw MyError(MyErrorKind::PoolClosed, "attempted to acquire a connection on a closed pool");
      }
      borrowed_.insert(conn.get());
      return MyLease(shared_from_this(), std::move(conn));
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      bool can_take = !idle_.empty() || total_ < settings_.max_connections || closed_;
      if (!can_take) {
        throw MyError(MyErrorKind::PoolTimeout, "pool timed out while waiting for an open connection");
      }
    }
  }
}

void MyPool::give_back(std::unique_ptr<MyConnection> conn) {
  std::unique_lock lock(mutex_);
  borrowed_.erase(conn.get());
  if (closed_ || !conn->reusable()) {
    --total_;
    lock.unlock();
    conn.reset();
    cv_.notify_all();
    return;
  }
  conn->touch();
  idle_.push_back(std::move(conn));
  lock.unlock();
  cv_.notify_one();
}

void MyPool::forget(MyConnection* conn) {
  {
    std::lock_guard lock(mutex_);
    if (borrowed_.erase(conn) != 0) --total_;
  }
  cv_.notify_all();
}

void MyPool::close(std::chrono::milliseconds wait) {
  std::deque<std::unique_ptr<MyConnection>> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    total_ -= idle.size();
  }
  cv_.notify_all();
  idle.clear();
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, wait, [this] { return total_ == 0; });
}

bool MyPool::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t MyPool::open_connections() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t MyPool::idle_connections() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace qv::my
