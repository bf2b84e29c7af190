#pragma once
// Pooled TDS connections with their health record, on the shared lease pool: stale ones are
// retired by a death counter (a connection opened before the latest observed connection death
// is closed at its next checkout without a query), the connection returned longest ago goes out
// first, and a checkout of a connection idle more than 60 s (or every checkout with
// validate-on-borrow) runs "SELECT 1" first. A failed open is retried until the checkout
// time-out.
//
// Thread-safety: the pool's members may be called from any thread; a checked-out
// MssqlConnection is used by one thread at a time (send_attention/sever of its TdsConnection
// excepted). The death counter is atomic.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/common/lease_pool.hpp"
#include "providers/database/mssql/tds_connection.hpp"

namespace qv::ms {

struct ConnectionFault {
  enum class Code : std::uint8_t { IoFailure = 0, FatalServerError = 1, FailedValidation = 2, Healthy = 3, Suspect = 5 };
  Code code = Code::Healthy;
  std::int32_t number = 0;
  std::uint8_t cls = 0;
  bool dead() const { return code == Code::IoFailure || code == Code::FatalServerError || code == Code::FailedValidation; }
};

struct MssqlConnection {
  using Clock = std::chrono::steady_clock;
  using Probe = std::function<void(MssqlConnection&)>;

  std::unique_ptr<TdsConnection> tds;
  Clock::time_point opened_at;
  Clock::time_point last_returned_at;
  std::uint64_t opened_in_epoch = 0;
  ConnectionFault fault;
  bool request_in_flight = false;
  bool session_override_active = false;
  bool death_counted = false;
  // The session's database as DB_NAME() answered, while the server reports no change of it.
  std::optional<std::string> known_database;
  std::uint64_t known_database_at = 0;
  // Set by the pool that opened it: the death counter it shares and its validity query.
  std::shared_ptr<std::atomic<std::uint64_t>> epoch;
  std::shared_ptr<const Probe> probe;

  // ---- the pool's view ----
  // The validity query; a failure marks the connection and counts its death.
  bool ping();
  // The return check (it also counts a death once).
  bool reusable();
  // Opened before the latest observed connection death.
  bool stale() const { return epoch && opened_in_epoch < epoch->load(); }
  Clock::time_point created_at() const { return opened_at; }
  Clock::time_point last_used() const { return last_returned_at; }
  void touch() { last_returned_at = Clock::now(); }
  void mark_unusable() {
    if (fault.code == ConnectionFault::Code::Healthy) fault.code = ConnectionFault::Code::Suspect;
  }
};

enum class ErrorClass : std::uint8_t { Ordinary, IoFailure, FatalServerError, ClientError };
ErrorClass classify_tds_error(const TdsError& error);
void begin_request(MssqlConnection& conn);
void record_request_outcome(MssqlConnection& conn, const TdsError* error);
// Runs one batch (or, with params, one sp_executesql call) to its end and records its outcome on
// the connection. Throws TdsException.
std::vector<TdsResultSet> run_request(MssqlConnection& conn, std::string_view sql, const std::vector<TdsParam>* params);
bool is_connection_lost(MssqlConnection& conn, const TdsError& error);
// Whether the return check closes the connection (also counts its death once).
bool has_broken(MssqlConnection& conn, std::atomic<std::uint64_t>& death_epoch);

// Thrown by checkout: the pool's time-out or the connection error.
class PoolError : public std::exception {
 public:
  explicit PoolError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

struct MsPoolErrors {
  [[noreturn]] static void closed();
  [[noreturn]] static void timed_out(std::chrono::milliseconds waited);
};

using PoolSettings = LeasePoolSettings;
using PooledConnection = PoolLease<MssqlConnection, MsPoolErrors>;

class MssqlPool : public LeasePool<MssqlConnection, MsPoolErrors> {
 public:
  using Opener = std::function<std::unique_ptr<TdsConnection>()>;
  // The validity query; throws TdsException.
  using Probe = MssqlConnection::Probe;

  MssqlPool(PoolSettings settings, Opener opener, Probe probe,
            std::shared_ptr<std::atomic<std::uint64_t>> death_epoch);
  // fill() throws TdsException; reap() closes idle connections past the idle time-out, the
  // maximum lifetime or the latest death, then tops the idle ones up to the minimum.

  // Throws PoolError; QUERY_002 when the calling thread's statement was cancelled while it
  // waited (ConnectionWait).
  PooledConnection checkout();
  // Closes the idle connections; borrowed ones are closed as they come back (no wait).
  void close();
  std::atomic<std::uint64_t>& death_epoch() { return *epoch_; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> epoch_;
};

}  // namespace qv::ms
