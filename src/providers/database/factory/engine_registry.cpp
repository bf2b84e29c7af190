#include "providers/database/factory/engine_registry.hpp"

#include "support/errors/errors.hpp"
#include "providers/database/factory/connection_urls.hpp"
#include "providers/database/mssql/mssql_provider.hpp"
#include "providers/database/mongodb/provider/mongo_commands.hpp"
#include "providers/database/mongodb/provider/mongodb_provider.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "providers/database/oracle/oracle_provider.hpp"
#include "providers/database/oracle/oracle_settings.hpp"
#include "providers/database/clickhouse/clickhouse_provider.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "providers/database/redis/redis_provider.hpp"
#include "providers/database/redis/redis_text.hpp"
#include "providers/database/sqlite/provider/provider.hpp"

namespace qv {

namespace {

StatementClassification classify_mongodb_text(std::string_view text, const std::vector<BindValue>&) {
  return mongo::classify_shell_statement(text);
}

// Structure sections, in field order: has structure, columns, indexes, foreign keys, triggers,
// checks, table properties, inferred fields; can edit columns, indexes, foreign keys, triggers,
// checks.
constexpr StructureCapabilities kFullSql{true, true, true, true, true, true, true, false,
                                         true, true, true, true, true};
constexpr StructureCapabilities kCockroach{true, true, true, true, false, true, true, false,
                                           true, true, true, false, true};
constexpr StructureCapabilities kRedshift{true, true, false, true, false, false, true, false,
                                          true, false, false, false, false};
constexpr StructureCapabilities kSqlite{true, true, true, true, true, true, false, false,
                                        true, true, false, true, false};
constexpr StructureCapabilities kClickhouse{true, true, false, false, false, false, true, false,
                                            false, false, false, false, false};
constexpr StructureCapabilities kMongo{true, false, true, false, false, false, false, true,
                                       false, true, false, false, false};
constexpr StructureCapabilities kRedis{true, false, false, false, false, false, false, false,
                                       false, false, false, false, false};

void validate_sqlite_file_path(const ConnectionConfig& config) {
  if (is_blank(config.file_path)) throw make_app_error(ErrorCode::VALID_005, "File path is required for SQLite");
}

void validate_mongodb_target(const ConnectionConfig& config) {
  if (is_blank(config.connection_string) && is_blank(config.host)) {
    throw make_app_error(ErrorCode::VALID_007, "MongoDB requires either a connection string or host");
  }
}

// The Oracle client when a connection names none: the default folders, Instant Client 23.
const EngineOptions kOracleClient{std::nullopt, 23, false};

std::unique_ptr<DatabaseProvider> construct_oracle(const ProviderOptions& options, const EngineOptions& engine,
                                                   const std::filesystem::path& base_dir) {
  return new_oracle_provider(options, OracleClientSelection{engine.client_dir, engine.client_major,
                                                            engine.allow_legacy_auth},
                             base_dir);
}

std::unique_ptr<DatabaseProvider> construct_oracle_default(const ProviderOptions& options) {
  return construct_oracle(options, kOracleClient, {});
}

std::optional<DriverSpec> oracle_native_driver(std::optional<std::uint32_t> major) {
  if (!major) return ora::oracle_driver_spec(ora::kDefaultMajor);
  for (std::uint32_t known : ora::kSupportedMajors) {
    if (known == *major) return ora::oracle_driver_spec(*major);
  }
  return std::nullopt;
}

EngineOptions read_oracle_options(const ConnectionConfig& config) {
  OracleClientSelection s = oracle_client_selection(config.options);
  return EngineOptions{s.client_dir, s.major, s.allow_legacy_auth};
}

// The formats of the kinds' dump files.
std::string_view postgres_dump(std::string_view ext, bool) {
  if (ext == "backup" || ext == "dump") return "custom";
  if (ext == "sql") return "plain";
  if (ext == "tar") return "tar";
  return "unknown";
}
std::string_view cockroach_dump(std::string_view, bool) { return "crdb"; }
std::string_view mysql_dump(std::string_view, bool) { return "sql"; }
std::string_view sqlite_dump(std::string_view ext, bool) { return ext == "sql" ? "sql" : "binary"; }
std::string_view mssql_dump(std::string_view ext, bool) { return ext == "bak" ? "bak" : "unknown"; }
std::string_view oracle_dump(std::string_view ext, bool) { return ext == "sql" ? "sql" : "unknown"; }
std::string_view redis_dump(std::string_view ext, bool) {
  if (ext == "rdb") return "rdb";
  if (ext == "json") return "json";
  return "unknown";
}
std::string_view mongodb_dump(std::string_view, bool is_directory) { return is_directory ? "directory" : "archive"; }

constexpr EngineInfo catalogue_only(DatabaseType kind, std::string_view display_name) {
  return EngineInfo{.kind = kind, .display_name = display_name, .catalogue_only = true};
}

// One row per kind, in the kinds' order. A kind with a null constructor waits for its engine.
constexpr std::array<EngineInfo, kDatabaseTypeCount> kRows{{
    {.kind = DatabaseType::Postgresql,
     .display_name = "PostgreSQL",
     .sql_dialect = SqlDialect::PostgreSql,
     .parser_dialect = ParserDialect::PostgreSql,
     .default_port = 5432,
     .default_tls_port = 5432,
     .structure = kFullSql,
     .relational_keys = true,
     .target_check = &validate_host_required,
     .url_form = &postgres_connection_url,
     .verify_ca_through_tunnel = true,
     .provider_tls = ProviderTls::KeyWithPassword,
     .cli_tools = true,
     .dump_format = &postgres_dump,
     .construct = &new_postgres_provider},
    {.kind = DatabaseType::Cockroachdb,
     .display_name = "CockroachDB",
     .sql_dialect = SqlDialect::PostgreSql,
     .parser_dialect = ParserDialect::PostgreSql,
     .default_port = 26257,
     .default_tls_port = 26257,
     .structure = kCockroach,
     .relational_keys = true,
     .target_check = &validate_host_required,
     .url_form = &postgres_connection_url,
     .verify_ca_through_tunnel = true,
     .provider_tls = ProviderTls::KeyWithPassword,
     .dump_format = &cockroach_dump,
     .construct = &new_cockroachdb_provider},
    {.kind = DatabaseType::Redshift,
     .display_name = "Redshift",
     .sql_dialect = SqlDialect::PostgreSql,
     .parser_dialect = ParserDialect::PostgreSql,
     .default_port = 5439,
     .default_tls_port = 5439,
     .structure = kRedshift,
     .relational_keys = true,
     .target_check = &validate_host_required,
     .url_form = &postgres_connection_url,
     .verify_ca_through_tunnel = true,
     .provider_tls = ProviderTls::KeyWithPassword,
     .construct = &new_redshift_provider},
    {.kind = DatabaseType::Mysql,
     .display_name = "MySQL",
     .sql_dialect = SqlDialect::MySql,
     .parser_dialect = ParserDialect::MySql,
     .default_port = 3306,
     .default_tls_port = 3306,
     .structure = kFullSql,
     .relational_keys = true,
     .target_check = &validate_host_required,
     .url_form = &mysql_connection_url,
     .verify_ca_through_tunnel = true,
     .cli_tools = true,
     .dump_format = &mysql_dump,
     .construct = &new_mysql_provider},
    {.kind = DatabaseType::Mariadb,
     .display_name = "MariaDB",
     .sql_dialect = SqlDialect::MySql,
     .parser_dialect = ParserDialect::MySql,
     .default_port = 3306,
     .default_tls_port = 3306,
     .structure = kFullSql,
     .relational_keys = true,
     .target_check = &validate_host_required,
     .url_form = &mysql_connection_url,
     .verify_ca_through_tunnel = true,
     .cli_tools = true,
     .dump_format = &mysql_dump,
     .construct = &new_mariadb_provider},
    {.kind = DatabaseType::Sqlite,
     .display_name = "SQLite",
     .sql_dialect = SqlDialect::Sqlite,
     .parser_dialect = ParserDialect::Sqlite,
     .structure = kSqlite,
     .relational_keys = true,
     .target_check = &validate_sqlite_file_path,
     .url_form = &sqlite_connection_url,
     .dump_format = &sqlite_dump,
     .construct = &new_sqlite_provider},
    {.kind = DatabaseType::Mssql,
     .display_name = "MSSQL",
     .sql_dialect = SqlDialect::SqlServer,
     .parser_dialect = ParserDialect::SqlServer,
     .default_port = 1433,
     .default_tls_port = 1433,
     .structure = kFullSql,
     .relational_keys = true,
     .paging = PageSyntax::TopOrOffsetFetch,
     .target_check = &validate_host_required,
     .url_form = &mssql_connection_url,
     .dump_format = &mssql_dump,
     .construct = &new_mssql_provider},
    {.kind = DatabaseType::Oracle,
     .display_name = "Oracle",
     .sql_dialect = SqlDialect::Oracle,
     .parser_dialect = ParserDialect::Oracle,
     .default_port = 1521,
     .default_tls_port = 1521,
     .structure = kFullSql,
     .relational_keys = true,
     .paging = PageSyntax::OffsetFetch,
     .target_check = &validate_host_required,
     .url_form = &oracle_connection_url,
     .dump_format = &oracle_dump,
     .construct = &construct_oracle_default,
     // The client library is located from these before the provider is built.
     .default_engine_options = &kOracleClient,
     .construct_native = &construct_oracle,
     .read_engine_options = &read_oracle_options,
     .native_driver = &oracle_native_driver},
    {.kind = DatabaseType::Redis,
     .display_name = "Redis",
     .default_port = 6379,
     .default_tls_port = 6379,
     .structure = kRedis,
     .target_check = &validate_host_required,
     .url_form = &redis_connection_url,
     .provider_tls = ProviderTls::Certificates,
     .dump_format = &redis_dump,
     .construct = &new_redis_provider,
     .classify_text = &redis::classify_command_with_binds},
    {.kind = DatabaseType::Mongodb,
     .display_name = "MongoDB",
     .default_port = 27017,
     .default_tls_port = 27017,
     .structure = kMongo,
     .target_check = &validate_mongodb_target,
     .url_form = &mongodb_connection_url,
     .tunnel_target = TunnelTarget::MongodbUri,
     .cli_tools = true,
     .dump_format = &mongodb_dump,
     .construct = &new_mongodb_provider,
     .classify_text = &classify_mongodb_text},
    catalogue_only(DatabaseType::Cassandra, "Cassandra"),
    catalogue_only(DatabaseType::Elasticsearch, "Elasticsearch"),
    {.kind = DatabaseType::Clickhouse,
     .display_name = "ClickHouse",
     .parser_dialect = ParserDialect::ClickHouse,
     .default_port = 8123,
     .default_tls_port = 8443,
     .structure = kClickhouse,
     .target_check = &validate_host_required,
     .url_form = &clickhouse_connection_url,
     .provider_tls = ProviderTls::Certificates,
     .reports_server_version = true,
     .construct = &new_clickhouse_provider},
    catalogue_only(DatabaseType::Neo4j, "Neo4j"),
    catalogue_only(DatabaseType::Dynamodb, "DynamoDB"),
    catalogue_only(DatabaseType::Influxdb, "InfluxDB"),
}};

constexpr bool rows_in_kind_order() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].kind != static_cast<DatabaseType>(i)) return false;
  }
  return true;
}
static_assert(rows_in_kind_order(), "one row per kind, in the kinds' order");

}  // namespace

