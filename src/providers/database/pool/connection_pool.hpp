#pragma once
// The one registry of live database connections: one provider per connection id, the records
// needed to rebuild a dropped connection, its runtime state, and the locks that keep a reconnect
// or a disconnect from overlapping work on the same connection.
//
// Thread-safety: every member may be called from any thread. Each map is guarded by its own
// mutex, held for one map operation only; no map lock is held while a provider, the factory, the
// status listener or the provider hook is called. Lock order where locks nest: the connection's
// operation lock (exclusive side), then its key lock, then the provider's mutex; a rebuild takes
// the connection's reconnect mutex first.
//
// Threads: work that outlives its caller (a replaced provider closed once its statement ends, an
// abandoned health check, late lookups) runs in the pool's task group on the worker pool it is
// given (its own bounded pool when none is); the destructor stops the group and joins it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/connections/database_type.hpp"
#include "domain/database/connection_target.hpp"
#include "domain/database/provider_handle.hpp"
#include "domain/database/runtime.hpp"
#include "providers/database/factory/factory.hpp"
#include "providers/database/pool/key_locks.hpp"
#include "runtime/task_group.hpp"

namespace qv {

class WorkerPool;

// The pool's constants. Production uses the defaults; tests shorten them.
struct PoolTimings {
  std::uint64_t reconnect_initial_delay_ms = 1000;
  std::uint64_t reconnect_max_delay_ms = 30000;
  double reconnect_backoff_multiplier = 2.0;
  std::uint32_t reconnect_max_attempts = 5;
  bool auto_reconnect = true;
  std::uint64_t lease_duration_ms = 3600000;
  std::chrono::milliseconds heartbeat_interval{30000};
  std::chrono::milliseconds ping_timeout{10000};
  std::chrono::milliseconds exclusive_lock_timeout{2000};
  // Consecutive failed pings after which a connected connection counts as lost.
  std::uint32_t lost_after_failures = 3;
  // How long the exit path waits for a busy provider before leaving it.
  std::chrono::milliseconds exit_lock_timeout{5000};
};

// Everything needed to build the provider again without the application store.
struct PoolEntry {
  std::string target;
  ProviderOptions options;
  std::optional<std::string> current_database;
  // As settled for the kind when the entry was stored (settle_engine_options).
  std::optional<EngineOptions> engine_options;
  std::shared_ptr<ConnectionPreparer> preparer;
  DatabaseType database_type = DatabaseType::Postgresql;
  // Set by the pool when the entry is stored; a rebuild registers its provider only while the
  // entry it started from is still the stored one.
  std::uint64_t serial = 0;

  // Overwrites the secrets (the target may embed a password, the options a key password, the
  // preparer a decrypted connection).
  void wipe() noexcept;
};

struct ProviderEntry {
  ProviderHandle provider;
  std::shared_ptr<CancelHandle> cancel_handle;
};

struct ConnectRequest {
  std::optional<ProviderOptions> options;
  std::shared_ptr<ConnectionTunnel> tunnel;
  std::string connection_id;
  std::string target;
  // The options of the engines that read engine options; the engine's default when absent, and
  // dropped for the other engines.
  std::optional<EngineOptions> engine_options;
  std::shared_ptr<ConnectionPreparer> preparer;
  DatabaseType database_type = DatabaseType::Postgresql;
};

// The owned exclusive side of a connection's operation lock.
class OperationGuard {
 public:
  OperationGuard(std::shared_ptr<std::shared_timed_mutex> lock, bool exclusive)
      : lock_(std::move(lock)), exclusive_(exclusive) {}
  OperationGuard(OperationGuard&& other) noexcept
      : lock_(std::move(other.lock_)), exclusive_(other.exclusive_) {}
  OperationGuard& operator=(OperationGuard&&) = delete;
  OperationGuard(const OperationGuard&) = delete;
  ~OperationGuard();

 private:
  std::shared_ptr<std::shared_timed_mutex> lock_;
  bool exclusive_;
};

enum class HealthOutcome : std::uint8_t { Healthy, Unhealthy, Failed, TimedOut };
struct HealthResult {
  HealthOutcome outcome = HealthOutcome::Unhealthy;
  std::optional<AppError> error;  // for Failed
};

// Whether a failed connect keeps its entry for a later rebuild: not for a refused login.
bool keeps_entry_after_failed_connect(const AppError& error);
// What get_provider answers for a rebuild whose factory call failed.
AppError rebuild_failure_error(const AppError& failure);

class ConnectionPool;

// A connection of its own to another database of a stored connection, registered in the pool
// under an id of its own for one job; closed and forgotten when the lease goes.
class DatabaseLease {
 public:
  DatabaseLease(std::shared_ptr<ConnectionPool> pool, std::string id) : pool_(std::move(pool)), id_(std::move(id)) {}
  ~DatabaseLease();
  DatabaseLease(const DatabaseLease&) = delete;
  DatabaseLease& operator=(const DatabaseLease&) = delete;
  const std::string& id() const { return id_; }

