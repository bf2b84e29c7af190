// IPC commands of the structures_ family.
#include "api/commands.hpp"

namespace qv {

void register_structure_commands(CommandTable&) {}

}  // namespace qv
