/*
 * Ties sessions to pooled connections and drives their transactions, statements and imports. A
 * session's record sits in a map under mutex_, while the pool records which session owns a
 * connection's transaction; begin, end and close keep the two in step. Those paths lock in one
 * order: the session's key, the connection's key, then the provider, with mutex_ held only around
 * the map itself. Statements are registered with the query tracker so that a close can cancel
 * them. An import creates a session of its own, runs in one transaction and closes the session
 * again.
 */
#include "services/sessions/session_service.hpp"

#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "domain/connections/host_key_prompt.hpp"
#include "domain/database/execute_options.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "services/database/database_service.hpp"
#include "services/queries/query_service.hpp"
#include "services/queries/query_tracker.hpp"
#include "services/database/transaction_watch.hpp"

namespace qv {

namespace {

// Must follow the order of TransactionState's values, since transaction_state_name indexes by the
// number and operator[] does not check the range.
constexpr std::array<std::string_view, 4> kStateNames{"idle", "active", "committed", "rolledback"};

AppError not_found() { return app_error_from_code(ErrorCode::SESSION_002); }
AppError no_connection() { return app_error_from_code(ErrorCode::SESSION_003); }

// The lock comes back held, so the caller has to name the result; an unnamed one would be released
// at the end of the statement.
std::unique_lock<KeyMutex> lock_key(KeyLockRegistry& registry, const std::string& key) {
  auto mutex = registry.get_key_lock(key);
  // The registry keeps every mutex for its whole life, so the reference stays valid.
  return std::unique_lock<KeyMutex>(*mutex);
}

}  // namespace

std::string_view transaction_state_name(TransactionState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

// Whole seconds and fraction are written separately. Flooring keeps the remaining fraction from
// being negative, even for times before 1970.
std::string serialize_rfc3339(UtcTime t) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}+00:00", seconds, fraction_text(t));
}

Json to_json(const SessionInfo& info) {
  Json o = Json::object();
  o["session_id"] = info.session_id;
  // Without a connection the key is still written, as null.
  o["connection_id"] = info.connection_id ? Json(*info.connection_id) : Json(nullptr);
  o["transaction_state"] = transaction_state_name(info.transaction_state);
  o["created_at"] = serialize_rfc3339(info.created_at);
  o["last_activity"] = serialize_rfc3339(info.last_activity);
  return o;
}

Json to_json(const ImportProgressEvent& e) {
  Json o = Json::object();
  o["rowsImported"] = e.rows_imported;
  o["rowsFailed"] = e.rows_failed;
  o["totalRows"] = e.total_rows ? Json(*e.total_rows) : Json(nullptr);
  // Left out when unset, unlike totalRows, which becomes null.
  if (e.statements_executed) o["statementsExecuted"] = *e.statements_executed;
  return o;
}

namespace {

// Whether the connection's provider still holds an open transaction; false when it is gone.
bool still_in_transaction(ConnectionPool& pool, const std::string& connection_id) {
  try {
    // get_provider could rebuild a dropped connection, and a fresh one would say nothing about the
    // old transaction.
    ProviderHandle provider = pool.current_provider(connection_id);
    if (!provider) return false;
    ProviderGuard guard = provider->lock();
    return guard->in_transaction();
  } catch (...) {
    // An unknown state counts as open: close_locked then goes on to close the connection, and
    // execute_query_transactional keeps the owner entry.
    return true;
  }
}

// The session as the pool sees it: a transaction it began has ended once the pool no longer
// records the session as the owner of its connection's transaction (a disconnect, a lost
// connection or a rebuild closed it, and the server discarded what was not committed).
SessionInfo as_seen_by(const ConnectionPool& pool, const SessionInfo& session) {
  // Only an Active record is compared with the pool. The change is made on a copy, so the stored
  // record stays Active until end_transaction or a later begin settles it.
  if (session.transaction_state != TransactionState::Active) return session;
  if (session.connection_id && pool.session_connection(*session.connection_id) == session.session_id) return session;
  SessionInfo ended = session;
  ended.transaction_state = TransactionState::Rolledback;
  return ended;
}

}  // namespace

