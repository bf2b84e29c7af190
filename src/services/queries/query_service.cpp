#include "services/queries/query_service.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <cctype>
#include <mutex>

#include "support/errors/errors.hpp"
#include "repositories/store/app_database.hpp"
#include "domain/database/result_ceiling.hpp"
#include "domain/connections/host_key_prompt.hpp"
#include "providers/database/common/row_keys.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "providers/database/pool/liveness_probe.hpp"
#include "runtime/channel.hpp"
#include "runtime/task_failure.hpp"
#include "runtime/worker_pool.hpp"
#include "services/database/auto_limit_settings.hpp"
#include "services/database/database_service.hpp"
#include "services/database/execution_log.hpp"
#include "services/queries/query_json.hpp"
#include "services/queries/query_tracker.hpp"
#include "services/queries/wait_or_cancel.hpp"
#include "services/database/transaction_watch.hpp"
#include "support/sql/split/splitter.hpp"
#include "support/json/json_text.hpp"
#include "support/text/ascii.hpp"
#include "support/text/redact.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

AppError cancelled_error() { return app_error_from_code(ErrorCode::QUERY_002); }

std::string upper_word(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
    ++pos;
  }
  std::string word;
  while (pos < text.size() && (std::isalpha(static_cast<unsigned char>(text[pos])) != 0 || text[pos] == '_')) {
    word.push_back(ascii_upper(text[pos]));
    ++pos;
  }
  return word;
}

bool statement_is_boundary(std::string_view statement) {
  const auto rules = sql_split::split_rules_for(SqlDialect::PostgreSql);
  std::size_t pos = sql_split::skip_space_and_comments(statement, 0, rules);
  std::string first = upper_word(statement, pos);
  if (first == "BEGIN" || first == "COMMIT" || first == "END" || first == "ABORT") return true;
  if (first == "START") {
    pos = sql_split::skip_space_and_comments(statement, pos, rules);
    return upper_word(statement, pos) == "TRANSACTION";
  }
  if (first == "ROLLBACK") {
    // ROLLBACK [WORK | TRANSACTION] TO [SAVEPOINT] name stays inside the transaction.
    pos = sql_split::skip_space_and_comments(statement, pos, rules);
    std::string next = upper_word(statement, pos);
    if (next == "WORK" || next == "TRANSACTION") {
      pos = sql_split::skip_space_and_comments(statement, pos, rules);
      next = upper_word(statement, pos);
    }
    return next != "TO";
  }
  return false;
}

// SAVEPOINT, RELEASE [SAVEPOINT] and ROLLBACK [WORK | TRANSACTION] TO: on SQLite a savepoint
// outside a transaction opens one.
bool statement_is_savepoint(std::string_view statement) {
  const auto rules = sql_split::split_rules_for(SqlDialect::PostgreSql);
  std::size_t pos = sql_split::skip_space_and_comments(statement, 0, rules);
  std::string first = upper_word(statement, pos);
  if (first == "SAVEPOINT" || first == "RELEASE") return true;
  if (first != "ROLLBACK") return false;
  pos = sql_split::skip_space_and_comments(statement, pos, rules);
  std::string next = upper_word(statement, pos);
  if (next == "WORK" || next == "TRANSACTION") {
    pos = sql_split::skip_space_and_comments(statement, pos, rules);
    next = upper_word(statement, pos);
  }
  return next == "TO";
}

// LOCK TABLE[S] and UNLOCK TABLE[S]: MySQL's table locks stay with the session that took them.
bool statement_is_table_lock(std::string_view statement) {
  const auto rules = sql_split::split_rules_for(SqlDialect::PostgreSql);
  std::size_t pos = sql_split::skip_space_and_comments(statement, 0, rules);
  std::string first = upper_word(statement, pos);
  if (first != "LOCK" && first != "UNLOCK") return false;
  pos = sql_split::skip_space_and_comments(statement, pos, rules);
  std::string next = upper_word(statement, pos);
  return next == "TABLE" || next == "TABLES";
}

}  // namespace

namespace {

// Whether any statement of the text, split in the dialect, is one `is` picks out (the whole text
// when it cannot be split).
bool any_piece(std::string_view sql, SqlDialect dialect, bool (*is)(std::string_view)) {
  std::vector<std::string_view> pieces;
  try {
    pieces = split_sql_script_views(sql, dialect);
  } catch (const AppError&) {
    pieces = {sql};
  }
  for (auto piece : pieces) {
    if (is(piece)) return true;
  }
  return false;
}

bool boundary_in_pieces(std::string_view sql, SqlDialect dialect) {
  std::vector<std::string_view> pieces;
  try {
    pieces = split_sql_script_views(sql, dialect);
  } catch (const AppError&) {
    pieces = {sql};
  }
  for (auto piece : pieces) {
    if (statement_is_boundary(piece)) return true;
  }
  return false;
}

}  // namespace

// Split by PostgreSQL rules (dollar quotes) and by SQLite rules, which take a trigger's
// BEGIN ... END body as one piece: a BEGIN or END that only one of them sees is inside a body.
// A stored program's body (MySQL's BEGIN ... END of a procedure, function or trigger) is one piece.
bool has_transaction_boundary(std::string_view sql) {
  if (defines_stored_program(sql)) return false;
  return boundary_in_pieces(sql, SqlDialect::PostgreSql) && boundary_in_pieces(sql, SqlDialect::Sqlite);
}

bool has_savepoint_statement(std::string_view sql) {
  return any_piece(sql, SqlDialect::PostgreSql, statement_is_savepoint) &&
         any_piece(sql, SqlDialect::Sqlite, statement_is_savepoint);
}

