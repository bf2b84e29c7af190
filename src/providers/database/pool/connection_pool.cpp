/*
 * Keeps a live provider per connection id beside the stored entry that can rebuild it, and
 * publishes runtime state changes. connect_and_register creates the provider and stores the entry;
 * get_provider hands out that provider or goes through rebuild_from_entry, which pings the old one
 * and creates a new one if the ping fails. Closing drops the stored entry, so a new connect is
 * needed, while evicting keeps it for the next use. The maps have separate mutexes held for short
 * lookups and swaps, not while a provider is locked. Longer locks nest in this order: operation
 * lock, key lock, provider lock.
 */
#include "providers/database/pool/connection_pool.hpp"

#include <cmath>
#include <condition_variable>
#include <limits>

#include "domain/connections/host_key_prompt.hpp"
#include "providers/database/factory/engine_registry.hpp"
#include "runtime/worker_pool.hpp"
#include "support/errors/errors.hpp"
#include "support/sql/dialect.hpp"

namespace qv {

// Wipes the preparer object itself, not just this reference to it. A copy that shares its preparer
// with an entry still in use must reset the pointer before calling this, as store_entry and
// rebuild_from_entry do.
void PoolEntry::wipe() noexcept {
  wipe_string(target);
  options.wipe();
  if (preparer) {
    preparer->wipe();
    preparer.reset();
  }
}

// The unlock has to match the mode the lock was taken in, because a shared mutex gives undefined
// behaviour when released in the other mode. A guard without a lock does nothing.
OperationGuard::~OperationGuard() {
  if (!lock_) return;
  if (exclusive_) {
    lock_->unlock();
  } else {
    lock_->unlock_shared();
  }
}

namespace {

std::shared_ptr<WorkerPool> own_workers_unless(std::shared_ptr<WorkerPool> given) {
  if (given) return given;
  return std::make_shared<WorkerPool>(
      WorkerPool::Options{"connection pool", 64, std::chrono::milliseconds(10000)});
}

}  // namespace

// background_ is built from the member workers_, since the parameter has already been moved from.
// workers_ must therefore stay declared before background_ in the class, as members are
// initialised in declaration order.
ConnectionPool::ConnectionPool(std::filesystem::path base_dir, ProviderFactory factory,
                               PoolTimings timings, std::shared_ptr<WorkerPool> workers)
    : base_dir_(std::move(base_dir)),
      factory_(std::move(factory)),
      timings_(timings),
      workers_(own_workers_unless(std::move(workers))),
      background_(workers_, "connection pool") {}

// Background work is stopped before the entries are wiped. The explicit wipe overwrites targets
// and options, which plain destruction would leave readable in freed memory.
ConnectionPool::~ConnectionPool() {
  background_.stop();
  std::lock_guard lock(entries_mutex_);
  for (auto& [id, entry] : entries_) entry.wipe();
}

// The first listener wins and later calls return false. Even an empty function takes the slot,
// which is why publish_runtime_change checks both the pointer and the function in it.
bool ConnectionPool::set_status_listener(StatusListener listener) {
  std::lock_guard lock(slots_mutex_);
  if (status_listener_) return false;
  status_listener_ = std::make_shared<const StatusListener>(std::move(listener));
  return true;
}

bool ConnectionPool::set_provider_hook(ProviderHook hook) {
  std::lock_guard lock(slots_mutex_);
  if (provider_hook_) return false;
  provider_hook_ = std::make_shared<const ProviderHook>(std::move(hook));
  return true;
}

bool ConnectionPool::set_missing_provider_reason(MissingProviderReason reason) {
  std::lock_guard lock(slots_mutex_);
  if (missing_reason_) return false;
  missing_reason_ = std::make_shared<const MissingProviderReason>(std::move(reason));
  return true;
}

// Copies the shared pointer under the lock and calls the hook after releasing it, so the hook may
// call pool members that take slots_mutex_ themselves.
void ConnectionPool::call_provider_hook(const std::string& id) const {
  std::shared_ptr<const ProviderHook> hook;
  {
    std::lock_guard lock(slots_mutex_);
    hook = provider_hook_;
  }
  if (hook && *hook) (*hook)(id);
}

void ConnectionPool::publish_runtime_change(const RuntimeChange& change) const {
  std::shared_ptr<const StatusListener> listener;
  {
    std::lock_guard lock(slots_mutex_);
    listener = status_listener_;
  }
  if (!listener || !*listener) return;
  {
    std::lock_guard lock(slots_mutex_);
    // Ids opened by open_on_database are quiet: their state is recorded like that of other
    // connections, but the listener does not hear of it.
    if (quiet_ids_.count(change.connection_id) != 0) return;
  }
  (*listener)(change);
}

// ---- runtime records ----

RuntimeChange ConnectionPool::change_of(const RuntimeInfo& info, ChangeOrigin origin) {
  RuntimeChange change;
  if (info.lease_expiry) change.lease_expiry = format_rfc3339(*info.lease_expiry);
  change.connection_id = info.connection_id;
  change.state_version = info.state_version;
  change.attempt = info.attempt_count;
  change.origin = origin;
  change.state = info.state;
  return change;
}

// Creates the record on first use. fn runs with runtime_mutex_ held, so it must not call members
// that take that mutex; the returned change is a copy made under the same lock, ready to publish
// after it is released.
RuntimeChange ConnectionPool::with_record(const std::string& id,
                                          const std::function<void(RuntimeInfo&)>& fn) {
  std::lock_guard lock(runtime_mutex_);
  auto it = runtime_.find(id);
  if (it == runtime_.end()) it = runtime_.emplace(id, new_runtime_info(id)).first;
  fn(it->second);
  return change_of(it->second, ChangeOrigin::System);
}

// state_version moves only when the state really differs, but the change is published either way.
// Setting Connected twice in a row gives two events with the same version, for instance, and the
// second can still carry a new lease expiry.
void ConnectionPool::set_runtime_state(const std::string& id, RuntimeState state,
                                       ChangeOrigin origin) {
  RuntimeChange change = with_record(id, [&](RuntimeInfo& info) {
    if (info.state != state) {
      info.state = state;
      info.state_version += 1;
      info.updated_at = utc_now();
    }
  });
  change.origin = origin;
  publish_runtime_change(change);
}

// Counters and lease are updated before the state is set, so the Connected event built by
// change_of already carries the renewed lease expiry. Without a record the first step does
// nothing, and set_runtime_state then creates one.
void ConnectionPool::mark_connected(const std::string& id) {
  {
    std::lock_guard lock(runtime_mutex_);
    if (auto it = runtime_.find(id); it != runtime_.end()) {
      qv::reset_retry_counters(it->second);
      renew_lease(it->second, timings_.lease_duration_ms);
    }
  }
  set_runtime_state(id, RuntimeState::Connected, ChangeOrigin::System);
}

void ConnectionPool::record_connection_error(const std::string& id, const std::string& message) {
  RuntimeChange change = with_record(id, [&](RuntimeInfo& info) { mark_runtime_error(info, message); });
  // change_of does not fill in an error message, so it is added here, on the published change.
  change.error_message = message;
  change.state = RuntimeState::Error;
  publish_runtime_change(change);
}

void ConnectionPool::reset_retry_counters(const std::string& id) {
  std::lock_guard lock(runtime_mutex_);
  if (auto it = runtime_.find(id); it != runtime_.end()) qv::reset_retry_counters(it->second);
}

std::optional<RuntimeInfo> ConnectionPool::runtime_info(const std::string& id) const {
  std::lock_guard lock(runtime_mutex_);
  auto it = runtime_.find(id);
  if (it == runtime_.end()) return std::nullopt;
  return it->second;
}

std::vector<RuntimeInfo> ConnectionPool::list_runtime_info() const {
  // The quiet ids are copied first, so that slots_mutex_ and runtime_mutex_ are taken one after
  // the other and never nested here.
  std::unordered_set<std::string> quiet;
  {
    std::lock_guard lock(slots_mutex_);
    quiet = quiet_ids_;
  }
  std::lock_guard lock(runtime_mutex_);
  std::vector<RuntimeInfo> out;
  out.reserve(runtime_.size());
  for (const auto& entry : runtime_) {
    // A job's own connection to another database is not one of the user's connections.
    if (quiet.count(entry.first) == 0) out.push_back(entry.second);
  }
  return out;
}

bool ConnectionPool::update_runtime(const std::string& id,
                                    const std::function<void(RuntimeInfo&)>& fn) {
  std::lock_guard lock(runtime_mutex_);
  auto it = runtime_.find(id);
  if (it == runtime_.end()) return false;
  fn(it->second);
  return true;
}

// ---- maps ----

std::shared_ptr<std::mutex> ConnectionPool::reconnect_lock(const std::string& id) {
  std::lock_guard lock(locks_mutex_);
  // Created on first request and returned as a shared pointer, so a thread that holds or waits for
  // the mutex keeps it alive after purge_connection removes it from the map.
  auto& slot = reconnect_locks_[id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::shared_ptr<std::shared_timed_mutex> ConnectionPool::operation_lock(const std::string& id) {
  std::lock_guard lock(locks_mutex_);
  auto& slot = operation_locks_[id];
  if (!slot) slot = std::make_shared<std::shared_timed_mutex>();
  return slot;
}

void ConnectionPool::store_entry(const std::string& id, PoolEntry entry) {
  PoolEntry old;
  const auto kept_preparer = entry.preparer;
  {
    std::lock_guard lock(entries_mutex_);
    // Every store gets a new serial, even for an id that is already present. rebuild_from_entry
    // compares serials to notice that the entry it copied was replaced in the meantime.
    entry.serial = next_entry_serial_++;
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      old = std::move(it->second);
      it->second = std::move(entry);
    } else {
      entries_.emplace(id, std::move(entry));
    }
  }
  // The replaced entry may share its preparer with the new one; that preparer stays intact.
  if (old.preparer == kept_preparer) old.preparer.reset();
  // Wiped after entries_mutex_ is released, so other lookups do not wait for it.
  old.wipe();
}

void ConnectionPool::erase_entry(const std::string& id) {
  std::optional<PoolEntry> old;
  {
    std::lock_guard lock(entries_mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    old = std::move(it->second);
    entries_.erase(it);
  }
  old->wipe();
}

bool ConnectionPool::has_entry(const std::string& id) const {
  std::lock_guard lock(entries_mutex_);
  return entries_.count(id) != 0;
}

std::optional<std::string> ConnectionPool::entry_target(const std::string& id) const {
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.target;
}

std::optional<std::string> ConnectionPool::entry_current_database(const std::string& id) const {
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.current_database;
}

// Opens a second, private connection to the named database from a copy of the stored entry. The
// caller's lease is what keeps it open, and destroying the lease purges it. The pool itself must
// be owned by a shared_ptr, because the lease keeps one through shared_from_this.
std::shared_ptr<DatabaseLease> ConnectionPool::open_on_database(const std::string& id, const std::string& database) {
  std::optional<PoolEntry> entry;
  {
    std::lock_guard lock(entries_mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) entry = it->second;
  }
  if (!entry) throw make_app_error(ErrorCode::CONN_002, "Connection not found");
  // The fresh uuid lets several jobs use the same database at once: two leases on "sales" for id
  // "c1" become "c1#sales#" followed by different uuids. It is marked quiet before anything below
  // can publish a state for it.
  const std::string own_id = id + "#" + database + "#" + new_uuid_v4();
  {
    std::lock_guard lock(slots_mutex_);
    quiet_ids_.insert(own_id);
  }
  // From here on the lease closes and forgets the id, whatever fails.
  auto lease = std::make_shared<DatabaseLease>(shared_from_this(), own_id);
  entry->current_database = database;
  store_entry(own_id, std::move(*entry));
  std::optional<AppError> failure;
  // Nothing is registered under the new id yet, so there is no provider to ping and none to pass
  // as seen. Tunnels are kept per id too, so an entry with a preparer gets a target and tunnel of
  // its own.
  if (!rebuild_from_entry(own_id, nullptr, &failure)) {
    if (failure) throw rebuild_failure_error(*failure);
    throw make_app_error(ErrorCode::CONN_011, "Could not open a connection to database '" + database + "'");
  }
  // A rebuild that could not switch keeps the connection's own database: switched again here,
  // so the job never works on another database than it names.
  ProviderHandle provider = get_provider(own_id);
  // The guard is declared after the lease and so is released first when switch_database throws.
  // The lease's destructor then disconnects this same provider and needs its lock.
  ProviderGuard guard = provider->lock();
  if (guard->current_database().value_or("") != database) guard->switch_database(database);
  return lease;
}

const EngineInfo* ConnectionPool::engine_of(const std::string& id) const {
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  return &engine_for(it->second.database_type);
}

std::optional<NamedDatabaseReach> ConnectionPool::named_database_reach(const std::string& id) const {
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return engine_for(it->second.database_type).named_database;
}

// Null means the caller can go on with the connection itself: no database named, an unknown id, an
// engine whose reach is not SessionOnly, or a session already on that database. A provider that
// reports no current database counts as being elsewhere, so a lease is opened.
std::shared_ptr<DatabaseLease> ConnectionPool::lease_for_named_database(const std::string& id,
                                                                       const std::string& database) {
  if (database.empty()) return nullptr;
  if (named_database_reach(id) != NamedDatabaseReach::SessionOnly) return nullptr;
  {
    ProviderHandle provider = get_provider(id);
    ProviderGuard guard = provider->lock();
    if (guard->current_database().value_or("") == database) return nullptr;
  }
  return open_on_database(id, database);
}

// Wider than lease_for_named_database in the engines it covers, since only EveryCommand is
// excluded, but stricter about the session: when the provider reports no current database, the
// answer is null and no lease is opened.
std::shared_ptr<DatabaseLease> ConnectionPool::lease_for_statements(const std::string& id,
                                                                   const std::string& database) {
  if (database.empty()) return nullptr;
  const auto reach = named_database_reach(id);
  if (!reach || *reach == NamedDatabaseReach::EveryCommand) return nullptr;
  {
    ProviderHandle provider = get_provider(id);
    ProviderGuard guard = provider->lock();
    const std::optional<std::string> current = guard->current_database();
    if (!current || *current == database) return nullptr;
  }
  return open_on_database(id, database);
}

// The id stays quiet until the purge is over, otherwise the Disconnected state set while closing
// would reach the listener. Exceptions, such as the lock timeout in purge_connection, must not
// leave a destructor.
DatabaseLease::~DatabaseLease() {
  try {
    pool_->purge_connection(id_);
  } catch (...) {
    // Out of the pool all the same once its entry is gone; nothing to rebuild it from.
  }
  std::lock_guard lock(pool_->slots_mutex_);
  pool_->quiet_ids_.erase(id_);
}

// Changes only the stored name that later rebuilds and connects switch to. The live provider is
// not touched, so its own switch has to be done separately.
bool ConnectionPool::set_current_database(const std::string& id, std::string database) {
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  it->second.current_database = std::move(database);
  return true;
}

void ConnectionPool::set_tunnel(const std::string& id, std::shared_ptr<ConnectionTunnel> tunnel) {
  // Declared outside the locked block so that the replaced tunnel is released after
  // tunnels_mutex_, and closing it cannot hold up other connections.
  std::shared_ptr<ConnectionTunnel> old;
  {
    std::lock_guard lock(tunnels_mutex_);
    auto& slot = tunnels_[id];
    old = std::move(slot);
    slot = std::move(tunnel);
  }
}

std::shared_ptr<ConnectionTunnel> ConnectionPool::take_tunnel(const std::string& id) {
  std::lock_guard lock(tunnels_mutex_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return nullptr;
  auto tunnel = std::move(it->second);
  tunnels_.erase(it);
  return tunnel;
}

bool ConnectionPool::has_tunnel(const std::string& id) const {
  std::lock_guard lock(tunnels_mutex_);
  return tunnels_.count(id) != 0;
}

std::optional<ProviderEntry> ConnectionPool::take_provider(const std::string& id) {
  std::lock_guard lock(providers_mutex_);
  auto it = providers_.find(id);
  if (it == providers_.end()) return std::nullopt;
  ProviderEntry entry = std::move(it->second);
  providers_.erase(it);
  return entry;
}

ProviderHandle ConnectionPool::current_provider(const std::string& id) const {
  std::lock_guard lock(providers_mutex_);
  auto it = providers_.find(id);
  return it == providers_.end() ? nullptr : it->second.provider;
}

// Reads the handle that register_provider saved, without taking the provider's lock, so a cancel
// can be requested while a statement holds that lock.
std::shared_ptr<CancelHandle> ConnectionPool::cancel_handle(const std::string& id) const {
  std::lock_guard lock(providers_mutex_);
  auto it = providers_.find(id);
  return it == providers_.end() ? nullptr : it->second.cancel_handle;
}

// pick runs with entries_mutex_ held and must not call members that take it. Only the ids are
// returned, so the caller can act on them after the lock is gone.
std::vector<std::string> ConnectionPool::entry_ids_where(const std::function<bool(const PoolEntry&)>& pick) const {
  std::vector<std::string> ids;
  std::lock_guard lock(entries_mutex_);
  for (const auto& [id, entry] : entries_) {
    if (pick(entry)) ids.push_back(id);
  }
  return ids;
}

void ConnectionPool::evict_connections_on_file(const std::string& file) {
  const auto ids = entry_ids_where([&](const PoolEntry& entry) {
    static constexpr std::string_view kScheme = "sqlite://";
    if (entry.target.rfind(kScheme, 0) != 0) return false;
    std::error_code ec;
    return std::filesystem::equivalent(entry.target.substr(kScheme.size()), file, ec);
  });
  for (const std::string& id : ids) evict_connection(id);
}

std::vector<std::string> ConnectionPool::provider_ids() const {
  std::lock_guard lock(providers_mutex_);
  std::vector<std::string> ids;
  ids.reserve(providers_.size());
  for (const auto& [id, entry] : providers_) ids.push_back(id);
  return ids;
}

std::vector<std::pair<std::string, ProviderHandle>> ConnectionPool::provider_snapshot() const {
  std::lock_guard lock(providers_mutex_);
  std::vector<std::pair<std::string, ProviderHandle>> out;
  out.reserve(providers_.size());
  for (const auto& [id, entry] : providers_) out.emplace_back(id, entry.provider);
  return out;
}

void ConnectionPool::set_session_connection(const std::string& id, std::string session_id) {
  std::lock_guard lock(sessions_mutex_);
  session_connections_[id] = std::move(session_id);
}

std::optional<std::string> ConnectionPool::session_connection(const std::string& id) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = session_connections_.find(id);
  if (it == session_connections_.end()) return std::nullopt;
  return it->second;
}

void ConnectionPool::clear_session_connection(const std::string& id) {
  std::lock_guard lock(sessions_mutex_);
  session_connections_.erase(id);
}

// ---- providers ----

void ConnectionPool::retire_provider(ProviderHandle provider) {
  if (!provider) return;
  // The replaced provider may be busy with a statement; it is closed once that ends.
  background_.spawn([provider = std::move(provider)] {
    ProviderGuard guard = provider->lock();
    try {
      guard->disconnect();
    } catch (...) {
      // The provider is dropped either way; a failed goodbye leaves nothing to undo.
    }
  });
}

void ConnectionPool::register_provider(const std::string& id, ProviderHandle provider) {
  // The provider's lock is taken before providers_mutex_, not inside it, so a busy provider delays
  // only this call and not lookups of other connections.
  std::shared_ptr<CancelHandle> cancel;
  {
    ProviderGuard guard = provider->lock();
    cancel = guard->cancel_handle();
  }
  ProviderHandle replaced;
  {
    std::lock_guard lock(providers_mutex_);
    auto& slot = providers_[id];
    // Registering the same provider again must not retire it, so it counts as replaced only when
    // the handle differs.
    if (slot.provider != provider) replaced = std::move(slot.provider);
    slot = ProviderEntry{std::move(provider), std::move(cancel)};
  }
  retire_provider(std::move(replaced));
  call_provider_hook(id);
}

// Returns the registered provider at once unless the recorded state is Error or Disconnected.
// Otherwise the stored entry is rebuilt, and a failure there is thrown as its cause. With nothing
// usable left, the missing-provider reason may supply a more exact error before the general
// CONN_002.
ProviderHandle ConnectionPool::get_provider(const std::string& id) {
  bool rebuild = false;
  if (auto info = runtime_info(id)) {
    rebuild = info->state == RuntimeState::Error || info->state == RuntimeState::Disconnected;
  }
  // Remembered so that rebuild_from_entry can tell, after waiting for its lock, whether another
  // thread has already replaced this provider.
  ProviderHandle seen = current_provider(id);
  if (!rebuild && seen) return seen;
  if (has_entry(id)) {
    std::optional<AppError> failure;
    const bool usable = rebuild_from_entry(id, &seen, &failure);
    if (usable) {
      if (auto p = current_provider(id)) return p;
    }
    // The connection is still known but cannot be opened now: the cause, not "not found".
    if (failure) throw rebuild_failure_error(*failure);
  }
  if (auto p = current_provider(id)) return p;
  std::shared_ptr<const MissingProviderReason> reason;
  {
    std::lock_guard lock(slots_mutex_);
    reason = missing_reason_;
  }
  if (reason && *reason) {
    if (std::optional<AppError> known = (*reason)(id)) throw std::move(*known);
  }
  throw app_error_from_code(ErrorCode::CONN_002);
}

// Asks the provider itself rather than the recorded state, and therefore waits while a statement
// holds its lock.
bool ConnectionPool::is_connected(const std::string& id) {
  ProviderHandle p = current_provider(id);
  if (!p) return false;
  ProviderGuard guard = p->lock();
  return guard->is_connected();
}

// Runs the check on a background worker so the caller can stop waiting after the timeout. The
// check itself is not stopped: it goes on holding the provider's guard until health_check returns.
HealthResult ConnectionPool::run_health_check(ProviderGuard guard, std::chrono::milliseconds timeout) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    HealthResult result;
  };
  // Result and guard are shared with the task, because after a timeout the task outlives this call
  // and still writes to them.
  auto shared = std::make_shared<Shared>();
  auto held = std::make_shared<ProviderGuard>(std::move(guard));
  auto check = [shared, held] {
    HealthResult result;
    try {
      result.outcome = (*held)->health_check() ? HealthOutcome::Healthy : HealthOutcome::Unhealthy;
    } catch (const AppError& e) {
      result.outcome = HealthOutcome::Failed;
      result.error = e;
    } catch (const std::exception& e) {
      result.outcome = HealthOutcome::Failed;
      result.error = make_app_error(ErrorCode::CONN_011, e.what());
    }
    // Let go before done is set, so a caller that sees the result does not find the provider still
    // held by this check.
    held->release();
    {
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      shared->done = true;
    }
    shared->cv.notify_all();
  };
  // When run here, the check finishes before the wait below, so done is already true and the
  // timeout does not apply.
  if (!background_.spawn(check)) check();  // the pool is going away: check here
  std::unique_lock lock(shared->mutex);
  if (!shared->cv.wait_for(lock, timeout, [&] { return shared->done; })) {
    return HealthResult{HealthOutcome::TimedOut, std::nullopt};
  }
  return shared->result;
}

void ConnectionPool::connect_and_register(ConnectRequest request) {
  const std::string id = request.connection_id;
  with_record(id, [](RuntimeInfo& info) {
    info.attempt_count += 1;
    info.updated_at = utc_now();
  });
  set_runtime_state(id, RuntimeState::Connecting, ChangeOrigin::User);

  ProviderOptions options = request.options ? *request.options : default_provider_options();
  // Read before store_entry replaces the old entry, so connecting again under the same id returns
  // to the database last in use.
  std::optional<std::string> remembered = entry_current_database(id);

  PoolEntry entry;
  entry.target = request.target;
  entry.options = options;
  entry.current_database = remembered;
  entry.engine_options = settle_engine_options(request.database_type, request.engine_options);
  entry.preparer = request.preparer;
  entry.database_type = request.database_type;

  CreateProviderRequest create{options, base_dir_, request.target, entry.engine_options, request.database_type};
  ProviderHandle provider;
  try {
    provider = factory_(create);
  } catch (const AppError& e) {
    wipe_string(create.target);
    record_connection_error(id, format_app_error(e));
    if (keeps_entry_after_failed_connect(e)) {
      // A server that could not be reached yet: a later use of the connection tries again.
      take_tunnel(id);
      store_entry(id, std::move(entry));
    } else {
      // A refused login is not retried on its own (an account could be locked out), and its
      // secrets do not outlive the attempt. A new connect tries again.
      if (entry.preparer == request.preparer) entry.preparer.reset();
      entry.wipe();
    }
    wipe_string(request.target);
    throw;
  }
  // create holds its own copy of the target, so it is wiped separately from request.target.
  wipe_string(create.target);

  if (remembered) {
    ProviderGuard guard = provider->lock();
    try {
      guard->switch_database(*remembered);
    } catch (...) {
      // The remembered database may be gone: the provider stays on the connection's own.
    }
  }
  register_provider(id, provider);
  if (request.tunnel) {
    set_tunnel(id, std::move(request.tunnel));
  } else {
    take_tunnel(id);
  }
  store_entry(id, std::move(entry));
  wipe_string(request.target);
  // The lease first, so that the connected event carries it.
  update_runtime(id, [&](RuntimeInfo& info) { renew_lease(info, timings_.lease_duration_ms); });
  set_runtime_state(id, RuntimeState::Connected, ChangeOrigin::User);
}

AppError rebuild_failure_error(const AppError& failure) {
  // A refused login stays what it is; anything else means the server cannot be used now.
  if (failure.is(ErrorCode::CONN_012) || failure.is(ErrorCode::CONN_015)) return failure;
  return make_app_error(ErrorCode::CONN_011, failure.message());
}

bool ConnectionPool::reconnect_from_stored_config(const std::string& id, const ProviderHandle* seen) {
  return rebuild_from_entry(id, seen, nullptr);
}

// Returns true when a usable provider is registered afterwards. A factory error is reported
// through failure with a false result, whereas an error from the preparer is recorded and thrown.
// False without a failure means that no entry was stored, or that it was removed or replaced
// meanwhile.
bool ConnectionPool::rebuild_from_entry(const std::string& id, const ProviderHandle* seen,
                                        std::optional<AppError>* failure) {
  // Allows one rebuild per id at a time; callers for other ids are not held up.
  auto mutex = reconnect_lock(id);
  std::lock_guard rebuild_lock(*mutex);

  // A caller that waited for a rebuild in flight takes its result instead of checking again.
  if (seen != nullptr) {
    ProviderHandle now = current_provider(id);
    auto info = runtime_info(id);
    if (now && now != *seen && info && info->state == RuntimeState::Connected) return true;
  }

  if (ProviderHandle existing = current_provider(id)) {
    // Waiting for the lock and the health check share one ping_timeout. With 5000 ms and 1200 ms
    // spent on the lock, 3800 ms remain for the check, and never less than 1 ms. A provider that
    // stays locked for the whole time counts as not healthy and is replaced.
    auto deadline = std::chrono::steady_clock::now() + timings_.ping_timeout;
    if (auto guard = existing->try_lock_for(timings_.ping_timeout)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
      if (run_health_check(std::move(*guard), left).outcome == HealthOutcome::Healthy) {
        mark_connected(id);
        return true;
      }
    }
  }

  set_runtime_state(id, RuntimeState::Reconnecting, ChangeOrigin::System);

  std::optional<PoolEntry> entry;
  {
    std::lock_guard lock(entries_mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) entry = it->second;
  }
  if (!entry) {
    record_connection_error(id, "No stored connection configuration");
    return false;
  }
  // The copy shares its preparer with the stored entry, so the reference is dropped before wiping;
  // the stored entry needs it for the next rebuild. As a destructor this also covers the early
  // returns and the throw.
  struct WipeOnExit {
    PoolEntry& e;
    ~WipeOnExit() {
      e.preparer.reset();
      e.wipe();
    }
  } wipe_copy{*entry};

  update_runtime(id, [](RuntimeInfo& info) {
    info.attempt_count += 1;
    info.updated_at = utc_now();
  });

  std::string target = entry->target;
  std::shared_ptr<ConnectionTunnel> new_tunnel;
  if (entry->preparer) {
    bool tunnel_live = false;
    {
      std::lock_guard lock(tunnels_mutex_);
      auto it = tunnels_.find(id);
      tunnel_live = it != tunnels_.end() && it->second && !it->second->has_ended();
    }
    // While the tunnel still runs, the stored target already leads through it and is used as it
    // is. Only a missing or ended tunnel calls for the preparer, which yields a target and a
    // tunnel that belong together.
    if (!tunnel_live) {
      try {
        PreparedTarget prepared = entry->preparer->prepare();
        wipe_string(target);
        target = std::move(prepared.target);
        new_tunnel = std::move(prepared.tunnel);
      } catch (const AppError& e) {
        // Recorded, so the connection never stays "reconnecting" with nothing reported.
        record_connection_error(id, format_app_error(e));
        throw;
      }
    }
  }

  CreateProviderRequest create{entry->options, base_dir_, target, entry->engine_options, entry->database_type};
  ProviderHandle provider;
  try {
    provider = factory_(create);
  } catch (const AppError& e) {
    wipe_string(create.target);
    wipe_string(target);
    record_connection_error(id, "Failed to create provider: " + format_app_error(e));
    if (failure != nullptr) *failure = e;
    return false;
  }
  wipe_string(create.target);

  if (entry->current_database) {
    ProviderGuard guard = provider->lock();
    try {
      guard->switch_database(*entry->current_database);
    } catch (...) {
      // The remembered database may be gone: the provider stays on the connection's own.
    }
  }

  // The connection may have been closed or deleted while this rebuild ran; it is not brought back.
  bool still_stored = false;
  {
    std::lock_guard lock(entries_mutex_);
    auto it = entries_.find(id);
    // Being present is not enough: a close followed by a new connect stores an entry under the
    // same id with a higher serial. If the copy has serial 7 and the map now holds 8, this rebuild
    // is discarded and the newer connection stays.
    if (it != entries_.end() && it->second.serial == entry->serial) {
      still_stored = true;
      if (entry->preparer && (new_tunnel || target != it->second.target)) {
        wipe_string(it->second.target);
        // Saved because the next rebuild skips the preparer while the new tunnel is alive and then
        // relies on the stored target.
        it->second.target = target;
      }
    }
  }
  wipe_string(target);
  if (!still_stored) {
    retire_provider(std::move(provider));
    return false;
  }
  if (new_tunnel) set_tunnel(id, std::move(new_tunnel));
  register_provider(id, std::move(provider));
  mark_connected(id);
  return true;
}

// Waits at most exclusive_lock_timeout for running operations and then throws TX_007. The guard
// shares ownership of the mutex, so the mutex lives as long as it is locked.
OperationGuard ConnectionPool::lock_connection_exclusive(const std::string& id) {
  auto lock = operation_lock(id);
  if (!lock->try_lock_for(timings_.exclusive_lock_timeout)) {
    throw app_error_from_code(ErrorCode::TX_007);
  }
  return OperationGuard(std::move(lock), true);
}

// Unlike the exclusive form this has no time limit: it waits until the exclusive holder is done.
OperationGuard ConnectionPool::lock_connection_shared(const std::string& id) {
  auto lock = operation_lock(id);
  lock->lock_shared();
  return OperationGuard(std::move(lock), false);
}

void ConnectionPool::remove_connection(const std::string& id) {
  OperationGuard exclusive = lock_connection_exclusive(id);
  auto key = key_locks_.get_key_lock(id);
  std::lock_guard key_lock(*key);
  close_connection(id);
}

// Both callers hold the exclusive operation lock and the key lock. The entry is erased before the
// provider is disconnected, so get_provider cannot rebuild the connection meanwhile, and a rebuild
// already running finds its entry gone and gives up. Without a registered provider the runtime
// state is left as it was.
void ConnectionPool::close_connection(const std::string& id) {
  take_tunnel(id);
  clear_session_connection(id);
  std::optional<ProviderEntry> removed = take_provider(id);
  // A closed connection is not rebuilt on its own: a new connect is needed.
  erase_entry(id);
  call_provider_hook(id);
  if (!removed) return;
  {
    ProviderGuard guard = removed->provider->lock();
    guard->disconnect();
  }
  set_runtime_state(id, RuntimeState::Disconnected, ChangeOrigin::System);
}

void ConnectionPool::purge_connection(const std::string& id) {
  OperationGuard exclusive = lock_connection_exclusive(id);
  auto key = key_locks_.get_key_lock(id);
  std::lock_guard key_lock(*key);
  try {
    close_connection(id);
  } catch (...) {
    // The provider's own disconnect failed; it is out of the pool all the same.
  }
  {
    std::lock_guard lock(runtime_mutex_);
    // Has to follow close_connection, which sets the Disconnected state and would create the
    // record again.
    runtime_.erase(id);
  }
  {
    std::lock_guard lock(locks_mutex_);
    reconnect_locks_.erase(id);
  }
}

// The same two codes count as a refused login in rebuild_failure_error. A further code of that
// kind has to be added in both places.
bool keeps_entry_after_failed_connect(const AppError& error) {
  return !error.is(ErrorCode::CONN_012) && !error.is(ErrorCode::CONN_015);
}

// Takes the key lock but not the operation lock, so shared operations do not block it, though it
// still waits for a statement that holds the provider. The Disconnected state set at the end is
// what makes the next get_provider rebuild.
void ConnectionPool::evict_connection(const std::string& id) {
  auto key = key_locks_.get_key_lock(id);
  std::lock_guard key_lock(*key);
  std::optional<ProviderEntry> removed = take_provider(id);
  call_provider_hook(id);
  if (removed) {
    ProviderGuard guard = removed->provider->lock();
    try {
      guard->disconnect();
    } catch (...) {
      // The connection is removed either way; a failed goodbye leaves nothing to undo.
    }
  }
  take_tunnel(id);
  clear_session_connection(id);
  // The stored entry stays: the next use of the connection rebuilds it, once the server is back.
  set_runtime_state(id, RuntimeState::Disconnected, ChangeOrigin::System);
}

// Works on a snapshot, so providers_mutex_ is free while the closes wait. The providers stay
// registered and the stored entries are kept.
void ConnectionPool::disconnect_all() {
  auto snapshot = provider_snapshot();
  std::vector<std::function<void()>> closes;
  closes.reserve(snapshot.size());
  for (auto& entry : snapshot) {
    closes.emplace_back([provider = entry.second, timeout = timings_.exit_lock_timeout] {
      auto guard = provider->try_lock_for(timeout);
      if (!guard) return;  // busy with a statement: left to the process exit
      try {
        (*guard)->disconnect();
      } catch (...) {
        // The program is exiting: a failed goodbye leaves nothing to undo.
      }
    });
  }
  run_all(*workers_, std::move(closes), "connection pool");
}

// Initial delay times the multiplier once per retry, capped at the maximum. With 1000 ms, a
// multiplier of 2 and a cap of 30000 ms, retry 0 waits 1000, retry 3 waits 8000, and retry 5 gives
// 32000 and so waits 30000.
std::uint64_t ConnectionPool::backoff_delay_ms(std::uint32_t retry_count) const {
  double product = static_cast<double>(timings_.reconnect_initial_delay_ms);
  for (std::uint32_t i = 0; i < retry_count; ++i) product *= timings_.reconnect_backoff_multiplier;
  std::uint64_t delay;
  // Written as a negation so that NaN ends up here as well. The next branch catches products too
  // large for 64 bits, including infinity, because converting those to an integer is undefined
  // behaviour.
  if (!(product > 0)) {
    delay = 0;
  } else if (product >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    delay = std::numeric_limits<std::uint64_t>::max();
  } else {
    delay = static_cast<std::uint64_t>(product);
  }
  return std::min(delay, timings_.reconnect_max_delay_ms);
}

}  // namespace qv
