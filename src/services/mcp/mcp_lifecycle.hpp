#pragma once
// The MCP server's life: the stored settings that say whether it runs and where, starting and
// stopping the listener, the supervisor that restarts a server that died, the watcher that
// withdraws approvals when a connection changes, the token, and the status with its recent log.
//
// Thread-safety: every member may be called from any thread. server_lock_ serialises every start,
// stop, settings write and token rotation (held across the waits they make); the server, status
// and supervisor mutexes are held for copies and swaps only. Tasks (serve loop, watcher,
// supervisor) run on the services' worker pool; shut_down() ends them all and waits for them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "services/mcp/mcp_http_server.hpp"
#include "support/json.hpp"

namespace qv {

struct AppServices;
class ApprovalStore;
class CallLimiter;
class McpHttpServer;
class McpToolServer;
struct ToolCallTimings;
class WorkerPool;

struct McpLifecycleTimings {
  std::chrono::milliseconds supervisor_interval{15000};
  std::chrono::milliseconds stop_wait{3000};
  // A tool call's budget and its longest wait for the user (tests shorten them).
  std::chrono::milliseconds call_budget{50000};
  std::chrono::milliseconds answer_wait{45000};
  std::chrono::milliseconds request_ttl{300000};
  // The listener's bounds on what clients send.
  McpHttpLimits http;
};

struct McpStatus {
  bool enabled = false;
  bool running = false;
  std::uint16_t port = 0;
  std::optional<std::string> endpoint;
  std::optional<std::string> last_error;
  std::vector<std::string> recent_logs;
};
Json to_json(const McpStatus& status);

// Recent log lines ("%H:%M:%S message", UTC), at most 100, oldest first; the caller holds the lock.
struct McpStatusLog {
  std::deque<std::string> recent;
  std::optional<std::string> last_error;
  void append(const std::string& message);
  void push_error(const std::string& message);
};

inline std::string mcp_endpoint(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

struct McpLifecycle : std::enable_shared_from_this<McpLifecycle> {
 public:
  explicit McpLifecycle(std::shared_ptr<AppServices> services, McpLifecycleTimings timings = {});
  McpLifecycle(std::shared_ptr<AppServices> services, McpLifecycleTimings timings, ToolCallTimings call_timings);
  ~McpLifecycle();
  McpLifecycle(const McpLifecycle&) = delete;
  McpLifecycle& operator=(const McpLifecycle&) = delete;

  const std::shared_ptr<AppServices>& services() const { return services_; }
  const std::shared_ptr<ApprovalStore>& approvals() const { return approvals_; }
  const std::shared_ptr<McpToolServer>& tool_server() const { return tools_; }

  // The commands.
  McpStatus status();
  McpStatus set_enabled(bool enabled);
  McpStatus set_port(std::int64_t port);
  std::string get_token();
  McpStatus rotate_token();

  // At launch: starts the server when enabled, then the supervisor.
  void autostart();
  // At exit: executing approvals become abandoned, each with its history row.
  void settle_approvals_on_exit();
  // At exit, first: tool calls that come from now on are refused. Answers whether one runs.
  bool close_tool_calls();
  // Teardown: the supervisor and the server end and their tasks are waited for.
  void shut_down();

  std::optional<std::uint16_t> running_port();
  void record_error(const std::string& message);
  // Tests: the serve loop ends as if it failed on its own.
  void break_serve_loop_for_test();

 private:
  struct Running;
  struct Supervisor;

  void start_server(std::uint16_t port);  // holds server_lock_
  void stop_server();                     // holds server_lock_
  void ensure_supervisor();
  void stop_supervisor();
  void supervise(std::shared_ptr<Supervisor> supervisor);
  void append_log(const std::string& message);

  std::shared_ptr<AppServices> services_;
  McpLifecycleTimings timings_;
  std::shared_ptr<McpAuthState> auth_;
  std::shared_ptr<CallLimiter> limiter_;
  std::shared_ptr<ApprovalStore> approvals_;
  std::shared_ptr<McpToolServer> tools_;
  // The MCP requests' own threads, apart from the command pool.
  std::shared_ptr<WorkerPool> requests_;

  std::mutex server_lock_;
  std::mutex server_mutex_;
  std::shared_ptr<Running> server_;
  std::mutex supervisor_mutex_;
  std::shared_ptr<Supervisor> supervisor_;
  std::atomic<std::uint64_t> supervisor_generation_{1};
  std::mutex status_mutex_;
  McpStatusLog log_;
  // Every task of this object; shut_down() waits for them.
  std::mutex tasks_mutex_;
  std::condition_variable tasks_idle_;
  std::size_t tasks_ = 0;
  CancelSignal closing_;
};

}  // namespace qv
