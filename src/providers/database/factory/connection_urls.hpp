#pragma once
// The connection URL of a configuration whose secrets are in clear: the target a provider opens,
// written in its engine's own form (the form each registry row names).
#include <string>
#include <string_view>

#include "domain/connections/connection_config.hpp"
#include "providers/database/factory/engine_registry.hpp"

namespace qv {

// VALID_007 ("Host is required", "Database is required", "SQLite file path is required",
// "Service name is required") when a needed field is missing; RES_003 "Connection string not
// implemented for {kind}" for the kinds without a URL form.
std::string build_connection_url(DatabaseType type, const ConnectionConfig& config);

// Percent-encodes every byte outside the unreserved set of RFC 3986.
std::string percent_encode(std::string_view text);

// The forms, one per engine family. The engine's row gives the default ports.
std::string postgres_connection_url(const EngineInfo& engine, const ConnectionConfig& config);
std::string mysql_connection_url(const EngineInfo& engine, const ConnectionConfig& config);
std::string sqlite_connection_url(const EngineInfo& engine, const ConnectionConfig& config);
std::string mssql_connection_url(const EngineInfo& engine, const ConnectionConfig& config);
std::string oracle_connection_url(const EngineInfo& engine, const ConnectionConfig& config);
std::string redis_connection_url(const EngineInfo& engine, const ConnectionConfig& config);
std::string mongodb_connection_url(const EngineInfo& engine, const ConnectionConfig& config);
std::string clickhouse_connection_url(const EngineInfo& engine, const ConnectionConfig& config);

}  // namespace qv