// queries must not be null, since the pool, the registry and the tracker are all reached through
// it. Without agent_reads an empty registry is made, so begin_transaction can dereference it
// untested.
SessionService::SessionService(std::shared_ptr<QueryService> queries, std::shared_ptr<AgentReadConnections> agent_reads)
    : queries_(std::move(queries)),
      agent_reads_(agent_reads ? std::move(agent_reads) : std::make_shared<AgentReadConnections>()) {}

SessionInfo SessionService::create(const std::string& session_id) {
  // Check and insert share one exclusive lock, so of two calls with the same id the second gets
  // SESSION_001.
  std::unique_lock lock(mutex_);
  if (sessions_.count(session_id) != 0) throw app_error_from_code(ErrorCode::SESSION_001);
  SessionInfo info;
  info.session_id = session_id;
  info.created_at = utc_now();
  info.last_activity = info.created_at;
  sessions_[session_id] = info;
  return info;
}

std::optional<SessionInfo> SessionService::get(const std::string& session_id) const {
  const auto& pool = *queries_->database()->pool();
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return as_seen_by(pool, it->second);
}

std::vector<SessionInfo> SessionService::list() const {
  const auto& pool = *queries_->database()->pool();
  std::shared_lock lock(mutex_);
  std::vector<SessionInfo> out;
  out.reserve(sessions_.size());
  for (const auto& entry : sessions_) out.push_back(as_seen_by(pool, entry.second));
  return out;
}

// nullopt stands both for an unknown session and for one that has no connection yet.
std::optional<std::string> SessionService::connection_of(const std::string& session_id) const {
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.connection_id;
}

bool SessionService::is_in_transaction(const std::string& session_id) const {
  const auto& pool = *queries_->database()->pool();
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(session_id);
  return it != sessions_.end() && as_seen_by(pool, it->second).transaction_state == TransactionState::Active;
}

void SessionService::touch_session(const std::string& session_id) {
  std::unique_lock lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) throw not_found();
  it->second.last_activity = utc_now();
}

// An unknown session is passed over silently, whereas touch_session throws. A time in the past
// makes the session due for cleanup_inactive.
void SessionService::set_last_activity(const std::string& session_id, UtcTime at) {
  std::unique_lock lock(mutex_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) it->second.last_activity = at;
}

// Changes the session's record only; the owner entry in the pool is left to the caller. It also
// counts as activity.
void SessionService::set_state(const std::string& session_id, TransactionState state) {
  std::unique_lock lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) throw not_found();
  it->second.transaction_state = state;
  it->second.last_activity = utc_now();
}

// Refuses with TX_001 to leave a connection on which this session has an open transaction. The
// session's key lock is held throughout, so no begin, end or close of the same session comes in
// between.
void SessionService::set_connection(const std::string& session_id, const std::string& connection_id) {
  auto& pool = *queries_->database()->pool();
  auto session_lock = lock_key(pool.session_locks(), session_id);
  std::optional<std::string> old;
  {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) throw not_found();
    old = it->second.connection_id;
  }
  // The provider itself is not needed: asking for it makes an unknown connection fail before the
  // record is changed.
  pool.get_provider(connection_id);
  std::unique_lock<KeyMutex> connection_lock;
  // Binding to the same connection again skips the check, so it is allowed during a transaction.
  if (old && *old != connection_id) {
    connection_lock = lock_key(pool.key_locks(), *old);
    // Both tests are needed, because the old connection may be in a transaction that another
    // session owns, and that does not hold this one back.
    if (pool.session_connection(*old) == session_id && queries_->connection_in_transaction(*old)) {
      throw app_error_from_code(ErrorCode::TX_001);
    }
  }
  std::unique_lock lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) throw not_found();
  it->second.connection_id = connection_id;
  it->second.last_activity = utc_now();
}

