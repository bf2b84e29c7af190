/*
 * Builds the complete command table in three stages: families register their handlers, the access
 * rows are applied, and the gate and the read ceiling are installed as callbacks. The result is
 * returned as a pointer to const, so holders cannot add commands through it.
 */
#include "api/commands.hpp"

#include "api/command_access.hpp"

namespace qv {

std::shared_ptr<const CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  register_app_commands(*table);
  register_settings_commands(*table);
  register_connection_catalogue_commands(*table);
  register_query_commands(*table);
  register_session_commands(*table);
  register_connection_runtime_commands(*table);
  register_database_commands(*table);
  register_schema_commands(*table);
  register_table_commands(*table);
  register_row_commands(*table);
  register_structure_commands(*table);
  register_table_filter_commands(*table);
  register_saved_query_commands(*table);
  register_history_commands(*table);
  register_redis_commands(*table);
  register_connection_transfer_commands(*table);
  register_feedback_commands(*table);
  register_export_commands(*table);
  register_import_commands(*table);
  register_promo_commands(*table);
  register_file_commands(*table);
  register_copilot_commands(*table);
  register_mcp_commands(*table);
  register_backup_commands(*table);
  register_cli_config_commands(*table);
  register_cli_tool_check_commands(*table);
  register_cli_tool_download_commands(*table);
  register_driver_commands(*table);
  register_assistant_commands(*table);
  // Has to follow the last registration, because it throws for a registered command without an
  // access row. A new family belongs above this line.
  apply_command_access(*table);
  table->set_gate(read_only_gate);
  table->set_read_ceiling(read_ceiling_setting);
  return table;
}

}  // namespace qv
