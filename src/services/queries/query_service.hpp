#pragma once
// The query service: tracked execution raced against its cancellation, the statement guard that
// keeps statements out of another session's transaction, streamed reads through a bounded queue,
// plans, classification and statement batches run in one transaction.
//
// Thread-safety: every member may be called from any thread. A tracked statement runs on a worker
// of the pool while its caller waits for either its result or its cancellation; an abandoned
// statement finishes in the background and is followed by a recovery check of the connection.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/execute_options.hpp"
#include "domain/database/provider_handle.hpp"
#include "domain/database/provider_records.hpp"
#include "domain/database/query_result.hpp"
#include "runtime/cancel_signal.hpp"
#include "support/json.hpp"
#include "support/sql/dialect.hpp"

namespace qv {

class AutoLimitSettingsCache;
class DatabaseService;
class QueryTracker;
class WorkerPool;
class ExecutionEnd;

// Where the events of one stream go. Each operation throws AppError SYS_009 when it cannot send.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void send_meta(const std::vector<ColumnDescriptor>& columns, std::int32_t page, std::int32_t page_size,
                         std::optional<std::int64_t> estimated_count,
                         std::optional<std::uint64_t> auto_limit_applied) = 0;
  // Takes the batch's rows and keys over.
  virtual void send_rows(std::vector<ResultRow>&& rows, std::vector<std::string>&& row_keys) = 0;
  // The same for rows already written as text.
  virtual void send_row_text(RowText&& rows, std::vector<std::string>&& row_keys) = 0;
  virtual void send_done(std::uint64_t total_streamed, std::uint64_t elapsed_ms) = 0;
  // Failures are dropped.
  virtual void send_error(const std::string& code, const std::string& message) = 0;
};

struct TransactionBatchResult {
  bool success = true;
  std::vector<QueryResult> results;
  std::optional<std::string> error;
};
Json to_json(const TransactionBatchResult& result);
// The same answer as text parts, results read as text written straight in (never joined into one
// buffer): the bytes of to_json's dump.
std::vector<std::string> transaction_batch_text_parts(TransactionBatchResult&& result);

struct QueryServiceTimings {
  std::chrono::milliseconds recovery_timeout{30000};
  std::size_t stream_chunk_size = 500;
};

class QueryService : public std::enable_shared_from_this<QueryService> {
 public:
  QueryService(std::shared_ptr<DatabaseService> database, std::shared_ptr<QueryTracker> tracker,
               std::shared_ptr<WorkerPool> workers, std::shared_ptr<AutoLimitSettingsCache> auto_limit,
               QueryServiceTimings timings = {});

  // db_queries_execute: untracked without a query id; with one, registered, raced against its
  // cancellation (QUERY_002) and tracked on the server where the provider can stop it there.
  QueryResult execute_tracked_query(const std::string& connection_id, std::string_view sql,
                                    ExecuteOptions options);
  // The statement step: refuses transaction control on a shared connection and statements that
  // would land in another session's open transaction (TX_001); then the statement runner.
  QueryResult run_guarded_statement(const std::string& connection_id, std::string_view sql,
                                    const ExecuteOptions& options);
  // The tracked statement with the automatic limit written into it, so that the engine reads no
  // more rows than it answers; runs on a worker.
  QueryResult run_limited_tracked(const std::string& connection_id, const std::string& sql, ExecuteOptions options);
  void spawn_cancel_recovery(const std::string& connection_id, std::string sql, CancelSignalPtr cancel_done);
  bool connection_in_transaction(const std::string& connection_id);

  // db_queries_execute_stream after its query id check: every failure goes to the sink.
  void execute_stream_command(const std::string& connection_id, const std::string& sql,
                              const ExecuteOptions& options, StreamSink& sink);

  // On `database` when it names another one than the connection's (see lease_for_statements).
  ExplainResult explain_query(const std::string& connection_id, std::string_view sql,
                              const std::optional<std::string>& database = std::nullopt);
  ExplainResult explain_analyze_query(const std::string& connection_id, std::string_view sql,
                                      const std::optional<std::string>& database = std::nullopt);
  StatementClassification classify(const std::string& connection_id, std::string_view sql);
  // Every statement in one transaction on one connection (on `database` when it names another one
  // than the connection's); the first failure rolls it back.
  // `answer_as_text`: each result is read whole as text for the answer (transaction_batch_text_parts),
  // under the ceiling of one answer.
  TransactionBatchResult execute_in_transaction(const std::string& connection_id,
                                                const std::vector<std::string>& queries,
                                                std::optional<std::string> database, bool save_to_history,
                                                std::optional<std::string> tab_id, bool answer_as_text = false);

