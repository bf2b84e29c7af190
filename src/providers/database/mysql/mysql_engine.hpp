#pragma once
// The registry rows of MySQL and MariaDB, with their connection-URL and dump forms.
#include "providers/database/common/engine_info.hpp"
#include "providers/database/mysql/mysql_provider.hpp"

namespace qv {

std::string mysql_connection_url(const EngineInfo& engine, const ConnectionConfig& config);
std::string_view mysql_dump(std::string_view extension, bool is_directory);

inline constexpr EngineInfo kMysqlRow{
    .kind = DatabaseType::Mysql,
    .display_name = "MySQL",
    .sql_dialect = SqlDialect::MySql,
    .parser_dialect = ParserDialect::MySql,
    .default_port = 3306,
    .default_tls_port = 3306,
    .structure = kFullSqlStructure,
    .relational_keys = true,
    .target_check = &validate_host_required,
    .url_form = &mysql_connection_url,
    .verify_ca_through_tunnel = true,
    .cli_tools = true,
    .dump_format = &mysql_dump,
    .construct = &new_mysql_provider,
    .assistant = {.display_name = "MySQL", .tool_family = ToolFamily::Sql},
    .backup_client = BackupClientKind::MysqlTools};

// MariaDB's row is MySQL's under its own kind, name and constructor.
constexpr EngineInfo mariadb_row() {
  EngineInfo row = kMysqlRow;
  row.kind = DatabaseType::Mariadb;
  row.display_name = "MariaDB";
  row.construct = &new_mariadb_provider;
  row.assistant.display_name = "MariaDB";
  row.backup_client = BackupClientKind::MariadbTools;
  return row;
}
inline constexpr EngineInfo kMariadbRow = mariadb_row();

}  // namespace qv
