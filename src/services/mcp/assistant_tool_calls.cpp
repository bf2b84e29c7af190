// The MCP calls of the assistant's database tools: the catalogue, the statement checks, the
// lease and run of a read, the approval road of a write and the approved write's own run.
#include <functional>

#include "domain/connections/connection.hpp"
#include "domain/database/provider_handle.hpp"
#include "domain/connections/host_key_prompt.hpp"
#include "providers/database/common/row_keys.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "repositories/connections/connections_repository.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task_failure.hpp"
#include "runtime/worker_pool.hpp"
#include "services/app_services.hpp"
#include "services/assistant/guards/statement_guard.hpp"
#include "services/assistant/tools/assistant_tool.hpp"
#include "services/assistant/tools/database_adapters.hpp"
#include "services/connection_runtime/connection_runtime_service.hpp"
#include "services/connections/connection_service.hpp"
#include "services/database/transaction_watch.hpp"
#include "services/mcp/approved_write.hpp"
#include "services/mcp/mcp_settings.hpp"
#include "services/mcp/statement_checks.hpp"
#include "services/mcp/tool_calls.hpp"
#include "services/mcp/tool_catalogue.hpp"
#include "services/queries/query_service.hpp"
#include "services/queries/query_tracker.hpp"
#include "support/errors/errors.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace as = assistant;

// build_tool_catalogue appends these after the assistant's tools.
Json own_tool_descriptors();

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds until the deadline, rounded down: 1.9 ms left gives 1. A deadline already
// passed gives 0 and not a negative span, so a timed lock then tries without waiting.
std::chrono::milliseconds time_left(Clock::time_point deadline) {
  auto now = Clock::now();
  return deadline <= now ? std::chrono::milliseconds(0)
                         : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

// Either flag is enough to make the connection read-only; an unset config flag counts as false.
bool connection_read_only(const Connection& c) { return c.read_only || c.config.readonly.value_or(false); }

// ---- the error-capturing ports: every port of one call reports into one slot ----

struct CapturedError {
  // The tool runs on a worker while run_tool_call reads the slot from the waiting thread, so both
  // sides lock this.
  std::mutex mutex;
  std::optional<AppError> error;
  // Runs one port call and keeps a copy of an AppError before letting it go on to the tool, which
  // may turn it into plain text and lose the code. A later error replaces an earlier one, and
  // exceptions of other types pass through without being kept.
  template <typename F>
  auto capture(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const AppError& e) {
      std::lock_guard lock(mutex);
      error = e;
      throw;
    }
  }
  // Moves the error out and empties the slot, so a second take gives none until another call
  // fails.
  std::optional<AppError> take() {
    std::lock_guard lock(mutex);
    auto out = std::move(error);
    error.reset();
    return out;
  }
};

// Wraps the statement runner of a call. Results pass through unchanged; an AppError is noted in
// the slot shared with the call's other ports, where run_tool_call finds it when the tool reports
// an error.
class CapturingRunner final : public as::StatementRunner {
 public:
  CapturingRunner(std::shared_ptr<const as::StatementRunner> inner, std::shared_ptr<CapturedError> slot)
      : inner_(std::move(inner)), slot_(std::move(slot)) {}
  as::ToolRowSet run(const std::string& id, const std::optional<std::string>& db, const std::string& statement,
                     std::uint32_t limit, std::uint64_t max_bytes) const override {
    return slot_->capture([&] { return inner_->run(id, db, statement, limit, max_bytes); });
  }

 private:
  std::shared_ptr<const as::StatementRunner> inner_;
  std::shared_ptr<CapturedError> slot_;
};

// The same wrapper for the schema reader. Each override must forward its arguments as they are and
// go through capture, or its failures would reach the agent as an InvalidArgument text and not as
// a mapped error.
class CapturingSchema final : public as::SchemaReader {
 public:
  CapturingSchema(std::shared_ptr<const as::SchemaReader> inner, std::shared_ptr<CapturedError> slot)
      : inner_(std::move(inner)), slot_(std::move(slot)) {}
  std::vector<std::string> databases(const std::string& id) const override {
    return slot_->capture([&] { return inner_->databases(id); });
  }
  std::vector<as::TableEntry> tables(const std::string& id, const std::optional<std::string>& db) const override {
    return slot_->capture([&] { return inner_->tables(id, db); });
  }
  std::vector<as::TableDescription> table_columns(const std::string& id, const std::optional<std::string>& db,
                                                  const std::vector<std::string>& tables) const override {
    return slot_->capture([&] { return inner_->table_columns(id, db, tables); });
  }
  as::ExplainOutcome explain_plan(const std::string& id, const std::optional<std::string>& db,
                                  const std::string& statement) const override {
    return slot_->capture([&] { return inner_->explain_plan(id, db, statement); });
  }
  std::vector<as::ColumnMatch> find_columns(const std::string& id, const std::optional<std::string>& db,
                                            const std::string& pattern) const override {
    return slot_->capture([&] { return inner_->find_columns(id, db, pattern); });
  }
  std::vector<Json> column_samples(const std::string& id, const std::optional<std::string>& db,
                                   const std::string& table, const std::string& column,
                                   std::uint32_t limit) const override {
    return slot_->capture([&] { return inner_->column_samples(id, db, table, column, limit); });
  }

 private:
  std::shared_ptr<const as::SchemaReader> inner_;
  std::shared_ptr<CapturedError> slot_;
};

