#pragma once
// The ClickHouse provider: statements over the server's HTTP interface (libcurl), typed results
// with the server's digits and bytes kept, streamed reads parsed as the body arrives, UPDATE and DELETE
// run as mutations reported only once applied, a read-only mode through the `readonly` setting,
// and cancellation by killing the query id. No transactions, no schemas.
//
// Capabilities: streaming only (no schemas, no transactions, no transactional DDL).
//
// Thread-safety: the connection pool serialises calls on one provider. The running-query set
// and the connection record (immutable once built) are shared with forks, so a fork may run a
// cancel while its origin's statement is in flight.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/database/database_provider.hpp"
#include "providers/database/clickhouse/ch_http.hpp"
#include "providers/database/clickhouse/ch_text_rows.hpp"

namespace qv {

namespace ch {

struct MutationShape;

// Query ids of the tracked statements in flight, each with the flag that stops its exchange.
// Thread-safe.
class RunningQueries {
 public:
  // The id's stop flag, shared by every exchange registered under it. `to_end`: the exchange is
  // not stopped by a cancel (stop answers RunsToEnd); its own answer tells what the server did.
  std::shared_ptr<std::atomic<bool>> insert(const std::string& id, bool to_end = false);
  // True when the id was there.
  bool remove(const std::string& id);
  enum class Stop : std::uint8_t { Absent, Stopped, RunsToEnd };
  // Removes the id and raises its stop flag, unless it runs to its end.
  Stop stop(const std::string& id);
  bool contains(const std::string& id) const;
  // Raises every stop flag and empties the set; answers the ids that were there.
  std::vector<std::string> stop_all();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> flag;
    bool to_end = false;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> ids_;
};

// The connection record in use, shared with forks and the cancel handle. Thread-safe.
class ConnectionSlot {
 public:
  std::shared_ptr<const ChConnection> get() const;
  void set(std::shared_ptr<const ChConnection> conn);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ChConnection> conn_;
};

// KILL QUERY WHERE query_id = '...' SYNC for an id still running; never throws.
CancelResult kill_running(RunningQueries& running, const ConnectionSlot& slot, std::string_view query_id);
// Every running id stopped and killed at once (the program's exit); never throws.
void kill_all_running(RunningQueries& running, const ConnectionSlot& slot) noexcept;

// The parts of a connection string.
struct ParsedTarget {
  std::string url;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> database;
};
// CONN_001 for a scheme other than http/https or an empty host.
ParsedTarget parse_connection_string(std::string_view text);
// The connection string with its database option replaced (name percent-encoded).
std::string with_database(std::string_view connection_string, std::string_view database);

}  // namespace ch

class ClickHouseProvider final : public DatabaseProvider {
 public:
  explicit ClickHouseProvider(const ProviderOptions& options);
  ~ClickHouseProvider() override;

  // ---- connection ----
  void connect_with_config(std::string_view url, const ProviderOptions& options) override;
  void disconnect() override;
  bool is_connected() override { return http_ != nullptr; }
  bool ping() override;
  bool health_check() override;
  const ProviderOptions& connection_config() const override { return options_; }

  // ---- queries ----
  StatementClassification classify(std::string_view sql) const override;
  ParserDialect parser_dialect() const override { return ParserDialect::ClickHouse; }
  bool has_row_limit(std::string_view sql) const override;
  AutoLimitEligibility auto_limit_eligibility(std::string_view sql) const override;
  bool may_return_many_rows(std::string_view sql) const override;
  QueryResult execute_read(std::string_view sql, const std::vector<BindValue>& params,
                           const ReadContext& read = {}) override;
  std::uint64_t execute_write(std::string_view sql, const std::vector<BindValue>& params) override;
  QueryResult execute_read_typed(std::string_view sql, const std::vector<BindValue>& params,
                                 const ParamTypeHints& hints, const ReadContext& read = {}) override;
  // The same read, its rows written as JSON text as they are read (row_text).
  QueryResult execute_read_typed_text(std::string_view sql, const std::vector<BindValue>& params,
                                      const ParamTypeHints& hints, const ReadContext& read = {}) override;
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
  std::uint64_t execute_write_tracked(std::string_view query_id, std::string_view sql,
                                      const std::vector<BindValue>& params) override;
  std::uint64_t execute_write_tracked_typed(std::string_view query_id, std::string_view sql,
                                            const std::vector<BindValue>& params,
                                            const ParamTypeHints& hints) override;
  std::optional<std::uint64_t> execute_write_reported(std::optional<std::string_view> query_id, std::string_view sql,
                                                      const std::vector<BindValue>& params,
                                                      const ParamTypeHints& hints,
                                                      const ReadContext& read = {}) override;
  bool supports_read_only_execution() const override { return true; }
  QueryResult execute_read_only(std::string_view sql, std::uint64_t limit,
                                std::optional<std::chrono::milliseconds> timeout,
                                const ReadContext& read = {}) override;
  QueryResult execute_read_only_unlimited(std::string_view sql,
                                          std::optional<std::chrono::milliseconds> timeout,
                                          const ReadContext& read = {}) override;
  // The plan, produced in the read-only mode with a time limit.
  ExplainResult explain_read_only(std::string_view sql, std::optional<std::chrono::milliseconds> timeout) override;
  void execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params, std::size_t chunk_size,
                              const RowBatchCallback& on_batch, std::optional<std::string_view> query_id) override;
  // The open-table read: the same batches, carrying their rows as JSON text (row_text).
  void execute_read_streaming_cursor(std::string_view sql, const std::vector<BindValue>& params,
                                     std::size_t chunk_size, const RowBatchCallback& on_batch,
                                     std::optional<std::string_view> query_id) override;
  ExplainResult explain(std::string_view sql) override;
  ExplainResult explain_analyze(std::string_view sql) override;
  CancelResult cancel_running_query(std::string_view query_id) override;
  // Kills by query id without the provider's mutex (which the running statement holds).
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
  std::vector<TableInfo> list_tables(std::string_view database, bool include_system) override;
  std::optional<std::int64_t> table_size(std::string_view schema_or_database, std::string_view table) override;
  std::optional<std::string> table_kind(std::string_view schema_or_database, std::string_view table) override;
  std::optional<std::int64_t> estimated_row_count(std::string_view schema, std::string_view table) override;
  SchemaObjects list_schema_objects(std::string_view database) override;
  std::vector<Json> list_tables_detailed(std::string_view database) override;
  std::vector<TableColumnInfo> table_columns(std::string_view database, std::string_view schema,
                                             std::string_view table) override;
  MetadataAnswer<std::string> primary_key_columns(std::string_view database, std::string_view table) override;
  MetadataAnswer<TableColumnDescriptor> load_column_descriptors(std::string_view database,
                                                                std::string_view table) override;
  TableStructure table_structure(std::string_view database, std::string_view table) override;
  std::optional<TableProperties> table_properties(std::string_view database, std::string_view table) override;
  std::string table_ddl(std::string_view database, std::string_view table) override;
  std::string routine_ddl(std::string_view database, std::string_view name, std::string_view routine_type,
                          std::optional<std::string_view> signature) override;
  DatabaseInfoQueries overview_queries() const override;
  DescribeStatement describe_table_statement(std::string_view database, std::string_view table) const override;
  std::optional<std::string> columns_query(std::string_view schema, std::string_view table) const override;
  std::vector<ColumnDescriptor> normalize_columns(const std::vector<ResultRow>& rows) const override;

