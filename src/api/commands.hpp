/*
 * Declares the builder of the command table and the registration function of each command family.
 * A family's source file defines its function and adds handlers to the table it is given, and the
 * builder calls these functions one after another before it applies access rules.
 */
#pragma once
#include <memory>

#include "api/dispatcher.hpp"

namespace qv {

// The fixed table of every command the back end answers.
std::shared_ptr<const CommandTable> build_command_table();

// A new family needs a declaration here, a call in build_command_table, and an access row for each
// of its commands; without the call its commands are absent, and without a row the build of the
// table throws.
void register_app_commands(CommandTable& table);
void register_settings_commands(CommandTable& table);
void register_connection_catalogue_commands(CommandTable& table);
void register_query_commands(CommandTable& table);
void register_session_commands(CommandTable& table);
void register_connection_runtime_commands(CommandTable& table);
void register_database_commands(CommandTable& table);
void register_schema_commands(CommandTable& table);
void register_table_commands(CommandTable& table);
void register_row_commands(CommandTable& table);
void register_structure_commands(CommandTable& table);
void register_table_filter_commands(CommandTable& table);
void register_saved_query_commands(CommandTable& table);
void register_history_commands(CommandTable& table);
void register_redis_commands(CommandTable& table);
void register_connection_transfer_commands(CommandTable& table);
void register_feedback_commands(CommandTable& table);
void register_export_commands(CommandTable& table);
void register_import_commands(CommandTable& table);
void register_promo_commands(CommandTable& table);
void register_file_commands(CommandTable& table);
void register_copilot_commands(CommandTable& table);
void register_mcp_commands(CommandTable& table);
void register_backup_commands(CommandTable& table);
void register_cli_config_commands(CommandTable& table);
void register_cli_tool_check_commands(CommandTable& table);
void register_cli_tool_download_commands(CommandTable& table);
void register_driver_commands(CommandTable& table);
void register_assistant_commands(CommandTable& table);

}  // namespace qv