// Used only when the engine's tool context already has a Mongo port; run_tool_call then puts one
// bound by the time budget inside it.
class CapturingMongo final : public as::MongoToolPort {
 public:
  CapturingMongo(std::shared_ptr<const as::MongoToolPort> inner, std::shared_ptr<CapturedError> slot)
      : inner_(std::move(inner)), slot_(std::move(slot)) {}
  std::vector<std::string> collection_names(const std::string& id, const std::optional<std::string>& db) const override {
    return slot_->capture([&] { return inner_->collection_names(id, db); });
  }
  std::vector<Json> sample_collection(const std::string& id, const std::optional<std::string>& db,
                                      const std::string& collection, std::uint32_t size) const override {
    return slot_->capture([&] { return inner_->sample_collection(id, db, collection, size); });
  }
  std::vector<Json> find_in_collection(const std::string& id, const std::optional<std::string>& db,
                                       const std::string& collection, const Json& filter,
                                       const std::optional<Json>& projection, std::uint32_t limit) const override {
    return slot_->capture([&] { return inner_->find_in_collection(id, db, collection, filter, projection, limit); });
  }

 private:
  std::shared_ptr<const as::MongoToolPort> inner_;
  std::shared_ptr<CapturedError> slot_;
};

// Wraps the Redis port the tool context came with, which keeps its own limits: run_tool_call
// passes it no budget.
class CapturingRedis final : public as::RedisToolPort {
 public:
  CapturingRedis(std::shared_ptr<const as::RedisToolPort> inner, std::shared_ptr<CapturedError> slot)
      : inner_(std::move(inner)), slot_(std::move(slot)) {}
  as::KeyScanPage scan_keys(const std::string& id, const std::optional<std::string>& db, const std::string& pattern,
                            const std::optional<std::string>& cursor, std::uint32_t count) const override {
    return slot_->capture([&] { return inner_->scan_keys(id, db, pattern, cursor, count); });
  }
  as::KeyReading read_key(const std::string& id, const std::optional<std::string>& db, const std::string& key,
                          std::uint64_t max_bytes) const override {
    return slot_->capture([&] { return inner_->read_key(id, db, key, max_bytes); });
  }

 private:
  std::shared_ptr<const as::RedisToolPort> inner_;
  std::shared_ptr<CapturedError> slot_;
};

// Puts the write's failures in the same slot, so the codes ApprovalWriter throws, such as
// VALID_001 for another statement or QUERY_006 for a timeout, survive the tool's own error
// handling.
class CapturingWriter final : public as::ApprovedWriter {
 public:
  CapturingWriter(std::shared_ptr<const as::ApprovedWriter> inner, std::shared_ptr<CapturedError> slot)
      : inner_(std::move(inner)), slot_(std::move(slot)) {}
  as::ApprovedWriteResult write(const std::string& id, const std::optional<std::string>& db, const std::string& statement,
                                std::uint32_t limit) const override {
    return slot_->capture([&] { return inner_->write(id, db, statement, limit); });
  }

 private:
  std::shared_ptr<const as::ApprovedWriter> inner_;
  std::shared_ptr<CapturedError> slot_;
};

// The writer of an approved write: runs nothing but the approved text, as a tracked query bound
// by the connection's time budget, and reports the statement's affected-row count.
class ApprovalWriter final : public as::ApprovedWriter {
 public:
  ApprovalWriter(std::string statement, std::chrono::milliseconds run_limit, std::chrono::milliseconds cancel_wait,
                 std::shared_ptr<AppServices> services)
      : statement_(std::move(statement)), run_limit_(run_limit), cancel_wait_(cancel_wait), services_(std::move(services)) {}

  // Posts the statement as a tracked query and waits up to run_limit_ for it. If that passes, it
  // sends a cancel and waits up to cancel_wait_ more, since the statement may still finish or
  // report its cancellation. The longest wait is therefore the sum of both: with 60 s and 5 s, a
  // stuck statement is given up after about 65 s.
  as::ApprovedWriteResult write(const std::string& requested_id, const std::optional<std::string>& database,
                                const std::string& statement, std::uint32_t limit) const override {
    // The tool passes the statement on from the call's arguments, so the text is compared byte for
    // byte with the approved one before anything is leased or run.
    if (statement != statement_) throw make_app_error(ErrorCode::VALID_001, "only the statement the user approved can run");
    // On the database the call names, through the lease the query service takes for it.
    std::shared_ptr<DatabaseLease> lease = services_->pool->lease_for_statements(requested_id, database.value_or(""));
    // With a lease the query runs under the lease's id, which may differ from the requested one;
    // without one the requested id is used.
    const std::string connection_id = lease ? lease->id() : requested_id;
    // The id is made here and not by the query service, so that the cancel below can name this
    // very run.
    const std::string query_id = new_uuid_v4();
    auto [sender, receiver] = OneShot<QueryResult>::make();
    // Shared because the same closure goes to the worker pool and, if the pool refuses it, runs
    // here.
    auto shared_sender = std::make_shared<OneShot<QueryResult>::Sender>(std::move(sender));
    auto services = services_;
    // Everything is captured by value: when this method gives up after the cancel wait, the query
    // may still be running on the worker. The captured lease stays held until the closure itself
    // is gone.
    auto run = [services, connection_id, statement, query_id, shared_sender, lease] {
      try {
        ExecuteOptions options;
        options.query_id = query_id;
        options.tracked = true;
        shared_sender->send(services->queries->execute_tracked_query(connection_id, statement, options));
      } catch (...) {
        // Carries the failure to the waiting thread, where wait_until throws it again.
        shared_sender->fail(std::current_exception());
      }
    };
    // When the pool takes no more work the statement runs on this thread. The call then blocks
    // until it ends, and the wait below finds the result already there.
    if (!services_->workers->post(run)) run();
    bool timed_out = false;
    std::optional<QueryResult> result = receiver.wait_until(Clock::now() + run_limit_, timed_out);
    if (timed_out) {
      // Past the budget: cancel, and keep waiting for the execution meanwhile.
      auto tracker = services_->query_tracker;
      auto cancel_sent = make_cancel_signal();
      auto cancel = [tracker, query_id, cancel_sent] {
        tracker->cancel_query(query_id);
        cancel_sent->fire();
      };
      // The cancel is posted so that a slow one does not use up the wait below; it runs here only
      // if the pool refuses it.
      if (!services_->workers->post(cancel)) cancel();
      try {
        // A statement that finishes in spite of the cancel still counts: its result is taken and
        // the write is reported as done.
        result = receiver.wait_until(Clock::now() + cancel_wait_, timed_out);
      } catch (const AppError& e) {
        // QUERY_002 after the cancel is read as the cancelled query's own report and becomes the
        // timeout error below. Other errors are the statement's real failure and go on unchanged.
        if (!e.is(ErrorCode::QUERY_002)) throw;
        timed_out = true;
      }
      if (timed_out || !result) {
        throw make_app_error(ErrorCode::QUERY_006, "the write ran past the connection's query timeout and was cancelled.");
      }
    }
    // No timeout and no value means the sender went away without reporting.
    if (!result) throw app_error_from_code(ErrorCode::SYS_010);
    // A write's result carries its affected-row count as total_rows; cutting the rows resets it.
    as::ApprovedWriteResult out;
    out.rows_affected = affected_count(*result);
    QueryResult cut = truncate_result_rows(std::move(*result), limit);
    as::ToolRowSet rows = as::to_tool_rows(std::move(cut), false, limit);
    out.columns = std::move(rows.columns);
    out.rows = std::move(rows.rows);
    return out;
  }

