// IPC commands of the databases_ family.
#include "api/commands.hpp"

namespace qv {

void register_database_commands(CommandTable&) {}

}  // namespace qv
