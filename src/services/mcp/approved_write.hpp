#pragma once
// The answer a tool call gives for an approval's status, and the run of an approved write: a
// task of its own that checks once more that the approval may start, runs the agent's call
// again with a writer that can run nothing but the approved statement, reports into the
// approval and hands the outcome to the waiting call (or writes the history row itself when
// that call has gone). Thread-safe.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "services/mcp/approvals.hpp"
#include "services/mcp/mcp_results.hpp"
#include "support/json.hpp"

namespace qv {

class McpToolServer;

struct ApprovalAnswer {
  std::optional<Json> result;  // the tools/call result of a success (or a completed summary)
  std::optional<McpToolError> error;
  std::optional<std::int64_t> row_count;
  std::optional<ApprovalOutcome> outcome;
  Json to_result() const;
};

ApprovalAnswer answer_approval_status(McpToolServer& server, const ApprovalStatus& status, const std::string& id,
                                      std::chrono::steady_clock::time_point deadline);

// An assistant tool's call (every tool but list_connections and get_approval); none for a name
// that is not served.
std::optional<Json> run_assistant_tool_call(McpToolServer& server, const std::string& name, const Json& arguments,
                                            const std::string& client);

}  // namespace qv