 private:
  std::shared_ptr<ConnectionPool> pool_;
  std::string id_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using StatusListener = std::function<void(const RuntimeChange&)>;
  using ProviderHook = std::function<void(const std::string&)>;
  // The error for an id the pool cannot provide when the id is known elsewhere (a stored
  // connection that is not open); absent for an id nobody knows. Must not throw.
  using MissingProviderReason = std::function<std::optional<AppError>(const std::string&)>;

  explicit ConnectionPool(std::filesystem::path base_dir, ProviderFactory factory = create_provider,
                          PoolTimings timings = {}, std::shared_ptr<WorkerPool> workers = nullptr);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const PoolTimings& timings() const { return timings_; }
  const std::filesystem::path& base_dir() const { return base_dir_; }

  // Set-once slots; a second installation is ignored (answers false).
  bool set_status_listener(StatusListener listener);
  bool set_provider_hook(ProviderHook hook);
  bool set_missing_provider_reason(MissingProviderReason reason);

  // The live provider of the connection, rebuilding a connection in state error or disconnected
  // from its stored entry first (a lost server, a connect that could not reach it, an eviction).
  // A rebuild that fails answers its cause: CONN_011 with the driver's text (CONN_012 for a
  // refused login). CONN_002 "Connection not found" for an id with no provider and no stored
  // entry (never connected, disconnected by the user, or deleted); for an id the
  // missing-provider reason knows, CONN_002 with its message.
  ProviderHandle get_provider(const std::string& id);
  // The provider currently registered, without any rebuild or lock.
  ProviderHandle current_provider(const std::string& id) const;
  std::shared_ptr<CancelHandle> cancel_handle(const std::string& id) const;
  bool is_connected(const std::string& id);

  // Builds, opens and registers the connection's provider (a user connect or a test). A failed
  // open records the error; its entry is kept for a later rebuild unless the login was refused
  // (keeps_entry_after_failed_connect).
  void connect_and_register(ConnectRequest request);
  // One rebuild at a time per connection. True when the connection is usable now.
  // seen: the provider the caller found; when another connected one replaced it meanwhile, that
  // rebuild is the answer and nothing is checked again.
  bool reconnect_from_stored_config(const std::string& id, const ProviderHandle* seen = nullptr);
  // Registers the provider; a provider it replaces is disconnected in the background.
  void register_provider(const std::string& id, ProviderHandle provider);
  // User disconnect: exclusive operation lock (TX_007 after the time-out), key lock, close.
  void remove_connection(const std::string& id);
  OperationGuard lock_connection_exclusive(const std::string& id);
  // The shared side, held by an approved agent write while it runs.
  OperationGuard lock_connection_shared(const std::string& id);
  // Drops the tunnel, session and provider entries and the stored entry (wiped), then
  // disconnects the provider. Nothing is left to rebuild the connection from.
  void close_connection(const std::string& id);
  // A deleted connection: removes it as remove_connection does, then forgets its runtime
  // record and locks.
  void purge_connection(const std::string& id);
  // Maintenance: the connection is given up (key lock, provider removed, state disconnected);
  // its stored entry stays, so the next use rebuilds it.
  void evict_connection(const std::string& id);
  // Exit path: every registered provider is disconnected concurrently, failures ignored.
  void disconnect_all();

  // Runtime records.
  void set_runtime_state(const std::string& id, RuntimeState state, ChangeOrigin origin);
  void mark_connected(const std::string& id);
  void record_connection_error(const std::string& id, const std::string& message);
  void publish_runtime_change(const RuntimeChange& change) const;
  void reset_retry_counters(const std::string& id);
  std::optional<RuntimeInfo> runtime_info(const std::string& id) const;
  // Copies of every runtime record.
  std::vector<RuntimeInfo> list_runtime_info() const;
  // Runs fn on the record under its lock when it exists; answers whether it did.
  bool update_runtime(const std::string& id, const std::function<void(RuntimeInfo&)>& fn);
  // The change that describes the record now.
  static RuntimeChange change_of(const RuntimeInfo& info, ChangeOrigin origin);

