/*
 * Turns the status of an approval into the answer a tool call gives. For an approved write that
 * means running it: answer_approval_status hands it to run_approved_and_wait, so asking for the
 * answer may start the statement. The other states map to a fixed error text or, once completed,
 * to the summary kept with the approval. to_result then makes the tools/call reply from that
 * answer.
 */
#include "services/mcp/approved_write.hpp"

#include "services/mcp/tool_calls.hpp"

namespace qv {

// The run of an approved write (assistant_bridge.cpp).
ApprovalAnswer run_approved_and_wait(McpToolServer& server, const std::string& id,
                                     std::chrono::steady_clock::time_point deadline);

// An error wins when both fields are set. An answer with neither gives an empty text result that
// is not marked as an error.
Json ApprovalAnswer::to_result() const {
  if (error) return tool_error_result(*error);
  if (result) return *result;
  return tool_text_result("", false);
}

ApprovalAnswer answer_approval_status(McpToolServer& server, const ApprovalStatus& status, const std::string& id,
                                      std::chrono::steady_clock::time_point deadline) {
  ApprovalAnswer a;
  // The outcome stays none where this status settles nothing for the caller to record, such as
  // Pending or Executing.
  auto error = [&](McpErrorClass c, std::string text, std::optional<ApprovalOutcome> outcome) {
    a.error = McpToolError{c, std::move(text)};
    a.outcome = outcome;
    return a;
  };
  switch (status.state) {
    case ApprovalState::Pending:
      return error(McpErrorClass::ApprovalPending, unanswered_text(id), std::nullopt);
    case ApprovalState::Approved: return run_approved_and_wait(server, id, deadline);
    case ApprovalState::Denied:
      return error(McpErrorClass::Denied, "the user denied this write; nothing ran. Do not retry it unchanged.",
                   ApprovalOutcome::Denied);
    case ApprovalState::Expired:
      return error(McpErrorClass::ApprovalExpired, "the request lapsed without being run; nothing ran",
                   ApprovalOutcome::Expired);
    case ApprovalState::Revoked:
      return error(McpErrorClass::Revoked,
                   "the request was withdrawn because MCP or connection settings changed; nothing ran",
                   ApprovalOutcome::Revoked);
    case ApprovalState::Executing:
      return error(McpErrorClass::ApprovalPending, running_elsewhere_text(id), std::nullopt);
    case ApprovalState::Completed:
      // The second argument is the error flag, so a run that failed comes back as an error result
      // while a.error stays none.
      a.result = tool_text_result(status.summary, !status.succeeded);
      return a;
    case ApprovalState::TimedOut:
      return error(McpErrorClass::Timeout,
                   "the approved write did not report within its deadline; it may have applied, check the data",
                   std::nullopt);
    case ApprovalState::Abandoned:
      return error(McpErrorClass::Abandoned,
                   "the approved write started but its call ended before it reported; check the data", std::nullopt);
  }
  return a;
}

}  // namespace qv