bool has_table_lock_statement(std::string_view sql) {
  if (defines_stored_program(sql)) return false;
  return any_piece(sql, SqlDialect::PostgreSql, statement_is_table_lock) &&
         any_piece(sql, SqlDialect::Sqlite, statement_is_table_lock);
}

Json to_json(const TransactionBatchResult& result) {
  Json o = Json::object();
  o["success"] = result.success;
  Json list = Json::array();
  for (const auto& r : result.results) list.push_back(to_json(r));
  o["results"] = std::move(list);
  o["error"] = result.error ? Json(redact_secrets(*result.error)) : Json(nullptr);
  return o;
}

std::vector<std::string> transaction_batch_text_parts(TransactionBatchResult&& result) {
  std::vector<std::string> parts;
  parts.emplace_back(result.success ? "{\"success\":true,\"results\":[" : "{\"success\":false,\"results\":[");
  bool first = true;
  for (QueryResult& r : result.results) {
    if (!first) parts.back().push_back(',');
    first = false;
    std::vector<std::string> pieces = query_result_text_parts(std::move(r));
    parts.back() += pieces.front();
    for (std::size_t i = 1; i < pieces.size(); ++i) parts.push_back(std::move(pieces[i]));
  }
  std::string& tail = parts.back();
  tail += "],\"error\":";
  json::append_value(tail, result.error ? Json(redact_secrets(*result.error)) : Json(nullptr));
  tail.push_back('}');
  return parts;
}

QueryService::QueryService(std::shared_ptr<DatabaseService> database, std::shared_ptr<QueryTracker> tracker,
                           std::shared_ptr<WorkerPool> workers, std::shared_ptr<AutoLimitSettingsCache> auto_limit,
                           QueryServiceTimings timings)
    : database_(std::move(database)),
      tracker_(std::move(tracker)),
      workers_(std::move(workers)),
      auto_limit_(auto_limit ? std::move(auto_limit) : std::make_shared<AutoLimitSettingsCache>()),
      timings_(timings) {}

bool QueryService::connection_in_transaction(const std::string& connection_id) {
  ProviderHandle provider = database_->pool()->current_provider(connection_id);
  if (!provider) return false;
  ProviderGuard guard = provider->lock();
  try {
    return guard->in_transaction();
  } catch (const AppError&) {
    return false;
  }
}

void QueryService::guard_foreign_transaction(const std::string& connection_id,
                                             const std::optional<std::string>& session_id) {
  auto owner = database_->pool()->session_connection(connection_id);
  if (!owner || (session_id && *owner == *session_id)) return;
  if (connection_in_transaction(connection_id)) throw app_error_from_code(ErrorCode::TX_001);
}

QueryResult QueryService::run_guarded_statement(const std::string& connection_id, std::string_view sql,
                                                const ExecuteOptions& options) {
  if (has_transaction_boundary(sql)) {
    throw make_app_error(ErrorCode::VALID_001,
                         "Transaction control statements (BEGIN, COMMIT, ROLLBACK) cannot run on a shared "
                         "connection; use a session transaction instead");
  }
  auto owner = database_->pool()->session_connection(connection_id);
  const bool own_transaction = owner && options.session_id && *owner == *options.session_id;
  if (!own_transaction && has_savepoint_statement(sql)) {
    throw make_app_error(ErrorCode::VALID_001,
                         "Savepoint statements (SAVEPOINT, RELEASE, ROLLBACK TO) cannot run on a shared "
                         "connection; use a session transaction instead");
  }
  if (!own_transaction && has_table_lock_statement(sql)) {
    throw make_app_error(ErrorCode::VALID_001,
                         "Table lock statements (LOCK TABLES, UNLOCK TABLES) cannot run on a shared connection; "
                         "use a session transaction instead");
  }
  // The runner decides under the provider's lock where a statement of anyone but the
  // transaction's owner runs: outside the open transaction, or not at all (TX_001).
  return database_->run_statement(connection_id, sql, options);
}

QueryResult QueryService::race_against_cancel(const std::string& connection_id, std::string_view sql,
                                              const CancelSignalPtr& token, const CancelSignalPtr& cancel_done,
                                              std::function<QueryResult()> fn,
                                              std::shared_ptr<ExecutionEnd> end) {
  struct RaceState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
    std::optional<QueryResult> result;
    std::exception_ptr error;
  };
  auto state = std::make_shared<RaceState>();
  token->on_fire([state] {
    std::lock_guard lock(state->mutex);
    state->cancelled = true;
    state->cv.notify_all();
  });
  bool cancelled_before = false;
  {
    std::lock_guard lock(state->mutex);
    cancelled_before = state->cancelled;
  }
  if (!cancelled_before) {
    workers_->post([state, fn = std::move(fn), end] {
      std::optional<QueryResult> result;
      std::exception_ptr error;
      try {
        result = fn();
        if (end) end->publish(ExecutionEnd::Kind::Completed);
      } catch (const AppError& e) {
        error = std::current_exception();
        if (end) end->publish(ExecutionEnd::of_failure(e));
      } catch (...) {
        error = std::current_exception();
        if (end) end->publish(ExecutionEnd::Kind::Failed);
      }
      std::lock_guard lock(state->mutex);
      state->result = std::move(result);
      state->error = error;
      state->done = true;
      state->cv.notify_all();
    });
  }
  std::unique_lock lock(state->mutex);
  state->cv.wait(lock, [&] { return state->done || state->cancelled; });
  if (state->done) {
    if (state->error) {
      // A statement interrupted by this cancel answers as the cancel does.
      if (state->cancelled) {
        try {
          std::rethrow_exception(state->error);
        } catch (const AppError& e) {
          if (e.is(ErrorCode::QUERY_002)) throw cancelled_error();
        } catch (...) {
          // Not the cancel's own error: it is answered as it is, below.
        }
      }
      std::rethrow_exception(state->error);
    }
    return std::move(*state->result);
  }
  lock.unlock();
  spawn_cancel_recovery(connection_id, std::string(sql), cancel_done);
  throw cancelled_error();
}

