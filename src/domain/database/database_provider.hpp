#pragma once
// The one interface behind which every database engine sits. A provider is one live connection
// (or client pool) to one server. Thread-safety: the pool serialises calls on one provider with
// its ProviderMutex, so an implementation may assume one operation at a time, except the cancel
// handle's cancel (callable during an execution) and operations on a fork. Operations block;
// failures are thrown as AppError. Operations marked "sync" do no I/O.
//
// An engine overrides the pure operations and whichever of the others it has; every other
// operation answers its default (written beside it): an engine's own refusal messages stay in
// the engine. Defaults never touch the provider's state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "domain/database/bind_value.hpp"
#include "domain/database/query_result.hpp"
#include "domain/database/read_context.hpp"
#include "domain/database/statement_records.hpp"
#include "support/sql/classify.hpp"
#include "support/sql/dialect.hpp"
#include "support/sql/lexer.hpp"

namespace qv {

class DatabaseProvider;
// The Redis key-editing interface, defined beside the Redis engine
// (domain/database/redis_key_operations.hpp).
class RedisKeyOperations;

// Core connection: opening, closing and probing.
class ProviderConnection {
 public:
  virtual ~ProviderConnection() = default;
  // Opens with the given options (pool limits, time-outs, TLS material, extra options).
  virtual void connect_with_config(std::string_view connection_string,
                                   const ProviderOptions& options) = 0;
  // Default: connect_with_config with freshly built default options.
  virtual void connect(std::string_view connection_string);
  // Closes the client or pool; is_connected answers false afterwards.
  virtual void disconnect() = 0;
  // True while an open client or pool is held.
  virtual bool is_connected() = 0;
  // One round trip: true when the server answered, AppError when it could not be reached.
  virtual bool ping() = 0;
  // The probe the heartbeat and the pool run; only true counts as healthy. Default: ping.
  virtual bool health_check();
  // sync; the options the provider was opened with.
  virtual const ProviderOptions& connection_config() const = 0;
  // The local database file the connection reads, with the suffixes of its companion files (its
  // journal, write-ahead log ...), which no output may name; none for a server (the default).
  struct DatabaseFile {
    std::string path;
    std::vector<std::string> companions;
  };
  virtual std::optional<DatabaseFile> database_file() const { return std::nullopt; }
};

// Queries: classification, execution in its variants, plans, cancellation and the statement
// builders.
class ProviderQueries {
 public:
  virtual ~ProviderQueries() = default;

  // ---- classification (all sync) ----
  // Never fails: unparsable text is unknown and not read-only.
  virtual StatementClassification classify(std::string_view sql) const = 0;
  // The dialect of the statement parser; None for engines without SQL.
  virtual ParserDialect parser_dialect() const = 0;
  // How the server reads the statement parser's literals on this connection (a MySQL session's
  // NO_BACKSLASH_ESCAPES), as read when it connected. Default: unknown.
  virtual sql::LexOptions sql_lex_options() const;
  // True when the statement already limits its rows.
  virtual bool has_row_limit(std::string_view sql) const = 0;
  // Whether the automatic row limit can be written into the statement.
  virtual AutoLimitEligibility auto_limit_eligibility(std::string_view sql) const = 0;
  // Whether the statement may return many rows. Default: false.
  virtual bool may_return_many_rows(std::string_view sql) const;

