#include "providers/database/factory/factory.hpp"

#include <array>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "providers/database/sqlite/provider/provider.hpp"

namespace qv {

namespace {

// One arm per engine. An engine that is not built in yet has no constructor and is refused with
// the kinds' own "not yet supported" error.
ProviderConstructor constructor_for(DatabaseType type) {
  switch (type) {
    case DatabaseType::Postgresql: return &new_postgres_provider;     // flavour 0
    case DatabaseType::Cockroachdb: return &new_cockroachdb_provider;  // flavour 1
    case DatabaseType::Redshift: return &new_redshift_provider;        // flavour 2
    case DatabaseType::Sqlite: return &new_sqlite_provider;
    case DatabaseType::Mysql:        // MySQL provider, flavour 0
    case DatabaseType::Mariadb:      // MySQL provider, flavour 1
    case DatabaseType::Mssql:
    case DatabaseType::Oracle:       // needs the client library located first
    case DatabaseType::Redis:
    case DatabaseType::Mongodb:
    case DatabaseType::Clickhouse:
      return nullptr;
    case DatabaseType::Cassandra:
    case DatabaseType::Elasticsearch:
    case DatabaseType::Neo4j:
    case DatabaseType::Dynamodb:
    case DatabaseType::Influxdb:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

bool is_unsupported_kind(DatabaseType type) {
  switch (type) {
    case DatabaseType::Cassandra:
    case DatabaseType::Elasticsearch:
    case DatabaseType::Neo4j:
    case DatabaseType::Dynamodb:
    case DatabaseType::Influxdb:
      return true;
    default:
      return false;
  }
}

AppError unsupported_kind_error(DatabaseType type) {
  return make_app_error(ErrorCode::SCHEMA_011, fmt::format("Database type '{}' is not yet supported",
                                                           database_type_name(type)));
}

std::unique_ptr<DatabaseProvider> construct_provider(DatabaseType type, const ProviderOptions& options) {
  if (is_unsupported_kind(type)) throw unsupported_kind_error(type);
  ProviderConstructor ctor = constructor_for(type);
  if (ctor == nullptr) throw unsupported_kind_error(type);
  return ctor(options);
}

ProviderHandle create_provider(const CreateProviderRequest& request) {
  // Only Oracle has a native-driver requirement; it is located before anything is built, inside
  // the Oracle arm once that engine is built in.
  if (is_unsupported_kind(request.database_type)) throw unsupported_kind_error(request.database_type);
  ProviderOptions options = request.options ? *request.options : default_provider_options();
  std::unique_ptr<DatabaseProvider> provider = construct_provider(request.database_type, options);
  provider->connect_with_config(request.target, options);
  return make_provider_handle(std::move(provider));
}

}  // namespace qv
