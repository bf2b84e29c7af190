/*
 * Describes SQLite as one compile-time row of data and function pointers. The three functions
 * declared here are stored in that row by address, so their signatures must fit its pointer
 * fields, even where a parameter goes unused.
 */
#pragma once
// The registry row of SQLite, with its target check, connection-URL and dump forms.
#include "providers/database/common/engine_info.hpp"
#include "providers/database/sqlite/provider/provider.hpp"

namespace qv {

void validate_sqlite_file_path(const ConnectionConfig& config);
std::string sqlite_connection_url(const EngineInfo& engine, const ConnectionConfig& config);
std::string_view sqlite_dump(std::string_view extension, bool is_directory);

// These flags bind by position, so reordering the members of StructureCapabilities can change
// their meaning here without a compile error.
inline constexpr StructureCapabilities kSqliteStructure{true, true, true, true, true, true, false, false,
                                                        true, true, false, true, false};

// Designated initializers must keep the order in which EngineInfo declares its fields; a field
// left out takes its default.
inline constexpr EngineInfo kSqliteRow{
    .kind = DatabaseType::Sqlite,
    .display_name = "SQLite",
    .sql_dialect = SqlDialect::Sqlite,
    .parser_dialect = ParserDialect::Sqlite,
    .structure = kSqliteStructure,
    .relational_keys = true,
    .target_check = &validate_sqlite_file_path,
    .url_form = &sqlite_connection_url,
    .dump_format = &sqlite_dump,
    .construct = &new_sqlite_provider,
    .assistant = {.display_name = "SQLite", .tool_family = ToolFamily::Sql},
    .backup_client = BackupClientKind::SqliteFile,
    .named_database = NamedDatabaseReach::EveryCommand};

}  // namespace qv