  const std::shared_ptr<DatabaseService>& database() const { return database_; }
  const std::shared_ptr<QueryTracker>& tracker() const { return tracker_; }
  const QueryServiceTimings& timings() const { return timings_; }

  // Runs fn on a worker and waits for it or for the token; QUERY_002 when the token wins. On a
  // cancel the work goes on in the background and the recovery check follows it.
  QueryResult race_against_cancel(const std::string& connection_id, std::string_view sql,
                                  const CancelSignalPtr& token, const CancelSignalPtr& cancel_done,
                                  std::function<QueryResult()> fn,
                                  std::shared_ptr<ExecutionEnd> end = nullptr);
  // Runs fn on this thread, for work whose cancel reaches the engine while fn waits there (the
  // server stops the statement and fn returns). QUERY_002, with the recovery check, when the
  // token fired before fn began; a QUERY_002 of fn after the token fired answers as the cancel.
  QueryResult run_here_against_cancel(const std::string& connection_id, std::string_view sql,
                                      const CancelSignalPtr& token, const CancelSignalPtr& cancel_done,
                                      const std::function<QueryResult()>& fn,
                                      const std::shared_ptr<ExecutionEnd>& end = nullptr);

 private:
  // Streams the read in batches where the provider can and the streaming setting is on (see
  // stream_plan); otherwise runs it whole and sends it as one batch.
  void execute_query_stream(const std::string& connection_id, const std::string& sql,
                            const ExecuteOptions& options, StreamSink& sink, const CancelSignalPtr& token);
  // The whole result raced against the cancel, then meta, one batch of rows and done.
  void send_whole_result(const std::string& connection_id, const std::string& sql, const ExecuteOptions& options,
                         StreamSink& sink, const CancelSignalPtr& token,
                         std::chrono::steady_clock::time_point started);
  // What a streamed read runs: the statement, or the statement under the automatic limit.
  struct StreamPlan {
    std::string text;
    std::optional<std::uint64_t> auto_limit;
  };
  // None for the whole-result path: a statement without its own limit that is not one plain
  // read from its first row, or whose automatic limit fits in the first batches.
  std::optional<StreamPlan> stream_plan(const std::string& connection_id, const std::string& sql,
                                        const ExecuteOptions& options, bool has_limit, ParserDialect dialect);
  // The provider's streaming read on a worker, the batches written to the sink as they come.
  void stream_read(const std::string& connection_id, const std::string& sql, const StreamPlan& plan,
                   const ExecuteOptions& options, StreamSink& sink, const CancelSignalPtr& token,
                   const ProviderHandle& provider, ParserDialect dialect,
                   std::chrono::steady_clock::time_point started);
  struct LimitPlan {
    std::uint64_t limit = 0;
    ParserDialect dialect = ParserDialect::None;
  };
  // The automatic limit the statement runner would apply to the statement, if any.
  std::optional<LimitPlan> auto_limit_plan(const std::string& connection_id, std::string_view sql,
                                           const ExecuteOptions& options);
  bool streaming_enabled_setting();
  // TX_001 when another session owns an open transaction on the connection.
  void guard_foreign_transaction(const std::string& connection_id, const std::optional<std::string>& session_id);

  std::shared_ptr<DatabaseService> database_;
  std::shared_ptr<QueryTracker> tracker_;
  std::shared_ptr<WorkerPool> workers_;
  std::shared_ptr<AutoLimitSettingsCache> auto_limit_;
  QueryServiceTimings timings_;
};

// Whether the text holds a statement that opens or ends a transaction (BEGIN, START TRANSACTION,
// COMMIT, END, ROLLBACK without TO, ABORT).
bool has_transaction_boundary(std::string_view sql);
// Whether the text holds SAVEPOINT, RELEASE or ROLLBACK TO.
bool has_savepoint_statement(std::string_view sql);
// Whether the text holds LOCK TABLE[S] or UNLOCK TABLE[S].
bool has_table_lock_statement(std::string_view sql);

}  // namespace qv