  // ---- execution ----
  // Every read takes its ReadContext: the engine keeps the answer to its byte ceiling
  // (result_ceiling_error past it) and to its row cap, dropping rows past the cap unkept. A
  // caller that gives none reads under the built-in ceiling. Streams hand their rows on in
  // batches and take none.
  // Runs a row-returning statement with positional parameters; all its rows.
  virtual QueryResult execute_read(std::string_view sql, const std::vector<BindValue>& params,
                                   const ReadContext& read = {}) = 0;
  // Runs a statement that changes data or structure; the rows affected.
  virtual std::uint64_t execute_write(std::string_view sql, const std::vector<BindValue>& params) = 0;
  // One page of the statement's rows.
  virtual QueryResult execute_read_with_pagination(std::string_view sql,
                                                   const std::vector<BindValue>& params,
                                                   std::uint64_t limit, std::uint64_t offset,
                                                   const ReadContext& read = {}) = 0;
  // Binds each parameter as its hinted column type. Default: execute_read (hints ignored).
  virtual QueryResult execute_read_typed(std::string_view sql, const std::vector<BindValue>& params,
                                         const ParamTypeHints& hints, const ReadContext& read = {});
  // As execute_read_typed, for a caller that only writes the rows out: an engine that can writes
  // them as JSON text (row_text, `rows` left empty), the bytes of the values' dump, with the same
  // row keys. Default: execute_read_typed.
  virtual QueryResult execute_read_typed_text(std::string_view sql, const std::vector<BindValue>& params,
                                              const ParamTypeHints& hints, const ReadContext& read = {});
  // As execute_read_typed for writes. Default: execute_write (hints ignored).
  virtual std::uint64_t execute_write_typed(std::string_view sql,
                                            const std::vector<BindValue>& params,
                                            const ParamTypeHints& hints);
  // The tracked variants record the statement's server-side handle under the query id so that
  // cancel_running_query reaches it. Defaults drop the query id: execute_read,
  // execute_read_with_pagination, execute_write, execute_write_tracked.
  virtual QueryResult execute_read_tracked(std::string_view query_id, std::string_view sql,
                                           const std::vector<BindValue>& params, const ReadContext& read = {});
  virtual QueryResult execute_read_with_pagination_tracked(std::string_view query_id,
                                                           std::string_view sql,
                                                           const std::vector<BindValue>& params,
                                                           std::uint64_t limit,
                                                           std::uint64_t offset, const ReadContext& read = {});
  // As execute_read_tracked for a caller that keeps at most max_rows rows: an engine that can
  // stops reading the answer there and drops the rest unread. Default: execute_read_tracked with
  // max_rows added to the read's row cap.
  virtual QueryResult execute_read_tracked_capped(std::string_view query_id, std::string_view sql,
                                                  const std::vector<BindValue>& params,
                                                  std::uint64_t max_rows, const ReadContext& read = {});
  // The read of execute_read_typed (without a query id) or of execute_read_tracked (with one),
  // its rows written as text into the result's rows_text as they are read, so that they are never
  // all held as values: the columns, totals and warnings those give, no `rows` and no row keys
  // (the keys follow from the rows). None where the engine has no such read; nothing ran then.
  // Default: none.
  virtual std::optional<QueryResult> execute_read_whole_text(std::string_view sql, const std::vector<BindValue>& params,
                                                             const ParamTypeHints& hints,
                                                             std::optional<std::string_view> query_id,
                                                             const ReadContext& read = {});
  virtual std::uint64_t execute_write_tracked(std::string_view query_id, std::string_view sql,
                                              const std::vector<BindValue>& params);
  virtual std::uint64_t execute_write_tracked_typed(std::string_view query_id,
                                                    std::string_view sql,
                                                    const std::vector<BindValue>& params,
                                                    const ParamTypeHints& hints);
  // The write of execute_write_tracked (with a query id) or execute_write_typed (without one),
  // answering the rows affected as the server reports them: absent where it reports none.
  // Default: the count of that write.
  virtual std::optional<std::uint64_t> execute_write_reported(std::optional<std::string_view> query_id,
                                                              std::string_view sql,
                                                              const std::vector<BindValue>& params,
                                                              const ParamTypeHints& hints,
                                                              const ReadContext& read = {});
  // sync; whether the two read-only executions are implemented. Default: false.
  virtual bool supports_read_only_execution() const;
  // Runs the text in the engine's read-only mode under the automatic row limit, cut to the limit.
  // Default: RES_002 "This database has no read-only execution mode".
  virtual QueryResult execute_read_only(std::string_view sql, std::uint64_t limit,
                                        std::optional<std::chrono::milliseconds> timeout, const ReadContext& read = {});
  // As execute_read_only without a row limit; same default.
  virtual QueryResult execute_read_only_unlimited(std::string_view sql,
                                                  std::optional<std::chrono::milliseconds> timeout,
                                                  const ReadContext& read = {});
  // The estimated plan, a leading EXPLAIN removed, inside the engine's read-only mode within the
  // time-out; same default.
  virtual ExplainResult explain_read_only(std::string_view sql, std::optional<std::chrono::milliseconds> timeout);
  // Hands the rows to the callback in order, in batches of at most chunk_size; an error from the
  // callback ends the read with that error. Default: execute_read, then one call of the callback
  // with the whole result.
  virtual void execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params,
                                      std::size_t chunk_size, const RowBatchCallback& on_batch,
                                      std::optional<std::string_view> query_id);
  // The same contract from a server-side cursor. Default: execute_read_streaming.
  virtual void execute_read_streaming_cursor(std::string_view sql,
                                             const std::vector<BindValue>& params,
                                             std::size_t chunk_size,
                                             const RowBatchCallback& on_batch,
                                             std::optional<std::string_view> query_id);
  // The read of an export: the batches of execute_read_streaming, with the cells whose shown form
  // loses what is stored given in their stored form (a JSON column's document as its JSON text).
  // Default: execute_read_streaming.
  virtual void execute_read_streaming_stored(std::string_view sql, const std::vector<BindValue>& params,
                                             std::size_t chunk_size, const RowBatchCallback& on_batch,
                                             std::optional<std::string_view> query_id);
  // The row count a single-table SELECT is expected to return. Default: absent.
  virtual std::optional<std::int64_t> estimate_result_rows(std::string_view sql);

