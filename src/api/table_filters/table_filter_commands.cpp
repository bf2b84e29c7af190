// IPC commands of the table_filters_ family.
#include "api/commands.hpp"

namespace qv {

void register_table_filter_commands(CommandTable&) {}

}  // namespace qv
