/*
 * Implements a database provider without a database: MemoryProvider objects answer from a shared
 * MemoryServer, which tests script by SQL text or table name and inspect through a log of calls. A
 * plain read or write is logged first, then raises a scripted failure, then updates the
 * transaction flag and looks up its answer, so failed calls are logged too. Code that holds the
 * server's mutex works on the members directly instead of calling the locking methods. A shared
 * FaultPlan steers a wrapper that makes opens and health checks fail.
 */
#include "support/memory_provider.hpp"

#include <algorithm>
#include <new>

#include <fmt/format.h>

namespace qv::testing {

// ---- MemoryServer ----

void MemoryServer::set_read_result(const std::string& sql, QueryResult result) {
  std::lock_guard lock(mutex_);
  // The key is the exact text: other spacing or letter case misses it and gets the default rows.
  // The result stays in force for later reads until the same text is set again.
  reads_[sql] = std::move(result);
}
void MemoryServer::set_default_rows(std::size_t rows) {
  std::lock_guard lock(mutex_);
  default_rows_ = rows;
}
void MemoryServer::set_write_result(const std::string& sql, std::uint64_t affected) {
  std::lock_guard lock(mutex_);
  // A write whose text was never set reports 1 affected row.
  writes_[sql] = affected;
}
void MemoryServer::fail_next(const std::string& sql, AppError error) {
  std::lock_guard lock(mutex_);
  // Queued and used up once. An empty `sql` matches whichever statement next asks for a failure.
  failures_.emplace_back(sql, std::move(error));
}
void MemoryServer::set_estimate(std::optional<std::int64_t> estimate) {
  std::lock_guard lock(mutex_);
  estimate_ = estimate;
}
void MemoryServer::set_eligibility(std::optional<AutoLimitEligibility> eligibility) {
  std::lock_guard lock(mutex_);
  // An empty optional lifts the override, and auto_limit_eligibility goes back to inspecting the
  // SQL.
  eligibility_ = eligibility;
}
void MemoryServer::set_descriptors(const std::string& table, MetadataAnswer<TableColumnDescriptor> answer) {
  std::lock_guard lock(mutex_);
  // Keyed by table name alone, so tables of the same name in two databases share one answer.
  descriptors_[table] = std::move(answer);
}
void MemoryServer::set_primary_key(const std::string& table, MetadataAnswer<std::string> answer) {
  std::lock_guard lock(mutex_);
  keys_[table] = std::move(answer);
}
void MemoryServer::set_redis_console(bool enabled) {
  std::lock_guard lock(mutex_);
  // Read at each redis_operations call, so the change also reaches providers that already exist.
  redis_console_ = enabled;
}
void MemoryServer::set_cancel_handle(bool enabled) {
  std::lock_guard lock(mutex_);
  cancel_handle_ = enabled;
}
void MemoryServer::set_fork(bool enabled) {
  std::lock_guard lock(mutex_);
  fork_ = enabled;
}
std::vector<std::string> MemoryServer::calls() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller can walk it while other threads go on recording.
  return calls_;
}
void MemoryServer::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}
std::optional<std::string> MemoryServer::last_switched_database() const {
  std::lock_guard lock(mutex_);
  return switched_;
}
void MemoryServer::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}
void MemoryServer::fail_next_allocation(const std::string& sql) {
  std::lock_guard lock(mutex_);
  // Matched by exact text only; unlike in fail_next, an empty string is no wildcard.
  allocation_failures_.push_back(sql);
}

// Allocation failures go first. If both kinds are queued for one text, the first call throws
// bad_alloc and the AppError waits for the next call. The inner scope releases the mutex before
// take_failure locks it again.
void MemoryServer::raise_failure(const std::string& sql) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(allocation_failures_.begin(), allocation_failures_.end(), sql);
    if (it != allocation_failures_.end()) {
      // Erased before the throw, so that a retry of the same statement gets past it.
      allocation_failures_.erase(it);
      throw std::bad_alloc();
    }
  }
  if (auto e = take_failure(sql)) throw *e;
}

