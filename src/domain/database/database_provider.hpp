#pragma once
// The one interface behind which every database engine sits. A provider is one live connection
// (or client pool) to one server. Thread-safety: the pool serialises calls on one provider with
// its ProviderMutex, so an implementation may assume one operation at a time, except the cancel
// handle's cancel (callable during an execution) and operations on a fork. Operations block;
// failures are thrown as AppError. Operations marked "sync" do no I/O.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "domain/database/bind_value.hpp"
#include "domain/database/query_result.hpp"
#include "domain/database/statement_records.hpp"
#include "support/sql/classify.hpp"
#include "support/sql/dialect.hpp"

namespace qv {

class DatabaseProvider;
class RedisKeyOperations;

// Opening, closing and probing the connection.
class ProviderConnection {
 public:
  virtual ~ProviderConnection() = default;
  // Opens with freshly built default options.
  virtual void connect(std::string_view connection_string);
  virtual void connect_with_config(std::string_view connection_string,
                                   const ProviderOptions& options) = 0;
  virtual void disconnect() = 0;
  virtual bool is_connected() = 0;
  virtual bool ping() = 0;
  // Default: ping.
  virtual bool health_check();
  // sync
  virtual const ProviderOptions& connection_config() const = 0;
};

// Classification, execution in its variants, explain, cancellation and statement builders.
class ProviderQueries {
 public:
  virtual ~ProviderQueries() = default;
  virtual StatementClassification classify(std::string_view sql) const = 0;  // sync
  virtual ParserDialect parser_dialect() const = 0;                         // sync
  virtual bool has_row_limit(std::string_view sql) const = 0;               // sync
  virtual QueryResult execute_read(std::string_view sql, const std::vector<BindValue>& params) = 0;
  virtual bool supports_read_only_execution() const;  // sync; default false
  // Default: RES_002 "This database has no read-only execution mode".
  virtual QueryResult execute_read_only(std::string_view sql, std::uint64_t limit,
                                        std::optional<std::chrono::milliseconds> timeout);
  virtual QueryResult execute_read_only_unlimited(std::string_view sql,
                                                  std::optional<std::chrono::milliseconds> timeout);
  // Default: execute_read, then one call of the callback with the whole result.
  virtual void execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params,
                                      std::size_t chunk_size, const RowBatchCallback& on_batch,
                                      std::optional<std::string_view> query_id);
  // Default: execute_read_streaming.
  virtual void execute_read_streaming_cursor(std::string_view sql,
                                             const std::vector<BindValue>& params,
                                             std::size_t chunk_size,
                                             const RowBatchCallback& on_batch,
                                             std::optional<std::string_view> query_id);
  virtual std::uint64_t execute_write(std::string_view sql, const std::vector<BindValue>& params) = 0;
  // Default: RES_003 "Operation not supported".
  virtual ExplainResult explain(std::string_view sql);
  virtual ExplainResult explain_analyze(std::string_view sql);
  // Default: execute_read / execute_write (hints ignored).
  virtual QueryResult execute_read_typed(std::string_view sql, const std::vector<BindValue>& params,
                                         const ParamTypeHints& hints);
  virtual std::uint64_t execute_write_typed(std::string_view sql,
                                            const std::vector<BindValue>& params,
                                            const ParamTypeHints& hints);
  virtual bool may_return_many_rows(std::string_view sql) const;  // sync; default false
  virtual QueryResult execute_read_with_pagination(std::string_view sql,
                                                   const std::vector<BindValue>& params,
                                                   std::uint64_t limit, std::uint64_t offset) = 0;
  // sync; 0 eligible, 1 not eligible, 2 already limited.
  virtual std::uint8_t auto_limit_eligibility(std::string_view sql) const = 0;
  // Default: absent.
  virtual std::optional<std::int64_t> estimate_result_rows(std::string_view sql);
  // Defaults drop the query id: execute_read, execute_read_with_pagination, execute_write.
  virtual QueryResult execute_read_tracked(std::string_view query_id, std::string_view sql,
                                           const std::vector<BindValue>& params);
  virtual QueryResult execute_read_with_pagination_tracked(std::string_view query_id,
                                                           std::string_view sql,
                                                           const std::vector<BindValue>& params,
                                                           std::uint64_t limit,
                                                           std::uint64_t offset);
  virtual std::uint64_t execute_write_tracked(std::string_view query_id, std::string_view sql,
                                              const std::vector<BindValue>& params);
  // Default: execute_write_tracked.
  virtual std::uint64_t execute_write_tracked_typed(std::string_view query_id,
                                                    std::string_view sql,
                                                    const std::vector<BindValue>& params,
                                                    const ParamTypeHints& hints);
  // Default: requested, partial execution possible, not rolled back; no round trip.
  virtual CancelResult cancel_running_query(std::string_view query_id);
  // sync; default absent.
  virtual std::shared_ptr<CancelHandle> cancel_handle();
  virtual std::string export_select_statement(std::string_view table,
                                              const std::optional<std::vector<std::string>>& columns,
                                              const std::vector<FilterCondition>& filters) = 0;
  virtual std::vector<std::string> truncate_statements(std::string_view table,
                                                       const TruncateOptions& options) = 0;
  virtual std::string insert_rows_statement(std::string_view table,
                                            const std::vector<std::string>& columns,
                                            const std::vector<std::vector<Json>>& rows) = 0;
  virtual std::string drop_object_statement(DropObjectKind kind, std::string_view name,
                                            std::optional<std::string_view> signature) = 0;
  virtual std::string rename_table_statement(std::string_view database, std::string_view old_name,
                                             std::string_view new_name) const = 0;  // sync
  virtual StatementWithParams update_cell_statement(std::string_view table,
                                                    const Json& row_id, std::string_view column,
                                                    const Json& value) const = 0;  // sync
};

