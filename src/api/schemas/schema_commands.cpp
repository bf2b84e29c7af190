// IPC commands of the schemas_ family: the schema cache's read, rebuild and clearing.
#include "api/commands.hpp"
#include "services/app_services.hpp"
#include "services/schema/schema_service.hpp"

namespace qv {

namespace {

// Gives a reference to the service held by AppServices, for use within the call.
SchemaService& schemas(CallContext& c) { return *c.services()->schemas; }

}  // namespace

void register_schema_commands(CommandTable& t) {
  t.add("schemas_get", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.database();
    return to_json(schemas(c).get_for_database(connection_id, database));
  });
  t.add("schemas_refresh", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.database();
    // Takes the same arguments and gives the same answer shape as schemas_get, so a caller can
    // swap one for the other to force a rebuild.
    return to_json(schemas(c).refresh_for_database(connection_id, database));
  });
  t.add("schemas_clear_cache", RunMode::Task, [](CallContext& c) -> Json {
    // Connection and database come straight from target(), not through the accessors that the two
    // commands above use.
    auto connection_id = c.target().connection_id;
    auto database = c.target().database;
    schemas(c).clear_cache(connection_id, database);
    return nullptr;
  });
}

}  // namespace qv