std::optional<EngineOptions> engine_options_for(DatabaseType kind, const ConnectionConfig& config) {
  const EngineInfo& engine = engine_for(kind);
  if (engine.read_engine_options == nullptr) return std::nullopt;
  return engine.read_engine_options(config);
}

const std::array<EngineInfo, kDatabaseTypeCount>& engine_rows() { return kRows; }

const EngineInfo& engine_for(DatabaseType kind) { return kRows[static_cast<std::size_t>(kind)]; }

StatementClassification classify_for_engine(const EngineInfo& engine, std::string_view text,
                                            const std::vector<BindValue>& binds) {
  if (engine.classify_text != nullptr) return engine.classify_text(text, binds);
  return classify_statement(text, engine.parser_dialect);
}

std::optional<ConnectionValidator> validator_for_database_type(DatabaseType kind) {
  const EngineInfo& engine = engine_for(kind);
  if (engine.target_check == nullptr) return std::nullopt;
  return ConnectionValidator(engine.target_check);
}

std::optional<DriverSpec> provider_driver_spec(DatabaseType kind) {
  const EngineInfo& engine = engine_for(kind);
  if (engine.native_driver == nullptr) return std::nullopt;
  return engine.native_driver(std::nullopt);
}

std::optional<DriverSpec> driver_spec_for_kind(DatabaseType kind, std::uint32_t major) {
  const EngineInfo& engine = engine_for(kind);
  if (engine.native_driver == nullptr) return std::nullopt;
  return engine.native_driver(major);
}

std::optional<EngineOptions> settle_engine_options(DatabaseType kind, const std::optional<EngineOptions>& given) {
  const EngineInfo& engine = engine_for(kind);
  if (engine.default_engine_options == nullptr) return std::nullopt;
  return given ? *given : *engine.default_engine_options;
}

}  // namespace qv
