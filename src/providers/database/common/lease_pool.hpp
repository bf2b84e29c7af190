#pragma once
// A small pool of one engine's connections: minimum and maximum size, acquire time-out, idle
// time-out, maximum lifetime, and a probe of connections that sat idle too long (or of every
// connection when validate-on-borrow is set). A borrowed connection comes as a PoolLease that
// returns it on destruction; a connection that is not reusable (broken, inside a transaction
// block, or abandoned mid-statement) is closed instead of returned.
//
// `Conn` offers ping(), reusable(), mark_unusable(), created_at(), last_used() and touch(); a
// connection with cancel_token() has its running statement cancelled when the pool closes, one
// with reset_session() is reset on return when `reset_on_return` is set, one with stale() is
// closed without a probe whenever stale() answers true (at hand-out, after a probe, in reap()).
// reusable() is asked on return, and again after a reset, outside the pool's lock. `Errors`
// throws the engine's own error for a closed pool (closed()) and an acquire time-out
// (timed_out(), or timed_out(acquire_timeout) where the engine's error names it).
//
// Thread-safety: every member may be called from any thread. No lock is held while a connection
// is opened, probed or closed.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <type_traits>

#include "domain/database/statement_start.hpp"

namespace qv {

struct LeasePoolSettings {
  std::uint32_t min_connections = 1;
  std::uint32_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{10000};
  std::chrono::milliseconds idle_timeout{600000};
  std::chrono::milliseconds max_lifetime{1800000};
  bool validate_on_borrow = false;
  // Probe before hand-out when idle strictly longer than this (only without validate-on-borrow).
  std::chrono::milliseconds idle_probe_threshold{60000};
  // Reset the session before a returned connection goes back to the idle list, so that nothing
  // one borrower changed reaches the next; a failed reset closes the connection.
  bool reset_on_return = false;
  // Hand out the idle connection returned longest ago (else the one returned last).
  bool oldest_first = false;
  // The idle time-out spares the minimum number of connections (else it closes any idle one).
  bool idle_timeout_spares_minimum = true;
  // A failed open is retried, 50 ms apart, until the acquire time-out, and the last failure is
  // thrown then (also when the wait for a connection times out after one). Else the opener's
  // error is thrown at once.
  bool retry_open = false;
};

// Whether a connection idle for `idle` is pinged before hand-out: whole seconds compared first,
// then the rest.
bool idle_probe_due(std::chrono::nanoseconds idle, std::chrono::milliseconds threshold);

template <typename Conn, typename Errors>
class LeasePool;

namespace lease_pool_detail {
template <typename C>
concept Cancellable = requires(C& c) { c.cancel_token(); };
template <typename C>
concept MayGoStale = requires(C& c) {
  { c.stale() } -> std::convertible_to<bool>;
};
template <typename C>
bool stale(C& conn) {
  if constexpr (MayGoStale<C>) return conn.stale();
  return false;
}
// What the pool keeps of a borrowed connection to cancel its statement from another thread.
template <typename C>
struct CancelHandle {
  using type = std::nullptr_t;
};
template <Cancellable C>
struct CancelHandle<C> {
  using type = decltype(std::declval<C&>().cancel_token());
};
}  // namespace lease_pool_detail

template <typename Conn, typename Errors>
class PoolLease {
 public:
  using Pool = LeasePool<Conn, Errors>;

  PoolLease() = default;
  PoolLease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  PoolLease(PoolLease&&) noexcept = default;
  PoolLease& operator=(PoolLease&& other) noexcept {
    if (this != &other) {
      release();
      pool_ = std::move(other.pool_);
      conn_ = std::move(other.conn_);
    }
    return *this;
  }
  ~PoolLease() { release(); }

  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  explicit operator bool() const { return static_cast<bool>(conn_); }

  // Returns (or closes) the connection now.
  void release() {
    if (conn_ && pool_) pool_->give_back(std::move(conn_));
    conn_.reset();
    pool_.reset();
  }