// The first match in queue order wins. With a wildcard A queued before an error B for "SELECT 1",
// running "SELECT 1" twice raises A and then B. Entries for other statements keep their places.
std::optional<AppError> MemoryServer::take_failure(const std::string& sql) {
  std::lock_guard lock(mutex_);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->first.empty() || it->first == sql) {
      // Copied out first, because the erase destroys the element the iterator points to.
      AppError e = it->second;
      failures_.erase(it);
      return e;
    }
  }
  return std::nullopt;
}
// Scripted results come back just as they were set, total_rows included. Otherwise the rows are
// numbered from 1: a default of 3 gives ids 1, 2 and 3 with total_rows 3, and a default of 0 gives
// the id column with no rows.
QueryResult MemoryServer::read_result(const std::string& sql) const {
  std::lock_guard lock(mutex_);
  if (auto it = reads_.find(sql); it != reads_.end()) return it->second;
  QueryResult r;
  ColumnDescriptor id;
  id.name = "id";
  id.type = "INTEGER";
  r.columns.push_back(id);
  for (std::size_t i = 0; i < default_rows_; ++i) r.rows.push_back(ResultRow{Json(static_cast<std::int64_t>(i + 1))});
  r.total_rows = r.rows.size();
  return r;
}

// ---- MemoryProvider ----

namespace {

// Holds the server and not the provider, so a handle stays usable after the provider that gave it
// out is destroyed.
class MemoryCancelHandle : public CancelHandle {
 public:
  explicit MemoryCancelHandle(std::shared_ptr<MemoryServer> server) : server_(std::move(server)) {}
  CancelResult cancel(std::string_view query_id) override;

 private:
  std::shared_ptr<MemoryServer> server_;
};

}  // namespace

MemoryProvider::MemoryProvider(std::shared_ptr<MemoryServer> server, bool forked)
    : server_(std::move(server)), forked_(forked) {
  // A fork is open from the start without connect_with_config, so it adds neither to the connect
  // count nor a "connect:" entry to the log.
  if (forked_) connected_ = true;
}

// Called by the read and write methods, ping and switch_database. The metadata getters and the
// transaction methods do not call it, so they answer on a closed provider too.
void MemoryProvider::check_open() const {
  if (!connected_) throw make_app_error(ErrorCode::CONN_001, "Not connected to database");
}

// Accepts whatever connection string it is given and logs it as it stands; refused opens come from
// FaultInjectingProvider.
void MemoryProvider::connect_with_config(std::string_view connection_string, const ProviderOptions& options) {
  options_ = options;
  connected_ = true;
  server_->connects_.fetch_add(1);
  server_->record(fmt::format("connect:{}", connection_string));
}

// Counts each call, even on a provider that is already closed, and leaves the current database and
// the transaction flag as they were.
void MemoryProvider::disconnect() {
  connected_ = false;
  server_->disconnects_.fetch_add(1);
}

bool MemoryProvider::is_connected() { return connected_; }

bool MemoryProvider::ping() {
  check_open();
  return true;
}

StatementClassification MemoryProvider::classify(std::string_view sql) const {
  return classify_statement(sql, server_->dialect);
}
ParserDialect MemoryProvider::parser_dialect() const { return server_->dialect; }
bool MemoryProvider::has_row_limit(std::string_view sql) const {
  return inspect_read_query(sql, server_->dialect).has_row_limit;
}

// Finds the first word, skipping leading spaces and semicolons, and compares it in upper case: "
// begin;" sets the flag. Only a space or a semicolon ends the word. Statements that start with
// another word leave the flag alone.
void MemoryProvider::track_transaction(std::string_view sql) {
  std::string word;
  for (char c : sql) {
    if (c == ' ' || c == ';') {
      if (!word.empty()) break;
      continue;
    }
    word.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  }
  if (word == "BEGIN") in_transaction_ = true;
  if (word == "COMMIT" || word == "ROLLBACK" || word == "END") in_transaction_ = false;
}

QueryResult MemoryProvider::execute_read(std::string_view sql, const std::vector<BindValue>& params,
                                         const ReadContext&) {
  check_open();
  server_->record(fmt::format("execute_read:{}:{}", params.size(), sql));
  // Raised before track_transaction, so a COMMIT that is made to fail leaves the transaction open.
  server_->raise_failure(std::string(sql));
  track_transaction(sql);
  return server_->read_result(std::string(sql));
}