  // ---- rows from the client ----
  // Runs a COPY ... FROM STDIN statement, sending the data that next_data appends chunk by chunk
  // (false once it has ended); answers the rows stored. Tracked under the query id as the tracked
  // writes are. An error thrown by next_data aborts the copy and passes through.
  // Default: RES_003 "COPY from the client is not supported for this database type".
  virtual std::uint64_t copy_from_client(std::string_view query_id, std::string_view sql,
                                         const std::function<bool(std::string&)>& next_data);
  // sync; whether copy_from_client is implemented. Default: false.
  virtual bool supports_copy_from_client() const;

  // ---- plans ----
  // The plan without running the statement. Default: RES_003 "Operation not supported".
  virtual ExplainResult explain(std::string_view sql);
  // Runs the statement; the plan with measured figures. Default: RES_003 "Operation not supported".
  virtual ExplainResult explain_analyze(std::string_view sql);

  // ---- cancellation ----
  // Asks the server to stop the statement tracked under the query id. Default: the immediate
  // answer (requested, partial execution possible, not rolled back) without a round trip.
  virtual CancelResult cancel_running_query(std::string_view query_id);
  // sync; a handle that cancels without the provider's mutex. Default: absent.
  virtual std::shared_ptr<CancelHandle> cancel_handle();