 private:
  std::string statement_;
  // How long the statement may run before it is cancelled; it comes from the lease's time budget.
  std::chrono::milliseconds run_limit_;
  // How long to wait for the query's report once the cancel is on its way.
  std::chrono::milliseconds cancel_wait_;
  std::shared_ptr<AppServices> services_;
};

// What a reading run holds from the slot to its end.
struct ConnectionLease {
  Connection connection;
  // The connection's permit from the server's call limiter, given back when the lease is
  // destroyed.
  std::optional<CallLimiter::Slot> slot;
  // Secrets to strike from error texts sent to the agent. It has to live as long as such texts are
  // built, so run_tool_call reads it from the lease.
  RedactionSet redaction;
  ProviderHandle provider;
  std::shared_ptr<KeyMutex> key;  // outlives key_lock
  std::unique_lock<KeyMutex> key_lock;
  // Set just before begin_read. While it is null the destructor ends no read, so a lease that
  // failed halfway stays balanced.
  std::shared_ptr<AgentReadConnections> reads;
  // Replaced by the connection's query timeout or the server's default at the end of
  // acquire_connection_lease.
  std::chrono::seconds time_budget{60};

  ConnectionLease() = default;
  // Not copyable, since a second copy would end the same read twice; it is handed around by
  // unique_ptr.
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  // The body runs before the members go, so the read is ended while the key lock and the limiter
  // slot are still held. The members then go in reverse order: the key lock is released before the
  // mutex it refers to, and the slot is given back after both.
  ~ConnectionLease() {
    if (reads) reads->end_read(connection.id);
    // The redaction literals are the connection's opened secrets.
    for (auto& literal : redaction.literals) wipe_secret(literal);
    for (auto& word : redaction.words) wipe_secret(word);
  }
};

[[noreturn]] void fail_busy_elsewhere() {
  fail_call(McpErrorClass::Busy,
       "the connection is busy with other work in Quorvanta (a session or a running statement); nothing ran. "
       "Retry shortly");
}

// The provider's lock, waited for until the deadline at most (then BUSY).
ProviderGuard lock_provider_by(const ProviderHandle& provider, Clock::time_point deadline) {
  // If the deadline has already passed, time_left gives 0 and a free provider can still be locked.
  auto guard = provider->try_lock_for(time_left(deadline));
  if (!guard) fail_busy_elsewhere();
  return std::move(*guard);
}

// With a deadline, a provider held by a running statement of the window ends the wait with BUSY.
void ensure_connection_open(AppServices& services, const Connection& connection,
                            std::optional<Clock::time_point> deadline = std::nullopt) {
  // The provider's connected flag is read under its lock. That guard is a temporary that ends with
  // the condition, so the lock is free again before connect is called below.
  if (deadline) {
    // No current provider means there is nothing to wait for, and the connection is opened below.
    if (ProviderHandle current = services.pool->current_provider(connection.id)) {
      if (lock_provider_by(current, *deadline)->is_connected()) return;
    }
  } else if (services.pool->is_connected(connection.id)) {
    return;
  }
  try {
    // Reached when no provider exists or the present one is not connected.
    services.connection_runtime->connect(connection.id, std::nullopt);
  } catch (const AppError& e) {
    // Gives the agent the error's code but not its text, as no redaction set exists yet to clean
    // that text with.
    fail_call(McpErrorClass::ConnectionFailed,
         "could not open '" + connection.name + "' (" + e.code() + "); connect it in Quorvanta and retry");
  }
}

