#pragma once
// The PostgreSQL provider: PostgreSQL, CockroachDB and Redshift over libpq, with its own pool,
// a dedicated transaction connection outside the pool, server-side cancellation of tracked
// statements, and catalogue introspection.
//
// Thread-safety: the connection pool serialises calls on one provider (its ProviderMutex). The
// cancel handle, forks and the pool are shared and may be used from other threads at any time;
// the transaction connection has its own mutex, held while a statement runs on it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/sql/single_table.hpp"
#include "domain/database/database_provider.hpp"
#include "providers/database/common/cancel_tracker.hpp"
#include "providers/database/postgres/pg_client.hpp"
#include "providers/database/postgres/pg_pool.hpp"
#include "providers/database/postgres/pg_values.hpp"

namespace qv {

using PostgresFlavour = pg::Flavour;

namespace pg {

// State shared by a provider, its forks and its cancel handle.
struct SharedState {
  explicit SharedState(Flavour f) : flavour(f) {}
  const Flavour flavour;

  std::shared_ptr<PgPool> pool() const;
  void set_pool(std::shared_ptr<PgPool> pool);

  // query id -> the backend running it (its pid) and its protocol cancel.
  CancelTracker<std::shared_ptr<CancelToken>> tracker;
  // The protocol cancel of the open transaction's connection, while there is one.
  std::shared_ptr<CancelToken> transaction_cancel() const;
  void set_transaction_cancel(std::shared_ptr<CancelToken> token);

  // Catalogue names of type OIDs outside the built-in set, and for array types among them the
  // name of their element type.
  std::optional<std::string> type_name(std::uint32_t oid) const;
  std::optional<std::string> array_element(std::uint32_t oid) const;
  void remember_type_name(std::uint32_t oid, std::string name,
                          std::optional<std::string> element = std::nullopt);

  const std::chrono::milliseconds idle_probe_threshold{60000};

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<PgPool> pool_;
  std::shared_ptr<CancelToken> transaction_cancel_;
  std::unordered_map<std::uint32_t, std::string> type_names_;
  std::unordered_map<std::uint32_t, std::string> array_elements_;
};

// A single-table SELECT's (schema, table), or absent.
inline std::optional<sql::SingleTableRef> extract_single_table(std::string_view sql) {
  return sql::extract_single_table(sql, ParserDialect::PostgreSql);
}

}  // namespace pg

class PostgresProvider final : public DatabaseProvider {
 public:
  PostgresProvider(const ProviderOptions& options, PostgresFlavour flavour);
  ~PostgresProvider() override;

  PostgresFlavour flavour() const { return shared_->flavour; }

  // ---- connection ----
  void connect_with_config(std::string_view url, const ProviderOptions& options) override;
  void disconnect() override;
  bool is_connected() override;
  bool ping() override;
  bool health_check() override;
  const ProviderOptions& connection_config() const override { return options_; }