  // Takes the connection out of the pool for good: it no longer counts against the maximum and
  // is never returned (a transaction's pinned connection).
  std::unique_ptr<Conn> detach() {
    if (conn_ && pool_) pool_->forget(conn_.get());
    pool_.reset();
    return std::move(conn_);
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

template <typename Conn, typename Errors>
class LeasePool : public std::enable_shared_from_this<LeasePool<Conn, Errors>> {
 public:
  using Lease = PoolLease<Conn, Errors>;
  using Opener = std::function<std::unique_ptr<Conn>()>;
  using Clock = std::chrono::steady_clock;
  using CancelHandle = typename lease_pool_detail::CancelHandle<Conn>::type;

  LeasePool(LeasePoolSettings settings, Opener opener) : settings_(settings), opener_(std::move(opener)) {
    if (settings_.max_connections == 0) settings_.max_connections = 1;
  }

  // Throws the engine's error: a closed pool, a time-out, or the opener's error; QUERY_002 when
  // the calling thread's statement was cancelled while it waited (ConnectionWait).
  Lease acquire() {
    ConnectionWait wait;
    Lease lease = take();
    wait.connected();
    return lease;
  }

  // An idle connection, or a new one when the maximum leaves room; an empty lease at once, with
  // no wait, when every connection is borrowed. Throws as acquire() does.
  Lease try_acquire() { return take(false); }

  // A connection of the pool's settings that the pool neither counts nor holds (a cancel that
  // must not wait for a free connection). Throws the opener's error.
  std::unique_ptr<Conn> open_outside() const { return opener_(); }

  // Marks the pool closed (waiters fail at once), closes the idle connections, cancels the
  // statements of borrowed connections that can be cancelled, and waits up to `wait` for them to
  // come back (each is closed as it returns). Idempotent.
  void close(std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    std::deque<std::unique_ptr<Conn>> idle;
    std::vector<CancelHandle> running;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      idle.swap(idle_);
      total_ -= idle.size();
      for (auto& [conn, token] : borrowed_) running.push_back(token);
    }
    cv_.notify_all();
    idle.clear();
    if constexpr (lease_pool_detail::Cancellable<Conn>) {
      for (auto& token : running) {
        if (token) token->cancel();
      }
    }
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, wait, [this] { return total_ == 0; });
  }

  // Cancels the statements of borrowed connections that can be cancelled; the pool stays open.
  void cancel_borrowed() {
    std::vector<CancelHandle> running;
    {
      std::lock_guard lock(mutex_);
      for (auto& [conn, token] : borrowed_) running.push_back(token);
    }
    if constexpr (lease_pool_detail::Cancellable<Conn>) {
      for (auto& token : running) {
        if (token) token->cancel();
      }
    }
  }

  // Calls `fn` with each borrowed connection under the pool's lock, so that none is returned or
  // closed meanwhile; `fn` may use only what the connection offers to other threads and must not
  // call back into the pool.
  template <typename F>
  void for_each_borrowed(F&& fn) {
    std::lock_guard lock(mutex_);
    for (auto& [conn, token] : borrowed_) fn(*conn);
  }

  // Opens the minimum number of connections into the idle list. Throws the opener's error (the
  // ones opened before stay).
  void fill() {
    for (std::uint32_t i = 0; i < settings_.min_connections; ++i) {
      std::unique_ptr<Conn> conn = opener_();
      {
        std::lock_guard lock(mutex_);
        ++total_;
        idle_.push_back(std::move(conn));
      }
      cv_.notify_one();
    }
  }

  // Housekeeping: closes idle connections past the idle time-out or the maximum lifetime (or
  // stale), then opens connections until the minimum are idle; a failed open is left to the
  // next round. Borrowed connections are not touched.
  void reap(Clock::time_point now = Clock::now()) {
    std::vector<std::unique_ptr<Conn>> gone;
    std::size_t wanted = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (expired(**it, now) || lease_pool_detail::stale(**it)) {
          gone.push_back(std::move(*it));
          it = idle_.erase(it);
          --total_;
        } else {
          ++it;
        }
      }
      if (idle_.size() < settings_.min_connections) {
        wanted = std::min<std::size_t>(settings_.min_connections - idle_.size(),
                                       settings_.max_connections - std::min<std::size_t>(total_, settings_.max_connections));
        total_ += wanted;
      }
    }
    gone.clear();
    for (std::size_t i = 0; i < wanted; ++i) {
      std::unique_ptr<Conn> conn;
      try {
        conn = opener_();
      } catch (...) {
        // The slot stays free: the next lease opens its own connection and answers why it cannot.
      }
      std::unique_lock lock(mutex_);
      if (!conn || closed_) {
        --total_;
      } else {
        idle_.push_back(std::move(conn));
      }
      lock.unlock();
      conn.reset();
      cv_.notify_one();
    }
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  const LeasePoolSettings& settings() const { return settings_; }
  std::size_t open_connections() const {
    std::lock_guard lock(mutex_);
    return total_;
  }
  std::size_t idle_connections() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  friend class PoolLease<Conn, Errors>;