// Collects what a run needs, in a fixed order: the limiter slot, an open connection, the redaction
// set, the provider, the key lock, a check for an open transaction and the read mark. A step that
// fails throws McpCallFailure, and the half-filled lease then gives back what it has taken so far.
// The timed lock waits share one deadline, so time spent on one is not available to the next.
std::unique_ptr<ConnectionLease> acquire_connection_lease(McpToolServer& server, const Connection& connection,
                                                          Clock::time_point deadline) {
  auto& services = *server.services();
  auto lease = std::make_unique<ConnectionLease>();
  lease->connection = connection;
  if (auto slot = server.limiter()->acquire(connection.id)) lease->slot.emplace(std::move(*slot));
  // Checked before the connection is opened, so a call over the limit does not cause a connect.
  if (!lease->slot) fail_call(McpErrorClass::Busy, std::string(kBusyMessage));
  ensure_connection_open(services, connection, deadline);
  try {
    auto opened = services.connections->get_for_secret_use(connection.id);
    // The set is built from the config with its secrets opened, as those are the values an error
    // text could show. It has to be built before the lines below wipe them.
    lease->redaction = build_redaction_set(opened ? opened->config : connection.config);
    if (opened) {
      if (opened->config.connection_string) wipe_secret(*opened->config.connection_string);
      if (opened->config.auth && opened->config.auth->password) wipe_secret(*opened->config.auth->password);
      if (opened->config.ssh_tunnel && opened->config.ssh_tunnel->password) wipe_secret(*opened->config.ssh_tunnel->password);
    }
  } catch (const AppError&) {
    // If the secrets cannot be read, the call goes on with a set made from the config it already
    // has.
    lease->redaction = build_redaction_set(connection.config);
  }
  try {
    lease->provider = services.pool->get_provider(connection.id);
  } catch (const AppError& e) {
    // This mapping needs the redaction set, which is why the set is built before the provider is
    // fetched.
    throw McpCallFailure{map_app_error(e, lease->redaction)};
  }
  // The key lock (and the provider's) is shared with the window's sessions and statements: the
  // wait for it ends with the call's budget, so no call holds a permit waiting for ever.
  lease->key = services.pool->key_locks().get_key_lock(connection.id);
  // Built unlocked so that the wait can end at the deadline; a plain lock would wait without
  // limit. The lock moves into the lease only once it is held.
  std::unique_lock<KeyMutex> key_lock(*lease->key, std::defer_lock);
  if (!key_lock.try_lock_until(deadline)) fail_busy_elsewhere();
  lease->key_lock = std::move(key_lock);
  {
    // The provider's lock is held for this check alone and released at the end of the block, so
    // the tool's own statements can take it. The key lock stays with the lease.
    ProviderGuard guard = lock_provider_by(lease->provider, deadline);
    // An agent's statement would otherwise join a transaction that is open on this connection, so
    // the call is refused with TX_001.
    if (guard->in_transaction()) {
      throw McpCallFailure{map_app_error(app_error_from_code(ErrorCode::TX_001), lease->redaction)};
    }
  }
  lease->reads = services.agent_reads;
  // Comes after the last refusal, so a call turned away above never marks a read.
  if (lease->reads) lease->reads->begin_read(connection.id);
  const auto timeout = connection.config.query_timeout.value_or(0);
  // A query_timeout of 30 gives a budget of 30 s. Zero or an unset value takes the server's
  // default, divided by 1000 to give seconds.
  lease->time_budget = std::chrono::seconds(timeout != 0 ? timeout : server.timings().default_budget.count() / 1000);
  return lease;
}

struct RunAnswer {
  Json result;
  std::optional<McpToolError> error;
  std::optional<std::int64_t> row_count;
};

// Runs one tool on a worker with ports that share one error slot, and waits for its output. Both
// reads and approved writes end here; a write differs only by the writer it passes in. The caller
// must keep the lease alive for the whole call, as its id, budget and redaction set are used up to
// the last line.
RunAnswer run_tool_call(McpToolServer& server, ConnectionLease& lease, std::shared_ptr<const as::AssistantTool> tool,
                        const Json& arguments, std::uint64_t max_cell_chars,
                        std::shared_ptr<const as::ApprovedWriter> writer = nullptr) {
  auto services = server.services();
  const std::string id = lease.connection.id;
  std::optional<std::string> database;
  try {
    database = as::connection_default_database(*services, id);
  } catch (...) {
    // No known default: the tool runs in the connection's current database.
  }
  const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(lease.time_budget);
  auto slot = std::make_shared<CapturedError>();
  as::ToolContext context = as::build_tool_context(services, id, lease.connection.type, database);
  // The context's runner and schema reader are replaced by ones bound to this connection's time
  // budget, each wrapped to note its errors.
  context.runner = std::make_shared<CapturingRunner>(std::make_shared<as::DatabaseRunner>(services, budget), slot);
  context.schema = std::make_shared<CapturingSchema>(std::make_shared<as::DatabaseSchemaReader>(services, budget), slot);
  if (context.mongo) {
    // At least 1 ms, so that a budget of zero is not passed on as 0.
    auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(1, budget.count()));
    context.mongo = std::make_shared<CapturingMongo>(std::make_shared<as::MongoToolAdapter>(services, ms), slot);
  }
  if (context.redis) context.redis = std::make_shared<CapturingRedis>(context.redis, slot);
  // Leaves room below the response limit for what trimming adds.
  context.max_answer_bytes = kMcpResponseLimit - kMcpTrimReserve;
  // Without this a tool has no writer from here: a read passes null and the context keeps what it
  // came with.
  if (writer) context.approved_writer = std::make_shared<CapturingWriter>(std::move(writer), slot);

  auto [sender, receiver] = OneShot<as::ToolOutput>::make();
  auto shared_sender = std::make_shared<OneShot<as::ToolOutput>::Sender>(std::move(sender));
  // Captures copies, not references, as the task may still be running when this function has
  // answered with a timeout.
  auto run = [tool, arguments, context, shared_sender] { shared_sender->send(tool->run(arguments, context)); };
  if (!services->workers->post(run)) run();
  bool timed_out = false;
  // The grace comes on top of the budget, so a port that stops at its own limit can still report
  // its own error before this wait ends.
  std::optional<as::ToolOutput> output = receiver.wait_until(Clock::now() + budget + server.timings().run_grace, timed_out);
  RunAnswer answer;
  // A sender that went away without an output is answered in the same way as a timeout.
  if (timed_out || !output) {
    answer.error = McpToolError{McpErrorClass::Timeout, "the call ran past the connection's query timeout and was abandoned"};
    return answer;
  }
  if (output->is_error) {
    // The error a port threw is preferred to the tool's text because it still has its code. The
    // slot is looked at only when the tool reports an error, so a port failure the tool recovered
    // from does not spoil a good result.
    if (auto captured = slot->take()) {
      answer.error = map_app_error(*captured, lease.redaction);
    } else if (output->content.kind == as::ToolResultContent::Kind::Text) {
      // No port failed, so the tool itself turned the call down; its text is passed on after
      // redaction.
      answer.error = McpToolError{McpErrorClass::InvalidArgument, redact_tool_text(lease.redaction, output->content.text)};
    } else {
      // Invalid UTF-8 in the value is replaced here, where a strict dump would throw.
      answer.error = McpToolError{McpErrorClass::InvalidArgument,
                                  redact_tool_text(lease.redaction, output->content.json.dump(-1, ' ', false,
                                                                                              Json::error_handler_t::replace))};
    }
    return answer;
  }
  if (output->content.kind == as::ToolResultContent::Kind::Json) {
    Json value = std::move(output->content.json);
    // Counted first, because the steps below shorten the value and then move it away.
    answer.row_count = result_row_count(value);
    // Long cells are cut before the whole is fitted to the response limit, which leaves room for
    // more of the rows.
    cap_result_cells(value, max_cell_chars);
    answer.result = tool_value_result(fit_tool_result(std::move(value)));
  } else {
    answer.result = tool_text_result(cap_text_result(std::move(output->content.text), kMcpResponseLimit, "response"), false);
  }
  return answer;
}

