/*
 * Supplies three compile-time rows through which generic code reaches each engine: function
 * pointers for the target check, the URL form and the provider's construction sit beside ports,
 * dialects and structure flags. The rows share the PostgreSQL dialects and
 * postgres_connection_url, and differ in ports, structure, dump handling and constructor.
 */
#pragma once
// The registry rows of PostgreSQL, CockroachDB and Redshift, with their connection-URL and dump
// forms.
#include "providers/database/common/engine_info.hpp"
#include "providers/database/postgres/postgres_provider.hpp"

namespace qv {

// Throws when the connection string and the database are both blank. Of engine only default_port
// is read, as the fallback port.
std::string postgres_connection_url(const EngineInfo& engine, const ConnectionConfig& config);
// The extension is matched exactly, in lower case and without its dot: "dump" gives "custom",
// while "SQL" gives "unknown".
std::string_view postgres_dump(std::string_view extension, bool is_directory);
std::string_view cockroach_dump(std::string_view extension, bool is_directory);

// These flags are positional, so their order must follow the members of StructureCapabilities; a
// bool inserted in the middle there shifts their meaning without a compile error.
inline constexpr StructureCapabilities kCockroachStructure{true, true, true, true, false, true, true, false,
                                                           true, true, true, false, true};
inline constexpr StructureCapabilities kRedshiftStructure{true, true, false, true, false, false, true, false,
                                                          true, false, false, false, false};

// Designated initialisers must keep the declaration order of EngineInfo, and a field left out
// takes its default from there.
inline constexpr EngineInfo kPostgresqlRow{
    .kind = DatabaseType::Postgresql,
    .display_name = "PostgreSQL",
    .sql_dialect = SqlDialect::PostgreSql,
    .parser_dialect = ParserDialect::PostgreSql,
    .default_port = 5432,
    .default_tls_port = 5432,
    .structure = kFullSqlStructure,
    .relational_keys = true,
    .target_check = &validate_host_required,
    .url_form = &postgres_connection_url,
    .verify_ca_through_tunnel = true,
    .provider_tls = ProviderTls::KeyWithPassword,
    .cli_tools = true,
    .dump_format = &postgres_dump,
    .construct = &new_postgres_provider,
    .assistant = {.display_name = "PostgreSQL", .tool_family = ToolFamily::Sql, .builds_postgres_tls = true},
    .backup_client = BackupClientKind::PostgresTools,
    .named_database = NamedDatabaseReach::SessionOnly};

inline constexpr EngineInfo kCockroachdbRow{
    .kind = DatabaseType::Cockroachdb,
    .display_name = "CockroachDB",
    .sql_dialect = SqlDialect::PostgreSql,
    .parser_dialect = ParserDialect::PostgreSql,
    .default_port = 26257,
    .default_tls_port = 26257,
    .structure = kCockroachStructure,
    .relational_keys = true,
    .target_check = &validate_host_required,
    .url_form = &postgres_connection_url,
    .verify_ca_through_tunnel = true,
    .provider_tls = ProviderTls::KeyWithPassword,
    .dump_format = &cockroach_dump,
    .construct = &new_cockroachdb_provider,
    .assistant = {.display_name = "CockroachDB", .tool_family = ToolFamily::Sql, .builds_postgres_tls = true},
    .backup_client = BackupClientKind::CockroachJobs,
    .named_database = NamedDatabaseReach::SessionOnly};

// Names no cli_tools, dump_format or backup_client, so these keep the defaults of EngineInfo.
inline constexpr EngineInfo kRedshiftRow{
    .kind = DatabaseType::Redshift,
    .display_name = "Redshift",
    .sql_dialect = SqlDialect::PostgreSql,
    .parser_dialect = ParserDialect::PostgreSql,
    .default_port = 5439,
    .default_tls_port = 5439,
    .structure = kRedshiftStructure,
    .relational_keys = true,
    .target_check = &validate_host_required,
    .url_form = &postgres_connection_url,
    .verify_ca_through_tunnel = true,
    .provider_tls = ProviderTls::KeyWithPassword,
    .construct = &new_redshift_provider,
    .assistant = {.display_name = "Amazon Redshift", .tool_family = ToolFamily::Sql, .builds_postgres_tls = true},
    .named_database = NamedDatabaseReach::SessionOnly};

}  // namespace qv
