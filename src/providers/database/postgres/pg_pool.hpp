#pragma once
// A small pool of PgConnections: minimum and maximum size, acquire time-out, idle time-out,
// maximum lifetime, and a probe of connections that sat idle too long (or of every connection
// when validate-on-borrow is set). A borrowed connection comes as a PgLease that returns it on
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

#include "providers/database/postgres/pg_client.hpp"

namespace qv::pg {

struct PoolSettings {
  std::uint32_t min_connections = 1;
  std::uint32_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{10000};
  std::chrono::milliseconds idle_timeout{600000};
  std::chrono::milliseconds max_lifetime{1800000};
  bool validate_on_borrow = false;
  // Probe before hand-out when idle strictly longer than this (only without validate-on-borrow).
  std::chrono::milliseconds idle_probe_threshold{60000};
  // Reset the session (PgConnection::reset_session) before a returned connection goes back to
  // the idle list, so that nothing one borrower changed reaches the next; a failed reset closes
  // the connection.
  bool reset_on_return = false;
};

// Whether a connection idle for `idle` is pinged before hand-out.
bool idle_probe_due(std::chrono::nanoseconds idle, std::chrono::milliseconds threshold);

class PgPool;

class PgLease {
 public:
  PgLease() = default;
  PgLease(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConnection> conn);
  PgLease(PgLease&&) noexcept;
  PgLease& operator=(PgLease&&) noexcept;
  ~PgLease();

  PgConnection* operator->() const { return conn_.get(); }
  PgConnection& operator*() const { return *conn_; }
  explicit operator bool() const { return static_cast<bool>(conn_); }
  // Returns (or closes) the connection now.
  void release();

 private:
  std::shared_ptr<PgPool> pool_;
  std::unique_ptr<PgConnection> conn_;
};

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  using Opener = std::function<std::unique_ptr<PgConnection>()>;

  PgPool(PoolSettings settings, Opener opener);
  ~PgPool();

  // Throws PgError: PoolTimeout, PoolClosed, or the opener's error.
  PgLease acquire();
  // Marks the pool closed (waiters fail at once), asks the server to cancel the statements of
  // borrowed connections, and waits up to `wait` for them to come back. Idempotent.
  void close(std::chrono::milliseconds wait = std::chrono::milliseconds(10000));
  bool closed() const;
  const PoolSettings& settings() const { return settings_; }
  std::size_t open_connections() const;
  std::size_t idle_connections() const;

 private:
  friend class PgLease;
  void give_back(std::unique_ptr<PgConnection> conn);

  PoolSettings settings_;
  Opener opener_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<PgConnection>> idle_;
  std::unordered_map<PgConnection*, std::shared_ptr<CancelToken>> borrowed_;
  std::size_t total_ = 0;  // idle + borrowed + being opened
  bool closed_ = false;
};

}  // namespace qv::pg