QueryResult MemoryProvider::execute_read_typed(std::string_view sql, const std::vector<BindValue>& params,
                                               const ParamTypeHints& hints, const ReadContext&) {
  std::size_t hinted = 0;
  // Counts the hints that are set: set, unset, set is logged as "execute_read_typed:2".
  // execute_read then adds its own entry, so one call leaves two lines in the log.
  for (const auto& h : hints) hinted += h ? 1 : 0;
  server_->record(fmt::format("execute_read_typed:{}", hinted));
  return execute_read(sql, params);
}

std::uint64_t MemoryProvider::execute_write(std::string_view sql, const std::vector<BindValue>& params) {
  check_open();
  server_->record(fmt::format("execute_write:{}:{}", params.size(), sql));
  server_->raise_failure(std::string(sql));
  track_transaction(sql);
  // Locked only now, since record and raise_failure take the same mutex themselves.
  std::lock_guard lock(server_->mutex_);
  auto it = server_->writes_.find(std::string(sql));
  return it == server_->writes_.end() ? 1 : it->second;
}

QueryResult MemoryProvider::execute_read_with_pagination(std::string_view sql, const std::vector<BindValue>& params,
                                                         std::uint64_t limit, std::uint64_t offset,
                                                         const ReadContext&) {
  check_open();
  server_->record(fmt::format("execute_read_with_pagination:{}:{}:{}", limit, offset, sql));
  server_->raise_failure(std::string(sql));
  (void)params;
  QueryResult r = server_->read_result(std::string(sql));
  std::vector<ResultRow> page;
  // Cuts the page from the full result: of 5 default rows, limit 2 and offset 3 give ids 4 and 5.
  // An offset past the end or a limit of 0 gives an empty page.
  for (std::uint64_t i = offset; i < r.rows.size() && page.size() < limit; ++i) page.push_back(r.rows[i]);
  r.rows = std::move(page);
  // The total is that of the page, 2 in the example above, not of the whole result.
  r.total_rows = r.rows.size();
  return r;
}

QueryResult MemoryProvider::execute_read_tracked(std::string_view query_id, std::string_view sql,
                                                 const std::vector<BindValue>& params, const ReadContext&) {
  // Logged before execute_read checks the connection, so the query id appears even if the provider
  // is closed.
  server_->record(fmt::format("execute_read_tracked:{}", query_id));
  return execute_read(sql, params);
}

// A scripted answer wins over the parser. After that the row limit is tested first, so a query
// that has one reports AlreadyLimited whether or not it is a single read.
AutoLimitEligibility MemoryProvider::auto_limit_eligibility(std::string_view sql) const {
  {
    std::lock_guard lock(server_->mutex_);
    if (server_->eligibility_) return *server_->eligibility_;
  }
  auto inspection = inspect_read_query(sql, server_->dialect);
  if (inspection.has_row_limit) return AutoLimitEligibility::AlreadyLimited;
  return inspection.single_read_query ? AutoLimitEligibility::Eligible : AutoLimitEligibility::NotEligible;
}

std::optional<std::int64_t> MemoryProvider::estimate_result_rows(std::string_view) {
  std::lock_guard lock(server_->mutex_);
  return server_->estimate_;
}

// Interrupts nothing: it logs the query id and reports Confirmed, even for an id that was never
// run.
CancelResult MemoryCancelHandle::cancel(std::string_view query_id) {
  server_->record(fmt::format("cancel:{}", query_id));
  return CancelResult{false, false, CancelOutcome::Confirmed};
}

// Null while the server's switch is off. Each call makes a new handle on the same server.
std::shared_ptr<CancelHandle> MemoryProvider::cancel_handle() {
  std::lock_guard lock(server_->mutex_);
  if (!server_->cancel_handle_) return nullptr;
  return std::make_shared<MemoryCancelHandle>(server_);
}

