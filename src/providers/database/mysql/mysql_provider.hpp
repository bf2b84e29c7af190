#pragma once
// The MySQL provider: MySQL and MariaDB over MariaDB Connector/C, with its own pool, one
// connection pinned by an explicit transaction, cancellation of tracked statements by
// KILL QUERY from another connection, a read-only mode with a time limit, and catalogue
// introspection through information_schema.
//
// Capabilities: no schemas; transactions without transactional DDL; an import selects its
// database with USE; open-table streaming through the provider; imports need their setup.
//
// Thread-safety: the connection pool serialises calls on one provider (its ProviderMutex). The
// cancel handle, forks and the pool are shared and may be used from other threads at any time;
// the pinned connection has its own mutex, held while a statement runs on it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/database/database_provider.hpp"
#include "providers/database/common/cancel_tracker.hpp"
#include "providers/database/mysql/my_client.hpp"
#include "providers/database/mysql/my_pool.hpp"

namespace qv {

enum class MySqlFlavour : std::uint8_t { MySql = 0, MariaDb = 1 };

namespace my {

// Set when the tracked statement has returned; a cancel stops killing then.
using DoneFlag = std::shared_ptr<std::atomic<bool>>;
// The tracked statements, shared by a provider, its forks and its cancel handle: query id ->
// server connection id (0 while not known yet) and the statement's done flag. A cancel that
// arrives before the connection id is known leaves a pre-cancel marker.
using TrackedRegistry = CancelTracker<DoneFlag>;
// Binds the id to the connection now running its statement; answers the statement's done flag.
DoneFlag bind_connection(TrackedRegistry& registry, const std::string& query_id, std::uint64_t connection_id);

// A tracked operation's registration (unbound until its connection is known); removed with any
// pre-cancel marker on every way out.
class Registration {
 public:
  Registration(TrackedRegistry& registry, std::string query_id);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  TrackedRegistry& registry_;
  std::string query_id_;
};

// The backslash reading every session of a pool opened with: -1 none opened yet, 0 escapes,
// 1 NO_BACKSLASH_ESCAPES, 2 sessions disagreed (the server's global sql_mode changed).
using BackslashReading = std::shared_ptr<std::atomic<int>>;

// The pool and what was used to open it, replaced together.
struct PoolHandle {
  std::shared_ptr<MyPool> pool;
  std::shared_ptr<const ConnectParams> params;
  BackslashReading backslashes;
};

// The pinned connection of an open transaction. A statement that was abandoned on it closes it
// and ends the transaction (`broken` tells the next statement why).
struct PinnedSlot {
  std::mutex mutex;
  std::unique_ptr<MyConnection> conn;
  bool broken = false;
  // The server's id of `conn` (0 without one), readable without the mutex (a kill at exit).
  std::atomic<std::uint64_t> thread_id{0};
};

// A pooled connection held by one tracked statement; closed instead of returned when its
// registry entry was claimed by a cancel or the statement was abandoned.
class TrackedConnection {
 public:
  TrackedConnection(MyLease lease, TrackedRegistry* registry, std::optional<std::string> query_id);
  ~TrackedConnection();
  MyConnection& conn() { return *lease_; }
  // Captures the connection id ("SELECT CONNECTION_ID()") into the registry. Throws MyError.
  std::uint64_t capture();
  // The normal end of the statement: returned to the pool unless a cancel claimed the entry.
  // True when a cancel claimed it (the statement may have been interrupted).
  bool release();

 private:
  MyLease lease_;
  TrackedRegistry* registry_;
  std::optional<std::string> query_id_;
  std::uint64_t connection_id_ = 0;
  DoneFlag done_;
  bool released_ = false;
};

// The table a write statement changes first (INSERT or REPLACE INTO t, UPDATE t, DELETE FROM t)
// as schema (empty when not written) and name.
std::optional<std::pair<std::string, std::string>> written_table(std::string_view sql);

// KILL QUERY for a statement, sent on a connection of its own: a free pooled connection, else a
// side connection opened for it (every pooled one may be borrowed, the statement's own among
// them), and the process list read there to learn whether the statement has ended. Never throws.
class ServerStop {
 public:
  // A side connection waits at most `connect_timeout` for its login (else the pool's own).
  explicit ServerStop(PoolHandle handle, std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt);
  ~ServerStop();
  ServerStop(const ServerStop&) = delete;
  ServerStop& operator=(const ServerStop&) = delete;
  // False when no connection could be had to send it on.
  bool kill(std::uint64_t connection_id) noexcept;
  // Whether the server connection still runs a statement; absent when the check failed.
  std::optional<bool> running(std::uint64_t connection_id) noexcept;
  // Polls the process list until the statement has ended (true), the check fails or 5 s pass.
  bool wait_ended(std::uint64_t connection_id) noexcept;