// The caller must hold the session's key lock. Rolls back the transaction if the session owns one,
// then erases the record, throwing SESSION_002 if it is already gone. The connection's key lock is
// kept to the end, so no other session can begin there before the owner entry is cleared.
void SessionService::close_locked(const std::string& session_id, const std::optional<std::string>& connection_id) {
  auto& pool = *queries_->database()->pool();
  auto& registry = *queries_->database()->registry();
  std::unique_lock<KeyMutex> connection_lock;
  if (connection_id) {
    connection_lock = lock_key(pool.key_locks(), *connection_id);
    bool active = false;
    {
      std::shared_lock lock(mutex_);
      auto it = sessions_.find(session_id);
      active = it != sessions_.end() && it->second.transaction_state == TransactionState::Active;
    }
    // An Active record alone is not enough: if the pool names another owner or none, this
    // session's transaction is over and a rollback could hit someone else's work.
    if (active && pool.session_connection(*connection_id) == session_id) {
      bool rolled_back = false;
      try {
        ProviderHandle provider = pool.get_provider(*connection_id);
        // Local to the try block, so the provider's lock is free again before still_in_transaction
        // asks for it.
        ProviderGuard guard = provider->lock();
        run_session_provider_call(*guard, registry, *connection_id, SessionProviderAction::Rollback);
        rolled_back = true;
      } catch (...) {
        // A failed rollback is settled below: the transaction then dies with its connection.
      }
      if (!rolled_back && still_in_transaction(pool, *connection_id)) {
        // A transaction that cannot be rolled back dies with its connection.
        try {
          pool.close_connection(*connection_id);
        } catch (...) {
          // Closing was the last resort; nothing more can be done for this transaction.
        }
      }
      // Cleared whichever way the transaction ended, so the pool does not go on naming a session
      // that is about to be erased.
      pool.clear_session_connection(*connection_id);
    }
  }
  std::unique_lock lock(mutex_);
  if (sessions_.erase(session_id) == 0) throw not_found();
}

// The order matters: note the connection, mark the session as closing, cancel its queries, then
// roll back and erase. The mark comes before the cancel because run_closable reads it to answer
// SESSION_002 in place of QUERY_002 for a statement that the close has stopped.
void SessionService::close(const std::string& session_id) {
  auto& pool = *queries_->database()->pool();
  auto session_lock = lock_key(pool.session_locks(), session_id);
  std::optional<std::string> connection_id;
  {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) throw not_found();
    connection_id = it->second.connection_id;
  }
  {
    std::unique_lock lock(mutex_);
    closing_.insert(session_id);
  }
  // Its running statement answers SESSION_002 at once; the close waits only for the server to
  // stop it before the rollback.
  queries_->tracker()->cancel_session_queries(session_id);
  try {
    close_locked(session_id, connection_id);
  } catch (...) {
    // A session that could not be closed stays in use. With the mark left behind, its later
    // cancelled statements would be reported as SESSION_002.
    std::unique_lock lock(mutex_);
    closing_.erase(session_id);
    throw;
  }
  std::unique_lock lock(mutex_);
  closing_.erase(session_id);
}

// Works in three passes: select the idle sessions, cancel the queries of all of them, then close
// them one at a time. Cancelling first gives the later ones' statements time to stop while the
// earlier ones are closed. With a threshold of 1800 seconds, a session last used 1801 seconds ago
// qualifies and one at exactly 1800 does not.
std::size_t SessionService::cleanup_inactive(std::chrono::seconds threshold) {
  auto& pool = *queries_->database()->pool();
  // Takes a new cutoff at each call and copies the connection out under the same lock as the test,
  // so the two belong together.
  auto inactive = [&](const std::string& id, std::optional<std::string>* connection) {
    const UtcTime cutoff = utc_now() - threshold;
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !(it->second.last_activity < cutoff)) return false;
    if (connection) *connection = it->second.connection_id;
    return true;
  };
  std::vector<std::string> selected;
  {
    const UtcTime cutoff = utc_now() - threshold;
    std::shared_lock lock(mutex_);
    for (const auto& [id, info] : sessions_) {
      if (info.last_activity < cutoff) selected.push_back(id);
    }
  }
  for (const auto& id : selected) {
    // Tested again just before the cancel, so a session used since the selection keeps its
    // statement.
    if (inactive(id, nullptr)) queries_->tracker()->cancel_session_queries(id);
  }
  std::size_t removed = 0;
  for (const auto& id : selected) {
    try {
      // Taken before the last test, because whoever held the lock until now may have used the
      // session.
      auto session_lock = lock_key(pool.session_locks(), id);
      // Used meanwhile (or gone): it stays.
      std::optional<std::string> connection;
      if (!inactive(id, &connection)) continue;
      close_locked(id, connection);
      ++removed;
    } catch (...) {
      // One session that cannot be closed must not stop the sweep of the others.
    }
  }
  return removed;
}

