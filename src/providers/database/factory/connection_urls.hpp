#pragma once
// The connection URL of a configuration whose secrets are in clear: the target a provider opens,
// written in its engine's own form (the form each registry row names, defined in the engine's
// folder).
#include <string>
#include <string_view>

#include "domain/connections/connection_config.hpp"
#include "providers/database/factory/engine_registry.hpp"
#include "support/text/percent.hpp"

namespace qv {

// VALID_007 ("Host is required", "Database is required", "SQLite file path is required",
// "Service name is required") when a needed field is missing; RES_003 "Connection string not
// implemented for {kind}" for the kinds without a URL form.
std::string build_connection_url(DatabaseType type, const ConnectionConfig& config);

}  // namespace qv
