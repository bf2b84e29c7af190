#pragma once
// One MCP tools/call from the protocol handler to its answer: argument checks, the two MCP-only
// tools (list_connections, get_approval), the exposed connection, the call limiter, the
// statement checks, the read run under its time limit, the approval road of a write and the
// history row of the call.
//
// Thread-safety: McpToolServer is shared by every request; its parts are thread-safe.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "services/mcp/approvals.hpp"
#include "services/mcp/mcp_results.hpp"
#include "support/json.hpp"

namespace qv {

struct AppServices;
struct Connection;

// At most 4 calls at once and one per connection; acquiring never waits.
class CallLimiter {
 public:
  static constexpr int kPermits = 4;

  class Slot {
   public:
    Slot(CallLimiter* limiter, std::optional<std::string> id) : limiter_(limiter), id_(std::move(id)) {}
    Slot(Slot&& other) noexcept : limiter_(std::exchange(other.limiter_, nullptr)), id_(std::move(other.id_)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    CallLimiter* limiter_;
    std::optional<std::string> id_;
  };

  std::optional<Slot> acquire(const std::optional<std::string>& connection_id);
  int free_permits() const;

 private:
  mutable std::mutex mutex_;
  int permits_ = kPermits;
  std::set<std::string> busy_;
};

inline constexpr std::string_view kBusyMessage =
    "too many MCP calls are running (at most 4 at once, 1 per connection); retry shortly";

// The limits of one call. Tests shorten them.
struct ToolCallTimings {
  std::chrono::milliseconds run_grace{15000};      // a read may run time_budget + this
  std::chrono::milliseconds approved_grace{20000};  // an approved write's run deadline past B
  std::chrono::milliseconds cancel_wait{10000};
  std::chrono::milliseconds default_budget{60000};
};

// Drops format characters, trims line ends, keeps 12 lines and 1000 characters; none when empty.
std::optional<std::string> normalize_reason(std::string_view text);
// The `statement` argument when it is text; otherwise the tool name and its arguments, capped.
std::string call_statement_text(const std::string& tool, const Json& arguments);
// Absent or null: 200; a positive integer (capped at 4000); anything else none.
std::optional<std::uint64_t> read_max_cell_chars(const Json& arguments);

class McpToolServer : public std::enable_shared_from_this<McpToolServer> {
 public:
  McpToolServer(std::shared_ptr<AppServices> services, std::shared_ptr<CallLimiter> limiter,
                std::shared_ptr<ApprovalStore> approvals, ToolCallTimings timings = {});

  // The 15 descriptors of tools/list.
  Json list_mcp_tools() const;
  // The tools/call result; none for a tool name that is not served (-32602). Once closed, every
  // call is refused before it does anything.
  std::optional<Json> handle_tool_call(const std::string& name, const Json& arguments, const std::string& client);
  // At exit: later calls are refused. Answers whether a call runs now.
  bool close();

  // The exposed connection the argument names (id first, then a unique name).
  Connection resolve_exposed_connection(const std::string& argument) const;  // throws McpCallFailure

  const std::shared_ptr<AppServices>& services() const { return services_; }
  const std::shared_ptr<ApprovalStore>& approvals() const { return approvals_; }
  const std::shared_ptr<CallLimiter>& limiter() const { return limiter_; }
  const ToolCallTimings& timings() const { return timings_; }

  // The history row of an approval, written once (by whoever claims it first). Used by the
  // approved write and by the exit path.
  void record_approval_history(const std::string& approval_id, std::chrono::nanoseconds duration,
                               const std::optional<McpToolError>& error, std::optional<std::int64_t> rows_affected);

 private:
  Json list_connections();
  Json get_approval(const Json& arguments, const std::string& client);

  std::shared_ptr<AppServices> services_;
  std::shared_ptr<CallLimiter> limiter_;
  std::shared_ptr<ApprovalStore> approvals_;
  ToolCallTimings timings_;
  std::atomic<bool> closed_{false};
  std::atomic<int> calls_{0};
};

// A failure that ends a call with its error result.
struct McpCallFailure {
  McpToolError error;
};
[[noreturn]] void fail_call(McpErrorClass error_class, std::string message);

// The APPROVAL_PENDING texts of a request the user has not answered, of one whose write another
// call runs, and of one asked while too many calls already wait.
std::string unanswered_text(const std::string& approval_id);
std::string running_elsewhere_text(const std::string& approval_id);
std::string crowded_wait_text(const std::string& approval_id);

// The history row of one MCP call.
void record_mcp_history(AppServices& services, const std::string& statement, std::chrono::nanoseconds duration,
                        const std::string& connection_id, const std::string& client, const std::string& tool,
                        std::optional<ApprovalOutcome> outcome, const std::optional<McpToolError>& error,
                        std::optional<std::int64_t> rows_affected);

}  // namespace qv