// Whether the call writes; throws McpCallFailure when a check refuses it.
bool check_tool_call(bool read_only, DatabaseType type, const as::AssistantTool& tool, const Json& arguments) {
  // The checks run from the general to the particular: may this engine be read, are the arguments
  // valid, how is the statement classed, which functions does it call, and last the rules for
  // writes. It is called when the agent asks and again just before an approved write starts, so a
  // change in between is noticed.
  const as::EngineProfile profile = as::engine_profile(type);
  if (tool.reads_data() && profile.caveat) {
    fail_call(McpErrorClass::UnsupportedForEngine, std::string(profile.display_name) + " cannot be read safely over MCP yet: " +
                                                  std::string(*profile.caveat) + ". Its schema tools still work.");
  }
  if (auto refusal = tool.validate_arguments(arguments)) fail_call(McpErrorClass::Rejected, *refusal);
  auto it = arguments.find("statement");
  // A tool without a statement, such as a schema tool, has nothing to classify and counts as a
  // read.
  if (it == arguments.end() || !it->is_string()) return false;
  const std::string& statement = it->get_ref<const std::string&>();
  as::StatementVerdict verdict = as::build_statement_guard(type)->classify(statement);
  if (verdict.kind == as::StatementVerdict::Kind::Rejected) fail_call(McpErrorClass::Rejected, verdict.text);
  const bool write = verdict.kind == as::StatementVerdict::Kind::NeedsApproval;
  // Applies to reads as well, since a SELECT can call a function that is refused. Engines without
  // an SQL dialect skip this check.
  if (profile.sql_dialect != ParserDialect::None) {
    if (auto refusal = check_statement_functions(statement, profile.sql_dialect)) throw McpCallFailure{*refusal};
  }
  if (!write) return false;
  // The statement is a write but the tool only reads, so the agent is told which tool to use and
  // no approval is asked for.
  if (!tool.can_write()) {
    fail_call(McpErrorClass::NeedsApproval, "'" + std::string(tool.name()) + "' only reads; run a write through execute_statement");
  }
  // Last of the checks, and the one that takes the connection's read-only state into account.
  if (auto refusal = check_write_statement(statement, read_only)) throw McpCallFailure{*refusal};
  return true;
}

// Looks the name up among the tools of the connection's engine family. Null means that this engine
// does not offer the tool, even if another one does.
std::shared_ptr<const as::AssistantTool> family_tool(const Connection& connection, const std::string& name) {
  return as::find_tool(as::build_tool_registry(as::engine_profile(connection.type).tool_family), name);
}

// The database a write runs on: the one its arguments name, else the connection's current one.
std::optional<std::string> approval_database(AppServices& services, const Connection& connection,
                                             const Json& arguments) {
  // The same rule is used when the approval is asked for and when it starts, so the two snapshots
  // can be compared. If the current database has changed in between, a write that names none is
  // refused at the start.
  if (arguments.is_object()) {
    auto named = arguments.find("database");
    if (named != arguments.end() && named->is_string()) return named->get<std::string>();
  }
  try {
    if (auto current = services.connection_runtime->current_database(connection.id)) return current;
  } catch (...) {
    // Not known now: the connection's configured database is shown instead.
  }
  return connection.config.database;
}

struct WriteOutcome {
  std::optional<Json> result;
  std::optional<McpToolError> error;
  std::optional<std::int64_t> row_count;
};

// Joins the text items of a result with line breaks, skipping items without text: "a" and "b" give
// two lines. A result without content gives an empty summary.
std::string result_summary(const Json& result) {
  std::string summary;
  bool first = true;
  if (result.contains("content")) {
    for (const auto& item : result["content"]) {
      if (!item.contains("text")) continue;
      if (!first) summary.push_back('\n');
      summary += item["text"].get<std::string>();
      first = false;
    }
  }
  return summary;
}

