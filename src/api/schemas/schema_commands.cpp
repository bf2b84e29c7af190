// IPC commands of the schemas_ family.
#include "api/commands.hpp"

namespace qv {

void register_schema_commands(CommandTable&) {}

}  // namespace qv