QueryResult QueryService::run_here_against_cancel(const std::string& connection_id, std::string_view sql,
                                                  const CancelSignalPtr& token, const CancelSignalPtr& cancel_done,
                                                  const std::function<QueryResult()>& fn,
                                                  const std::shared_ptr<ExecutionEnd>& end) {
  if (token->fired()) {
    spawn_cancel_recovery(connection_id, std::string(sql), cancel_done);
    throw cancelled_error();
  }
  try {
    QueryResult result = fn();
    if (end) end->publish(ExecutionEnd::Kind::Completed);
    return result;
  } catch (const AppError& e) {
    const bool cancelled = e.is(ErrorCode::QUERY_002);
    if (end) end->publish(ExecutionEnd::of_failure(e));
    // A statement interrupted by this cancel answers as the cancel does.
    if (cancelled && token->fired()) throw cancelled_error();
    throw;
  } catch (...) {
    if (end) end->publish(ExecutionEnd::Kind::Failed);
    throw;
  }
}

std::optional<QueryService::LimitPlan> QueryService::auto_limit_plan(const std::string& connection_id,
                                                                    std::string_view sql,
                                                                    const ExecuteOptions& options) {
  if (options.auto_limit.kind == AutoLimitKind::Disabled) return std::nullopt;
  ProviderHandle provider = database_->pool()->get_provider(connection_id);
  StatementClassification c;
  ParserDialect dialect = ParserDialect::None;
  bool redis = false;
  {
    ProviderGuard guard = provider->lock();
    c = guard->classify(sql);
    dialect = guard->parser_dialect();
    redis = guard->redis_operations() != nullptr;
  }
  if (redis || dialect == ParserDialect::None) return std::nullopt;
  if (c.kind != StatementKind::Read || !c.is_read_only) return std::nullopt;
  std::uint64_t limit = 0;
  if (options.auto_limit.kind == AutoLimitKind::Explicit) {
    limit = options.auto_limit.value;
  } else if (options.limit) {
    limit = *options.limit;
  } else if (const auto& db = database_->database()) {
    AutoLimitSettings settings = auto_limit_->read(*db);
    if (settings.enabled) limit = settings.limit;
  }
  if (limit == 0) return std::nullopt;
  ReadQueryInspection inspection = inspect_read_query(sql, dialect);
  if (!inspection.single_read_query || inspection.query_writes || inspection.has_row_limit) return std::nullopt;
  return LimitPlan{limit, dialect};
}

QueryResult QueryService::execute_tracked_query(const std::string& connection_id, std::string_view sql,
                                                ExecuteOptions options) {
  if (!options.query_id) return run_guarded_statement(connection_id, sql, options);
  const std::string query_id = *options.query_id;
  CancelSignalPtr token =
      tracker_->register_query(std::string(sql), query_id, connection_id, options.session_id, true);
  CancelSignalPtr done = tracker_->query_cancel_token(query_id);
  try {
    // Tracked on the server, so that a cancel stops the statement there.
    options.tracked = true;
    options.start_gate = tracker_->start_gate(query_id);
    auto self = shared_from_this();
    // Everything that waits for the provider runs on the worker, so that a cancel answers at once.
    QueryResult result = race_against_cancel(connection_id, sql, token, done,
                                             [self, connection_id, text = std::string(sql), options] {
                                               return self->run_limited_tracked(connection_id, text, options);
                                             },
                                             tracker_->execution_end(query_id));
    tracker_->finish_query(query_id);
    return result;
  } catch (...) {
    tracker_->finish_query(query_id);
    throw;
  }
}

// The tracked read has no paged form, so the automatic limit is written into the statement here;
// the log shows the statement as written.
QueryResult QueryService::run_limited_tracked(const std::string& connection_id, const std::string& sql,
                                              ExecuteOptions options) {
  std::string text = sql;
  std::optional<LimitPlan> plan = auto_limit_plan(connection_id, sql, options);
  if (plan) {
    const std::uint64_t offset = options.offset.value_or(0);
    text = offset == 0 ? apply_auto_limit(sql, plan->limit, plan->dialect, plan->dialect)
                       : wrap_with_page_limit(sql, plan->limit, offset, plan->dialect);
    options.auto_limit = AutoLimitPolicy{AutoLimitKind::Disabled, 0};
    options.limit.reset();
    options.logged_text = sql;
    if (text != sql) options.source_text = sql;
    options.row_cap = plan->limit;
  }
  QueryResult result = run_guarded_statement(connection_id, text, options);
  if (plan) {
    if (result.rows.size() > plan->limit) result = truncate_result_rows(std::move(result), plan->limit);
    if (result.rows.size() == plan->limit) result.auto_limit_applied = plan->limit;
  }
  return result;
}

void QueryService::spawn_cancel_recovery(const std::string& connection_id, std::string sql,
                                         CancelSignalPtr cancel_done) {
  auto pool = database_->pool();
  auto registry = database_->registry();
  ProviderHandle noted = pool->current_provider(connection_id);
  const auto deadline = Clock::now() + timings_.recovery_timeout;
  workers_->post([pool, registry, noted, deadline, connection_id, sql = std::move(sql), cancel_done] {
    try {
      auto give_up = [&](bool bump) {
        if (bump) registry->bump_connection_generation(connection_id);
        registry->invalidate_connection_columns(connection_id);
      };
      if (cancel_done && !cancel_done->wait_until(deadline)) return give_up(true);
      ProviderHandle current = pool->current_provider(connection_id);
      if (!noted || !current || current->instance_token() != noted->instance_token()) return give_up(false);
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (remaining.count() <= 0) return give_up(true);
      auto guard = current->try_lock_for(remaining);
      if (!guard) return give_up(true);
      ProviderHandle again = pool->current_provider(connection_id);
      if (!again || again->instance_token() != noted->instance_token()) return give_up(false);
      StatementClassification c = (*guard)->classify(sql);
      remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (remaining.count() <= 0) return give_up(true);
      HealthResult health = pool->run_health_check(std::move(*guard), remaining);
      if (health.outcome == HealthOutcome::TimedOut) return give_up(true);
      registry->bump_connection_generation(connection_id);
      registry->invalidate_after_statement(connection_id, c.is_read_only, c.kind);
    } catch (...) {
      report_task_failure("query cancel clean-up", std::current_exception());
    }
  });
}