// Clears claims left from an earlier transaction, begins a new one and records its owner. A
// session without a connection gets SESSION_003, and a connection already in a transaction gets
// TX_001, whichever session began it.
void SessionService::begin_transaction(const std::string& session_id) {
  auto& pool = *queries_->database()->pool();
  auto& registry = *queries_->database()->registry();
  auto session_lock = lock_key(pool.session_locks(), session_id);
  std::string connection_id;
  {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) throw not_found();
    if (!it->second.connection_id) throw no_connection();
    connection_id = *it->second.connection_id;
  }
  auto connection_lock = lock_key(pool.key_locks(), connection_id);
  {
    // mutex_ was free while the connection's lock was awaited, so the record is read again now
    // that both key locks are held.
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end() || it->second.connection_id != connection_id) throw no_connection();
  }
  ensure_no_agent_read(*agent_reads_, connection_id);
  ProviderHandle provider = pool.get_provider(connection_id);
  ProviderGuard guard = provider->lock();
  if (guard->in_transaction()) throw app_error_from_code(ErrorCode::TX_001);
  {
    // The provider reports no transaction, so any record still Active on this connection is out of
    // date, this session's own included. They are settled before the begin, so a begin that fails
    // leaves none of them Active.
    std::unique_lock lock(mutex_);
    const UtcTime now = utc_now();
    for (auto& entry : sessions_) {
      SessionInfo& s = entry.second;
      if (s.connection_id == connection_id && s.transaction_state == TransactionState::Active) {
        s.transaction_state = TransactionState::Rolledback;
        s.last_activity = now;
      }
    }
  }
  pool.clear_session_connection(connection_id);
  run_watching_transaction(*guard, registry, connection_id, [&] { guard->begin_transaction(); });
  // Owner first, then state: as_seen_by shows an Active record without its owner entry as
  // Rolledback, so in the other order a reader could see a new transaction as already ended.
  pool.set_session_connection(connection_id, session_id);
  set_state(session_id, TransactionState::Active);
}

// The common path of commit and rollback. The record must be Active, the provider must be in a
// transaction and the pool must name this session as its owner. If one of the last two does not
// hold, the record is corrected to Rolledback and TX_005 is thrown.
void SessionService::end_transaction(const std::string& session_id, bool commit) {
  auto& pool = *queries_->database()->pool();
  auto& registry = *queries_->database()->registry();
  auto session_lock = lock_key(pool.session_locks(), session_id);
  std::string connection_id;
  {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) throw not_found();
    // Reads the stored state, not the view of as_seen_by, so a transaction lost with its
    // connection gets as far as the checks below and is settled there.
    if (it->second.transaction_state != TransactionState::Active) throw app_error_from_code(ErrorCode::TX_005);
    if (!it->second.connection_id) throw no_connection();
    connection_id = *it->second.connection_id;
  }
  auto connection_lock = lock_key(pool.key_locks(), connection_id);
  {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end() || it->second.connection_id != connection_id) throw no_connection();
  }
  ProviderHandle provider = pool.get_provider(connection_id);
  ProviderGuard guard = provider->lock();
  if (!guard->in_transaction()) {
    guard.release();
    pool.clear_session_connection(connection_id);
    set_state(session_id, TransactionState::Rolledback);
    throw app_error_from_code(ErrorCode::TX_005);
  }
  // The open transaction belongs to another session or to none. The pool's owner entry is left
  // alone here, as it is not this session's to clear.
  if (pool.session_connection(connection_id) != session_id) {
    guard.release();
    set_state(session_id, TransactionState::Rolledback);
    throw app_error_from_code(ErrorCode::TX_005);
  }
  try {
    run_session_provider_call(*guard, registry, connection_id,
                              commit ? SessionProviderAction::Commit : SessionProviderAction::Rollback);
  } catch (const AppError&) {
    // A failed commit that ended the transaction (rolled back) leaves no transaction to own.
    bool open = true;
    try {
      open = guard->in_transaction();
    } catch (...) {
      // Its state unknown, the transaction counts as still open.
    }
    // If the transaction is still open, state and owner are kept so that the caller can still roll
    // back. The error is passed on in both cases.
    if (!open) {
      guard.release();
      pool.clear_session_connection(connection_id);
      set_state(session_id, TransactionState::Rolledback);
    }
    throw;
  }
  // The state first: a reader between the two steps sees the transaction's real end.
  set_state(session_id, commit ? TransactionState::Committed : TransactionState::Rolledback);
  pool.clear_session_connection(connection_id);
}

