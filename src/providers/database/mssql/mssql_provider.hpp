#pragma once
// The SQL Server provider: a pool of TDS connections (the client of tds_connection.hpp) with a handshake deadline and a
// death counter, statements through sp_executesql, streamed reads in growing batches, tracked
// statements whose cancel answers exactly what it achieved (confirmed, too_late, unconfirmed,
// not_tracked), one transaction pinned to one pooled connection, and the catalogue.
//
// Capabilities: schemas, transactions with transactional DDL, streaming.
//
// Thread-safety: the provider pool serialises calls on one provider; cancel_running_query may be
// called from any thread while a statement runs. The pool, the request registry and the death
// counter are shared with forks; each provider has its own transaction slot, whose mutex is
// held while a statement runs on the pinned connection (lock order: transaction slot before a
// pool checkout; a lifecycle's mutex before nothing).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "domain/database/database_provider.hpp"
#include "providers/database/mssql/ms_pool.hpp"
#include "providers/database/mssql/ms_registry.hpp"
#include "runtime/timer_service.hpp"

namespace qv {

class TimerService;

namespace ms {
struct TransactionSlot {
  std::mutex mutex;
  PooledConnection conn;
};
// What the provider and its forks share.
struct SharedState {
  std::shared_ptr<RequestRegistry> registry = std::make_shared<RequestRegistry>();
  std::shared_ptr<std::atomic<std::uint64_t>> death_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex timers_mutex;
  std::shared_ptr<TimerService> timers;
  TimerService& timer_service();
  // The pool in use, for an attention to every borrowed connection (the program's exit).
  std::mutex pool_mutex;
  std::weak_ptr<MssqlPool> pool;
};
}  // namespace ms

class MssqlProvider final : public DatabaseProvider {
 public:
  explicit MssqlProvider(const ProviderOptions& options);
  ~MssqlProvider() override;

  void connect_with_config(std::string_view connection_string, const ProviderOptions& options) override;
  void disconnect() override;
  bool is_connected() override;
  bool ping() override;
  bool health_check() override;
  const ProviderOptions& connection_config() const override { return options_; }

  StatementClassification classify(std::string_view sql) const override;
  ParserDialect parser_dialect() const override { return ParserDialect::SqlServer; }
  bool has_row_limit(std::string_view sql) const override;
  AutoLimitEligibility auto_limit_eligibility(std::string_view sql) const override;
  bool may_return_many_rows(std::string_view sql) const override;
  QueryResult execute_read(std::string_view sql, const std::vector<BindValue>& params,
                           const ReadContext& read = {}) override;
  std::uint64_t execute_write(std::string_view sql, const std::vector<BindValue>& params) override;
  std::uint64_t execute_write_typed(std::string_view sql, const std::vector<BindValue>& params,
                                    const ParamTypeHints& hints) override;
  QueryResult execute_read_with_pagination(std::string_view sql, const std::vector<BindValue>& params,
                                           std::uint64_t limit, std::uint64_t offset,
                                           const ReadContext& read = {}) override;
  QueryResult execute_read_tracked(std::string_view query_id, std::string_view sql,
                                   const std::vector<BindValue>& params, const ReadContext& read = {}) override;
  QueryResult execute_read_tracked_capped(std::string_view query_id, std::string_view sql,
                                          const std::vector<BindValue>& params, std::uint64_t max_rows,
                                          const ReadContext& read = {}) override;
    QueryResult execute_read_with_pagination_tracked(std::string_view query_id, std::string_view sql,
                                                   const std::vector<BindValue>& params, std::uint64_t limit,
                                                   std::uint64_t offset, const ReadContext& read = {}) override;
  std::uint64_t execute_write_tracked(std::string_view query_id, std::string_view sql,
                                      const std::vector<BindValue>& params) override;
  std::uint64_t execute_write_tracked_typed(std::string_view query_id, std::string_view sql,
                                            const std::vector<BindValue>& params,
                                            const ParamTypeHints& hints) override;
  void execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params, std::size_t chunk_size,
                              const RowBatchCallback& on_batch, std::optional<std::string_view> query_id) override;
  // The same batches with their rows as JSON text (the query stream writes them as they are).
  void execute_read_streaming_cursor(std::string_view sql, const std::vector<BindValue>& params, std::size_t chunk_size,
                                     const RowBatchCallback& on_batch,
                                     std::optional<std::string_view> query_id) override;
  CancelResult cancel_running_query(std::string_view query_id) override;
  // Cancels without the provider's lock, which a statement outside a fork holds while it runs.
  std::shared_ptr<CancelHandle> cancel_handle() override;
  ExplainResult explain(std::string_view sql) override;
  ExplainResult explain_analyze(std::string_view sql) override;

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