ExplainResult QueryService::explain_query(const std::string& connection_id, std::string_view sql,
                                          const std::optional<std::string>& database) {
  const auto lease = database_->pool()->lease_for_statements(connection_id, database.value_or(""));
  ProviderHandle provider = database_->pool()->get_provider(lease ? lease->id() : connection_id);
  ProviderGuard guard = provider->lock();
  return guard->explain(sql);
}

ExplainResult QueryService::explain_analyze_query(const std::string& connection_id, std::string_view sql,
                                                  const std::optional<std::string>& database) {
  const auto lease = database_->pool()->lease_for_statements(connection_id, database.value_or(""));
  ProviderHandle provider = database_->pool()->get_provider(lease ? lease->id() : connection_id);
  ProviderGuard guard = provider->lock();
  const StatementClassification classification = guard->classify(sql);
  if (!classification.is_read_only) {
    throw make_app_error(ErrorCode::RES_003,
                         "Run + measure (EXPLAIN ANALYZE) executes the query, so it is only allowed for "
                         "read-only statements");
  }
  database_->refuse_on_read_only(connection_id, sql, classification, guard->parser_dialect());
  return guard->explain_analyze(sql);
}

StatementClassification QueryService::classify(const std::string& connection_id, std::string_view sql) {
  ProviderHandle provider = database_->pool()->get_provider(connection_id);
  ProviderGuard guard = provider->lock();
  return guard->classify(sql);
}

TransactionBatchResult QueryService::execute_in_transaction(const std::string& requested_id,
                                                            const std::vector<std::string>& queries,
                                                            std::optional<std::string> database,
                                                            bool save_to_history,
                                                            std::optional<std::string> tab_id,
                                                            bool answer_as_text) {
  TransactionBatchResult out;
  if (queries.empty()) return out;
  const auto& pool = database_->pool();
  auto& registry = *database_->registry();
  // The results gathered so far go with the error, moved rather than copied.
  auto fail = [&out](const AppError& e) {
    out.success = false;
    out.error = format_app_error(e);
    return std::move(out);
  };
  // A batch naming another database than the connection's runs on a connection of its own to it.
  std::shared_ptr<DatabaseLease> lease;
  ProviderHandle provider;
  try {
    lease = pool->lease_for_statements(requested_id, database.value_or(""));
    provider = pool->get_provider(lease ? lease->id() : requested_id);
  } catch (const AppError& e) {
    return fail(e);
  }
  const std::string& connection_id = lease ? lease->id() : requested_id;
  auto key = pool->key_locks().get_key_lock(connection_id);
  std::lock_guard connection_lock(*key);
  bool wrapped = false;
  const std::string owner = "batch-" + new_uuid_v4();
  try {
    ProviderGuard guard = provider->lock();
    if (guard->supports_transactions()) {
      if (guard->in_transaction()) throw app_error_from_code(ErrorCode::TX_001);
      run_watching_transaction(*guard, registry, connection_id, [&] { guard->begin_transaction(); });
      wrapped = true;
    }
  } catch (const AppError& e) {
    return fail(e);
  }
  if (wrapped) pool->set_session_connection(connection_id, owner);
  auto end_transaction = [&](SessionProviderAction action) -> std::optional<AppError> {
    if (!wrapped) return std::nullopt;
    std::optional<AppError> error;
    try {
      ProviderHandle current = pool->get_provider(connection_id);
      ProviderGuard guard = current->lock();
      run_session_provider_call(*guard, registry, connection_id, action);
    } catch (const AppError& e) {
      error = e;
    }
    if (error && action == SessionProviderAction::Commit) {
      try {
        ProviderHandle current = pool->get_provider(connection_id);
        ProviderGuard guard = current->lock();
        if (guard->in_transaction()) run_session_provider_call(*guard, registry, connection_id, SessionProviderAction::Rollback);
      } catch (...) {
        // The commit's own error is the answer; a failed rollback leaves the session to its next call.
      }
    }
    if (pool->session_connection(connection_id) == owner) pool->clear_session_connection(connection_id);
    return error;
  };
  // The batch's results make one answer: each statement reads under what the ones before it
  // left of the ceiling, and a batch past it ends before its commit.
  const std::uint64_t ceiling = database_->result_ceiling();
  std::uint64_t held = 0;
  for (const auto& text : queries) {
    const std::uint64_t budget = ceiling > held ? ceiling - held : 1;
    ExecuteOptions options;
    options.max_result_bytes = budget;
    options.tab_id = tab_id;
    options.database = database;
    options.save_to_history = save_to_history;
    options.user_authored = true;
    options.whole_rows_as_text = answer_as_text;
    if (wrapped) options.session_id = owner;
    try {
      if (has_transaction_boundary(text)) {
        throw make_app_error(ErrorCode::VALID_001,
                             "Transaction control statements (BEGIN, COMMIT, ROLLBACK) cannot run inside a "
                             "transaction batch; the batch runs in one transaction already");
      }
      if (has_table_lock_statement(text)) {
        throw make_app_error(ErrorCode::VALID_001,
                             "Table lock statements (LOCK TABLES, UNLOCK TABLES) cannot run inside a transaction "
                             "batch; they end its transaction");
      }
      if (!wrapped) guard_foreign_transaction(connection_id, std::nullopt);
      QueryResult result = database_->run_statement(connection_id, text, options);
      held += held_result_bytes(result);
      if (held > ceiling) throw result_ceiling_error(ceiling);
      out.results.push_back(std::move(result));
    } catch (const AppError& e) {
      end_transaction(SessionProviderAction::Rollback);
      return fail(answer_ceiling_error(e, budget, ceiling));
    }
  }
  if (auto error = end_transaction(SessionProviderAction::Commit)) return fail(*error);
  return out;
}

