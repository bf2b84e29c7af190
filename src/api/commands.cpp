#include "api/commands.hpp"

namespace qv {

std::shared_ptr<const CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  register_app_commands(*table);
  register_settings_commands(*table);
  register_connection_catalogue_commands(*table);
  register_query_commands(*table);
  register_session_commands(*table);
  register_connection_runtime_commands(*table);
  return table;
}

}  // namespace qv
