#pragma once
// The back end as a host sees it: setup (data directory, key, store, services, sweeps, the
// reveal fallback), the dispatcher, and the two run events. One per process.
//
// Threads and shutdown: commands and timer work run on the command pool (bounded, growing when
// busy). on_exit_requested() stops taking commands, cancels the running queries and gives the
// commands a while to answer before the connections close. The destructor then waits for every
// command, stops the timers, drains and joins the pool, and only then destroys the dispatcher,
// the state and the services, so no queued task outlives what it captured. Both are called on
// the host's main thread.
#include <chrono>
#include <filesystem>
#include <memory>
#include <iosfwd>
#include <optional>

#include "api/dispatcher.hpp"
#include "domain/events/host.hpp"
#include "runtime/cancel_signal.hpp"
#include "runtime/timer_service.hpp"

namespace qv {

class WorkerPool;

struct SetupOptions {
  // Overrides the resolved per-user data directory (tests and the IPC driver).
  std::optional<std::filesystem::path> data_dir;
  // Whether to arm the 3 s window-reveal fallback.
  bool reveal_fallback = true;
  // Where the store's migration lines go (the IPC driver keeps its standard output for JSON).
  std::ostream* migration_log = nullptr;  // standard output when unset
  // The maker's web service (the build's origin when unset) and a CA file to trust for it.
  std::optional<std::string> maker_base_url;
  std::optional<std::string> maker_ca_file;
  // The only host an announcement may link to (the build's domain when unset).
  std::optional<std::string> maker_web_domain;
  // A shorter total time-out for both of the service's clients (tests of a stalled service).
  std::optional<long> maker_timeout_ms;
  // GitHub's web host for the Copilot sign-in (the public one when unset) and a CA file to trust
  // for it.
  std::optional<std::string> github_web_url;
  std::optional<std::string> github_ca_file;
  // The MCP supervisor's check interval (tests; 15 s when unset).
  std::optional<std::chrono::milliseconds> mcp_supervisor_interval;
  // An MCP call's budget, its longest wait for the user and the life of a pending write request
  // (tests; 50 s, 45 s and 300 s when unset).
  std::optional<std::chrono::milliseconds> mcp_call_budget;
  std::optional<std::chrono::milliseconds> mcp_answer_wait;
  std::optional<std::chrono::milliseconds> mcp_request_ttl;
  // The maker's driver service and the key of its manifests (the build's when unset).
  std::optional<std::string> drivers_url;
  std::optional<std::string> drivers_key_hex;
  // The same for the command-line tools' manifest, and the MongoDB vendor's download host with
  // the SHA-256 of its tools bundle.
  std::optional<std::string> cli_tools_url;
  std::optional<std::string> cli_tools_key_hex;
  std::optional<std::string> mongodb_tools_url;
  std::optional<std::string> mongodb_tools_sha256;
  // One origin for every AI service's public root (tests aim them at a fake), and a CA file to
  // trust for them.
  std::optional<std::string> ai_base_url;
  std::optional<std::string> ai_ca_file;
};

// Resolves the per-user data directory of "com.quorvanta.desktop"; throws std::runtime_error
// "Failed to resolve app data directory: ..." when no home directory can be found.
std::filesystem::path resolve_app_data_dir();

class Application {
 public:
  // Runs the setup hook. Throws (AppError or std::exception) when the start must stop; the
  // caller reports "Failed to setup app: error encountered during setup hook: " + what().
  Application(std::shared_ptr<Host> host, SetupOptions options = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const Dispatcher& dispatcher() const { return *dispatcher_; }
  std::shared_ptr<ManagedState> state() const { return state_; }
  std::shared_ptr<AppServices> services() const;
  const std::filesystem::path& data_dir() const { return data_dir_; }
  WorkerPool& workers() { return *workers_; }
  TimerService& timers() { return *timers_; }

  // The event loop is ready: start the background work.
  void on_ready();
  // The user asked to quit: stop taking commands, cancel the running queries and wait up to 5 s
  // for the commands, settle approvals, close every connection, pause 100 ms. Blocks.
  void on_exit_requested();

 private:
  std::shared_ptr<Host> host_;
  std::filesystem::path data_dir_;
  std::shared_ptr<WorkerPool> workers_;
  std::unique_ptr<TimerService> timers_;
  std::shared_ptr<ManagedState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
  TimerHandle maintenance_start_;
  CancelSignalPtr exit_;
  bool exited_ = false;
};

// Installs the terminate handler that reports where the process failed, then defers to the
// previous handler.
void install_terminate_handler();

}  // namespace qv