// ---- streaming ----

bool QueryService::streaming_enabled_setting() {
  const auto& db = database_->database();
  if (!db) return true;
  try {
    auto value = db->with_connection([](SqliteConnection& c) -> std::optional<std::string> {
      auto st = c.prepare("SELECT value FROM user_settings WHERE key = ?1");
      st.bind(1, std::string("open_table.streaming_enabled"));
      if (!st.step()) return std::nullopt;
      return st.column_text(0);
    });
    return !(value && *value == "false");
  } catch (...) {
    return true;
  }
}

void QueryService::execute_stream_command(const std::string& connection_id, const std::string& sql,
                                          const ExecuteOptions& options, StreamSink& sink) {
  const std::string query_id = options.query_id.value_or("");
  CancelSignalPtr token = tracker_->register_query(sql, query_id, connection_id, options.session_id);
  std::optional<AppError> failure;
  try {
    execute_query_stream(connection_id, sql, options, sink, token);
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = stream_failure_error(e);
  }
  tracker_->finish_query(query_id);
  if (failure) sink.send_error(failure->code(), format_app_error(*failure));
}

namespace {

// What the stream's path is chosen by. RES_003 for a statement that is not read-only.
struct StreamFacts {
  bool has_limit = false;
  bool can_stream = false;
  ParserDialect dialect = ParserDialect::None;
  StatementClassification classification;
};

StreamFacts read_stream_facts(LockedProvider& provider, const std::string& sql) {
  StreamFacts facts;
  ProviderGuard guard = provider.lock();
  facts.classification = guard->classify(sql);
  if (!facts.classification.is_read_only) {
    throw make_app_error(ErrorCode::RES_003, "Open-table streaming is only allowed for read-only statements");
  }
  facts.has_limit = guard->has_row_limit(sql);
  facts.can_stream = guard->supports_streaming();
  facts.dialect = guard->parser_dialect();
  return facts;
}

// Rows of the first two batches of a stream (25, then 100): an automatic limit no larger than
// them is answered whole, as one small batch.
constexpr std::uint64_t kFirstBatchesRows = 125;

// The most rows a stream holds back before meta to learn whether they reach its automatic limit:
// a limit up to this is reported exactly as the whole read reports it.
constexpr std::uint64_t kHeldRowsForMeta = 10000;
// The most bytes of rows a stream holds back before meta (less under a smaller ceiling of one
// answer): rows that pass them go out with meta, which then reports the limit as a larger limit
// is reported.
constexpr std::uint64_t kHeldBytesForMeta = std::uint64_t{16} << 20;

// Writes the batches of a streamed read to its sink: meta before the first batch, its columns
// merged with the table's cached descriptors, then each batch's rows with their keys.
//
// With an automatic limit the rows stop at the limit, and meta carries the limit when the rows
// reach it, as the whole read would report it; to know that before meta, the rows are held back
// until they reach the limit or the read ends, for a limit of at most kHeldRowsForMeta rows and
// as long as they hold no more than the limit's byte budget. A larger limit, or rows past the
// budget, are reported as soon as meta goes out.
//
// Thread-safety: write(), finish() and close() serialise on the writer's lock; set_locked_read()
// is called on the reading thread before the read begins. The sink may be gone once the writer
// is closed: nothing is sent after close().
class StreamBatchWriter {
 public:
  // The table an open-table stream reads, with its descriptors looked up before the read.
  struct TableCheck {
    QueryTableContext context;
    TableMetadata prefetched;
  };
  struct Totals {
    bool meta_sent = false;
    std::uint64_t rows = 0;
    std::optional<AppError> send_failure;
  };
  // A batch's rows, as values or as text.
  struct BatchRows {
    std::vector<ResultRow> values;
    std::optional<RowText> text;
    std::size_t size() const { return text ? text->size() : values.size(); }
    // What the rows hold while they wait.
    std::uint64_t held_bytes() const {
      if (text) {
        return text->text.capacity() + sizeof(std::uint32_t) * (text->cell_ends.capacity() + text->row_ends.capacity());
      }
      std::uint64_t bytes = 0;
      for (const ResultRow& row : values) bytes += result_row_bytes(row);
      return bytes;
    }
    void truncate(std::size_t n) {
      if (text) {
        text->truncate(n);
      } else if (values.size() > n) {
        values.resize(n);
      }
    }
  };
  // The automatic limit a stream was read with.
  struct RowLimit {
    std::uint64_t rows = 0;
    bool hold_meta = false;  // meta waits until the rows reach the limit or the read ends
    std::uint64_t held_bytes = kHeldBytesForMeta;  // ... or until the rows held pass these
  };

  StreamBatchWriter(StreamSink& sink, std::shared_ptr<ColumnRegistry> registry, std::string connection_id,
                    std::string sql, ParserDialect dialect, std::optional<TableCheck> table,
                    std::optional<RowLimit> limit)
      : sink_(&sink),
        registry_(std::move(registry)),
        connection_id_(std::move(connection_id)),
        sql_(std::move(sql)),
        dialect_(dialect),
        table_(std::move(table)),
        limit_(limit) {}