 private:
  MyConnection* connection();

  PoolHandle handle_;
  std::optional<std::chrono::milliseconds> connect_timeout_;
  MyLease lease_;
  std::unique_ptr<MyConnection> side_;
  bool failed_ = false;
};

// KILL QUERY on a connection of its own (ServerStop), repeated while the statement still runs
// and never again once it has returned.
CancelResult kill_tracked(TrackedRegistry& registry, const PoolHandle& handle, std::string_view query_id);

// KILL QUERY, from a connection of its own, for every borrowed connection of the pool and the
// pinned one (the program's exit); never throws, never waits for the statements to end.
void kill_every_statement(const PoolHandle& handle, const PinnedSlot& pinned) noexcept;

// Time-limited statement text: MariaDB's SET STATEMENT, MySQL's optimizer hint on a SELECT.
std::string limit_statement(MySqlFlavour flavour, std::string_view sql, std::chrono::nanoseconds limit);
// Whether the statement may return many rows (heuristic, no server contact).
bool may_return_many_rows(std::string_view sql);

}  // namespace my

class MySqlProvider final : public DatabaseProvider {
 public:
  MySqlProvider(const ProviderOptions& options, MySqlFlavour flavour);
  ~MySqlProvider() override;

  MySqlFlavour flavour() const { return flavour_; }

  // ---- connection ----
  void connect_with_config(std::string_view url, const ProviderOptions& options) override;
  void disconnect() override;
  bool is_connected() override;
  bool ping() override;
  bool health_check() override;
  const ProviderOptions& connection_config() const override { return options_; }

  // ---- queries ----
  StatementClassification classify(std::string_view sql) const override;
  ParserDialect parser_dialect() const override { return ParserDialect::MySql; }
  // The backslash reading of the sessions of the open pool; unknown while disconnected or after
  // sessions opened with different ones.
  sql::LexOptions sql_lex_options() const override;
  bool has_row_limit(std::string_view sql) const override;
  AutoLimitEligibility auto_limit_eligibility(std::string_view sql) const override;
  bool may_return_many_rows(std::string_view sql) const override;
  QueryResult execute_read(std::string_view sql, const std::vector<BindValue>& params,
                           const ReadContext& read = {}) override;
  std::uint64_t execute_write(std::string_view sql, const std::vector<BindValue>& params) override;
  QueryResult execute_read_with_pagination(std::string_view sql, const std::vector<BindValue>& params,
                                           std::uint64_t limit, std::uint64_t offset,
                                           const ReadContext& read = {}) override;
  QueryResult execute_read_typed(std::string_view sql, const std::vector<BindValue>& params,
                                 const ParamTypeHints& hints, const ReadContext& read = {}) override;
  // The rows as text while they are read (rows_text, as execute_read_whole_text gives them).
  QueryResult execute_read_typed_text(std::string_view sql, const std::vector<BindValue>& params,
                                      const ParamTypeHints& hints, const ReadContext& read = {}) override;
  std::uint64_t execute_write_typed(std::string_view sql, const std::vector<BindValue>& params,
                                    const ParamTypeHints& hints) override;
  QueryResult execute_read_tracked(std::string_view query_id, std::string_view sql,
                                   const std::vector<BindValue>& params, const ReadContext& read = {}) override;
  std::optional<QueryResult> execute_read_whole_text(std::string_view sql, const std::vector<BindValue>& params,
                                                     const ParamTypeHints& hints,
                                                     std::optional<std::string_view> query_id,
                                                     const ReadContext& read = {}) override;
  std::uint64_t execute_write_tracked(std::string_view query_id, std::string_view sql,
                                      const std::vector<BindValue>& params) override;
  std::uint64_t execute_write_tracked_typed(std::string_view query_id, std::string_view sql,
                                            const std::vector<BindValue>& params,
                                            const ParamTypeHints& hints) override;
  bool supports_read_only_execution() const override { return true; }
  QueryResult execute_read_only(std::string_view sql, std::uint64_t limit,
                                std::optional<std::chrono::milliseconds> timeout,
                                const ReadContext& read = {}) override;
  QueryResult execute_read_only_unlimited(std::string_view sql,
                                          std::optional<std::chrono::milliseconds> timeout,
                                          const ReadContext& read = {}) override;
  // The plan of a statement, produced in the read-only mode with a time limit.
  ExplainResult explain_read_only(std::string_view sql, std::optional<std::chrono::milliseconds> timeout) override;
  void execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params,
                              std::size_t chunk_size, const RowBatchCallback& on_batch,
                              std::optional<std::string_view> query_id) override;
  // The open-table read: the same batches with their rows written as JSON text (row_text).
  void execute_read_streaming_cursor(std::string_view sql, const std::vector<BindValue>& params,
                                     std::size_t chunk_size, const RowBatchCallback& on_batch,
                                     std::optional<std::string_view> query_id) override;
  // The export's read: JSON documents as the text the server holds.
  void execute_read_streaming_stored(std::string_view sql, const std::vector<BindValue>& params,
                                     std::size_t chunk_size, const RowBatchCallback& on_batch,
                                     std::optional<std::string_view> query_id) override;
  std::optional<std::int64_t> estimate_result_rows(std::string_view sql) override;
  ExplainResult explain(std::string_view sql) override;
  ExplainResult explain_analyze(std::string_view sql) override;
  CancelResult cancel_running_query(std::string_view query_id) override;
  std::shared_ptr<CancelHandle> cancel_handle() override;
  std::string export_select_statement(std::string_view table,
                                      const std::optional<std::vector<std::string>>& columns,
                                      const std::vector<FilterCondition>& filters) override;
  // Qualified with the database when one is given, so a table of another database of the server
  // is read, not the one of the same name in the current database.
  std::vector<bool> generated_result_columns(std::string_view sql) override;
  std::string export_table_statement(std::string_view database, std::string_view table,
                                     const std::optional<std::vector<std::string>>& columns,
                                     const std::vector<FilterCondition>& filters,
                                     const ColumnTypeMap* types) override;
  std::vector<std::string> truncate_statements(std::string_view table, const TruncateOptions& options) override;
  std::optional<InsertStatement> replace_rows_statement(std::string_view table, const std::vector<std::string>& columns,
                                                        const std::vector<std::vector<Json>>& rows,
                                                        const ColumnTypeMap* types) override;
  InsertStatement insert_rows_statement(std::string_view table, const std::vector<std::string>& columns,
                                        const std::vector<std::vector<Json>>& rows,
                                        const ColumnTypeMap* types) override;
  std::string drop_object_statement(DropObjectKind kind, std::string_view name,
                                    std::optional<std::string_view> signature) override;
  std::string rename_table_statement(std::string_view database, std::string_view old_name,
                                     std::string_view new_name) const override;
  StatementWithParams update_cell_statement(std::string_view table, const Json& row_id, std::string_view column,
                                            const Json& value) const override;