  // Waits for an idle connection or room to open one, until the acquire time-out.
  Lease take(bool wait = true) {
    const auto deadline = Clock::now() + settings_.acquire_timeout;
    std::exception_ptr last_failure;
    std::unique_lock lock(mutex_);
    while (true) {
      if (closed_) Errors::closed();
      while (!idle_.empty()) {
        std::unique_ptr<Conn> conn;
        if (settings_.oldest_first) {
          conn = std::move(idle_.front());
          idle_.pop_front();
        } else {
          conn = std::move(idle_.back());
          idle_.pop_back();
        }
        const auto now = Clock::now();
        const auto idle = now - conn->last_used();
        bool expired = this->expired(*conn, now) || lease_pool_detail::stale(*conn);
        bool probe = !expired && (settings_.validate_on_borrow || idle_probe_due(idle, settings_.idle_probe_threshold));
        if (probe) {
          lock.unlock();
          bool alive = conn->ping();
          expired = !alive || lease_pool_detail::stale(*conn);
          lock.lock();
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
        return lend(std::move(conn));
      }
      if (closed_) continue;
      if (total_ < settings_.max_connections) {
        ++total_;
        lock.unlock();
        std::unique_ptr<Conn> conn;
        try {
          conn = opener_();
        } catch (...) {
          lock.lock();
          --total_;
          cv_.notify_one();
          if (!settings_.retry_open || Clock::now() >= deadline) throw;
          last_failure = std::current_exception();
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          lock.lock();
          continue;
        }
        lock.lock();
        if (closed_) {
          --total_;
          lock.unlock();
          conn.reset();
          cv_.notify_all();
          Errors::closed();
        }
        return lend(std::move(conn));
      }
      if (!wait) return Lease{};
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
        bool can_take = !idle_.empty() || total_ < settings_.max_connections || closed_;
        if (!can_take) {
          if (last_failure) std::rethrow_exception(last_failure);
          if constexpr (requires(std::chrono::milliseconds waited) { Errors::timed_out(waited); }) {
            Errors::timed_out(settings_.acquire_timeout);
          } else {
            Errors::timed_out();
          }
        }
      }
    }
  }

  // Past the maximum lifetime, or idle past the idle time-out. Called with the lock held.
  bool expired(Conn& conn, Clock::time_point now) const {
    return now - conn.created_at() > settings_.max_lifetime ||
           (now - conn.last_used() > settings_.idle_timeout &&
            (!settings_.idle_timeout_spares_minimum || total_ > settings_.min_connections));
  }

  // Called with the lock held.
  Lease lend(std::unique_ptr<Conn> conn) {
    CancelHandle token{};
    if constexpr (lease_pool_detail::Cancellable<Conn>) token = conn->cancel_token();
    borrowed_[conn.get()] = std::move(token);
    return Lease(this->shared_from_this(), std::move(conn));
  }

  void give_back(std::unique_ptr<Conn> conn) {
    // Asked before the reset too: a connection that is not reusable gets no reset statements.
    bool reusable = conn->reusable();
    if constexpr (requires(Conn& c) { c.reset_session(); }) {
      if (settings_.reset_on_return && reusable) {
        try {
          conn->reset_session();
        } catch (...) {
          conn->mark_unusable();
        }
        reusable = conn->reusable();
      }
    }
    std::unique_lock lock(mutex_);
    borrowed_.erase(conn.get());
    if (closed_ || !reusable) {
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

  void forget(Conn* conn) {
    {
      std::lock_guard lock(mutex_);
      if (borrowed_.erase(conn) != 0) --total_;
    }
    cv_.notify_all();
  }

  LeasePoolSettings settings_;
  Opener opener_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  std::unordered_map<Conn*, CancelHandle> borrowed_;
  std::size_t total_ = 0;  // idle + borrowed + being opened
  bool closed_ = false;
};

}  // namespace qv