  // The read holds the provider's lock: the descriptors are not checked against the query, a
  // check that would wait for that lock.
  void set_locked_read(bool locked) {
    std::lock_guard lock(mutex_);
    locked_read_ = locked;
  }

  // False once the rows reached the automatic limit (the read may stop). QUERY_002 once closed,
  // and when the sink fails (the failure is kept in the totals).
  bool write(QueryResult batch) {
    std::lock_guard lock(mutex_);
    if (closed_) throw cancelled_error();
    try {
      BatchRows rows{std::move(batch.rows), std::move(batch.row_text)};
      if (limit_ && rows_accepted_ + rows.size() > limit_->rows) {
        rows.truncate(static_cast<std::size_t>(limit_->rows - rows_accepted_));
      }
      rows_accepted_ += rows.size();
      if (!meta_sent_ && limit_ && limit_->hold_meta) {
        if (held_.empty()) held_columns_ = std::move(batch.columns);
        held_bytes_ += rows.held_bytes();
        held_.push_back(std::move(rows));
        if (held_bytes_ > limit_->held_bytes) past_held_bytes_ = true;
        if (rows_accepted_ >= limit_->rows || past_held_bytes_) flush_held();
      } else {
        if (!meta_sent_) send_meta(batch.columns, meta_limit(batch.auto_limit_applied));
        send_batch(std::move(rows));
      }
    } catch (const AppError& e) {
      // The window is gone: the read stops with QUERY_002, the send failure is kept.
      send_failure_ = e;
      closed_ = true;
      throw cancelled_error();
    }
    return !limit_ || rows_accepted_ < limit_->rows;
  }

