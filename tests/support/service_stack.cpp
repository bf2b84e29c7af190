/*
 * Assembles the statement services by hand, from the store and pool up to QueryService, and then
 * registers one connection through the caller's factory. The order matters: each service copies
 * the shared pointers it is given, so one passed before it is filled would stay null inside the
 * service.
 */
#include "support/service_stack.hpp"

#include <sstream>

#include "repositories/store/app_database.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "runtime/worker_pool.hpp"
#include "services/database/auto_limit_settings.hpp"
#include "services/database/database_service.hpp"
#include "services/queries/query_service.hpp"
#include "services/queries/query_tracker.hpp"

namespace qv::test {

void build_statement_services(AppServices& services, const std::filesystem::path& dir, ProviderFactory factory,
                              std::shared_ptr<DatabaseEventSink> sink, std::size_t workers) {
  // Takes whatever opening the store prints; it is dropped on return, which keeps the test's
  // output quiet.
  std::ostringstream out;
  services.db = open_app_database(dir / "quorvanta.db", out);
  services.pool = std::make_shared<ConnectionPool>("/nonexistent", std::move(factory));
  services.column_registry = std::make_shared<ColumnRegistry>();
  // The same cache goes to both DatabaseService and QueryService, so they work from the same
  // settings.
  services.auto_limit_cache = std::make_shared<AutoLimitSettingsCache>();
  services.database = std::make_shared<DatabaseService>(services.db, services.pool, services.column_registry,
                                                        services.auto_limit_cache, std::move(sink));
  services.query_tracker = std::make_shared<QueryTracker>();
  services.workers = std::make_shared<WorkerPool>(workers);
  services.queries = std::make_shared<QueryService>(services.database, services.query_tracker, services.workers,
                                                    services.auto_limit_cache, QueryServiceTimings{});
  ConnectRequest r;
  r.connection_id = "c1";
  r.target = "127.0.0.1:1";
  services.pool->connect_and_register(r);
}

}  // namespace qv::test