void SessionService::commit_transaction(const std::string& session_id) { end_transaction(session_id, true); }

void SessionService::rollback_transaction(const std::string& session_id) { end_transaction(session_id, false); }

// Takes no session key lock, so a close can come in and cancel the statement while it runs. No
// open transaction is required here.
QueryResult SessionService::execute_query_transactional(const std::string& session_id, const std::string& sql,
                                                        const std::vector<QueryParamInput>& params,
                                                        std::optional<std::string> tab_id,
                                                        std::optional<std::string> query_id, bool save_to_history,
                                                        bool answer_as_text) {
  std::string connection_id;
  {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) throw not_found();
    if (!it->second.connection_id) throw no_connection();
    connection_id = *it->second.connection_id;
  }
  ExecuteOptions options;
  options.params = params;
  options.tab_id = std::move(tab_id);
  options.save_to_history = save_to_history;
  options.session_id = session_id;
  options.query_id = std::move(query_id);
  options.tracked = options.query_id.has_value();
  options.user_authored = true;
  options.whole_rows_as_text = answer_as_text;
  // With a query id the caller races the statement itself (the import runner).
  QueryResult result;
  try {
    result = options.query_id ? queries_->run_guarded_statement(connection_id, sql, options)
                              : run_closable(session_id, connection_id, sql, std::move(options));
  } catch (const AppError&) {
    // A failed statement may have ended the transaction with its connection (a read stopped past
    // the ceiling whose answer did not end): the session then holds none.
    auto& pool = *queries_->database()->pool();
    // The owner entry goes only when the provider is known to hold no transaction. The stored
    // state stays Active, and readers see it as Rolledback from then on.
    if (pool.session_connection(connection_id) == session_id && !still_in_transaction(pool, connection_id)) {
      pool.clear_session_connection(connection_id);
    }
    throw;
  }
  // Idle time counts from the end of a successful statement. If the session was closed meanwhile,
  // this throws SESSION_002.
  touch_session(session_id);
  return result;
}

// Registers the statement under a new id together with the session, which is how
// cancel_session_queries finds it, and then races it against its cancel signals.
QueryResult SessionService::run_closable(const std::string& session_id, const std::string& connection_id,
                                         const std::string& sql, ExecuteOptions options) {
  const auto& tracker = queries_->tracker();
  const std::string query_id = "session-" + new_uuid_v4();
  CancelSignalPtr token = tracker->register_query(sql, query_id, connection_id, session_id, true);
  CancelSignalPtr done = tracker->query_cancel_token(query_id);
  options.query_id = query_id;
  options.tracked = true;
  options.start_gate = tracker->start_gate(query_id);
  // The work holds its own copies of the service pointer, the SQL and the options, so it stays
  // valid even if it goes on after this call has returned.
  auto queries = queries_;
  try {
    QueryResult result = queries_->race_against_cancel(
        connection_id, sql, token, done,
        [queries, connection_id, sql, options] { return queries->run_limited_tracked(connection_id, sql, options); },
        tracker->execution_end(query_id));
    tracker->finish_query(query_id);
    return result;
  } catch (const AppError& e) {
    tracker->finish_query(query_id);
    // A cancel by the user and one by a close both arrive as QUERY_002; closing tells them apart.
    if (e.is(ErrorCode::QUERY_002) && closing(session_id)) throw not_found();
    throw;
  }
}

