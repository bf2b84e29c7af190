#pragma once
// The provider factory: builds the provider of a connection's kind through the kind's row in the
// engine registry, sets its flavour, and opens it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "domain/connections/database_type.hpp"
#include "domain/database/provider_handle.hpp"
#include "providers/database/factory/engine_registry.hpp"

namespace qv {

struct CreateProviderRequest {
  std::optional<ProviderOptions> options;  // the default record when absent
  std::filesystem::path base_dir;
  std::string target;
  // Present only for the engines that read engine options (settle_engine_options).
  std::optional<EngineOptions> engine_options;
  DatabaseType database_type = DatabaseType::Postgresql;
};

// What the pool calls to build and open a provider. Throws AppError.
using ProviderFactory = std::function<ProviderHandle(const CreateProviderRequest&)>;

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