  // ---- transactions (refused) ----
  void begin_transaction() override;
  void commit_transaction() override;
  void rollback_transaction() override;
  bool in_transaction() override { return false; }

  // ---- own ----
  std::string display_name() const override { return "clickhouse"; }
  bool supports_streaming() const override { return true; }
  std::unique_ptr<DatabaseProvider> fork_shared() override;

  // The server version read at connect, (major, minor); {0, 0} when unknown.
  std::pair<int, int> server_version() const;

 private:
  struct ColumnRow {
    std::string name;
    std::string type;
    std::optional<std::string> default_expression;
    bool in_primary_key = false;
  };

  const ch::ChConnection& conn() const;
  std::string effective_database(std::string_view database) const;
  std::pair<std::string, std::string> resolve_table_target(std::string_view database, std::string_view table) const;
  // The whole answer in text rows, read as it arrives under the read's ceiling (as values, or
  // `as_text` written as JSON text); at its row cap, reading stops and the rest of the body goes
  // unread with the connection.
  QueryResult read_compact(const std::string& sql, std::optional<std::string> query_id, std::uint64_t offset,
                           const ReadContext& read, bool as_text = false);
  std::optional<std::uint64_t> write(std::string_view sql, const std::vector<BindValue>& params, std::optional<std::string> query_id,
                      const ParamTypeHints* hints = nullptr);
  void wait_for_mutations(const std::string& database, const std::string& table,
                          const std::unordered_set<std::string>& before);
  std::unordered_set<std::string> mutation_ids(const std::string& database, const std::string& table);
  void check_mutation_values(const ch::MutationShape& shape, const std::vector<BindValue>& params,
                             const ParamTypeHints* hints);
  void kill_failed_mutations(const std::string& database, const std::string& table);
  // The body of a read-only run, kept to `ceiling` bytes; with `rows`, its bytes as sent, cut
  // off where its transfer failed, for the rows' reader.
  ch::WholeBody run_read_only_request(const std::string& sql, const std::string& format,
                                    std::optional<std::chrono::milliseconds> timeout,
                                    std::uint64_t ceiling = kDefaultResultCeiling, bool rows = false);
  void stream_fallback(const std::string& sql, std::size_t chunk_size, const RowBatchCallback& on_batch,
                       const std::optional<std::string>& query_id, bool as_text,
                       const std::shared_ptr<std::atomic<bool>>& stop);
  void stream_read(std::string_view sql, const std::vector<BindValue>& params, std::size_t chunk_size,
                   const RowBatchCallback& on_batch, std::optional<std::string_view> query_id, bool as_text);
  std::vector<std::string> query_first_column(const std::string& sql);
  std::vector<ColumnRow> fetch_column_rows(const std::string& database, const std::string& table);
  bool has_table_totals() const;

  ProviderOptions options_;
  std::shared_ptr<const ch::ChConnection> http_;
  std::optional<std::string> connection_string_;
  std::optional<std::string> selected_database_;
  std::shared_ptr<ch::RunningQueries> running_;
  std::shared_ptr<ch::ConnectionSlot> slot_;
};

// An unconnected provider (the factory's constructor).
std::unique_ptr<DatabaseProvider> new_clickhouse_provider(const ProviderOptions& options);

}  // namespace qv
