/*
 * Runs database-level catalogue work as provider calls wrapped in logged_provider_call, with the
 * provider's lock held while the call runs. Reads describe themselves through read_log; changes
 * pass through logged_write, which refuses read-only connections first and then hands the call to
 * run_catalogue_write, so cached column descriptors are dropped afterwards. The overview takes
 * another path: it copies the engine's statements out under the lock, releases it, and runs them
 * one by one through the query service.
 */
#include "services/catalogue/schema_ops.hpp"

#include <string>
#include <utility>

#include "support/errors/errors.hpp"
#include "domain/database/execute_options.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "services/catalogue/catalogue_calls.hpp"
#include "services/database/database_service.hpp"
#include "services/queries/query_service.hpp"
#include "services/database/transaction_watch.hpp"

namespace qv {

namespace {

// Leaves liveness at the CatalogueLog default, which is what reads want; write_log is the variant
// that turns it off.
CatalogueLog read_log(std::string label, std::optional<std::string> database = std::nullopt,
                      CancelSignalPtr cancel = nullptr) {
  CatalogueLog log;
  log.label = std::move(label);
  log.database = std::move(database);
  log.cancel = std::move(cancel);
  return log;
}

// A change carries only its label, with no database and no cancel token, and its failure does not
// trigger the liveness rule that reads apply.
CatalogueLog write_log(std::string label) {
  CatalogueLog log = read_log(std::move(label));
  log.liveness = false;
  return log;
}

// The refusal throws before logged_provider_call is entered, so this function adds no log entry
// for a refused change. The callback receives a provider that is already locked, as
// run_catalogue_write requires of its caller.
template <typename F>
void logged_write(const AppServices& services, const std::string& connection_id, std::string label, F&& call) {
  // Creating, dropping and renaming databases change structure: refused on a read-only
  // connection before the provider is reached.
  services.database->refuse_change_on_read_only(connection_id, StatementKind::Ddl);
  logged_provider_call(services, connection_id, write_log(std::move(label)), [&](const ProviderHandle& handle) {
    ProviderGuard provider = handle->lock();
    run_catalogue_write(*provider, *services.column_registry, connection_id, [&] { call(*provider); });
  });
}

}  // namespace

std::vector<std::string> load_databases(const AppServices& services, const std::string& connection_id,
                                        const CancelSignalPtr& cancel) {
  return logged_provider_call(services, connection_id, read_log("-- LIST DATABASES", std::nullopt, cancel),
                              [](const ProviderHandle& handle) {
                                // The guard lives as long as the lambda, so the lock is released
                                // before logged_provider_call carries on with the result.
                                ProviderGuard provider = handle->lock();
                                return provider->list_databases();
                              });
}

// For "shop" the entry reads "-- DATABASE INFO: shop" and is also filed under that database,
// unlike the listing, which names none.
DatabaseInfo load_database_info(const AppServices& services, const std::string& connection_id,
                                const std::string& database) {
  return logged_provider_call(services, connection_id, read_log("-- DATABASE INFO: " + database, database),
                              [&](const ProviderHandle& handle) {
                                ProviderGuard provider = handle->lock();
                                return provider->database_info(database);
                              });
}

// The label is text for the log with the name as given; what is really executed is up to the
// provider, which gets the raw name and the options.
void create_database(const AppServices& services, const std::string& connection_id, const std::string& name,
                     const CreateDatabaseOptions& options) {
  logged_write(services, connection_id, "CREATE DATABASE " + name,
               [&](DatabaseProvider& provider) { provider.create_database(name, options); });
}

void drop_database(const AppServices& services, const std::string& connection_id, const std::string& name) {
  logged_write(services, connection_id, "DROP DATABASE " + name,
               [&](DatabaseProvider& provider) { provider.drop_database(name); });
}

// The logged wording is the same for every engine, for example "ALTER DATABASE a RENAME TO b",
// whatever the provider does to rename.
void rename_database(const AppServices& services, const std::string& connection_id, const std::string& old_name,
                     const std::string& new_name) {
  logged_write(services, connection_id, "ALTER DATABASE " + old_name + " RENAME TO " + new_name,
               [&](DatabaseProvider& provider) { provider.rename_database(old_name, new_name); });
}

void run_catalogue_write(DatabaseProvider& provider, ColumnRegistry& registry, const std::string& connection_id,
                         const std::function<void()>& operation) {
  // The catch takes every exception type, because a call that failed may still have changed
  // something before it stopped. The original exception is passed on unchanged.
  try {
    run_watching_transaction(provider, registry, connection_id, operation);
  } catch (...) {
    registry.invalidate_connection_columns(connection_id);
    throw;
  }
  registry.invalidate_connection_columns(connection_id);
}

std::optional<Json> query_first_value(const AppServices& services, const std::string& connection_id,
                                      const std::string& statement) {
  QueryResult result;
  // Only AppError becomes "no value"; any other exception still reaches the caller.
  try {
    result = services.queries->run_guarded_statement(connection_id, statement, ExecuteOptions{});
  } catch (const AppError&) {
    return std::nullopt;
  }
  // Both checks are needed before the double front() below: a result can have no rows, or a first
  // row without cells.
  if (result.rows.empty() || result.rows.front().empty()) return std::nullopt;
  return result.rows.front().front();
}

Json database_overview(const AppServices& services, const std::string& connection_id) {
  DatabaseInfoQueries queries;
  {
    // The inner scope drops the guard and the handle before value_of sends anything through the
    // query service, so the provider is not kept locked across the statements. A failure of
    // get_provider is not caught here and ends the whole overview.
    ProviderHandle handle = services.pool->get_provider(connection_id);
    ProviderGuard provider = handle->lock();
    queries = provider->overview_queries();
  }
  // An engine without the statement, a failed statement and an empty result all become null for
  // that one key, and the remaining keys are still filled.
  auto value_of = [&](const std::optional<std::string>& statement) -> Json {
    if (!statement) return nullptr;
    return query_first_value(services, connection_id, *statement).value_or(Json(nullptr));
  };
  Json overview = Json::object();
  overview["database_size"] = value_of(queries.size_sql);
  overview["table_count"] = value_of(queries.table_count_sql);
  overview["version"] = value_of(queries.version_sql);
  overview["database_name"] = value_of(queries.current_database_sql);
  overview["encoding"] = value_of(queries.charset_sql);
  return overview;
}

Json database_info_json(const DatabaseInfo& info) {
  // Tests whether a value is present, not whether it is zero: a table count of 0 stays 0 and only
  // an absent one becomes null.
  auto opt = [](const auto& v) -> Json { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["name"] = info.name;
  // 1536 bytes becomes "1536". As text, sizes above 2^53 stay exact for readers that parse JSON
  // numbers as doubles.
  j["size"] = info.size ? Json(std::to_string(*info.size)) : Json(nullptr);
  j["tableCount"] = opt(info.table_count);
  j["charset"] = opt(info.charset);
  j["collation"] = opt(info.collation);
  j["createdAt"] = opt(info.created_at);
  j["updatedAt"] = opt(info.updated_at);
  return j;
}

}  // namespace qv