// Settles the approval as Completed for a failed run too; succeeded tells the two apart.
void report_outcome(ApprovalStore& store, const std::string& id, bool succeeded, std::string summary) {
  constexpr std::size_t kSummaryLimit = 8192;
  if (summary.size() > kSummaryLimit) {
    // The cut moves back to the start of a character, so a summary of 9000 bytes keeps at most
    // 8192. The note is added after that and may take the stored text past the limit.
    summary.resize(utf8_floor(summary, kSummaryLimit));
    summary += "\n[result truncated: the rest was not kept]";
  }
  store.finish_approval(id, ApprovalStatus{ApprovalState::Completed, std::move(summary), succeeded});
}

// The approved write from its last checks to its report. Until mark_approval_executing succeeds
// nothing has run, and a refusal says so; after that the approval has to be settled on every way
// out. The lease is taken before the mark on purpose: a busy connection then leaves the approval
// approved, and a later get_approval can try again.
WriteOutcome approved_write_body(McpToolServer& server, const std::string& id) {
  auto& store = *server.approvals();
  auto services = server.services();
  auto refuse = [](McpErrorClass c, std::string text) {
    WriteOutcome o;
    o.error = McpToolError{c, std::move(text)};
    return o;
  };
  // Copies of the request and its origin, so the store's entry may change while this run goes on.
  auto request = store.approval_request(id);
  auto origin = store.approval_origin(id);
  if (!request || !origin) {
    return refuse(McpErrorClass::UnknownApproval, "no approval '" + id + "' (an id is forgotten 10 minutes after it settles)");
  }
  Connection connection;
  std::shared_ptr<const as::AssistantTool> tool;
  try {
    // The connection is resolved again by its id because it may have been changed or hidden from
    // agents while the user was deciding.
    connection = server.resolve_exposed_connection(request->connection_id);
    tool = family_tool(connection, origin->tool);
    if (!tool) fail_call(McpErrorClass::UnsupportedForEngine, "'" + origin->tool + "' is not available for this connection any more");
    // The saved arguments are checked again under today's read-only state; the returned flag is
    // not needed here.
    check_tool_call(connection_read_only(connection), connection.type, *tool, origin->arguments);
  } catch (const McpCallFailure& f) {
    // A failed check withdraws the approval for good. An approval that another call is already
    // executing is not touched by this.
    store.revoke_approval(id);
    return refuse(McpErrorClass::Revoked, "the approval was withdrawn, nothing ran: " + format_tool_error(f.error));
  }
  std::unique_ptr<ConnectionLease> lease;
  try {
    lease = acquire_connection_lease(server, connection, Clock::now() + store.timings().call_budget);
  } catch (const McpCallFailure& f) {
    // The lease may have failed because another call is running this same write. The status tells
    // that apart from a connection that is busy with something else.
    auto status = store.approval_status(id);
    if (status && (status->state == ApprovalState::Executing || status->state == ApprovalState::Completed ||
                   status->state == ApprovalState::TimedOut || status->state == ApprovalState::Abandoned)) {
      return refuse(McpErrorClass::ApprovalPending, running_elsewhere_text(id));
    }
    return refuse(McpErrorClass::ApprovalPending, "the user approved, but the write could not start yet (" +
                                                      format_tool_error(f.error) + "); nothing ran. Call get_approval with id '" +
                                                      id + "' to run it once that clears");
  }
  // Taken before the database and the revision are read, and held until this function returns, so
  // it covers the run as well as the comparison.
  OperationGuard operation = services->pool->lock_connection_shared(connection.id);
  auto database = approval_database(*services, connection, origin->arguments);
  // Read again now and compared with the number kept when the approval was asked for; a difference
  // means the connection changed in between.
  const std::uint64_t revision = services->connections->connection_change_count(connection.id);
  const auto run_limit = std::chrono::duration_cast<std::chrono::milliseconds>(lease->time_budget);
  // The step that lets a single run through: it compares the snapshots and moves the approval to
  // executing. The limit given here is the run's budget plus a grace, longer than the statement's
  // own budget, so a late report still finds the approval executing.
  auto check = store.mark_approval_executing(
      id, build_approval_snapshot(connection, database, request->statement, revision),
      run_limit + server.timings().approved_grace);
  if (!check.started) {
    if (!check.found) {
      return refuse(McpErrorClass::UnknownApproval, "no approval '" + id + "' (an id is forgotten 10 minutes after it settles)");
    }
    // Looked at before the state, so the agent reads that the settings or the database changed and
    // not the more general withdrawal text.
    if (check.snapshot_differs) {
      return refuse(McpErrorClass::Revoked,
                    "the connection's settings or active database changed after the user approved; nothing ran");
    }
    if (check.found->state == ApprovalState::Revoked) {
      return refuse(McpErrorClass::Revoked, "the approval was withdrawn because settings changed; nothing ran");
    }
    if (check.found->state == ApprovalState::Expired) {
      return refuse(McpErrorClass::ApprovalExpired, "the approval lapsed before the statement started; nothing ran");
    }
    // Any other state left here is treated as a run that belongs to another call.
    return refuse(McpErrorClass::ApprovalPending, running_elsewhere_text(id));
  }
  // From here the approval is executing: it ends completed, or abandoned when this run fails.
  struct ReportGuard {
    // The guard is declared after the lease and the operation guard, so it goes first and the
    // approval is settled while both are still held.
    ApprovalStore& store;
    const std::string& id;
    bool reported = false;
    ~ReportGuard() {
      if (!reported) store.finish_approval(id, ApprovalStatus{ApprovalState::Abandoned});
    }
  } guard{store, id};
  // Built from the statement kept with the request, not from the arguments, so the writer compares
  // what the tool passes with what the user saw.
  auto writer = std::make_shared<ApprovalWriter>(request->statement, run_limit, server.timings().cancel_wait, services);
  RunAnswer run = run_tool_call(server, *lease, tool, origin->arguments, origin->max_cell_chars, writer);
  WriteOutcome out;
  if (run.error) {
    guard.reported = true;
    // The formatted error becomes the summary, so a later get_approval can still show why the
    // write failed.
    report_outcome(store, id, false, format_tool_error(*run.error));
    out.error = run.error;
  } else {
    guard.reported = true;
    // Has to come before the result is moved out on the next line.
    report_outcome(store, id, true, result_summary(run.result));
    out.result = std::move(run.result);
    out.row_count = run.row_count;
  }
  return out;
}

}  // namespace

