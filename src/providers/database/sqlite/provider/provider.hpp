#pragma once
// The SQLite provider: one SQLite file per connection behind one lock.
//
// Thread-safety: the pool calls one operation at a time; the provider does not rely on it. Every
// statement holds the connection lock for its whole run. The cancel handle (and
// cancel_running_query) reach a running tracked statement through the cancel gate from any
// thread without that lock. Streamed reads step the statement on a thread of the runtime's blocking
// pool and hand batches to the caller's thread through a channel of two places, so memory stays
// bounded whatever the result size. The connection is opened with foreign keys enforced.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "domain/database/database_provider.hpp"

namespace qv {

namespace sqlite {
struct SqliteHandle;
struct CancelGate;
}  // namespace sqlite

class SqliteProvider final : public DatabaseProvider {
 public:
  explicit SqliteProvider(ProviderOptions options);
  ~SqliteProvider() override;

  // Connection.
  void connect_with_config(std::string_view target, const ProviderOptions& options) override;
  void disconnect() override;
  bool is_connected() override;
  bool ping() override;
  const ProviderOptions& connection_config() const override;
  // The open file with its journal, write-ahead log and shared-memory index.
  std::optional<DatabaseFile> database_file() const override {
    if (!file_path_ || file_path_->empty()) return std::nullopt;
    return DatabaseFile{*file_path_, {"-journal", "-wal", "-shm"}};
  }

  // Queries.
  StatementClassification classify(std::string_view sql) const override;
  ParserDialect parser_dialect() const override;
  bool has_row_limit(std::string_view sql) const override;
  QueryResult execute_read(std::string_view sql, const std::vector<BindValue>& params,
                           const ReadContext& read = {}) override;
  // The rows as JSON text; no parameter types to bind by.
  QueryResult execute_read_typed_text(std::string_view sql, const std::vector<BindValue>& params,
                                      const ParamTypeHints& hints, const ReadContext& read = {}) override;
  bool supports_read_only_execution() const override;
  QueryResult execute_read_only(std::string_view sql, std::uint64_t limit,
                                std::optional<std::chrono::milliseconds> timeout,
                                const ReadContext& read = {}) override;
  QueryResult execute_read_only_unlimited(std::string_view sql,
                                          std::optional<std::chrono::milliseconds> timeout,
                                          const ReadContext& read = {}) override;
  // The plan of a statement worked out in read-only mode under the time-out.
  ExplainResult explain_read_only(std::string_view sql,
                                  std::optional<std::chrono::milliseconds> timeout) override;
  void execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params,
                              std::size_t chunk_size, const RowBatchCallback& on_batch,
                              std::optional<std::string_view> query_id) override;
  // An export's read: cells of columns without a declared type in the form of their storage
  // class (an integer as a number, a blob as bytes), so that a file says what each value was.
  void execute_read_streaming_stored(std::string_view sql, const std::vector<BindValue>& params,
                                     std::size_t chunk_size, const RowBatchCallback& on_batch,
                                     std::optional<std::string_view> query_id) override;
  // The open-table read: the same batches with their rows written as JSON text (row_text).
  void execute_read_streaming_cursor(std::string_view sql, const std::vector<BindValue>& params,
                                     std::size_t chunk_size, const RowBatchCallback& on_batch,
                                     std::optional<std::string_view> query_id) override;
  std::uint64_t execute_write(std::string_view sql, const std::vector<BindValue>& params) override;
  ExplainResult explain(std::string_view sql) override;
  QueryResult execute_read_with_pagination(std::string_view sql,
                                           const std::vector<BindValue>& params,
                                           std::uint64_t limit, std::uint64_t offset,
                                           const ReadContext& read = {}) override;
  AutoLimitEligibility auto_limit_eligibility(std::string_view sql) const override;
  QueryResult execute_read_tracked(std::string_view query_id, std::string_view sql,
                                   const std::vector<BindValue>& params, const ReadContext& read = {}) override;
  std::optional<QueryResult> execute_read_whole_text(std::string_view sql, const std::vector<BindValue>& params,
                                                     const ParamTypeHints& hints,
                                                     std::optional<std::string_view> query_id,
                                                     const ReadContext& read = {}) override;
  std::uint64_t execute_write_tracked(std::string_view query_id, std::string_view sql,
                                      const std::vector<BindValue>& params) override;
  CancelResult cancel_running_query(std::string_view query_id) override;
  std::shared_ptr<CancelHandle> cancel_handle() override;
  std::string export_select_statement(std::string_view table,
                                      const std::optional<std::vector<std::string>>& columns,
                                      const std::vector<FilterCondition>& filters) override;
  std::vector<std::string> truncate_statements(std::string_view table,
                                               const TruncateOptions& options) override;
  InsertStatement insert_rows_statement(std::string_view table, const std::vector<std::string>& columns,
                                        const std::vector<std::vector<Json>>& rows,
                                        const ColumnTypeMap* types) override;
  std::optional<InsertStatement> replace_rows_statement(std::string_view table, const std::vector<std::string>& columns,
                                                        const std::vector<std::vector<Json>>& rows,
                                                        const ColumnTypeMap* types) override;
  std::string drop_object_statement(DropObjectKind kind, std::string_view name,
                                    std::optional<std::string_view> signature) override;
  std::string rename_table_statement(std::string_view database, std::string_view old_name,
                                     std::string_view new_name) const override;
  StatementWithParams update_cell_statement(std::string_view table, const Json& row_id,
                                            std::string_view column,
                                            const Json& value) const override;

