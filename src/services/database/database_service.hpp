#pragma once
// The database service's statement runner: one statement on one connection, with the read-only
// check, the automatic row limit, typed parameters, column metadata, the execution log and
// history, and the liveness probe after a failure. Thread-safe; calls on one connection
// serialise on its provider's mutex for the provider calls only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/connections/database_type.hpp"
#include "domain/database/execute_options.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "services/database/auto_limit_settings.hpp"
#include "services/database/execution_log.hpp"

#include "services/database/pubsub_manager.hpp"

namespace qv {

class AppDatabase;

// What the read-only check needs of a stored connection.
struct StoredConnectionFlags {
  std::string name;
  bool read_only = false;
  std::optional<DatabaseType> kind;  // none for a kind the store names that is not known
};
// Reads the flags of a stored connection; none when there is no such row. Throws AppError.
using ConnectionFlagsReader = std::function<std::optional<StoredConnectionFlags>(const std::string& id)>;
ConnectionFlagsReader store_connection_flags_reader(std::shared_ptr<AppDatabase> db);
// For the pool: an id the pool cannot provide that names a stored connection is a connection that
// is not open, CONN_002 saying so; store failures count as unknown.
ConnectionPool::MissingProviderReason stored_connection_not_open_reason(std::shared_ptr<AppDatabase> db);

struct AutoLimitPlan {
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
};

class DatabaseService {
 public:
  DatabaseService(std::shared_ptr<AppDatabase> db, std::shared_ptr<ConnectionPool> pool,
                  std::shared_ptr<ColumnRegistry> registry, std::shared_ptr<AutoLimitSettingsCache> auto_limit,
                  std::shared_ptr<DatabaseEventSink> sink, ConnectionFlagsReader flags_reader = {});

  // Throws AppError.
  QueryResult run_statement(const std::string& connection_id, std::string_view statement,
                            const ExecuteOptions& options);

  // The read-only gate: on a connection marked read-only, QUERY_010 for a statement that is not
  // read-only, and for a read-only one that calls a function acting outside the engine's
  // read-only mode (sql::find_side_effect_call). The store is read only when the statement would
  // be refused on such a connection.
  void refuse_on_read_only(const std::string& connection_id, std::string_view statement,
                           const StatementClassification& classification, ParserDialect dialect) const;
  // QUERY_010 for a change of the given kind (structure changes, database changes) on a
  // connection marked read-only.
  void refuse_change_on_read_only(const std::string& connection_id, StatementKind kind) const;
  // The gate of the commands that run the caller's text: on a connection marked read-only, each
  // text is classified by the connection's engine (with the bind values, where the engine takes
  // them as arguments) and refused as refuse_on_read_only refuses it.
  void refuse_texts_on_read_only(const std::string& connection_id, const std::vector<std::string>& texts,
                                 const std::vector<BindValue>& binds) const;

  const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }
  const std::shared_ptr<ColumnRegistry>& registry() const { return registry_; }
  const std::shared_ptr<DatabaseEventSink>& sink() const { return sink_; }
  const std::shared_ptr<AppDatabase>& database() const { return db_; }
  // The ceiling of one answer ("query.max_result_bytes"), else its default.
  std::uint64_t result_ceiling() const;
  // The live Redis subscriptions.
  PubSubManager& pubsub() const { return *pubsub_; }

 private:
  std::shared_ptr<PubSubManager> pubsub_ = std::make_shared<PubSubManager>();
  // The automatic limit a read gets from its options or the stored preference, if any.
  std::optional<AutoLimitPlan> auto_limit_plan(std::string_view statement,
                                               const StatementClassification& classification,
                                               ParserDialect dialect, const ExecuteOptions& options);
  // One hint per parameter from the table's descriptors; all empty without a table context.
  ParamTypeHints param_type_hints(const std::string& connection_id, const ExecuteOptions& options,
                                  MetadataMemo* memo);
  // The table's cached descriptors merged into a read's columns; the row keys are rebuilt when
  // the key columns changed.
  void merge_table_descriptors(const std::string& connection_id, const QueryTableContext& ctx, MetadataMemo* memo,
                               std::string_view statement, ParserDialect dialect, QueryResult& result);
  // Editor results without a table context: the columns of a plain read of one table get that
  // table's cached metadata, as an opened table's do.
  void complete_single_table_columns(const std::string& connection_id, const ProviderHandle& provider,
                                     std::string_view statement, ParserDialect dialect, MetadataMemo* memo,
                                     QueryResult& result);

  std::shared_ptr<AppDatabase> db_;
  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<ColumnRegistry> registry_;
  std::shared_ptr<AutoLimitSettingsCache> auto_limit_;
  std::shared_ptr<DatabaseEventSink> sink_;
  ConnectionFlagsReader flags_reader_;
};

// JSON parameters as bind values, one per parameter in order.
std::vector<BindValue> json_params_to_values(const std::vector<QueryParamInput>& params);
// The eligibility is none without a plan (or on the console path without one).
QueryResult finalize_auto_limit(QueryResult result, std::optional<std::uint64_t> limit,
                               std::optional<AutoLimitEligibility> eligibility);
// Whether any column's primaryKey flag changed.
bool merge_cached_descriptors(std::vector<ColumnDescriptor>& columns, const DescriptorMap& descriptors,
                              const KeyColumnSet* key_columns);
// "Read", "Write", "DDL", "TCL", "Utility", "Unknown".
std::string_view read_only_kind_word(StatementKind kind);

}  // namespace qv