// Lists the assistant's tools of all engines, then the server's own. Since no connection is known
// here, a listed tool may still be refused later for a given engine.
Json build_tool_catalogue() {
  Json tools = Json::array();
  const auto& registry = as::all_tools_registry();
  for (const auto& definition : as::list_tool_definitions(registry)) {
    std::string description = definition.description;
    bool can_write = false;
    if (auto tool = as::find_tool(registry, definition.name)) {
      // A description written for MCP takes the place of the assistant's own text where the tool
      // has one.
      if (auto text = tool->mcp_description()) description = std::string(*text);
      can_write = tool->can_write();
    }
    // The two hints are opposites of the same flag: a tool that can write is marked destructive
    // even though many of its calls may only read.
    tools.push_back(Json{{"name", definition.name},
                         {"description", description},
                         {"inputSchema", mcp_input_schema(definition.input_schema, can_write)},
                         {"annotations", {{"readOnlyHint", !can_write}, {"destructiveHint", can_write}}}});
  }
  for (auto& own : own_tool_descriptors()) tools.push_back(std::move(own));
  return tools;
}

std::string_view tool_family_name_of(DatabaseType type) {
  return as::tool_family_name(as::engine_profile(type).tool_family);
}

// Runs the write as a task of its own, so the statement goes on when the waiting call reaches its
// deadline. The result goes to one place: to the waiting call while it is there, otherwise the
// task writes the history row and a later call reads the summary from the store.
ApprovalAnswer run_approved_and_wait(McpToolServer& server, const std::string& id, Clock::time_point deadline) {
  auto [sender, receiver] = OneShot<WriteOutcome>::make();
  auto shared_sender = std::make_shared<OneShot<WriteOutcome>::Sender>(std::move(sender));
  // The shared pointer keeps the server alive for a task that outlives this call.
  auto self = server.shared_from_this();
  const auto started = Clock::now();
  auto task = [self, id, shared_sender, started] {
    WriteOutcome outcome;
    try {
      outcome = approved_write_body(*self, id);
    } catch (...) {
      outcome.error = McpToolError{McpErrorClass::ToolFailed, "the approved write failed unexpectedly"};
    }
    // A copy, because send takes the outcome away and the history row may still need its error and
    // row count.
    WriteOutcome kept = outcome;
    if (!shared_sender->send(std::move(outcome))) {
      // The waiting call has gone: the task writes the approval's history row itself.
      self->record_approval_history(id, Clock::now() - started, kept.error, kept.row_count);
    }
  };
  // If the pool refuses the task it runs here, and the call may then last longer than its
  // deadline; the second wait below still picks up the outcome.
  if (!server.services()->workers->post(task)) task();
  bool timed_out = false;
  std::optional<WriteOutcome> outcome = receiver.wait_until(deadline, timed_out);
  // A report that came just as the wait ended is taken rather than left unread.
  if (timed_out) outcome = receiver.wait_until(Clock::now(), timed_out);
  ApprovalAnswer answer;
  // No outcome is set, so the caller does not claim the approval's history row for itself.
  if (timed_out || !outcome) {
    answer.error = McpToolError{McpErrorClass::ApprovalPending,
                                "the user approved and the write is still running; it goes on. Call get_approval with id '" +
                                    id + "' for its result"};
    return answer;
  }
  answer.result = outcome->result;
  answer.error = outcome->error;
  answer.row_count = outcome->row_count;
  // The outcome tells what became of the approval, not whether the statement worked: a write that
  // ran and failed with a timeout is still Approved. ApprovalPending leaves it none, as the write
  // did not start or runs in another call and the approval is not settled by this one.
  if (!answer.error) {
    answer.outcome = ApprovalOutcome::Approved;
  } else if (answer.error->error_class == McpErrorClass::ApprovalExpired) {
    answer.outcome = ApprovalOutcome::Expired;
  } else if (answer.error->error_class == McpErrorClass::Revoked) {
    answer.outcome = ApprovalOutcome::Revoked;
  } else if (answer.error->error_class != McpErrorClass::ApprovalPending) {
    answer.outcome = ApprovalOutcome::Approved;
  }
  return answer;
}

