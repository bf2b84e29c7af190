// The tool calls that run the assistant's database tools.
#include "services/mcp/approved_write.hpp"
#include "services/mcp/tool_calls.hpp"
#include "services/mcp/tool_catalogue.hpp"

namespace qv {

Json own_tool_descriptors();

// Lists the server's own tools alone, without the assistant's database tools.
Json build_tool_catalogue() { return own_tool_descriptors(); }

std::string_view tool_family_name_of(DatabaseType) { return "unsupported"; }

// None stands for a name that is not served, so an assistant tool's name counts as unknown here.
std::optional<Json> run_assistant_tool_call(McpToolServer&, const std::string&, const Json&, const std::string&) {
  return std::nullopt;
}

// Leaves the approval's state untouched and answers ApprovalPending with no outcome set.
ApprovalAnswer run_approved_and_wait(McpToolServer&, const std::string& id, std::chrono::steady_clock::time_point) {
  ApprovalAnswer a;
  a.error = McpToolError{McpErrorClass::ApprovalPending,
                         "the user approved, but the write could not start yet (no tool can run it); nothing ran. "
                         "Call get_approval with id '" + id + "' to run it once that clears"};
  return a;
}

}  // namespace qv