// A session missing from the map counts too: close erases the record before it removes the mark,
// so a cancelled statement that asks late still gets the right answer.
bool SessionService::closing(const std::string& session_id) const {
  std::shared_lock lock(mutex_);
  return closing_.count(session_id) != 0 || sessions_.count(session_id) == 0;
}

QueryResult SessionService::execute_query(const std::string& session_id, const std::string& sql,
                                          const std::vector<QueryParamInput>& params,
                                          std::optional<std::string> tab_id, bool save_to_history,
                                          bool answer_as_text) {
  // Without a query id the statement goes through run_closable, so a close of the session can stop
  // it.
  return execute_query_transactional(session_id, sql, params, std::move(tab_id), std::nullopt, save_to_history,
                                     answer_as_text);
}

// Runs one copy from the statement's data source and returns the count the provider gives. The
// provider stays locked until the copy ends, so others that need its lock wait.
std::uint64_t SessionService::run_import_copy(const std::string& session_id, const std::string& connection_id,
                                              const ImportStatement& statement,
                                              const std::atomic<bool>& cancel_requested,
                                              const std::shared_ptr<CurrentQuerySlot>& slot) {
  auto& pool = *queries_->database()->pool();
  const auto& tracker = queries_->tracker();
  const std::string query_id = new_uuid_v4();
  tracker->register_query(statement.text, query_id, connection_id, session_id);
  // Lets a cancel reach the running copy through the slot, which is emptied on success and on
  // failure.
  auto guard = set_current_query(slot, tracker, query_id);
  // A cancel between two chunks of the data ends the copy.
  auto data = [&](std::string& out) {
    if (cancel_requested.load()) throw app_error_from_code(ErrorCode::QUERY_002);
    return statement.copy_data(out);
  };
  std::uint64_t stored = 0;
  try {
    ProviderHandle provider = pool.get_provider(connection_id);
    ProviderGuard locked = provider->lock();
    // Checked with the provider locked. If the transaction was lost, for instance because the
    // connection was rebuilt, the copy would otherwise run outside the import's transaction.
    if (pool.session_connection(connection_id) != session_id) throw app_error_from_code(ErrorCode::TX_005);
    stored = locked->copy_from_client(query_id, statement.text, data);
  } catch (...) {
    clear_current_query(*guard);
    throw;
  }
  clear_current_query(*guard);
  touch_session(session_id);
  return stored;
}

void SessionService::run_pinned(const std::string& connection_id, const std::vector<std::string>& setup_statements,
                                const std::vector<std::string>& statements, const std::atomic<bool>& cancel_requested,
                                const std::shared_ptr<CurrentQuerySlot>& slot, ImportProgress progress) {
  std::size_t next = 0;
  // The lambda refers to locals of this call, which works because the other overload is done with
  // it before it returns. An empty list ends at once, so only the setup statements are run and
  // committed.
  ImportStatementSource source = [&]() -> std::optional<ImportStatement> {
    if (next >= statements.size()) return std::nullopt;
    return ImportStatement{statements[next++], {}};
  };
  run_pinned(connection_id, setup_statements, source, cancel_requested, slot, std::move(progress));
}