  // ---- queries ----
  StatementClassification classify(std::string_view sql) const override;
  ParserDialect parser_dialect() const override { return ParserDialect::PostgreSql; }
  bool has_row_limit(std::string_view sql) const override;
  QueryResult execute_read(std::string_view sql, const std::vector<BindValue>& params,
                           const ReadContext& read = {}) override;
  bool supports_read_only_execution() const override { return true; }
  QueryResult execute_read_only(std::string_view sql, std::uint64_t limit,
                                std::optional<std::chrono::milliseconds> timeout,
                                const ReadContext& read = {}) override;
  QueryResult execute_read_only_unlimited(std::string_view sql,
                                          std::optional<std::chrono::milliseconds> timeout,
                                          const ReadContext& read = {}) override;
  void execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params,
                              std::size_t chunk_size, const RowBatchCallback& on_batch,
                              std::optional<std::string_view> query_id) override;
  // The open-table read: the same batches, the cursor's rows written as JSON text (row_text).
  void execute_read_streaming_cursor(std::string_view sql, const std::vector<BindValue>& params,
                                     std::size_t chunk_size, const RowBatchCallback& on_batch,
                                     std::optional<std::string_view> query_id) override;
  // The export read: the same batches, json and jsonb cells as the server's JSON text (kind json)
  // and numeric cells as the server's digits, so a JSON null, numbers of any length and a
  // decimal's scale stay as stored.
  void execute_read_streaming_stored(std::string_view sql, const std::vector<BindValue>& params,
                                     std::size_t chunk_size, const RowBatchCallback& on_batch,
                                     std::optional<std::string_view> query_id) override;
  std::uint64_t execute_write(std::string_view sql, const std::vector<BindValue>& params) override;
  ExplainResult explain(std::string_view sql) override;
  ExplainResult explain_analyze(std::string_view sql) override;
  // The estimated plan inside the read-only mode.
  ExplainResult explain_read_only(std::string_view sql, std::optional<std::chrono::milliseconds> timeout) override;
  QueryResult execute_read_typed(std::string_view sql, const std::vector<BindValue>& params,
                                 const ParamTypeHints& hints, const ReadContext& read = {}) override;
  QueryResult execute_read_typed_text(std::string_view sql, const std::vector<BindValue>& params,
                                      const ParamTypeHints& hints, const ReadContext& read = {}) override;
  std::uint64_t execute_write_typed(std::string_view sql, const std::vector<BindValue>& params,
                                    const ParamTypeHints& hints) override;
  QueryResult execute_read_with_pagination(std::string_view sql, const std::vector<BindValue>& params,
                                           std::uint64_t limit, std::uint64_t offset,
                                           const ReadContext& read = {}) override;
  AutoLimitEligibility auto_limit_eligibility(std::string_view sql) const override;
  std::optional<std::int64_t> estimate_result_rows(std::string_view sql) override;
  QueryResult execute_read_tracked(std::string_view query_id, std::string_view sql,
                                   const std::vector<BindValue>& params, const ReadContext& read = {}) override;
  std::optional<QueryResult> execute_read_whole_text(std::string_view sql, const std::vector<BindValue>& params,
                                                     const ParamTypeHints& hints,
                                                     std::optional<std::string_view> query_id,
                                                     const ReadContext& read = {}) override;
  QueryResult execute_read_with_pagination_tracked(std::string_view query_id, std::string_view sql,
                                                   const std::vector<BindValue>& params,
                                                   std::uint64_t limit, std::uint64_t offset,
                                                   const ReadContext& read = {}) override;
  std::uint64_t execute_write_tracked(std::string_view query_id, std::string_view sql,
                                      const std::vector<BindValue>& params) override;
  std::uint64_t copy_from_client(std::string_view query_id, std::string_view sql,
                                 const std::function<bool(std::string&)>& next_data) override;
  bool supports_copy_from_client() const override;
  std::uint64_t execute_write_tracked_typed(std::string_view query_id, std::string_view sql,
                                            const std::vector<BindValue>& params,
                                            const ParamTypeHints& hints) override;
  CancelResult cancel_running_query(std::string_view query_id) override;
  std::shared_ptr<CancelHandle> cancel_handle() override;
  std::string export_select_statement(std::string_view table,
                                      const std::optional<std::vector<std::string>>& columns,
                                      const std::vector<FilterCondition>& filters) override;
  std::vector<bool> generated_result_columns(std::string_view sql) override;
  bool reads_identity_always_column(std::string_view sql) override;
  std::vector<std::string> truncate_statements(std::string_view table,
                                               const TruncateOptions& options) override;
  InsertStatement insert_rows_statement(std::string_view table, const std::vector<std::string>& columns,
                                        const std::vector<std::vector<Json>>& rows,
                                        const ColumnTypeMap* types) override;
  std::string drop_object_statement(DropObjectKind kind, std::string_view name,
                                    std::optional<std::string_view> signature) override;
  std::string rename_table_statement(std::string_view database, std::string_view old_name,
                                     std::string_view new_name) const override;
  StatementWithParams update_cell_statement(std::string_view table, const Json& row_id,
                                            std::string_view column, const Json& value) const override;