  // ---- statement builders (texts only; an engine refuses with its own message) ----
  // The statement that reads the rows to export.
  virtual std::string export_select_statement(std::string_view table,
                                              const std::optional<std::vector<std::string>>& columns,
                                              const std::vector<FilterCondition>& filters) = 0;
  // The same statement for a table of the given database, with the table's column types (name to
  // declared type) for typing filter values; an engine that reads other databases of the server
  // through qualified names overrides it. Default: export_select_statement (database and types
  // not used).
  virtual std::string export_table_statement(std::string_view database, std::string_view table,
                                             const std::optional<std::vector<std::string>>& columns,
                                             const std::vector<FilterCondition>& filters,
                                             const ColumnTypeMap* types);
  // By position, the result columns of a read that are generated columns of a table (which the
  // engine computes and refuses a value for), as the engine describes the statement without
  // running it; empty where it cannot tell (the default).
  virtual std::vector<bool> generated_result_columns(std::string_view sql) {
    (void)sql;
    return {};
  }
  // Whether a result column of the read is an identity column the engine always fills (its
  // values are written back with OVERRIDING SYSTEM VALUE); false where it cannot tell.
  virtual bool reads_identity_always_column(std::string_view sql) {
    (void)sql;
    return false;
  }
  // The statements that empty a table.
  virtual std::vector<std::string> truncate_statements(std::string_view table,
                                                       const TruncateOptions& options) = 0;
  // One statement inserting all the rows (cells in column order), its values bound where the
  // engine binds them (else written into the text); `types` maps column names to declared types.
  virtual InsertStatement insert_rows_statement(std::string_view table,
                                                const std::vector<std::string>& columns,
                                                const std::vector<std::vector<Json>>& rows,
                                                const ColumnTypeMap* types) = 0;
  // The same rows as one statement that replaces a stored row with the same key, or none when
  // the engine has no such statement (the default): the rows are then inserted.
  virtual std::optional<InsertStatement> replace_rows_statement(std::string_view table,
                                                                const std::vector<std::string>& columns,
                                                                const std::vector<std::vector<Json>>& rows,
                                                                const ColumnTypeMap* types);
  // The DROP statement for the object.
  virtual std::string drop_object_statement(DropObjectKind kind, std::string_view name,
                                            std::optional<std::string_view> signature) = 0;
  // sync; the rename statement.
  virtual std::string rename_table_statement(std::string_view database, std::string_view old_name,
                                             std::string_view new_name) const = 0;
  // sync; the single-cell UPDATE by row id, with its parameters.
  virtual StatementWithParams update_cell_statement(std::string_view table,
                                                    const Json& row_id, std::string_view column,
                                                    const Json& value) const = 0;
};

// SQL catalogue: databases, tables, columns, keys, structure and DDL, and the introspection
// statements. A key-value engine lists its keys as tables and a document engine its
// collections; their structures come back as the KeyValue and Document forms of TableStructure.
class ProviderSchema {
 public:
  virtual ~ProviderSchema() = default;

  // ---- databases ----
  virtual std::vector<std::string> list_databases() = 0;
  virtual DatabaseInfo database_info(std::string_view database) = 0;
  virtual void create_database(std::string_view name, const CreateDatabaseOptions& options) = 0;
  virtual void drop_database(std::string_view name) = 0;
  // Default: RES_003 "Rename database is not supported for this database type. ...".
  virtual void rename_database(std::string_view old_name, std::string_view new_name);
  // Makes the provider work on another database of the same server.
  virtual void switch_database(std::string_view database) = 0;
  // Default: absent.
  virtual std::optional<std::string> current_database();
  // Default: absent.
  virtual std::optional<std::string> current_schema();

  // ---- tables ----
  // Tables and views, without the engine's own objects unless include_system.
  virtual std::vector<TableInfo> list_tables(std::string_view database, bool include_system) = 0;
  // As list_tables, cancellable by query id. Default: list_tables.
  virtual std::vector<TableInfo> list_tables_tracked(std::string_view query_id,
                                                     std::string_view database,
                                                     bool include_system);
  // Bytes. Default: absent.
  virtual std::optional<std::int64_t> table_size(std::string_view schema_or_database,
                                                 std::string_view table);
  // The object's kind as one table's info reports it ("TABLE", "VIEW"). Default: absent, read
  // as "TABLE".
  virtual std::optional<std::string> table_kind(std::string_view schema_or_database, std::string_view table);
  // The statistics estimate. Default: absent.
  virtual std::optional<std::int64_t> estimated_row_count(std::string_view schema,
                                                          std::string_view table);
  // Tables, views, functions and procedures for the schema cache.
  virtual SchemaObjects list_schema_objects(std::string_view database) = 0;
  // Tables with columns, keys and foreign keys; read by the engine's own list_schema_objects.
  virtual std::vector<Json> list_tables_detailed(std::string_view database) = 0;