  // ---- schema ----
  std::vector<std::string> list_databases() override;
  DatabaseInfo database_info(std::string_view database) override;
  void create_database(std::string_view name, const CreateDatabaseOptions& options) override;
  void drop_database(std::string_view name) override;
  void rename_database(std::string_view old_name, std::string_view new_name) override;
  void switch_database(std::string_view database) override;
  std::optional<std::string> current_database() override;
  std::vector<TableInfo> list_tables(std::string_view database, bool include_system) override;
  std::vector<TableInfo> list_tables_tracked(std::string_view query_id, std::string_view database,
                                             bool include_system) override;
  std::optional<std::int64_t> table_size(std::string_view schema, std::string_view table) override;
  std::optional<std::int64_t> estimated_row_count(std::string_view schema, std::string_view table) override;
  SchemaObjects list_schema_objects(std::string_view database) override;
  std::vector<Json> list_tables_detailed(std::string_view database) override;
  std::vector<TableColumnInfo> table_columns(std::string_view database, std::string_view schema,
                                             std::string_view table) override;
  MetadataAnswer<TableColumnDescriptor> load_column_descriptors(std::string_view database,
                                                                std::string_view table) override;
  MetadataAnswer<std::string> primary_key_columns(std::string_view database, std::string_view table) override;
  TableStructure table_structure(std::string_view database, std::string_view table) override;
  std::optional<TableProperties> table_properties(std::string_view database, std::string_view table) override;
  std::string table_ddl(std::string_view database, std::string_view table) override;
  std::string routine_ddl(std::string_view database, std::string_view name, std::string_view routine_type,
                          std::optional<std::string_view> signature) override;
  DatabaseInfoQueries overview_queries() const override;
  DescribeStatement describe_table_statement(std::string_view database, std::string_view table) const override;
  std::optional<std::string> columns_query(std::string_view schema, std::string_view table) const override;
  std::vector<ColumnDescriptor> normalize_columns(const std::vector<ResultRow>& rows) const override;