// Runs a whole import in one transaction of a temporary session: a failed statement or a cancel
// leads to a rollback, and success is committed once at the end. The first error is kept in
// failure, so rollback and close come before it is thrown and cannot replace it.
void SessionService::run_pinned(const std::string& connection_id, const std::vector<std::string>& setup_statements,
                                const ImportStatementSource& next_statement, const std::atomic<bool>& cancel_requested,
                                const std::shared_ptr<CurrentQuerySlot>& slot, ImportProgress progress) {
  auto& pool = *queries_->database()->pool();
  const auto& tracker = queries_->tracker();
  bool tracked = false;
  try {
    ProviderHandle provider = pool.get_provider(connection_id);
    // Held only for the question, because the statements below lock the provider themselves.
    ProviderGuard guard = provider->lock();
    tracked = guard->runs_import_statements_cancellable();
  } catch (...) {
    // Without a provider the import statements simply are not tracked.
  }
  const std::string session_id = "import-" + new_uuid_v4();
  // Stands before the try block: if it throws, there is no session to roll back or close.
  create(session_id);
  auto current = slot ? slot : std::make_shared<CurrentQuerySlot>();
  std::optional<AppError> failure;
  try {
    set_connection(session_id, connection_id);
    begin_transaction(session_id);
    for (const auto& text : setup_statements) {
      try {
        execute_query_transactional(session_id, text, {}, std::nullopt, std::nullopt, false);
      } catch (AppError& e) {
        // Marks the error so that the caller can tell a setup failure from one in the import's own
        // statements.
        e.add_context("import_phase", "setup");
        throw;
      }
    }
    // Starts from the caller's counter, so runs that share it add up: with 500 in it, a first
    // statement of 20 rows gives 520. The statement count starts again at 1 in each call.
    std::uint64_t imported = progress.rows_imported ? progress.rows_imported->load() : 0;
    for (std::size_t i = 0;; ++i) {
      // Tested before the next statement is fetched, so a cancel between two statements takes
      // nothing more from the source.
      if (cancel_requested.load()) throw app_error_from_code(ErrorCode::QUERY_002);
      std::optional<ImportStatement> statement = next_statement();
      if (!statement) break;
      QueryResult result;
      if (statement->copy_data) {
        // The count goes into total_rows, so the sum below is the same for each way a statement
        // can run.
        result.total_rows = run_import_copy(session_id, connection_id, *statement, cancel_requested, current);
      } else if (tracked) {
        const std::string query_id = new_uuid_v4();
        CancelSignalPtr token = tracker->register_query(statement->text, query_id, connection_id, session_id);
        CancelSignalPtr done = tracker->query_cancel_token(query_id);
        auto guard = set_current_query(current, tracker, query_id);
        // A cancel that read the slot before this statement was in it set the flag first.
        if (cancel_requested.load()) {
          clear_current_query(*guard);
          throw app_error_from_code(ErrorCode::QUERY_002);
        }
        const std::string& text = statement->text;
        try {
          // On this thread: a cancel stops the statement on the server through the slot.
          result = queries_->run_here_against_cancel(connection_id, text, token, done, [&] {
            // Passing the id keeps the statement out of run_closable, which would register it a
            // second time.
            return execute_query_transactional(session_id, text, {}, std::nullopt, query_id, false);
          }, tracker->execution_end(query_id));
        } catch (...) {
          // The slot is emptied before the error leaves, so a later cancel does not aim at a
          // statement that is over.
          clear_current_query(*guard);
          throw;
        }
        clear_current_query(*guard);
      } else {
        result = execute_query_transactional(session_id, statement->text, {}, std::nullopt, std::nullopt, false);
      }
      imported += result.total_rows;
      // The counters are stored before the callback, so a callback that reads them finds the same
      // numbers as in the event.
      if (progress.rows_imported) progress.rows_imported->store(imported);
      if (progress.statements_executed) progress.statements_executed->store(i + 1);
      if (progress.on_progress) {
        ImportProgressEvent event;
        event.rows_imported = imported;
        // Failed rows are not counted here, since a failed statement ends the import; the figure
        // is whatever the caller's counter holds.
        event.rows_failed = progress.rows_failed ? progress.rows_failed->load() : 0;
        event.total_rows = progress.total_rows;
        event.statements_executed = i + 1;
        progress.on_progress(event);
      }
    }
    // Reached only when the source has no more statements. A commit that fails is caught below
    // like a failed statement.
    commit_transaction(session_id);
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    // An error without a code of its own gets QUERY_001, so failure can hold it as an AppError.
    failure = make_app_error(ErrorCode::QUERY_001, e.what());
  }
  if (failure) {
    try {
      // Tried even when the transaction did not begin or a failed commit has ended it;
      // end_transaction then throws, and that error is dropped.
      rollback_transaction(session_id);
    } catch (...) {
      // The statement's failure is the answer; a failed rollback ends with the session's close.
    }
  }
  try {
    // Also runs after a success, because the session serves this one import only.
    close(session_id);
  } catch (...) {
    // The answer is decided; a session that will not close is swept later.
  }
  if (failure) throw *failure;
}

}  // namespace qv
