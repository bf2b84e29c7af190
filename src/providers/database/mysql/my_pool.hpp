#pragma once
// A small pool of MyConnections: minimum and maximum size, acquire time-out, idle time-out,
// maximum lifetime, and a probe of connections that sat idle too long (or of every connection
// when validate-on-borrow is set). A borrowed connection comes as a MyLease that returns it on
// destruction; a connection that is not reusable (broken, inside a transaction block, or
// abandoned mid-statement) is closed instead of returned.
//
// Thread-safety: every member may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "providers/database/mysql/my_client.hpp"

namespace qv::my {

struct PoolSettings {
  std::uint32_t min_connections = 1;
  std::uint32_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{10000};
  std::chrono::milliseconds idle_timeout{600000};
  std::chrono::milliseconds max_lifetime{1800000};
  bool validate_on_borrow = false;
  // Probe before hand-out when idle strictly longer than this (only without validate-on-borrow).
  std::chrono::milliseconds idle_probe_threshold{60000};
};

// Whether a connection idle for `idle` is pinged before hand-out.
bool idle_probe_due(std::chrono::nanoseconds idle, std::chrono::milliseconds threshold);

class MyPool;

class MyLease {
 public:
  MyLease() = default;
  MyLease(std::shared_ptr<MyPool> pool, std::unique_ptr<MyConnection> conn);
  MyLease(MyLease&&) noexcept;
  MyLease& operator=(MyLease&&) noexcept;
  ~MyLease();

  MyConnection* operator->() const { return conn_.get(); }
  MyConnection& operator*() const { return *conn_; }
  explicit operator bool() const { return static_cast<bool>(conn_); }
  // Returns (or closes) the connection now.
  void release();
  // Takes the connection out of the pool for good: it no longer counts against the maximum and
  // is never returned (a transaction's pinned connection).
  std::unique_ptr<MyConnection> detach();

 private:
  std::shared_ptr<MyPool> pool_;
  std::unique_ptr<MyConnection> conn_;
};

class MyPool : public std::enable_shared_from_this<MyPool> {
 public:
  using Opener = std::function<std::unique_ptr<MyConnection>()>;

  MyPool(PoolSettings settings, Opener opener);
  ~MyPool();

  // Throws MyError: PoolTimeout, PoolClosed, or the opener's error.
  MyLease acquire();
  // Marks the pool closed (waiters fail at once), closes the idle connections and waits up to
  // `wait` for the borrowed ones to come back (each is closed as it returns). Idempotent.
  void close(std::chrono::milliseconds wait = std::chrono::milliseconds(10000));
  bool closed() const;
  const PoolSettings& settings() const { return settings_; }
  std::size_t open_connections() const;
  std::size_t idle_connections() const;

 private:
  friend class MyLease;
  void give_back(std::unique_ptr<MyConnection> conn);
  void forget(MyConnection* conn);

  PoolSettings settings_;
  Opener opener_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<MyConnection>> idle_;
  std::unordered_set<MyConnection*> borrowed_;
  std::size_t total_ = 0;  // idle + borrowed + being opened
  bool closed_ = false;
};

}  // namespace qv::my