  // ---- schema ----
  std::vector<std::string> list_databases() override;
  DatabaseInfo database_info(std::string_view database) override;
  std::vector<TableInfo> list_tables(std::string_view database, bool include_system) override;
  std::vector<TableInfo> list_tables_tracked(std::string_view query_id, std::string_view database,
                                             bool include_system) override;
  std::optional<std::int64_t> table_size(std::string_view schema, std::string_view table) override;
  std::optional<std::int64_t> estimated_row_count(std::string_view schema, std::string_view table) override;
  void create_database(std::string_view name, const CreateDatabaseOptions& options) override;
  void drop_database(std::string_view name) override;
  void rename_database(std::string_view old_name, std::string_view new_name) override;
  void switch_database(std::string_view database) override;
  std::optional<std::string> current_database() override;
  SchemaObjects list_schema_objects(std::string_view database) override;
  std::vector<Json> list_tables_detailed(std::string_view database) override;
  std::vector<TableColumnInfo> table_columns(std::string_view database, std::string_view schema,
                                             std::string_view table) override;
  MetadataAnswer<TableColumnDescriptor> load_column_descriptors(std::string_view database,
                                                                std::string_view table) override;
  MetadataAnswer<std::string> primary_key_columns(std::string_view database,
                                                  std::string_view table) override;
  TableStructure table_structure(std::string_view database, std::string_view table) override;
  std::string table_ddl(std::string_view database, std::string_view table) override;
  std::string routine_ddl(std::string_view database, std::string_view name,
                          std::string_view routine_type,
                          std::optional<std::string_view> signature) override;
  std::optional<TableProperties> table_properties(std::string_view database,
                                                  std::string_view table) override;
  DatabaseInfoQueries overview_queries() const override;
  DescribeStatement describe_table_statement(std::string_view database,
                                             std::string_view table) const override;
  std::optional<std::string> columns_query(std::string_view schema, std::string_view table) const override;
  std::vector<ColumnDescriptor> normalize_columns(const std::vector<ResultRow>& rows) const override;

  // ---- transactions ----
  void begin_transaction() override;
  void commit_transaction() override;
  void rollback_transaction() override;
  bool in_transaction() override;

  // ---- own ----
  // selects_database_with_use and streams_with_producer_context keep the default false.
  std::string display_name() const override;
  bool supports_schemas() const override { return true; }
  bool supports_transactions() const override { return true; }
  bool supports_transactional_ddl() const override { return true; }
  bool supports_streaming() const override { return true; }
  bool runs_import_statements_cancellable() const override;
  std::unique_ptr<DatabaseProvider> fork_shared() override;

 private:
  struct Source;
  class Tracker;

