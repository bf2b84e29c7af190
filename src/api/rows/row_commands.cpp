// IPC commands of the rows_ family.
#include "api/commands.hpp"

namespace qv {

void register_row_commands(CommandTable&) {}

}  // namespace qv