// The whole road of an assistant tool's call. Bad arguments and unknown connections are answered
// at once without a history row; from the statement checks on, a refusal is recorded like a run. A
// read takes the lease and runs, a write asks the user first, and both must fit in one deadline.
std::optional<Json> run_assistant_tool_call(McpToolServer& server, const std::string& name, const Json& arguments,
                                            const std::string& client) {
  // Searched among the tools of all engines, so that a name no engine has gives none, while a tool
  // of another engine gets an error that explains it further down.
  auto tool = as::find_tool(as::all_tools_registry(), name);
  if (!tool) return std::nullopt;
  auto services = server.services();
  auto& store = *server.approvals();
  // Set before the first wait, so opening the connection, the user's answer and the run all draw
  // on the same budget.
  const auto deadline = Clock::now() + store.timings().call_budget;

  auto connection_arg = arguments.find("connection");
  if (connection_arg == arguments.end() || !connection_arg->is_string() ||
      is_white_space_only(connection_arg->get_ref<const std::string&>())) {
    return tool_error_result({McpErrorClass::InvalidArgument,
                              "'connection' is required: an exposed connection id or name (see list_connections)"});
  }
  auto max_cell_chars = read_max_cell_chars(arguments);
  if (!max_cell_chars) {
    return tool_error_result({McpErrorClass::InvalidArgument, "'max_cell_chars' must be an integer between 1 and 4000"});
  }
  std::optional<std::string> reason;
  // An explicit null counts as no reason given.
  if (auto r = arguments.find("reason"); r != arguments.end() && !r->is_null()) {
    if (!r->is_string()) return tool_error_result({McpErrorClass::InvalidArgument, "'reason' must be a string"});
    reason = normalize_reason(r->get_ref<const std::string&>());
  }
  Connection connection;
  try {
    connection = server.resolve_exposed_connection(connection_arg->get<std::string>());
  } catch (const McpCallFailure& f) {
    return tool_error_result(f.error);
  }
  auto family = family_tool(connection, name);
  if (!family) {
    return tool_error_result({McpErrorClass::UnsupportedForEngine,
                              "'" + name + "' is not available for " + std::string(database_type_name(connection.type)) +
                                  " connections (tool family '" + std::string(tool_family_name_of(connection.type)) + "')"});
  }
  const auto started = Clock::now();
  const std::string statement = call_statement_text(name, arguments);
  std::optional<McpToolError> error;
  Json result;
  std::optional<std::int64_t> row_count;
  std::optional<ApprovalOutcome> outcome;
  bool skip_history = false;
  try {
    // The checks need no open connection, so a refused statement neither connects nor bothers the
    // user.
    const bool write = check_tool_call(connection_read_only(connection), connection.type, *family, arguments);
    if (!write) {
      auto lease = acquire_connection_lease(server, connection, deadline);
      RunAnswer run = run_tool_call(server, *lease, family, arguments, *max_cell_chars);
      error = run.error;
      result = std::move(run.result);
      row_count = run.row_count;
    } else {
      // Open the connection in the background, within the call's budget.
      auto [sender, receiver] = OneShot<bool>::make();
      auto shared_sender = std::make_shared<OneShot<bool>::Sender>(std::move(sender));
      // Copies again, as the opening may go on after this call has timed out. No deadline is
      // passed: the worker may take its time while this thread waits only until the deadline.
      auto open = [services, connection, shared_sender] {
        try {
          ensure_connection_open(*services, connection);
          shared_sender->send(true);
        } catch (const McpCallFailure& f) {
          // Passed to the waiting thread, whose wait throws it again, so the agent gets the
          // connection error with its own class.
          shared_sender->fail(std::make_exception_ptr(f));
        } catch (...) {
          // The dropped sender answers "could not be opened"; the cause goes to the failure report.
          report_task_failure("assistant tool call", std::current_exception());
        }
      };
      if (!services->workers->post(open)) open();
      bool timed_out = false;
      std::optional<bool> opened;
      try {
        opened = receiver.wait_until(deadline, timed_out);
      } catch (const McpCallFailure&) {
        throw;
      }
      // A connection that opened just as the time ran out counts as late too, as no time would be
      // left for the user's answer. The approval is not asked for in that case.
      if (timed_out || (opened && Clock::now() >= deadline)) {
        fail_call(McpErrorClass::Timeout,
             "the connection did not open within the call's time budget; nothing was asked or run. Retry once it is "
             "connected");
      }
      if (!opened) fail_call(McpErrorClass::ConnectionFailed, "the connection could not be opened");
      // Read before the request is stored. If the count goes up after this point, the start check
      // sees a different revision and the write does not run.
      const std::uint64_t revision = services->connections->connection_change_count(connection.id);
      auto database = approval_database(*services, connection, arguments);
      const std::string& text = arguments["statement"].get_ref<const std::string&>();
      auto id = store.request_approval(connection, text, database, client, reason,
                                       CallOrigin{name, arguments, *max_cell_chars}, revision);
      if (!id) {
        fail_call(McpErrorClass::TooManyPending, std::to_string(kMaxPendingApprovals) +
                                                " write requests already wait for the user; retry once some are answered");
      }
      // Waits for the shorter of the two limits. With the default 45 s answer wait and 50 s
      // budget, an opening that took 2 s leaves 48 s, so it waits 45 s and about 3 s remain for
      // the run; one that took 10 s leaves 40 s, and the wait is 40 s.
      auto status = store.wait_for_decision(*id, std::min(store.timings().answer_wait, time_left(deadline)), false);
      if (!status) {
        error = McpToolError{McpErrorClass::ApprovalPending, unanswered_text(*id)};
        // Only this call's wait has ended: the request stays in the store, and the agent can
        // follow it by the id in the text.
        outcome = ApprovalOutcome::TimedOut;
      } else {
        // Claims the history row at once, as this call writes it below. An approved write is
        // claimed only after its run, because a run that could not start leaves the row to a later
        // call.
        if (status->state != ApprovalState::Approved) store.claim_approval(*id);
        ApprovalAnswer answer = answer_approval_status(server, *status, *id, deadline);
        // The row of a write this call ran is written once: not when the exit path wrote it.
        if (status->state == ApprovalState::Approved && answer.outcome && !store.claim_approval(*id)) {
          skip_history = true;
        }
        error = answer.error;
        if (answer.result) result = *answer.result;
        row_count = answer.row_count;
        outcome = answer.outcome;
      }
    }
  } catch (const McpCallFailure& f) {
    error = f.error;
  }
  if (!skip_history) {
    // The time recorded includes the wait for the user. The row count is left out when there is an
    // error, so a failed call does not show rows.
    record_mcp_history(*services, statement, Clock::now() - started, connection.id, client, name, outcome, error,
                       error ? std::nullopt : row_count);
  }
  if (error) return tool_error_result(*error);
  return result;
}

}  // namespace qv