  // ---- columns and keys ----
  virtual std::vector<TableColumnInfo> table_columns(std::string_view database,
                                                     std::string_view schema,
                                                     std::string_view table) = 0;
  // The columns for the column registry. Default: unavailable.
  virtual MetadataAnswer<TableColumnDescriptor> load_column_descriptors(std::string_view database,
                                                                        std::string_view table);
  // The primary-key columns. Default: unavailable.
  virtual MetadataAnswer<std::string> primary_key_columns(std::string_view database,
                                                          std::string_view table);

  // ---- structure and DDL ----
  virtual TableStructure table_structure(std::string_view database, std::string_view table) = 0;
  // Read by the engine's own table_structure. Default: absent.
  virtual std::optional<TableProperties> table_properties(std::string_view database,
                                                          std::string_view table);
  // The CREATE statement.
  virtual std::string table_ddl(std::string_view database, std::string_view table) = 0;
  // The routine's definition.
  virtual std::string routine_ddl(std::string_view database, std::string_view name,
                                  std::string_view routine_type,
                                  std::optional<std::string_view> signature) = 0;

  // ---- introspection statements (all sync) ----
  // The statements the database overview runs.
  virtual DatabaseInfoQueries overview_queries() const = 0;
  // The table's description statement and its header line.
  virtual DescribeStatement describe_table_statement(std::string_view database,
                                                     std::string_view table) const = 0;
  // The column-listing statement. Default: absent (the table reports no columns).
  virtual std::optional<std::string> columns_query(std::string_view schema_or_database,
                                                   std::string_view table) const;
  // The rows of columns_query as columns. Default: none.
  virtual std::vector<ColumnDescriptor> normalize_columns(const std::vector<ResultRow>& rows) const;
};

// Transactions: the provider's one explicit transaction, pinned to one connection until commit
// or rollback.
class ProviderTransactions {
 public:
  virtual ~ProviderTransactions() = default;
  virtual void begin_transaction() = 0;
  virtual void commit_transaction() = 0;
  virtual void rollback_transaction() = 0;
  // True while the transaction is open.
  virtual bool in_transaction() = 0;
};

// The capability flags, one constant answer per provider (table in the header comment of each
// engine). All sync.
struct ProviderCapabilities {
  bool supports_schemas = false;
  bool supports_transactions = false;
  bool supports_transactional_ddl = false;
  bool selects_database_with_use = false;
  bool supports_streaming = false;
  bool streams_with_producer_context = false;
  bool runs_import_statements_cancellable = false;
};

class DatabaseProvider : public ProviderConnection,
                         public ProviderQueries,
                         public ProviderSchema,
                         public ProviderTransactions {
 public:
  ~DatabaseProvider() override = default;

  // ---- capabilities (all sync; constant for the provider's life; default false) ----
  virtual std::string display_name() const = 0;
  virtual bool supports_schemas() const;
  virtual bool supports_transactions() const;
  // Structure changes run inside one transaction.
  virtual bool supports_transactional_ddl() const;
  // An import selects its target database with USE.
  virtual bool selects_database_with_use() const;
  // Open-table streaming reads through the provider's streaming.
  virtual bool supports_streaming() const;
  // The stream's row producer gets the command's shared value.
  virtual bool streams_with_producer_context() const;
  // Each statement of an atomic import runs under its own cancellable query id.
  virtual bool runs_import_statements_cancellable() const;
  ProviderCapabilities capabilities() const;

  // ---- key-value ----
  // The Redis provider answers itself; every other engine null (the default).
  virtual RedisKeyOperations* redis_operations();

  // ---- forks ----
  // A second provider sharing this one's client pool with its own empty transaction slot;
  // absent while not connected or for engines that cannot fork (the default).
  virtual std::unique_ptr<DatabaseProvider> fork_shared();
  // A second provider whose statements run inside this one's open transaction, on its connection
  // and under the engine's own lock of it, so that a statement of the transaction does not hold
  // this provider's lock while it runs; absent for engines without one (the default).
  virtual std::unique_ptr<DatabaseProvider> fork_in_transaction();
};

// The answer of the default cancel_running_query.
CancelResult immediate_cancel_result();

}  // namespace qv