  // Schema.
  std::vector<std::string> list_databases() override;
  DatabaseInfo database_info(std::string_view database) override;
  std::vector<TableInfo> list_tables(std::string_view database, bool include_system) override;
  std::optional<std::int64_t> estimated_row_count(std::string_view schema,
                                                  std::string_view table) override;
  void create_database(std::string_view name, const CreateDatabaseOptions& options) override;
  void drop_database(std::string_view name) override;
  void switch_database(std::string_view database) override;
  std::optional<std::string> current_database() override;
  SchemaObjects list_schema_objects(std::string_view database) override;
  std::vector<Json> list_tables_detailed(std::string_view database) override;
  std::vector<bool> generated_result_columns(std::string_view sql) override;
  std::vector<TableColumnInfo> table_columns(std::string_view database, std::string_view schema,
                                             std::string_view table) override;
  MetadataAnswer<std::string> primary_key_columns(std::string_view database,
                                                  std::string_view table) override;
  TableStructure table_structure(std::string_view database, std::string_view table) override;
  std::string table_ddl(std::string_view database, std::string_view table) override;
  std::string routine_ddl(std::string_view database, std::string_view name,
                          std::string_view routine_type,
                          std::optional<std::string_view> signature) override;
  DatabaseInfoQueries overview_queries() const override;
  DescribeStatement describe_table_statement(std::string_view database,
                                             std::string_view table) const override;
  std::optional<std::string> columns_query(std::string_view schema_or_database,
                                           std::string_view table) const override;
  std::vector<ColumnDescriptor> normalize_columns(const std::vector<ResultRow>& rows) const override;

  // Transactions.
  void begin_transaction() override;
  void commit_transaction() override;
  void rollback_transaction() override;
  bool in_transaction() override;

  // Facts (supports_schemas and selects_database_with_use keep the default false).
  std::string display_name() const override;
  bool supports_transactions() const override;
  bool supports_transactional_ddl() const override;
  bool supports_streaming() const override;
  bool streams_with_producer_context() const override;
  bool runs_import_statements_cancellable() const override;
  // While the connection is inside a transaction: a read-only provider on a connection of its
  // own to the same file, which reads the committed state beside the open transaction and
  // cannot begin one (supports_transactions is false). Otherwise, and for in-memory databases,
  // none: statements run on the one connection.
  std::unique_ptr<DatabaseProvider> fork_shared() override;

  // How long a cancel waits for the running statement's outcome (5 s unless changed).
  void set_cancel_wait_limit(std::chrono::nanoseconds limit);

 private:
  const sqlite::SqliteHandle& require_handle() const;
  void stream_batches(std::string_view sql, const std::vector<BindValue>& params, std::size_t chunk_size,
                      const RowBatchCallback& on_batch, std::optional<std::string_view> query_id, bool as_text,
                      bool stored = false);
  void run_transaction_statement(const char* sql, ErrorCode code, std::string_view context);

  std::optional<std::string> file_path_;
  ProviderOptions config_;
  std::shared_ptr<sqlite::CancelGate> cancel_gate_;
  std::unique_ptr<sqlite::SqliteHandle> handle_;
  bool read_fork_ = false;
};

std::unique_ptr<DatabaseProvider> new_sqlite_provider(const ProviderOptions& options);

// The label of a structure read ("SHOW FULL COLUMNS, INDEXES, FOREIGN KEYS FROM `db`.`t`") and the
// table-info header ("-- TABLE INFO: t"); neither is ever run.
DescribeStatement describe_table_command(std::string_view database, std::string_view table);

}  // namespace qv
