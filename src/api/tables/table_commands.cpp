// IPC commands of the tables_ family.
#include "api/commands.hpp"

namespace qv {

void register_table_commands(CommandTable&) {}

}  // namespace qv
