#pragma once
// The structure view of one table, collection or key, the structure editor's DDL runs, the
// creating statements of tables and routines, and which structure sections each database kind
// has. Every operation that reaches a provider leaves execution-log entries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/app_services.hpp"
#include "domain/connections/database_type.hpp"
#include "domain/database/provider_records.hpp"
#include "providers/database/factory/engine_registry.hpp"
#include "runtime/cancel_signal.hpp"
#include "support/json.hpp"

namespace qv {

struct ApplyChangesResult {
  bool success = false;
  std::uint64_t statements_executed = 0;
  std::uint64_t statements_total = 0;
  std::optional<std::uint64_t> failed_statement_index;
  std::optional<std::string> error;
};
Json to_json(const ApplyChangesResult& result);

Json to_json(const StructureCapabilities& capabilities);

inline constexpr std::string_view kNoRunnableStatements = "No runnable statements to apply";
inline constexpr std::string_view kTransactionAlreadyOpen =
    "A transaction is already open on this connection; commit or roll it back before applying structure changes";

// The sections a database kind fills and the ones the editor may change (its registry row's).
StructureCapabilities capabilities_for_type(DatabaseType type);
// A statement is runnable when one of its lines (split at line feeds, trimmed of Unicode white
// space) is neither empty nor a "--" comment.
bool is_runnable_statement(std::string_view statement);
// "SHOW CREATE TABLE `db`.`table`", both texts unchanged.
std::string table_ddl_label(std::string_view database, std::string_view table);
// "-- Get DDL for FUNCTION `db`.`name`", the type upper-cased.
std::string routine_ddl_label(std::string_view routine_type, std::string_view database, std::string_view name);
// "STRUCTURE db.table": the statement text under which a cancellable read is tracked.
std::string structure_query_label(std::string_view database, std::string_view table);

// Reads the structure on a fork of the provider when no transaction is open, else on the provider
// under its lock. One execution-log entry (none when `cancel` has fired by the end), then the
// liveness rule on a failure.
TableStructure get_table_structure(const AppServices& services, const std::string& connection_id,
                                   const std::string& database, const std::string& table,
                                   const CancelSignalPtr& cancel = nullptr);

// Runs the statements in order under the connection lock and the provider's lock, inside one
// transaction where the engine can roll DDL back. Refusals and a failed statement come back in the
// result; AppError only for an unserved connection, a failed begin or a failed commit.
ApplyChangesResult apply_structure_changes(const AppServices& services, const std::string& connection_id,
                                           const std::string& database, const std::vector<std::string>& statements);

std::string get_table_ddl(const AppServices& services, const std::string& connection_id,
                          const std::string& database, const std::string& table);
std::string get_routine_ddl(const AppServices& services, const std::string& connection_id,
                            const std::string& database, const std::string& routine_name,
                            const std::string& routine_type, const std::optional<std::string>& signature);

// From the stored connection alone (CONN_002 when there is none); the pool is not consulted.
StructureCapabilities structure_capabilities(const AppServices& services, const std::string& connection_id);

}  // namespace qv