  std::vector<std::string> list_databases() override;
  DatabaseInfo database_info(std::string_view database) override;
  void create_database(std::string_view name, const CreateDatabaseOptions& options) override;
  void drop_database(std::string_view name) override;
  void switch_database(std::string_view database) override;
  std::optional<std::string> current_database() override;
  std::optional<std::string> current_schema() override;
  std::vector<TableInfo> list_tables(std::string_view database, bool include_system) override;
  SchemaObjects list_schema_objects(std::string_view database) override;
  std::vector<Json> list_tables_detailed(std::string_view database) override;
  std::vector<TableColumnInfo> table_columns(std::string_view database, std::string_view schema,
                                             std::string_view table) override;
  MetadataAnswer<std::string> primary_key_columns(std::string_view database, std::string_view table) override;
  TableStructure table_structure(std::string_view database, std::string_view table) override;
  std::string table_ddl(std::string_view database, std::string_view table) override;
  std::string routine_ddl(std::string_view database, std::string_view name, std::string_view routine_type,
                          std::optional<std::string_view> signature) override;
  std::optional<std::int64_t> estimated_row_count(std::string_view schema, std::string_view table) override;
  // Never fails: the owner is the table's schema, the row count the estimate when it is known.
  std::optional<TableProperties> table_properties(std::string_view database, std::string_view table) override;
  std::optional<std::string> columns_query(std::string_view schema_or_database, std::string_view table) const override;
  std::vector<ColumnDescriptor> normalize_columns(const std::vector<ResultRow>& rows) const override;
  DatabaseInfoQueries overview_queries() const override;
  DescribeStatement describe_table_statement(std::string_view database, std::string_view table) const override;

  void begin_transaction() override;
  void commit_transaction() override;
  void rollback_transaction() override;
  bool in_transaction() override;

  std::string display_name() const override { return "MSSQL"; }
  bool supports_schemas() const override { return true; }
  bool supports_transactions() const override { return true; }
  bool supports_transactional_ddl() const override { return true; }
  bool supports_streaming() const override { return true; }
  std::unique_ptr<DatabaseProvider> fork_shared() override;

  // Test access: the registry's limits and the pool.
  ms::RequestRegistry& requests() { return *shared_->registry; }
  std::shared_ptr<ms::MssqlPool> pool() const;

 private:
  MssqlProvider(const MssqlProvider& parent, bool fork);
  ms::PooledConnection take_connection();
  std::vector<ms::TdsResultSet> catalogue_rows(std::string_view sql, const std::vector<BindValue>& params);
  QueryResult read_with(std::string_view sql, const std::vector<BindValue>& params, const ParamTypeHints* hints,
                        const ReadContext& read);
  void stream_read(std::string_view sql, const std::vector<BindValue>& params, std::size_t chunk_size,
                   const RowBatchCallback& on_batch, std::optional<std::string_view> query_id, bool as_text);
  QueryResult read_tracked(std::string_view query_id, std::string_view sql, const std::vector<BindValue>& params,
                           const ReadContext& read);
  std::uint64_t write_with(std::string_view sql, const std::vector<BindValue>& params, const ParamTypeHints* hints);
  struct TrackedBody;
  void run_tracked(std::string_view query_id, std::string_view sql, const std::vector<BindValue>& params,
                   const ParamTypeHints* hints, TrackedBody& body);

  std::optional<std::string> connection_string_;
  ProviderOptions options_;
  mutable std::mutex pool_mutex_;
  std::shared_ptr<ms::MssqlPool> pool_;
  TimerHandle reaper_;  // the pool's housekeeping, every 30 s
  bool owns_pool_ = true;  // a fork shares its parent's pool and never closes it
  std::shared_ptr<ms::TransactionSlot> tx_ = std::make_shared<ms::TransactionSlot>();
  std::shared_ptr<ms::SharedState> shared_ = std::make_shared<ms::SharedState>();
};

std::unique_ptr<DatabaseProvider> new_mssql_provider(const ProviderOptions& options);
// The connection string with its database replaced: other ";" parameters are dropped, the
// query is kept, the name is percent-encoded.
std::string mssql_switched_connection_string(std::string_view current, std::string_view database);

}  // namespace qv
