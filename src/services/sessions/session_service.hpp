#pragma once
// Sessions: named handles, kept in memory only, that pin statements to one connection and can
// carry one explicit transaction on it; the idle sweep; and the atomic runner of SQL imports.
//
// Thread-safety: every member may be called from any thread. Lock order: the session's key lock,
// then the connection's key lock, then the provider's mutex, then the store's lock (held only
// around map access).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/database/bind_value.hpp"
#include "domain/database/execute_options.hpp"
#include "domain/database/query_result.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace qv {

class AgentReadConnections;
class QueryService;
class QueryTracker;
struct CurrentQuerySlot;

enum class TransactionState : std::uint8_t { Idle, Active, Committed, Rolledback };
std::string_view transaction_state_name(TransactionState state);

struct SessionInfo {
  std::string session_id;
  std::optional<std::string> connection_id;
  TransactionState transaction_state = TransactionState::Idle;
  UtcTime created_at;
  UtcTime last_activity;
};
Json to_json(const SessionInfo& info);
// "2025-01-02T03:04:05.120+00:00"-style text: the fraction only when not zero, offset +00:00.
std::string serialize_rfc3339(UtcTime t);

struct ImportProgressEvent {
  std::uint64_t rows_imported = 0;
  std::uint64_t rows_failed = 0;
  std::optional<std::uint64_t> total_rows;
  std::optional<std::uint64_t> statements_executed;
};
Json to_json(const ImportProgressEvent& event);

// The counters an import lends to run_pinned.
struct ImportProgress {
  std::atomic<std::uint64_t>* rows_imported = nullptr;
  const std::atomic<std::uint64_t>* rows_failed = nullptr;
  std::atomic<std::uint64_t>* statements_executed = nullptr;
  std::function<void(const ImportProgressEvent&)> on_progress;
  std::optional<std::uint64_t> total_rows;
};

// One statement of an atomic import, handed out by the import's reader as the run reaches it.
struct ImportStatement {
  std::string text;
  // For COPY ... FROM STDIN: appends the next chunk of the statement's data, false at its end.
  std::function<bool(std::string&)> copy_data;
};
// The next statement, or none after the last. May throw; the run then rolls back.
using ImportStatementSource = std::function<std::optional<ImportStatement>()>;

class SessionService : public std::enable_shared_from_this<SessionService> {
 public:
  SessionService(std::shared_ptr<QueryService> queries, std::shared_ptr<AgentReadConnections> agent_reads);

  SessionInfo create(const std::string& session_id);
  std::optional<SessionInfo> get(const std::string& session_id) const;
  std::vector<SessionInfo> list() const;
  void set_connection(const std::string& session_id, const std::string& connection_id);
  void close(const std::string& session_id);
  // Sessions idle strictly longer than the threshold; answers how many were removed.
  std::size_t cleanup_inactive(std::chrono::seconds threshold);
  void touch_session(const std::string& session_id);
  std::optional<std::string> connection_of(const std::string& session_id) const;
  bool is_in_transaction(const std::string& session_id) const;

  void begin_transaction(const std::string& session_id);
  void commit_transaction(const std::string& session_id);
  void rollback_transaction(const std::string& session_id);
  QueryResult execute_query_transactional(const std::string& session_id, const std::string& sql,
                                          const std::vector<QueryParamInput>& params,
                                          std::optional<std::string> tab_id, std::optional<std::string> query_id,
                                          bool save_to_history, bool answer_as_text = false);
  // answer_as_text: the result is only written out as the command's answer, so a whole read may
  // come back with its rows as text, and keeps to the ceiling of one answer
  // ("query.max_result_bytes").
  QueryResult execute_query(const std::string& session_id, const std::string& sql,
                            const std::vector<QueryParamInput>& params, std::optional<std::string> tab_id,
                            bool save_to_history, bool answer_as_text = false);

  // The SQL import's atomic run: every statement in one transaction of a private session.
  void run_pinned(const std::string& connection_id, const std::vector<std::string>& setup_statements,
                  const std::vector<std::string>& statements, const std::atomic<bool>& cancel_requested,
                  const std::shared_ptr<CurrentQuerySlot>& slot, ImportProgress progress);
  // The same with the statements read one at a time, so that a script is never held whole.
  void run_pinned(const std::string& connection_id, const std::vector<std::string>& setup_statements,
                  const ImportStatementSource& next_statement, const std::atomic<bool>& cancel_requested,
                  const std::shared_ptr<CurrentQuerySlot>& slot, ImportProgress progress);

  // Tests: moves a session's last activity.
  void set_last_activity(const std::string& session_id, UtcTime at);

 private:
  void end_transaction(const std::string& session_id, bool commit);
  void close_locked(const std::string& session_id, const std::optional<std::string>& connection_id);
  void set_state(const std::string& session_id, TransactionState state);
  // A session statement registered under an id of its own, so that closing the session cancels
  // it: it then answers SESSION_002.
  QueryResult run_closable(const std::string& session_id, const std::string& connection_id, const std::string& sql,
                           ExecuteOptions options);
  // One COPY ... FROM STDIN of the import inside its transaction; the rows stored.
  std::uint64_t run_import_copy(const std::string& session_id, const std::string& connection_id,
                                const ImportStatement& statement, const std::atomic<bool>& cancel_requested,
                                const std::shared_ptr<CurrentQuerySlot>& slot);
  // Being closed now, or gone.
  bool closing(const std::string& session_id) const;

  std::shared_ptr<QueryService> queries_;
  std::shared_ptr<AgentReadConnections> agent_reads_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, SessionInfo> sessions_;
  std::unordered_set<std::string> closing_;
};

}  // namespace qv