std::string MemoryProvider::export_select_statement(std::string_view table, const std::optional<std::vector<std::string>>&,
                                                    const std::vector<FilterCondition>&) {
  return fmt::format("SELECT * FROM {}", table);
}
std::vector<std::string> MemoryProvider::truncate_statements(std::string_view table, const TruncateOptions&) {
  return {fmt::format("DELETE FROM {}", table)};
}
// The columns and rows do not shape the text: any input gives the same INSERT for the table, with
// nothing to bind.
InsertStatement MemoryProvider::insert_rows_statement(std::string_view table, const std::vector<std::string>&,
                                                      const std::vector<std::vector<Json>>&, const ColumnTypeMap*) {
  return {fmt::format("INSERT INTO {} VALUES (1)", table), {}, {}};
}
std::string MemoryProvider::drop_object_statement(DropObjectKind, std::string_view name,
                                                  std::optional<std::string_view>) {
  return fmt::format("DROP TABLE {}", name);
}
std::string MemoryProvider::rename_table_statement(std::string_view, std::string_view old_name,
                                                   std::string_view new_name) const {
  return fmt::format("ALTER TABLE {} RENAME TO {}", old_name, new_name);
}
// The parameters follow the order of the placeholders: the new value first, then the row id.
// Swapping them would bind each to the other's place.
StatementWithParams MemoryProvider::update_cell_statement(std::string_view table, const Json& row_id,
                                                          std::string_view column, const Json& value) const {
  return StatementWithParams{fmt::format("UPDATE {} SET {} = ? WHERE id = ?", table, column),
                             {QueryParamInput{"value", value}, QueryParamInput{"id", row_id}}};
}

std::vector<std::string> MemoryProvider::list_databases() { return {"main"}; }
DatabaseInfo MemoryProvider::database_info(std::string_view database) { return DatabaseInfo{std::string(database)}; }
std::vector<TableInfo> MemoryProvider::list_tables(std::string_view, bool) { return {}; }
std::optional<std::int64_t> MemoryProvider::table_size(std::string_view, std::string_view) { return std::nullopt; }
std::optional<std::int64_t> MemoryProvider::estimated_row_count(std::string_view, std::string_view) {
  return std::nullopt;
}
void MemoryProvider::create_database(std::string_view, const CreateDatabaseOptions&) {}
void MemoryProvider::drop_database(std::string_view) {}
void MemoryProvider::switch_database(std::string_view database) {
  check_open();
  database_ = std::string(database);
  std::lock_guard lock(server_->mutex_);
  server_->switched_ = database_;
  // Pushed directly because record would lock the mutex already held here. The switch and its log
  // entry thus become visible together.
  server_->calls_.push_back(fmt::format("switch_database:{}", database));
}
// This provider's own database. last_switched_database on the server instead gives the latest
// switch made by any provider that shares it.
std::optional<std::string> MemoryProvider::current_database() { return database_; }
SchemaObjects MemoryProvider::list_schema_objects(std::string_view) { return {}; }
std::vector<Json> MemoryProvider::list_tables_detailed(std::string_view) { return {}; }
std::vector<TableColumnInfo> MemoryProvider::table_columns(std::string_view, std::string_view, std::string_view) {
  return {};
}
MetadataAnswer<TableColumnDescriptor> MemoryProvider::load_column_descriptors(std::string_view,
                                                                              std::string_view table) {
  // Counted before the lookup, so loads that end as unavailable are included; primary_key_columns
  // does the same with its own counter.
  server_->descriptor_loads_.fetch_add(1);
  std::lock_guard lock(server_->mutex_);
  auto it = server_->descriptors_.find(std::string(table));
  if (it == server_->descriptors_.end()) return MetadataAnswer<TableColumnDescriptor>::unavailable();
  return it->second;
}
MetadataAnswer<std::string> MemoryProvider::primary_key_columns(std::string_view, std::string_view table) {
  server_->key_loads_.fetch_add(1);
  std::lock_guard lock(server_->mutex_);
  auto it = server_->keys_.find(std::string(table));
  if (it == server_->keys_.end()) return MetadataAnswer<std::string>::unavailable();
  return it->second;
}
TableStructure MemoryProvider::table_structure(std::string_view, std::string_view) { return {}; }
std::string MemoryProvider::table_ddl(std::string_view, std::string_view table) {
  return fmt::format("CREATE TABLE {} (id INTEGER)", table);
}
std::string MemoryProvider::routine_ddl(std::string_view, std::string_view, std::string_view,
                                        std::optional<std::string_view>) {
  // Throws on every call, so callers meet the unsupported case here rather than an empty DDL text.
  throw make_app_error(ErrorCode::RES_003, "Memory: routine DDL generation not supported");
}
DatabaseInfoQueries MemoryProvider::overview_queries() const {
  return DatabaseInfoQueries{"SELECT COUNT(*) FROM tables", "SELECT 'memory', version()", std::nullopt, std::nullopt,
                             std::nullopt};
}
DescribeStatement MemoryProvider::describe_table_statement(std::string_view, std::string_view table) const {
  return DescribeStatement{fmt::format("SELECT * FROM {} LIMIT 0", table), std::string(table)};
}
std::optional<std::string> MemoryProvider::columns_query(std::string_view, std::string_view) const {
  return std::nullopt;
}
std::vector<ColumnDescriptor> MemoryProvider::normalize_columns(const std::vector<ResultRow>&) const { return {}; }

