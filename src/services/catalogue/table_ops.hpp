#pragma once
// Table catalogue and maintenance routines: the table listing, one table's info record, the
// estimated row count, the column listing, and running the statements a provider builds to
// rename, drop or empty an object. Each call takes the connection's provider from the pool and
// leaves execution-log entries; failures are thrown as AppError after the liveness rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "domain/database/query_result.hpp"
#include "providers/database/common/statement_builders.hpp"
#include "runtime/cancel_signal.hpp"
#include "support/json.hpp"
#include "support/json_read.hpp"

namespace qv {

struct AppServices;

// One element of a provider's table listing.
using TableListEntry = TableInfo;

// Locks the provider and lists its tables (the cancellable listing when a query id is given);
// logged as "-- LIST TABLES FROM {database}" or "-- LIST TABLES". A fired cancel token skips the
// log entry of an abandoned listing.
std::vector<TableListEntry> list_database_tables(const AppServices& services, const std::string& connection_id,
                                                 const std::optional<std::string>& database, bool include_system,
                                                 const std::optional<std::string>& query_id,
                                                 const CancelSignalPtr& cancel = nullptr);

// One table's info record: the provider's describe label names the log entry, the size comes from
// the provider, all under one hold of the provider's lock.
TableInfo get_table_info(const AppServices& services, const std::string& connection_id, const std::string& table,
                         const std::optional<std::string>& schema);

// The engine's own row estimate; none when the engine has none. Runs on a fork of the provider
// when no transaction is open, so a slow catalogue read never holds the provider's lock.
std::optional<std::int64_t> get_estimated_count(const AppServices& services, const std::string& connection_id,
                                                const std::string& table, const std::optional<std::string>& schema,
                                                const std::optional<std::string>& tab_id);

// The table's columns from the engine's column-introspection statement; empty for engines
// without one.
std::vector<ColumnDescriptor> get_table_columns(const AppServices& services, const std::string& connection_id,
                                                const std::string& database, const std::string& table);

// The kind name of a table listing: the five known kinds in lower case, any other text lower-cased
// (full Unicode) with each space replaced by "_".
std::string table_kind_name(std::string_view provider_kind);

// The drop kind of a tableType text, ASCII letters compared without case; VALID_001
// "Unsupported drop object type '{text}'" for any other text.
DropObjectKind resolve_drop_kind(const std::optional<std::string>& table_type);

// The statements a provider built, in order. A single statement goes through the guarded
// statement runner. Several statements run on one pinned session under the provider's lock, so
// session settings among them (such as a foreign-key switch) cannot leak into pooled
// connections; after a failure the remaining work is skipped but the trailing SET statements
// still run to put the session back. Each statement leaves its execution-log entry.
void run_table_statements(const AppServices& services, const std::string& connection_id,
                          const std::vector<std::string>& statements);

// The three maintenance operations: the statements from the provider (under its lock), then
// run_table_statements. Drop and truncate names reach the provider as given: the PostgreSQL
// family reads a schema before the first dot, the other engines qualify with their own database;
// naming another database than the connection's, they run on a connection of their own to it.
void rename_table(const AppServices& services, const std::string& connection_id, const std::string& database,
                  const std::string& old_name, const std::string& new_name);
void drop_table_object(const AppServices& services, const std::string& connection_id, const std::string& database,
                       const std::string& name, DropObjectKind kind, const std::optional<std::string>& signature);
void truncate_table(const AppServices& services, const std::string& connection_id, const std::string& database,
                    const std::string& table, const TruncateOptions& options);

// The options object of tables_truncate: cascade, restartIdentity and disableFkChecks, each an
// optional boolean; null means all unset; unknown keys are ignored.
TruncateOptions read_truncate_options(const Json& value);

template <>
struct JsonReader<TruncateOptions> {
  static TruncateOptions read(const Json& v) { return read_truncate_options(v); }
};

}  // namespace qv
