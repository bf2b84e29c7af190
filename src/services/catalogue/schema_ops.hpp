#pragma once
// The database catalogue routines of a connection: list, describe, create, drop and rename its
// databases, and the overview of its current database. Each provider call is logged as one
// execution-log entry; the reads apply the liveness rule to a failure. Nothing here touches the
// schema cache.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/app_services.hpp"
#include "domain/database/database_provider.hpp"
#include "runtime/cancel_signal.hpp"
#include "support/json.hpp"

namespace qv {

class ColumnRegistry;

// The connection's database names in the provider's order. With a cancel token that has fired by
// the time the call ends, nothing is logged. Throws AppError.
std::vector<std::string> load_databases(const AppServices& services, const std::string& connection_id,
                                        const CancelSignalPtr& cancel = nullptr);
DatabaseInfo load_database_info(const AppServices& services, const std::string& connection_id,
                                const std::string& database);
void create_database(const AppServices& services, const std::string& connection_id, const std::string& name,
                     const CreateDatabaseOptions& options);
void drop_database(const AppServices& services, const std::string& connection_id, const std::string& name);
void rename_database(const AppServices& services, const std::string& connection_id, const std::string& old_name,
                     const std::string& new_name);

// A changing provider call under the caller's provider lock: watched for a change of the
// transaction state, then the connection's cached column descriptors are dropped whether the
// call succeeded or not.
void run_catalogue_write(DatabaseProvider& provider, ColumnRegistry& registry, const std::string& connection_id,
                         const std::function<void()>& operation);

// The first cell of the first row of the statement, run through the guarded statement runner with
// empty options; none on failure (already logged by the runner) or when there is no cell.
std::optional<Json> query_first_value(const AppServices& services, const std::string& connection_id,
                                      const std::string& statement);

// {database_size, table_count, version, database_name, encoding}: one statement each, null when the
// engine has no such statement or it gives nothing. Fails only when the provider cannot be had.
Json database_overview(const AppServices& services, const std::string& connection_id);

// All seven keys, null where absent; the size as decimal text.
Json database_info_json(const DatabaseInfo& info);

}  // namespace qv
