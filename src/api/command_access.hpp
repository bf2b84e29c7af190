#pragma once
// What every command of the table may do to a database, and the read-only gate the dispatcher
// runs before a command that can change one.
#include <cstdint>
#include <string_view>
#include <vector>

#include "api/dispatcher.hpp"

namespace qv {

// A command's declared access and the places of its target in its arguments.
struct CommandAccessRow {
  std::string_view name;
  DbAccess access = DbAccess::None;
  TargetPlace target;
};

// Every command's declared access, in the table's order of families.
const std::vector<CommandAccessRow>& command_access_rows();

// Sets each command's access from the rows. Throws std::logic_error naming a command of the
// table that has no row, or a row that names no command: a command cannot be added without
// saying whether it can change a database.
void apply_command_access(CommandTable& table);

// The gate: on a connection marked read-only, a command that writes or changes structure is
// refused with QUERY_010, and a command that runs the caller's text has each text classified by
// the connection's engine first (bind values included where the engine takes them as
// arguments). The connection is the call's target (for a command on a session, the session's
// connection), the one its handler works on; a call naming none is left to the command's own
// decoding.
void read_only_gate(const CommandSpec& spec, CallContext& call);

// The ceiling of one answer the dispatcher answers a read's failed allocation with: the setting
// ("query.max_result_bytes"), else its default.
std::uint64_t read_ceiling_setting(const ManagedState& state);

}  // namespace qv
