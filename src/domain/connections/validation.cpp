#include "domain/connections/validation.hpp"

#include <fmt/format.h>

#include "support/text/unicode.hpp"

namespace qv {

bool is_blank_text(std::string_view text) { return is_white_space_only(text); }

bool is_blank(const std::optional<std::string>& text) { return !text || is_blank_text(*text); }

void validate_host_required(const ConnectionConfig& config) {
  if (is_blank(config.host)) throw make_app_error(ErrorCode::VALID_006, "Host is required");
}

void validate_sqlite_file_path(const ConnectionConfig& config) {
  if (is_blank(config.file_path)) throw make_app_error(ErrorCode::VALID_005, "File path is required for SQLite");
}

void validate_mongodb_target(const ConnectionConfig& config) {
  if (is_blank(config.connection_string) && is_blank(config.host)) {
    throw make_app_error(ErrorCode::VALID_007, "MongoDB requires either a connection string or host");
  }
}

std::optional<ConnectionValidator> validator_for_database_type(DatabaseType type) {
  switch (type) {
    case DatabaseType::Postgresql:
    case DatabaseType::Cockroachdb:
    case DatabaseType::Redshift:
    case DatabaseType::Mysql:
    case DatabaseType::Mariadb:
    case DatabaseType::Mssql:
    case DatabaseType::Oracle:
    case DatabaseType::Redis:
    case DatabaseType::Clickhouse: return ConnectionValidator(&validate_host_required);
    case DatabaseType::Sqlite: return ConnectionValidator(&validate_sqlite_file_path);
    case DatabaseType::Mongodb: return ConnectionValidator(&validate_mongodb_target);
    case DatabaseType::Cassandra:
    case DatabaseType::Elasticsearch:
    case DatabaseType::Neo4j:
    case DatabaseType::Dynamodb:
    case DatabaseType::Influxdb: break;
  }
  return std::nullopt;
}

void validate_kind_matches_config(DatabaseType kind, const ConnectionConfig& config) {
  if (kind != config.type) {
    throw make_app_error(ErrorCode::VALID_007,
                         fmt::format("connection type `{}` does not match the configuration type `{}`",
                                     database_type_name(kind), database_type_name(config.type)));
  }
}

bool looks_like_key_text(std::string_view text) {
  return text.find("-----BEGIN") != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

void validate_ssl_client_key(const ConnectionConfig& config) {
  if (config.ssl && config.ssl->client_key && looks_like_key_text(*config.ssl->client_key)) {
    throw make_app_error(ErrorCode::VALID_007,
                         "TLS client key must be the path of a key file, not the key text");
  }
}

void validate_connection_fields(std::string_view name, DatabaseType kind, const ConnectionConfig& config) {
  if (is_blank_text(name)) throw make_app_error(ErrorCode::VALID_004, "Connection name cannot be empty");
  validate_kind_matches_config(kind, config);
  if (auto validator = validator_for_database_type(kind)) validator->validate(config);
  validate_ssl_client_key(config);
}

}  // namespace qv