  // ---- transactions ----
  void begin_transaction() override;
  void commit_transaction() override;
  void rollback_transaction() override;
  bool in_transaction() override;

  // ---- own ----
  std::string display_name() const override;
  bool supports_transactions() const override { return true; }
  bool selects_database_with_use() const override { return true; }
  bool supports_streaming() const override { return true; }
  std::unique_ptr<DatabaseProvider> fork_shared() override;
  std::unique_ptr<DatabaseProvider> fork_in_transaction() override;

  // The statement that reads the rows to export, with its values bound.
  struct BoundSelect {
    std::string sql;
    std::vector<BindValue> params;
  };
  BoundSelect export_select(std::string_view table, const std::optional<std::vector<std::string>>& columns,
                            const std::vector<FilterCondition>& filters,
                            std::optional<std::string_view> database = std::nullopt,
                            const ColumnTypeMap* types = nullptr) const;

 private:
  class Target;
  struct TextRows;

  MySqlProvider(const MySqlProvider& parent, bool fork);
  // A fork that shares the parent's transaction slot.
  MySqlProvider(const MySqlProvider& parent, std::shared_ptr<my::PinnedSlot> transaction);

  my::PoolHandle pool_handle() const;
  std::shared_ptr<my::MyPool> require_pool() const;
  my::PoolHandle create_pool(std::string_view url, const ProviderOptions& options) const;
  Target acquire_target();
  void stream_read(std::string_view sql, const std::vector<BindValue>& params, std::size_t chunk_size,
                   const RowBatchCallback& on_batch, std::optional<std::string_view> query_id, bool as_text,
                   bool stored = false);
  // With as_text the rows come back in rows_text (my::TextCollector).
  QueryResult run_read(Target& target, std::string_view sql, const my::MyParams& params, bool text_protocol,
                       bool as_text, const ReadContext& read);
  QueryResult tracked_read(std::string_view query_id, std::string_view sql, const std::vector<BindValue>& params,
                           bool as_text, const ReadContext& read);
  std::uint64_t run_write(Target& target, std::string_view sql, const my::MyParams& params, bool text_protocol);
  // What differs between a tracked read and a tracked write.
  struct TrackedPlan {
    bool text = false;  // run as a text query (no values to bind)
    std::function<my::MyParams()> bind;
    ErrorCode failure_code;
    std::string_view failure_prefix;
    std::string_view acquire_prefix;
    // A write that the server answered is kept, also when a cancel came too late to stop it.
    bool write = false;
  };
  template <class Result, class OnPinned, class OnPooled>
  Result run_tracked(std::string_view query_id, std::string_view sql, const TrackedPlan& plan, OnPinned on_pinned,
                     OnPooled on_pooled);
  QueryResult read_with(std::string_view sql, const std::vector<BindValue>& params, const ParamTypeHints* hints,
                        bool as_text, const ReadContext& read);
  std::uint64_t write_with(std::string_view sql, const std::vector<BindValue>& params, const ParamTypeHints* hints);
  // At most max_rows rows are kept; the rest of the answer is read and dropped. Past max_bytes the
  // read fails with the ceiling's error once the transaction has ended.
  QueryResult run_read_only(std::string_view sql, std::optional<std::chrono::milliseconds> timeout,
                            std::uint64_t max_rows = UINT64_MAX, std::uint64_t max_bytes = kDefaultResultCeiling);
  TextRows fetch_rows(std::string_view sql, const std::vector<std::string>& params);
  TextRows fetch_rows_on(my::MyConnection& conn, std::string_view sql, const std::vector<std::string>& params);
  TextRows metadata_rows(std::string_view sql, const std::vector<std::string>& params);
  std::string schema_or_current(std::string_view schema);
  std::vector<TableInfo> list_tables_on(my::MyConnection& conn, std::string_view database);
  std::vector<Json> structure_columns_json(std::string_view database, std::string_view table);

  std::optional<std::string> connection_string_;
  ProviderOptions options_;
  MySqlFlavour flavour_;
  mutable std::mutex pool_mutex_;
  my::PoolHandle pool_;
  std::shared_ptr<my::PinnedSlot> pinned_;
  std::shared_ptr<my::TrackedRegistry> registry_;
  bool fork_ = false;
  bool shares_transaction_ = false;  // a fork_in_transaction: the slot is the parent's
};

// Unconnected providers of the two kinds (the factory's constructors).
std::unique_ptr<DatabaseProvider> new_mysql_provider(const ProviderOptions& options);
std::unique_ptr<DatabaseProvider> new_mariadb_provider(const ProviderOptions& options);

}  // namespace qv
