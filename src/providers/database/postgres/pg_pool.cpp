/*
 * Lends connections out as leases and takes them back when a lease is released or destroyed.
 * total_ counts idle, borrowed, probed and still-opening connections, and acquire keeps it within
 * the maximum. Pings, opens, resets and cancels run without the mutex, so code that locks again
 * rechecks closed_. Acquirers and close wait on the same condition variable.
 */
#include "providers/database/postgres/pg_pool.hpp"

#include <vector>

namespace qv::pg {

using Clock = std::chrono::steady_clock;

// Compares whole seconds first, then the remainder, so a very large threshold is never converted
// to nanoseconds, which could overflow. With a 30000 ms threshold, 30.0005 s idle is due; exactly
// 30 s is not.
bool idle_probe_due(std::chrono::nanoseconds idle, std::chrono::milliseconds threshold) {
  auto idle_s = std::chrono::duration_cast<std::chrono::seconds>(idle);
  auto threshold_s = std::chrono::duration_cast<std::chrono::seconds>(threshold);
  if (idle_s != threshold_s) return idle_s > threshold_s;
  auto idle_sub = (idle - idle_s).count();
  auto threshold_sub =
      std::chrono::duration_cast<std::chrono::nanoseconds>(threshold - threshold_s).count();
  return idle_sub > threshold_sub;
}

PgLease::PgLease(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConnection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

// Leaves the source without pool and connection, so its destructor returns nothing.
PgLease::PgLease(PgLease&& other) noexcept = default;

PgLease& PgLease::operator=(PgLease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PgLease::~PgLease() { release(); }

void PgLease::release() {
  if (conn_ && pool_) pool_->give_back(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

PgPool::PgPool(PoolSettings settings, Opener opener)
    : settings_(settings), opener_(std::move(opener)) {
  // With a maximum of zero, acquire could never open a connection and would only time out.
  if (settings_.max_connections == 0) settings_.max_connections = 1;
}

PgPool::~PgPool() = default;

PgLease PgPool::acquire() {
  const auto deadline = Clock::now() + settings_.acquire_timeout;
  std::unique_lock lock(mutex_);
  while (true) {
    if (closed_) throw PgError(PgErrorKind::PoolClosed, "attempted to acquire a connection on a closed pool");
    while (!idle_.empty()) {
      // Takes the most recently returned connection.
      std::unique_ptr<PgConnection> conn = std::move(idle_.back());
      idle_.pop_back();
      const auto now = Clock::now();
      const auto idle = now - conn->last_used();
      // Age always retires a connection, idleness only above the minimum: with a minimum of 2, the
      // third idle one goes and the next stays.
      bool expired = now - conn->created_at() > settings_.max_lifetime ||
                     (idle > settings_.idle_timeout && total_ > settings_.min_connections);
      bool probe = !expired && (settings_.validate_on_borrow ||
                                idle_probe_due(idle, settings_.idle_probe_threshold));
      if (probe) {
        // The connection is in neither list during the ping but still counts in total_, so nobody
        // opens one in its place.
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
        // Leads back to the top of the outer loop, which throws PoolClosed.
        if (closed_) break;
        continue;
      }
      borrowed_[conn.get()] = conn->cancel_token();
      return PgLease(shared_from_this(), std::move(conn));
    }
    if (closed_) continue;
    if (total_ < settings_.max_connections) {
      // Reserves the slot before unlocking, so concurrent callers cannot exceed the maximum. A
      // failed open gives it back and wakes one waiter.
      ++total_;
      lock.unlock();
      std::unique_ptr<PgConnection> conn;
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
        throw PgError(PgErrorKind::PoolClosed, "attempted to acquire a connection on a closed pool");
      }
      borrowed_[conn.get()] = conn->cancel_token();
      return PgLease(shared_from_this(), std::move(conn));
    }
    // A connection may have come free just at the deadline, so a timeout throws only if there is
    // still nothing to take.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      bool can_take = !idle_.empty() || total_ < settings_.max_connections || closed_;
      if (!can_take) {
        throw PgError(PgErrorKind::PoolTimeout, "pool timed out while waiting for an open connection");
      }
    }
  }
}

void PgPool::give_back(std::unique_ptr<PgConnection> conn) {
  if (settings_.reset_on_return && conn->reusable()) {
    try {
      conn->reset_session();
    } catch (...) {
      // The error stops here because leases return connections from their destructor; the
      // connection is dropped below.
      conn->mark_unusable();
    }
  }
  std::unique_lock lock(mutex_);
  // Removed before anyone else can borrow it, so close finds no stale token.
  borrowed_.erase(conn.get());
  if (closed_ || !conn->reusable()) {
    --total_;
    lock.unlock();
    conn.reset();
    // Wakes everyone, as close may be waiting for total_ to reach zero alongside acquirers wanting
    // the slot.
    cv_.notify_all();
    return;
  }
  conn->touch();
  idle_.push_back(std::move(conn));
  lock.unlock();
  cv_.notify_one();
}

void PgPool::close(std::chrono::milliseconds wait) {
  std::deque<std::unique_ptr<PgConnection>> idle;
  std::vector<std::shared_ptr<CancelToken>> running;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    // With 5 open and 3 idle, 2 remain; give_back drops those as their leases end.
    total_ -= idle.size();
    for (auto& [conn, token] : borrowed_) running.push_back(token);
  }
  cv_.notify_all();
  idle.clear();
  for (auto& token : running) {
    if (token) token->cancel();
  }
  std::unique_lock lock(mutex_);
  // Returns once all are gone or the wait runs out, whichever comes first.
  cv_.wait_for(lock, wait, [this] { return total_ == 0; });
}

bool PgPool::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t PgPool::open_connections() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t PgPool::idle_connections() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace qv::pg