  // Stored entries.
  bool has_entry(const std::string& id) const;
  std::optional<std::string> entry_target(const std::string& id) const;
  std::optional<std::string> entry_current_database(const std::string& id) const;
  bool set_current_database(const std::string& id, std::string database);
  // A connection of its own to `database`, built from the stored entry of `id` (same target,
  // credentials, TLS, tunnel and read-only mode) with only the database changed. Its runtime
  // changes are not published nor listed. Throws CONN_002 for an id with no stored entry, the rebuild's
  // error when it cannot connect, SCHEMA_004 when the database cannot be opened.
  std::shared_ptr<DatabaseLease> open_on_database(const std::string& id, const std::string& database);
  // The registry row of the entry's engine; null for an id with no stored entry.
  const EngineInfo* engine_of(const std::string& id) const;
  // The reach of the entry's engine; none for an id with no stored entry.
  std::optional<NamedDatabaseReach> named_database_reach(const std::string& id) const;
  // For a job naming `database`: on an engine whose session works on its own database only
  // (the row's `named_database` is SessionOnly), a lease on that database when it is another one
  // than the connection's; null otherwise.
  std::shared_ptr<DatabaseLease> lease_for_named_database(const std::string& id, const std::string& database);
  // For the caller's own statements naming `database`: a lease on that database when it is
  // another one than the connection's, on every engine whose commands do not each name their
  // database (the row's `named_database` is not EveryCommand); null otherwise.
  std::shared_ptr<DatabaseLease> lease_for_statements(const std::string& id, const std::string& database);

  // The registered providers, a snapshot.
  std::vector<std::string> provider_ids() const;
  // The ids of the stored entries `pick` chooses; called under the entries' lock, so `pick` must
  // not call the pool.
  std::vector<std::string> entry_ids_where(const std::function<bool(const PoolEntry&)>& pick) const;
  // Gives up every connection whose target is that file ("sqlite://<path>"), so no open handle
  // keeps using a file about to be replaced; the stored entries stay, the next use reopens it.
  void evict_connections_on_file(const std::string& file);
  std::vector<std::pair<std::string, ProviderHandle>> provider_snapshot() const;
  bool has_tunnel(const std::string& id) const;

  KeyLockRegistry& key_locks() { return key_locks_; }
  KeyLockRegistry& session_locks() { return session_locks_; }
  void set_session_connection(const std::string& id, std::string session_id);
  std::optional<std::string> session_connection(const std::string& id) const;
  void clear_session_connection(const std::string& id);

  // Back-off delay for a retry count of n: min(max, initial x multiplier^n), truncated.
  std::uint64_t backoff_delay_ms(std::uint32_t retry_count) const;
  // Runs health_check on the locked provider under the ping time-out. A check that does not
  // answer in time is abandoned: it finishes in the background and then releases the lock.
  HealthResult run_health_check(ProviderGuard guard, std::chrono::milliseconds timeout);
  // Work that must outlive its caller (joined when the pool goes).
  TaskGroup& background() { return background_; }
  WorkerPool& workers() const { return *workers_; }

 private:
  // reconnect_from_stored_config, with the factory's error of a failed rebuild in *failure.
  bool rebuild_from_entry(const std::string& id, const ProviderHandle* seen, std::optional<AppError>* failure);
  std::shared_ptr<std::mutex> reconnect_lock(const std::string& id);
  std::shared_ptr<std::shared_timed_mutex> operation_lock(const std::string& id);
  void retire_provider(ProviderHandle provider);
  void call_provider_hook(const std::string& id) const;
  void store_entry(const std::string& id, PoolEntry entry);
  void erase_entry(const std::string& id);
  void set_tunnel(const std::string& id, std::shared_ptr<ConnectionTunnel> tunnel);
  std::shared_ptr<ConnectionTunnel> take_tunnel(const std::string& id);
  std::optional<ProviderEntry> take_provider(const std::string& id);
  RuntimeChange with_record(const std::string& id, const std::function<void(RuntimeInfo&)>& fn);

  std::filesystem::path base_dir_;
  ProviderFactory factory_;
  PoolTimings timings_;

  mutable std::mutex providers_mutex_;
  std::unordered_map<std::string, ProviderEntry> providers_;
  mutable std::mutex runtime_mutex_;
  std::unordered_map<std::string, RuntimeInfo> runtime_;
  mutable std::mutex entries_mutex_;
  std::unordered_map<std::string, PoolEntry> entries_;
  std::uint64_t next_entry_serial_ = 1;
  mutable std::mutex tunnels_mutex_;
  std::unordered_map<std::string, std::shared_ptr<ConnectionTunnel>> tunnels_;
  mutable std::mutex sessions_mutex_;
  std::unordered_map<std::string, std::string> session_connections_;
  mutable std::mutex locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> reconnect_locks_;
  std::unordered_map<std::string, std::shared_ptr<std::shared_timed_mutex>> operation_locks_;
  KeyLockRegistry key_locks_;
  KeyLockRegistry session_locks_;

  mutable std::mutex slots_mutex_;
  friend class DatabaseLease;
  std::shared_ptr<const StatusListener> status_listener_;
  std::unordered_set<std::string> quiet_ids_;
  std::shared_ptr<const ProviderHook> provider_hook_;
  std::shared_ptr<const MissingProviderReason> missing_reason_;

  std::shared_ptr<WorkerPool> workers_;
  // Last: joined first, while everything its tasks use is still there.
  TaskGroup background_;
};

}  // namespace qv