// Changes the flag without a log entry, whereas a BEGIN sent as SQL is logged and can be made to
// fail.
void MemoryProvider::begin_transaction() { in_transaction_ = true; }
void MemoryProvider::commit_transaction() { in_transaction_ = false; }
void MemoryProvider::rollback_transaction() { in_transaction_ = false; }
bool MemoryProvider::in_transaction() { return in_transaction_; }

RedisKeyOperations* MemoryProvider::redis_operations() {
  std::lock_guard lock(server_->mutex_);
  // The provider itself implements the key operations, so the pointer is valid only as long as the
  // provider lives.
  return server_->redis_console_ ? this : nullptr;
}

// Gives null when forking is switched off or this provider is not connected. The fork shares the
// server, so its calls land in the same log. Only the options are copied: the current database and
// an open transaction are not carried over.
std::unique_ptr<DatabaseProvider> MemoryProvider::fork_shared() {
  std::lock_guard lock(server_->mutex_);
  if (!server_->fork_ || !connected_) return nullptr;
  auto fork = std::make_unique<MemoryProvider>(server_, true);
  fork->options_ = options_;
  return fork;
}

QueryResult MemoryProvider::console_exec(std::string_view database, std::string_view command,
                                         const std::vector<BindValue>&, std::optional<ConsolePage> page,
                                         const ReadContext&) {
  // A page limit of 20 on database 0 is logged as "console_exec:0:20:<command>", and no page as
  // "console_exec:0:-:<command>". The limit goes no further than the log; the result is returned
  // whole.
  server_->record(fmt::format("console_exec:{}:{}:{}", database, page ? std::to_string(page->limit) : "-", command));
  return server_->read_result(std::string(command));
}

// Hands out providers that are not yet connected, the form faulty_factory needs, since it connects
// them itself through its wrapper. The lambda shares ownership of the server and keeps it alive.
ProviderBuilder memory_provider_builder(std::shared_ptr<MemoryServer> server) {
  return [server](const CreateProviderRequest&) -> std::unique_ptr<DatabaseProvider> {
    return std::make_unique<MemoryProvider>(server);
  };
}

ProviderFactory memory_provider_factory(std::shared_ptr<MemoryServer> server) {
  return [server](const CreateProviderRequest& request) {
    auto provider = std::make_unique<MemoryProvider>(server);
    // Connected before the handle is made, so callers receive an open provider. A null options
    // pointer falls back to the defaults.
    provider->connect_with_config(request.target, request.options ? *request.options : default_provider_options());
    return make_provider_handle(std::move(provider));
  };
}

// ---- faults ----

