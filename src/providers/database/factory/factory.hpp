#pragma once
// The provider factory: the one place that knows the concrete provider types. Builds the provider
// of a connection's kind, sets its flavour, and opens it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "domain/connections/database_type.hpp"
#include "domain/database/provider_handle.hpp"

namespace qv {

// The Oracle client choice of a connection.
struct OracleClientSelection {
  std::optional<std::string> client_dir;
  std::uint32_t client_major = 23;
};

struct CreateProviderRequest {
  std::optional<ProviderOptions> options;  // the default record when absent
  std::filesystem::path base_dir;
  std::string target;
  std::optional<OracleClientSelection> oracle;
  bool allow_legacy_auth = false;
  DatabaseType database_type = DatabaseType::Postgresql;
};

// What the pool calls to build and open a provider. Throws AppError.
using ProviderFactory = std::function<ProviderHandle(const CreateProviderRequest&)>;

// An unconnected provider of the kind with its flavour set; null for kinds without a provider
// in this build.
using ProviderConstructor = std::unique_ptr<DatabaseProvider> (*)(const ProviderOptions& options);

// The kinds the catalogue stores but no provider serves (cassandra, elasticsearch, neo4j,
// dynamodb, influxdb).
bool is_unsupported_kind(DatabaseType type);
// SCHEMA_011 "Database type '{}' is not yet supported".
AppError unsupported_kind_error(DatabaseType type);

// Builds the kind's provider unopened, or throws SCHEMA_011 when no provider serves the kind.
std::unique_ptr<DatabaseProvider> construct_provider(DatabaseType type, const ProviderOptions& options);

// Builds, opens (connect_with_config) and wraps the provider. A provider whose open fails is
// dropped and the error rethrown unchanged.
ProviderHandle create_provider(const CreateProviderRequest& request);

}  // namespace qv
