#pragma once
// The MongoDB provider: shell-style statements parsed into command records and run as raw
// command documents over a libmongoc client pool; reads become tables of canonical Extended JSON
// cells, writes answer the documents they affected, and the catalogue lists databases and
// collections.
//
// Capabilities: streaming; transactions answer whether hello named a replica set or a mongos
// (no schemas, no transactional DDL).
//
// Thread-safety: the connection pool serialises calls on one provider. The driver client is
// thread-safe and shared with forks; each fork keeps its own selected database and transaction
// state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/database_provider.hpp"

namespace qv {

namespace mongo {
class MongoClient;
}

class MongoDbProvider final : public DatabaseProvider {
 public:
  explicit MongoDbProvider(const ProviderOptions& options);
  ~MongoDbProvider() override;

  // ---- connection ----
  void connect_with_config(std::string_view connection_string, const ProviderOptions& options) override;
  void disconnect() override;
  bool is_connected() override { return client_ != nullptr; }
  bool ping() override;
  bool health_check() override;
  const ProviderOptions& connection_config() const override { return options_; }

  // ---- queries ----
  StatementClassification classify(std::string_view sql) const override;
  ParserDialect parser_dialect() const override { return ParserDialect::None; }
  bool has_row_limit(std::string_view sql) const override;
  AutoLimitEligibility auto_limit_eligibility(std::string_view sql) const override;
  QueryResult execute_read(std::string_view sql, const std::vector<BindValue>& params,
                           const ReadContext& read = {}) override;
  std::uint64_t execute_write(std::string_view sql, const std::vector<BindValue>& params) override;
  QueryResult execute_read_with_pagination(std::string_view sql, const std::vector<BindValue>& params,
                                           std::uint64_t limit, std::uint64_t offset,
                                           const ReadContext& read = {}) override;
  // A find or aggregate streams from its server cursor (mongo_stream.hpp); CONN_008 "No
  // database selected" while not connected.
  void execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params,
                              std::size_t chunk_size, const RowBatchCallback& on_batch,
                              std::optional<std::string_view> query_id) override;
  void execute_read_streaming_cursor(std::string_view sql, const std::vector<BindValue>& params,
                                     std::size_t chunk_size, const RowBatchCallback& on_batch,
                                     std::optional<std::string_view> query_id) override;
  ExplainResult explain(std::string_view sql) override;
  ExplainResult explain_analyze(std::string_view sql) override;
  std::string export_select_statement(std::string_view table,
                                      const std::optional<std::vector<std::string>>& columns,
                                      const std::vector<FilterCondition>& filters) override;
  std::vector<std::string> truncate_statements(std::string_view table, const TruncateOptions& options) override;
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
  void create_database(std::string_view name, const CreateDatabaseOptions& options) override;
  void drop_database(std::string_view name) override;
  void rename_database(std::string_view old_name, std::string_view new_name) override;
  void switch_database(std::string_view database) override;
  std::optional<std::string> current_database() override { return database_; }
  std::vector<TableInfo> list_tables(std::string_view database, bool include_system) override;
  std::optional<std::int64_t> table_size(std::string_view schema_or_database, std::string_view table) override;
  std::optional<std::int64_t> estimated_row_count(std::string_view schema, std::string_view table) override;
  SchemaObjects list_schema_objects(std::string_view database) override;
  std::vector<Json> list_tables_detailed(std::string_view database) override;
  std::vector<TableColumnInfo> table_columns(std::string_view database, std::string_view schema,
                                             std::string_view table) override;
  TableStructure table_structure(std::string_view database, std::string_view table) override;
  std::string table_ddl(std::string_view database, std::string_view table) override;
  std::string routine_ddl(std::string_view database, std::string_view name, std::string_view routine_type,
                          std::optional<std::string_view> signature) override;
  DatabaseInfoQueries overview_queries() const override;
  DescribeStatement describe_table_statement(std::string_view database, std::string_view table) const override;

  // ---- transactions ----
  void begin_transaction() override;
  void commit_transaction() override;
  void rollback_transaction() override;
  bool in_transaction() override;

  // ---- own ----
  std::string display_name() const override { return "MongoDB"; }
  bool supports_transactions() const override { return supports_transactions_; }
  bool supports_streaming() const override { return true; }
  // A provider on the same client pool with the same database; never inside this one's
  // transaction.
  std::unique_ptr<DatabaseProvider> fork_shared() override;

 private:
  mongo::MongoClient& client() const;
  // The selected database; CONN_008 while not connected.
  const std::string& database() const;
  // The selected database for the catalogue: CONN_008 "No database selected" without one.
  const std::string& selected_database() const;
  // Aborts and discards an open transaction, ignoring the outcome.
  void end_transaction_quietly() noexcept;

  ProviderOptions options_;
  std::shared_ptr<mongo::MongoClient> client_;
  std::optional<std::string> database_;
  bool supports_transactions_ = false;
};

// An unconnected provider (the factory's constructor).
std::unique_ptr<DatabaseProvider> new_mongodb_provider(const ProviderOptions& options);

}  // namespace qv
