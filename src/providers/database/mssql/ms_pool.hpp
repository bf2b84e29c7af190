#pragma once
// Pooled TDS connections with their health record, and the pool that retires stale ones by a
// death counter: a connection opened before the latest observed connection death is closed at
// its next checkout without a query. A checkout of a connection idle more than 60 s (or every
// checkout with validate-on-borrow) runs "SELECT 1" first.
//
// Thread-safety: the pool's members may be called from any thread; a checked-out
// MssqlConnection is used by one thread at a time (send_attention/sever of its TdsConnection
// excepted). The death counter is atomic.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "providers/database/mssql/ms_client.hpp"

namespace qv::ms {

struct ConnectionFault {
  enum class Code : std::uint8_t { IoFailure = 0, FatalServerError = 1, FailedValidation = 2, Healthy = 3, Suspect = 5 };
  Code code = Code::Healthy;
  std::int32_t number = 0;
  std::uint8_t cls = 0;
  bool dead() const { return code == Code::IoFailure || code == Code::FatalServerError || code == Code::FailedValidation; }
};

struct MssqlConnection {
  std::unique_ptr<TdsConnection> tds;
  std::chrono::steady_clock::time_point opened_at;
  std::chrono::steady_clock::time_point last_returned_at;
  std::uint64_t opened_in_epoch = 0;
  ConnectionFault fault;
  bool request_in_flight = false;
  bool session_override_active = false;
  bool death_counted = false;
};

enum class ErrorClass : std::uint8_t { Ordinary, IoFailure, FatalServerError, ClientError };
ErrorClass classify_tds_error(const TdsError& error);
void begin_request(MssqlConnection& conn);
void record_request_outcome(MssqlConnection& conn, const TdsError* error);
bool is_connection_lost(MssqlConnection& conn, const TdsError& error);
// Whether the return check closes the connection (also counts its death once).
bool has_broken(MssqlConnection& conn, std::atomic<std::uint64_t>& death_epoch);

struct PoolSettings {
  std::uint32_t min_connections = 1;
  std::uint32_t max_connections = 10;
  std::chrono::milliseconds checkout_timeout{10000};
  std::chrono::milliseconds idle_timeout{600000};
  std::chrono::milliseconds max_lifetime{1800000};
  std::chrono::milliseconds idle_threshold{60000};
  bool validate_on_borrow = false;
};

class MssqlPool;

class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(std::shared_ptr<MssqlPool> pool, std::unique_ptr<MssqlConnection> conn);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();
  MssqlConnection* operator->() const { return conn_.get(); }
  MssqlConnection& operator*() const { return *conn_; }
  explicit operator bool() const { return static_cast<bool>(conn_); }
  // Returns the connection now (the return check decides whether it is kept).
  void release();

 private:
  std::shared_ptr<MssqlPool> pool_;
  std::unique_ptr<MssqlConnection> conn_;
};

// Thrown by checkout: the pool's time-out or the connection error.
class PoolError : public std::exception {
 public:
  explicit PoolError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

class MssqlPool : public std::enable_shared_from_this<MssqlPool> {
 public:
  using Opener = std::function<std::unique_ptr<TdsConnection>()>;
  // The validity query; throws TdsException.
  using Probe = std::function<void(MssqlConnection&)>;

  MssqlPool(PoolSettings settings, Opener opener, Probe probe,
            std::shared_ptr<std::atomic<std::uint64_t>> death_epoch);
  // Opens the minimum number of connections. Throws TdsException.
  void fill();
  // Throws PoolError; QUERY_002 when the calling thread's statement was cancelled while it
  // waited (ConnectionWait).
  PooledConnection checkout();
  void close();
  // Housekeeping: closes idle connections past the idle time-out or the maximum lifetime, then
  // opens connections until the minimum are idle (a failure to open is left to the next round).
  void reap(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  std::size_t open_connections() const;
  std::size_t idle_connections() const;
  std::atomic<std::uint64_t>& death_epoch() { return *epoch_; }

 private:
  // The wait for an idle connection or room to open one.
  PooledConnection wait_for_connection();
  friend class PooledConnection;
  void give_back(std::unique_ptr<MssqlConnection> conn);
  std::unique_ptr<MssqlConnection> open_one();
  bool valid(MssqlConnection& conn, std::string& reason);

  PoolSettings settings_;
  Opener opener_;
  Probe probe_;
  std::shared_ptr<std::atomic<std::uint64_t>> epoch_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<MssqlConnection>> idle_;  // front: returned longest ago
  std::size_t total_ = 0;
  bool closed_ = false;
};

}  // namespace qv::ms