  // A read-only connection on PostgreSQL: every session starts with read-only transactions by
  // default and pooled sessions are reset when they come back, so that what one statement
  // changed in its session reaches no other.
  bool read_only_sessions() const;
  std::shared_ptr<pg::PgPool> require_pool() const;
  std::shared_ptr<pg::PgPool> create_pool(std::string_view url,
                                          const std::optional<std::string>& database) const;
  pg::ConnectParams connect_params(std::string_view url, const std::optional<std::string>& database) const;
  Source acquire_source();
  // By position, the result columns of the read that come from a table column meeting the
  // pg_attribute condition; empty where the read cannot be described.
  std::vector<bool> result_columns_where(std::string_view sql, std::string_view condition);
  // A catalogue read of the provider's own text on a pooled connection (PgConnection::catalogue).
  pg::PgResult run_on_pool(std::string_view sql, const pg::PgParams& params);
  // With `as_text` the rows come as JSON text (row_text).
  QueryResult to_query_result(const pg::PgResult& result, pg::PgConnection* free_conn, bool as_text = false);
  QueryResult read_typed(std::string_view sql, const std::vector<BindValue>& params, const ParamTypeHints& hints,
                         bool as_text, const ReadContext& read);
  QueryResult bounded_read(Source& src, std::string_view sql, const std::vector<BindValue>& params,
                           const ParamTypeHints* hints, std::optional<std::string_view> query_id, bool as_text,
                           const ReadContext& read);
  // The savepoint a read inside the open transaction runs under (when the transaction can take
  // one); whether it was taken. Throws PgError.
  bool take_read_savepoint(Source& src);
  void release_read_savepoint(Source& src, bool taken);
  // The answer of a read stopped past the ceiling: on the open transaction's connection, back to
  // the read's savepoint, or, the connection lost, the transaction dropped.
  AppError stopped_past_ceiling(Source& src, bool savepoint, std::uint64_t ceiling);
  std::vector<pg::ColumnMeta> column_metas(const pg::PgResult& result, pg::PgConnection* free_conn);
  std::vector<pg::ColumnMeta> column_metas(const std::vector<std::pair<std::string, std::uint32_t>>& cols,
                                           pg::PgConnection* free_conn);
  // How a streamed read hands its rows over: JSON values, JSON text (row_text), or JSON values
  // with json and jsonb cells as stored.
  enum class StreamForm : std::uint8_t { Values, Text, Stored };
  void stream_read(std::string_view sql, const std::vector<BindValue>& params, std::size_t chunk_size,
                   const RowBatchCallback& on_batch, std::optional<std::string_view> query_id, StreamForm form);
  // The streamed read through a server-side cursor on `conn`, inside its open transaction block.
  void stream_through_cursor(pg::PgConnection& conn, std::string_view sql, const std::vector<BindValue>& params,
                             std::size_t chunk_size, const RowBatchCallback& on_batch, StreamForm form);
  // The streamed read in single-row mode on a pooled connection (statements that take no cursor,
  // and engines that refuse one), cut into the same batches.
  // Parameters are bound as their hinted types when hints are given; `before_row` as in the
  // batches (each row's size before it is written).
  void stream_single_rows(pg::PgConnection& conn, std::string_view sql, const std::vector<BindValue>& params,
                          std::size_t chunk_size, const RowBatchCallback& on_batch,
                          std::optional<std::string_view> query_id, StreamForm form,
                          const ParamTypeHints* hints = nullptr,
                          const std::function<void(std::size_t)>* before_row = nullptr);
  bool should_retry_cached_plan(pg::PgConnection& conn, const pg::PgError& error, std::string_view sql,
                                std::optional<std::string_view> query_id);
  QueryResult run_read_only(std::string_view sql, std::optional<std::chrono::milliseconds> timeout,
                            const ReadContext& read);
  QueryResult tracked_read(std::string_view query_id, std::string_view sql,
                           const std::vector<BindValue>& params, const ReadContext& read);
  std::vector<TableInfo> rows_to_table_infos(const pg::PgResult& result) const;
  // A connection of its own to another database of the server, for catalogue reads of that
  // database (each database has its own catalogue); null when `database` is empty or the one the
  // pool works on. Throws AppError with the code and the message prefix.
  std::unique_ptr<pg::PgConnection> other_database_connection(std::string_view database, ErrorCode code,
                                                              std::string_view prefix);
  Json structure_columns(const pg::PgResult& r) const;

  PostgresProvider(const PostgresProvider& parent, bool fork);

  std::optional<std::string> connection_url_;
  std::optional<std::string> database_override_;
  ProviderOptions options_;
  std::shared_ptr<pg::SharedState> shared_;
  std::mutex tx_mutex_;
  std::unique_ptr<pg::PgConnection> tx_conn_;
  bool fork_ = false;
};

// Unconnected providers of the three kinds (the factory's constructors).
std::unique_ptr<DatabaseProvider> new_postgres_provider(const ProviderOptions& options);
std::unique_ptr<DatabaseProvider> new_cockroachdb_provider(const ProviderOptions& options);
std::unique_ptr<DatabaseProvider> new_redshift_provider(const ProviderOptions& options);

}  // namespace qv