// Databases, tables, columns, keys, structure and DDL.
class ProviderSchema {
 public:
  virtual ~ProviderSchema() = default;
  virtual std::vector<std::string> list_databases() = 0;
  virtual DatabaseInfo database_info(std::string_view database) = 0;
  virtual std::vector<TableInfo> list_tables(std::string_view database, bool include_system) = 0;
  // Default: list_tables.
  virtual std::vector<TableInfo> list_tables_tracked(std::string_view query_id,
                                                     std::string_view database,
                                                     bool include_system);
  virtual std::optional<std::int64_t> table_size(std::string_view schema_or_database,
                                                 std::string_view table) = 0;
  virtual std::optional<std::int64_t> estimated_row_count(std::string_view schema,
                                                          std::string_view table) = 0;
  virtual void create_database(std::string_view name, const CreateDatabaseOptions& options) = 0;
  virtual void drop_database(std::string_view name) = 0;
  // Default: RES_003 "Rename database is not supported for this database type. ...".
  virtual void rename_database(std::string_view old_name, std::string_view new_name);
  virtual void switch_database(std::string_view database) = 0;
  virtual std::optional<std::string> current_database() = 0;
  // Default: absent.
  virtual std::optional<std::string> current_schema();
  virtual SchemaObjects list_schema_objects(std::string_view database) = 0;
  virtual std::vector<Json> list_tables_detailed(std::string_view database) = 0;
  virtual std::vector<TableColumnInfo> table_columns(std::string_view database,
                                                     std::string_view schema,
                                                     std::string_view table) = 0;
  // Default: unavailable.
  virtual MetadataAnswer<TableColumnDescriptor> load_column_descriptors(std::string_view database,
                                                                        std::string_view table);
  virtual MetadataAnswer<std::string> primary_key_columns(std::string_view database,
                                                          std::string_view table) = 0;
  virtual TableStructure table_structure(std::string_view database, std::string_view table) = 0;
  virtual std::string table_ddl(std::string_view database, std::string_view table) = 0;
  virtual std::string routine_ddl(std::string_view database, std::string_view name,
                                  std::string_view routine_type,
                                  std::optional<std::string_view> signature) = 0;
  // Default: absent.
  virtual std::optional<TableProperties> table_properties(std::string_view database,
                                                          std::string_view table);
  virtual DatabaseInfoQueries overview_queries() const = 0;  // sync
  virtual DescribeStatement describe_table_statement(std::string_view database,
                                                     std::string_view table) const = 0;  // sync
  virtual std::optional<std::string> columns_query(std::string_view schema_or_database,
                                                   std::string_view table) const = 0;  // sync
  virtual std::vector<ColumnDescriptor> normalize_columns(
      const std::vector<ResultRow>& rows) const = 0;  // sync
};

// The provider's one explicit transaction.
class ProviderTransactions {
 public:
  virtual ~ProviderTransactions() = default;
  virtual void begin_transaction() = 0;
  virtual void commit_transaction() = 0;
  virtual void rollback_transaction() = 0;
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

  virtual std::string display_name() const = 0;
  virtual bool supports_schemas() const = 0;
  virtual bool supports_transactions() const = 0;
  virtual bool supports_transactional_ddl() const = 0;
  virtual bool selects_database_with_use() const = 0;
  virtual bool supports_streaming() const = 0;
  virtual bool streams_with_producer_context() const = 0;
  virtual bool runs_import_statements_cancellable() const = 0;
  // The Redis provider answers itself; every other engine absent (the default).
  virtual RedisKeyOperations* redis_operations();
  // A second provider sharing this one's client pool with its own empty transaction slot;
  // absent while not connected or for engines that cannot fork (the default).
  virtual std::unique_ptr<DatabaseProvider> fork_shared();

  ProviderCapabilities capabilities() const;
};

// The answer of the default cancel_running_query.
CancelResult immediate_cancel_result();

}  // namespace qv
