#pragma once
// The Oracle provider: Oracle through the client library loaded at run time, one owner thread
// per connection (oracle_connection.hpp), breaks through the connection's cancel registry, a
// database being the container the session is attached to and a schema an owning user.
//
// Capabilities: schemas and transactions, no transactional DDL, open-table streaming.
//
// Thread-safety: the pool serialises calls (its ProviderMutex). Inside, lock order is the
// transaction lock, then the statement lock, then the slot lock; a statement holds the statement
// lock for its whole request. The cancel handle touches only the registry and may be used from any thread, also
// after the provider is gone.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "domain/database/database_provider.hpp"
#include "providers/database/oracle/oracle_connection.hpp"
#include "providers/database/oracle/oracle_registry.hpp"

namespace qv {

class OracleProvider final : public DatabaseProvider {
 public:
  OracleProvider(const ProviderOptions& options, std::optional<std::filesystem::path> client_lib_dir,
                 std::optional<std::filesystem::path> base_dir, std::optional<std::uint32_t> requested_major,
                 bool allow_legacy_auth);
  ~OracleProvider() override;

  // ---- connection ----
  void connect_with_config(std::string_view url, const ProviderOptions& options) override;
  void disconnect() override;
  bool is_connected() override;
  bool ping() override { return health_check(); }
  // False when not connected, poisoned, or the thread is gone. A connection busy with a
  // statement answers true at once: waiting behind a long query would read as unhealthy and
  // make the heartbeat reconnect (and break) it.
  bool health_check() override;
  const ProviderOptions& connection_config() const override { return options_; }

  // ---- queries ----
  StatementClassification classify(std::string_view sql) const override;
  ParserDialect parser_dialect() const override { return ParserDialect::Oracle; }
  bool has_row_limit(std::string_view sql) const override;
  AutoLimitEligibility auto_limit_eligibility(std::string_view sql) const override;
  bool may_return_many_rows(std::string_view sql) const override;
  QueryResult execute_read(std::string_view sql, const std::vector<BindValue>& params,
                           const ReadContext& read = {}) override;
  std::uint64_t execute_write(std::string_view sql, const std::vector<BindValue>& params) override;
  QueryResult execute_read_with_pagination(std::string_view sql, const std::vector<BindValue>& params,
                                           std::uint64_t limit, std::uint64_t offset,
                                           const ReadContext& read = {}) override;
  QueryResult execute_read_tracked(std::string_view query_id, std::string_view sql,
                                   const std::vector<BindValue>& params, const ReadContext& read = {}) override;
  QueryResult execute_read_with_pagination_tracked(std::string_view query_id, std::string_view sql,
                                                   const std::vector<BindValue>& params, std::uint64_t limit,
                                                   std::uint64_t offset, const ReadContext& read = {}) override;
  std::uint64_t execute_write_tracked(std::string_view query_id, std::string_view sql,
                                      const std::vector<BindValue>& params) override;
  void execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params, std::size_t chunk_size,
                              const RowBatchCallback& on_batch, std::optional<std::string_view> query_id) override;
  // The same rows written as row text (the open-table read's batches).
  void execute_read_streaming_cursor(std::string_view sql, const std::vector<BindValue>& params,
                                     std::size_t chunk_size, const RowBatchCallback& on_batch,
                                     std::optional<std::string_view> query_id) override;
  CancelResult cancel_running_query(std::string_view query_id) override;
  std::shared_ptr<CancelHandle> cancel_handle() override;
  std::string export_select_statement(std::string_view table, const std::optional<std::vector<std::string>>& columns,
                                      const std::vector<FilterCondition>& filters) override;
  std::vector<std::string> truncate_statements(std::string_view table, const TruncateOptions& options) override;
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
  void switch_database(std::string_view database) override;
  std::optional<std::string> current_database() override;
  std::optional<std::string> current_schema() override;
  std::vector<TableInfo> list_tables(std::string_view database, bool include_system) override;
  std::optional<std::int64_t> table_size(std::string_view schema, std::string_view table) override;
  std::optional<std::int64_t> estimated_row_count(std::string_view schema, std::string_view table) override;
  SchemaObjects list_schema_objects(std::string_view database) override;
  std::vector<Json> list_tables_detailed(std::string_view database) override;
  std::vector<TableColumnInfo> table_columns(std::string_view database, std::string_view schema,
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
  std::string display_name() const override { return "Oracle"; }
  bool supports_schemas() const override { return true; }
  bool supports_transactions() const override { return true; }
  bool supports_streaming() const override { return true; }

  // The dictionary reads of the catalogue: every cell as text (Oracle's own conversion).
  ora::TextRows read_rows(std::string_view sql, const std::vector<BindValue>& params);
  const std::shared_ptr<ora::CancelRegistry>& registry() const { return registry_; }

 private:
  // The current handle (CONN_008 "Not connected to database" without one).
  std::shared_ptr<ora::ConnHandle> require_handle() const;
  QueryResult read(std::optional<std::string_view> query_id, std::string_view sql, const std::vector<BindValue>& params,
                   const ReadContext& read);
  std::uint64_t write(std::optional<std::string_view> query_id, std::string_view sql,
                      const std::vector<BindValue>& params);
  void transaction_request(ora::TransactionRequest::Kind kind);
  void stream_read(std::string_view sql, const std::vector<BindValue>& params, std::size_t chunk_size,
                   const RowBatchCallback& on_batch, std::optional<std::string_view> query_id, bool as_text);
  // The attached container's name (cached), or the empty text when none can be found.
  std::string container_name();
  std::optional<std::string> query_current_schema();
  // The owner: the given schema upper-cased, else the current schema (CONN_008 without one).
  std::string resolve_owner(std::optional<std::string_view> schema);
  // Owner before the first dot (upper-cased), else the current schema; the name as given.
  std::pair<std::string, std::string> split_qualified_name(std::string_view name);

  ProviderOptions options_;
  std::optional<std::filesystem::path> client_lib_dir_;
  std::optional<std::filesystem::path> base_dir_;
  std::optional<std::uint32_t> requested_major_;
  bool allow_legacy_auth_ = false;
  std::shared_ptr<ora::CancelRegistry> registry_;

  std::mutex tx_mutex_;  // before statement_mutex_
  bool in_transaction_ = false;
  // Held by a statement or transaction operation for its whole request, so requests of this
  // provider reach the thread one at a time. Disconnect and reconnect do not wait for it: they
  // break the running statement and wait for the thread only within the join bound.
  std::mutex statement_mutex_;
  mutable std::mutex slot_mutex_;  // short: guards handle_ only
  std::shared_ptr<ora::ConnHandle> handle_;
  std::optional<std::string> connection_string_;
  std::mutex name_mutex_;
  std::optional<std::string> database_name_cache_;
};

// The Oracle client a connection asks for, read from its `options` object.
struct OracleClientSelection {
  std::optional<std::string> client_dir;
  std::uint32_t major = 23;
  bool allow_legacy_auth = false;
};
OracleClientSelection oracle_client_selection(const std::optional<Json>& options);

// An unconnected provider; the client library is located first (DRIVER_001 when a chosen
// directory does not hold it or is not absolute).
std::unique_ptr<DatabaseProvider> new_oracle_provider(const ProviderOptions& options,
                                                      const OracleClientSelection& selection,
                                                      const std::filesystem::path& base_dir);

}  // namespace qv