void FaultPlan::fail_opens(std::optional<AppError> error) {
  std::lock_guard lock(mutex_);
  // Stays in force for every open until it is set to an empty optional, unlike the one-time
  // failures of MemoryServer.
  open_error_ = std::move(error);
}
// Draws a line at the serials handed out so far: if next_serial_ is 3, serials 0 to 2 get this
// health, while 3 and later pass. The setting for all providers is cleared because health_for
// would otherwise prefer it.
void FaultPlan::set_existing_health(Health health) {
  std::lock_guard lock(mutex_);
  existing_below_ = next_serial_;
  existing_health_ = health;
  all_health_.reset();
}
void FaultPlan::set_all_health(Health health) {
  std::lock_guard lock(mutex_);
  // Overrides the setting for existing providers and also applies to those opened later, until
  // set_existing_health clears it.
  all_health_ = health;
}
void FaultPlan::release_hangs() {
  {
    std::lock_guard lock(mutex_);
    // The flag stays set after this call, so a health check that would hang later returns at once.
    hangs_released_ = true;
  }
  cv_.notify_all();
}
FaultPlan::Health FaultPlan::health_for(std::uint64_t serial) const {
  std::lock_guard lock(mutex_);
  if (all_health_) return *all_health_;
  return serial < existing_below_ ? existing_health_ : Health::Pass;
}
// The 30 second cap keeps a test that never releases its hangs from blocking for good. The result
// is false if the time ran out first.
bool FaultPlan::wait_hang_released() {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return hangs_released_; });
}

// Forwards everything to the engine and injects the plan's faults into opening and health checks.
class FaultInjectingProvider : public ForwardingProvider {
 public:
  FaultInjectingProvider(std::unique_ptr<DatabaseProvider> inner, std::shared_ptr<FaultPlan> plan, std::uint64_t serial)
      : ForwardingProvider(std::move(inner)), plan_(std::move(plan)), serial_(serial) {
    // Paired with the decrement in the destructor, so live_ shows how many wrappers exist at the
    // moment, connected or not.
    plan_->live_.fetch_add(1);
  }
  ~FaultInjectingProvider() override { plan_->live_.fetch_sub(1); }

  void connect_with_config(std::string_view s, const ProviderOptions& o) override {
    std::optional<AppError> error;
    {
      std::lock_guard lock(plan_->mutex_);
      // Copied under the lock and thrown after it is released. The wrapped engine is not touched
      // when the open is made to fail.
      error = plan_->open_error_;
    }
    if (error) {
      plan_->failed_opens_.fetch_add(1);
      throw *error;
    }
    ForwardingProvider::connect_with_config(s, o);
    // Counted only after the engine's own connect has returned, so an open that throws there adds
    // to neither opens_ nor failed_opens_.
    plan_->opens_.fetch_add(1);
  }
  void disconnect() override {
    plan_->disconnects_.fetch_add(1);
    ForwardingProvider::disconnect();
  }
  bool health_check() override {
    // Counted before the outcome is chosen, so a check that is still hanging or that throws is
    // included.
    plan_->health_checks_.fetch_add(1);
    switch (plan_->health_for(serial_)) {
      case FaultPlan::Health::Pass: return ForwardingProvider::health_check();
      case FaultPlan::Health::False: return false;
      case FaultPlan::Health::Throw: throw make_app_error(ErrorCode::CONN_011, "server closed the connection");
      // The result of the wait is dropped: released or timed out, the check reports false.
      case FaultPlan::Health::Hang: plan_->wait_hang_released(); return false;
    }
    // Reached only for a value outside the enumeration; it gives every path a result.
    return false;
  }

 private:
  std::shared_ptr<FaultPlan> plan_;
  std::uint64_t serial_;
};

ProviderFactory faulty_factory(ProviderBuilder build, std::shared_ptr<FaultPlan> plan) {
  return [build = std::move(build), plan](const CreateProviderRequest& request) {
    std::uint64_t serial;
    {
      std::lock_guard lock(plan->mutex_);
      // Taken under the lock and before the provider is built, so each request gets its own serial
      // and counts as existing for set_existing_health even while its open is still running. A
      // failed open uses up its serial.
      serial = plan->next_serial_++;
    }
    auto provider = std::make_unique<FaultInjectingProvider>(build(request), plan, serial);
    // If this throws, the unique_ptr destroys the wrapper, which brings live_ back down, and the
    // error reaches the caller of the factory.
    provider->connect_with_config(request.target, request.options ? *request.options : default_provider_options());
    return make_provider_handle(std::move(provider));
  };
}

}  // namespace qv::testing