  // The read has ended well: rows held back for meta go out now.
  void finish() {
    std::lock_guard lock(mutex_);
    if (closed_ || meta_sent_ || held_.empty()) return;
    try {
      flush_held();
    } catch (const AppError& e) {
      send_failure_ = e;
      closed_ = true;
    }
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  Totals totals() const {
    std::lock_guard lock(mutex_);
    return Totals{meta_sent_, rows_, send_failure_};
  }

 private:
  // What meta reports of the automatic limit: the limit once the rows reached it (a limit that
  // holds meta back), the limit itself (one that does not), or what the batch carries.
  std::optional<std::uint64_t> meta_limit(std::optional<std::uint64_t> from_batch) const {
    if (!limit_) return from_batch;
    if (!limit_->hold_meta || past_held_bytes_ || rows_accepted_ >= limit_->rows) return limit_->rows;
    return std::nullopt;
  }

  void flush_held() {
    send_meta(held_columns_, meta_limit(std::nullopt));
    std::vector<BatchRows> held;
    held.swap(held_);
    held_bytes_ = 0;
    for (auto& rows : held) send_batch(std::move(rows));
  }

  void send_meta(const std::vector<ColumnDescriptor>& batch_columns, std::optional<std::uint64_t> auto_limit) {
    columns_ = batch_columns;
    if (table_) {
      try {
        TableMetadata checked = table_->prefetched;
        if (!locked_read_) {
          checked = registry_->descriptors_for_query(connection_id_, table_->context.database, table_->context.table,
                                                     nullptr, table_->prefetched, columns_, sql_, dialect_);
        }
        merge_cached_descriptors(columns_, *checked.descriptors, checked.primary_key.get());
      } catch (const AppError&) {
      }
    }
    sink_->send_meta(columns_, 0, 0, std::nullopt, auto_limit);
    meta_sent_ = true;
  }

  void send_batch(BatchRows rows) {
    if (rows.size() == 0) return;
    if (rows.text) {
      std::vector<std::string> keys = build_text_row_keys(*rows.text, rows_, columns_);
      rows_ += rows.size();
      sink_->send_row_text(std::move(*rows.text), std::move(keys));
      return;
    }
    std::vector<std::string> keys = build_row_keys(rows.values, rows_, columns_);
    rows_ += rows.size();
    sink_->send_rows(std::move(rows.values), std::move(keys));
  }

  mutable std::mutex mutex_;
  StreamSink* sink_;  // not used once closed
  bool closed_ = false;
  bool meta_sent_ = false;
  std::uint64_t rows_ = 0;           // rows sent
  std::uint64_t rows_accepted_ = 0;  // rows sent or held back
  std::optional<AppError> send_failure_;
  std::vector<ColumnDescriptor> columns_;
  bool locked_read_ = false;
  std::vector<BatchRows> held_;
  std::uint64_t held_bytes_ = 0;
  bool past_held_bytes_ = false;
  std::vector<ColumnDescriptor> held_columns_;
  const std::shared_ptr<ColumnRegistry> registry_;
  const std::string connection_id_;
  const std::string sql_;
  const ParserDialect dialect_;
  const std::optional<TableCheck> table_;
  const std::optional<RowLimit> limit_;
};

// The table's descriptors, looked up before the read: a read that holds the provider's lock for
// its whole run would keep the lookup waiting. None when the lookup fails.
std::optional<StreamBatchWriter::TableCheck> prefetch_table_check(ColumnRegistry& registry,
                                                                  const std::shared_ptr<ConnectionPool>& pool,
                                                                  const std::string& connection_id,
                                                                  const QueryTableContext& context) {
  try {
    registry.ensure_registry_entry(connection_id, pool);
    return StreamBatchWriter::TableCheck{
        context, registry.descriptors_for_table(connection_id, context.database, context.table, nullptr, false)};
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// Batches read but not yet written: two may wait while the writer works on a third, so the read
// runs ahead of a slow window by at most that much.
constexpr std::size_t kQueuedBatches = 2;
using StreamQueue = BoundedChannel<QueryResult>;

// Where the reading worker and the waiting caller meet: the read's end or the caller's cancel.
struct StreamCompletion {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  std::optional<AppError> read_failure;
};

struct StreamRead {
  std::string connection_id;
  std::optional<std::string> session_id;
  std::string sql;
  std::vector<BindValue> binds;
  std::size_t chunk = 0;
  std::string query_id;
  // Fired by the query's cancel: a read still waiting for the connection then never starts.
  CancelSignalPtr token;
};

// The provider a stream reads on outside the connection: a fork when the connection is outside
// a transaction or inside another session's; none to read on the connection itself, inside the
// caller's own transaction (or on an engine without forks). TX_001 when another session's
// transaction is open and there is no fork to read outside it.
std::unique_ptr<DatabaseProvider> stream_sibling(const ConnectionPool& pool, LockedProvider& provider,
                                              const StreamRead& read) {
  std::unique_ptr<DatabaseProvider> fork;
  ProviderGuard guard = provider.lock();
  bool in_tx = false;
  try {
    in_tx = guard->in_transaction();
  } catch (const AppError&) {
  }
  auto owner = pool.session_connection(read.connection_id);
  const bool foreign = in_tx && owner && !(read.session_id && *owner == *read.session_id);
  if (!in_tx || foreign) fork = guard->fork_shared();
  // Another session's transaction: read outside it, or not at all.
  if (foreign && !fork) throw app_error_from_code(ErrorCode::TX_001);
  return fork;
}

// Produces the stream's batches: the provider's streaming read on the fork, or without one on
// the connection under its lock for the whole read.
void produce_stream_batches(LockedProvider& provider, DatabaseProvider* fork, const StreamRead& read,
                            const RowBatchCallback& on_batch) {
  if (fork) {
    if (read.token && read.token->fired()) throw cancelled_error();
    fork->execute_read_streaming_cursor(read.sql, read.binds, read.chunk, on_batch, std::string_view(read.query_id));
    return;
  }
  ProviderGuard guard = provider.lock();
  if (read.token && read.token->fired()) throw cancelled_error();
  guard->execute_read_streaming_cursor(read.sql, read.binds, read.chunk, on_batch, std::string_view(read.query_id));
}

// The reading worker's whole part: the read into the queue, its end published, then the queue
// closed behind the last batch.
void run_stream_read(const ConnectionPool& pool, LockedProvider& provider, const StreamRead& read,
                     StreamBatchWriter& writer, StreamQueue& queue, StreamCompletion& completion,
                     ExecutionEnd* end) {
  std::optional<AppError> error;
  try {
    std::unique_ptr<DatabaseProvider> fork = stream_sibling(pool, provider, read);
    writer.set_locked_read(!fork);
    produce_stream_batches(provider, fork.get(), read, [&queue](QueryResult batch) {
      if (!queue.send(std::move(batch))) throw cancelled_error();
    });
  } catch (const AppError& e) {
    error = e;
  } catch (const std::exception& e) {
    error = stream_failure_error(e);
  }
  if (end) {
    end->publish(!error ? ExecutionEnd::Kind::Completed : ExecutionEnd::of_failure(*error));
  }
  {
    std::lock_guard lock(completion.mutex);
    completion.read_failure = std::move(error);
    completion.finished = true;
    completion.cv.notify_all();
  }
  queue.close();
}

// The writing side, on the caller's thread: each queued batch to the writer until the read ends;
// then the read's failure, if any. On a cancel the writer is closed first, so nothing reaches
// the sink after the error event, and QUERY_002 is thrown without waiting for the read.
std::optional<AppError> write_stream_batches(StreamQueue& queue, StreamCompletion& completion,
                                             StreamBatchWriter& writer, const CancelSignalPtr& token) {
  bool at_limit = false;
  while (auto batch = queue.receive()) {
    try {
      at_limit = !writer.write(std::move(*batch));
    } catch (const AppError&) {
      // The send failed (kept in the writer's totals): the read stops with QUERY_002.
      queue.close_receiver();
      break;
    }
    if (at_limit) {
      // The rows reached the automatic limit: the read stops at its next batch, and what it
      // reports then is not a failure of the stream.
      queue.close_receiver();
      break;
    }
  }
  if (token->fired()) {
    writer.close();
    throw cancelled_error();
  }
  std::unique_lock lock(completion.mutex);
  completion.cv.wait(lock, [&] { return completion.finished; });
  if (at_limit && completion.read_failure && completion.read_failure->is(ErrorCode::QUERY_002)) return std::nullopt;
  return completion.read_failure;
}

// The stream's end once the read finished: the statement's outcome logged, then its failure
// thrown or meta (when no batch sent it) and done.
void end_stream(DatabaseService& database, const std::string& connection_id, const std::string& sql,
                const ExecuteOptions& options, StreamSink& sink, const CancelSignalPtr& token,
                std::optional<AppError> read_failure, const StreamBatchWriter::Totals& totals,
                Clock::time_point started) {
  if (token->fired()) throw cancelled_error();
  const auto elapsed = Clock::now() - started;
  StatementOutcome outcome;
  if (read_failure) {
    outcome.error_text = format_app_error(*read_failure);
  } else if (totals.send_failure) {
    outcome.error_text = format_app_error(*totals.send_failure);
  } else {
    outcome.row_count = totals.rows;
  }
  log_statement_outcome(database.database().get(), *database.sink(), connection_id, sql, elapsed, outcome,
                        options.save_to_history, options.tab_id);
  if (read_failure) throw probe_after_failure(*database.pool(), connection_id, std::move(*read_failure));
  if (totals.send_failure) throw *totals.send_failure;
  if (!totals.meta_sent) sink.send_meta({}, 0, 0, std::nullopt, std::nullopt);
  sink.send_done(totals.rows, whole_ms(elapsed));
}

}  // namespace

std::optional<QueryService::StreamPlan> QueryService::stream_plan(const std::string& connection_id,
                                                                 const std::string& sql,
                                                                 const ExecuteOptions& options,
                                                                 bool has_limit, ParserDialect dialect) {
  if (has_limit) return StreamPlan{sql, std::nullopt};
  // A statement without a limit of its own streams when it is one plain read that starts at its
  // first row: whole, or up to the automatic limit the statement runner would have applied.
  if (options.offset.value_or(0) != 0 || dialect == ParserDialect::None) return std::nullopt;
  ReadQueryInspection inspection = inspect_read_query(sql, dialect);
  if (!inspection.single_read_query || inspection.query_writes) return std::nullopt;
  std::optional<LimitPlan> plan = auto_limit_plan(connection_id, sql, options);
  if (!plan) return StreamPlan{sql, std::nullopt};
  if (plan->limit <= kFirstBatchesRows) return std::nullopt;
  // SQLite takes the limit on the outermost query: a derived table would hide the table the
  // columns come from, and with it the result's key.
  const ParserDialect wrap = plan->dialect == ParserDialect::Sqlite ? ParserDialect::MySql : plan->dialect;
  return StreamPlan{apply_auto_limit(sql, plan->limit, plan->dialect, wrap), plan->limit};
}

void QueryService::execute_query_stream(const std::string& connection_id, const std::string& sql,
                                        const ExecuteOptions& options, StreamSink& sink,
                                        const CancelSignalPtr& token) {
  struct Prepared {
    ProviderHandle provider;
    StreamFacts facts;
    std::optional<StreamPlan> plan;
  };
  // Classifying and planning wait for the provider while a statement holds it; a cancel meanwhile
  // answers at once, and the read never starts.
  auto self = shared_from_this();
  const auto started = Clock::now();
  Prepared prepared = wait_or_cancel<Prepared>(*workers_, token, [self, connection_id, sql, options] {
    Prepared p;
    p.provider = self->database_->pool()->get_provider(connection_id);
    p.facts = read_stream_facts(*p.provider, sql);
    self->database_->refuse_on_read_only(connection_id, sql, p.facts.classification, p.facts.dialect);
    if (p.facts.can_stream && self->streaming_enabled_setting()) {
      p.plan = self->stream_plan(connection_id, sql, options, p.facts.has_limit, p.facts.dialect);
    }
    return p;
  });
  if (token->fired()) throw cancelled_error();
  if (prepared.plan) {
    stream_read(connection_id, sql, *prepared.plan, options, sink, token, prepared.provider, prepared.facts.dialect,
                started);
  } else {
    send_whole_result(connection_id, sql, options, sink, token, started);
  }
}

void QueryService::send_whole_result(const std::string& connection_id, const std::string& sql,
                                     const ExecuteOptions& options, StreamSink& sink, const CancelSignalPtr& token,
                                     Clock::time_point started) {
  auto self = shared_from_this();
  ExecuteOptions plain = options;
  plain.query_id.reset();
  QueryResult result = race_against_cancel(connection_id, sql, token, tracker_->query_cancel_token(*options.query_id),
                                           [self, connection_id, sql, plain] {
                                             return self->run_guarded_statement(connection_id, sql, plain);
                                           });
  sink.send_meta(result.columns, 0, 0, std::nullopt, result.auto_limit_applied);
  const std::uint64_t total = result.rows.size();
  sink.send_rows(std::move(result.rows), std::move(result.row_keys));
  sink.send_done(total, whole_ms(Clock::now() - started));
}

// The provider reads on a worker into a short queue; this thread writes each batch's events, so
// reading, decoding and writing overlap while a slow window (the channel blocks its sender)
// slows the read instead of growing memory. A cancel closes the writer first: nothing reaches
// the channel after the error event.
void QueryService::stream_read(const std::string& connection_id, const std::string& sql, const StreamPlan& plan,
                               const ExecuteOptions& options, StreamSink& sink, const CancelSignalPtr& token,
                               const ProviderHandle& provider, ParserDialect dialect, Clock::time_point started) {
  const auto& pool = database_->pool();
  StreamRead read{connection_id, options.session_id, plan.text, json_params_to_values(options.params),
                  timings_.stream_chunk_size, *options.query_id, token};
  auto completion = std::make_shared<StreamCompletion>();
  auto queue = std::make_shared<StreamQueue>(kQueuedBatches);
  token->on_fire([queue] { queue->close_receiver(); });
  std::shared_ptr<ExecutionEnd> end = tracker_->execution_end(read.query_id);
  auto registry = database_->registry();
  std::optional<StreamBatchWriter::TableCheck> table;
  if (options.table_context) table = prefetch_table_check(*registry, pool, connection_id, *options.table_context);
  std::optional<StreamBatchWriter::RowLimit> limit;
  if (plan.auto_limit) {
    const std::uint64_t ceiling = database_->result_ceiling();
    limit = StreamBatchWriter::RowLimit{*plan.auto_limit, *plan.auto_limit <= kHeldRowsForMeta,
                                        std::min(kHeldBytesForMeta, ceiling)};
  }
  // The writer outlives this call only while a cancelled read drains.
  auto writer =
      std::make_shared<StreamBatchWriter>(sink, registry, connection_id, sql, dialect, std::move(table), limit);
  workers_->post([pool, provider, read = std::move(read), writer, queue, completion, end] {
    run_stream_read(*pool, *provider, read, *writer, *queue, *completion, end.get());
  });
  std::optional<AppError> read_failure = write_stream_batches(*queue, *completion, *writer, token);
  if (!read_failure) writer->finish();
  end_stream(*database_, connection_id, sql, options, sink, token, std::move(read_failure), writer->totals(), started);
}

}  // namespace qv
