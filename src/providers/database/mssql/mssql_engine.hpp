/*
 * Defines the constant registry row for SQL Server. It pairs fixed facts, such as dialects, port
 * and paging form, with pointers to the functions that check a target, form a connection URL, name
 * a dump format and construct the provider.
 */
#pragma once
// The registry row of SQL Server, with its connection-URL and dump forms.
#include "providers/database/common/engine_info.hpp"
#include "providers/database/mssql/mssql_provider.hpp"

namespace qv {

std::string mssql_connection_url(const EngineInfo& engine, const ConnectionConfig& config);
std::string_view mssql_dump(std::string_view extension, bool is_directory);

// Being constexpr, the row is filled at compile time, so the functions it points to need only be
// declared above it.
inline constexpr EngineInfo kMssqlRow{
    .kind = DatabaseType::Mssql,
    .display_name = "MSSQL",
    .sql_dialect = SqlDialect::SqlServer,
    .parser_dialect = ParserDialect::SqlServer,
    .default_port = 1433,
    .default_tls_port = 1433,
    .structure = kFullSqlStructure,
    .relational_keys = true,
    .paging = PageSyntax::TopOrOffsetFetch,
    .target_check = &validate_host_required,
    .url_form = &mssql_connection_url,
    .dump_format = &mssql_dump,
    .construct = &new_mssql_provider,
    .assistant = {.display_name = "SQL Server", .tool_family = ToolFamily::Sql},
    .backup_client = BackupClientKind::MssqlNative,
    .named_database = NamedDatabaseReach::SessionOnly};

}  // namespace qv
