/*
 * Starts, moves, restarts and stops the loopback MCP server as the stored settings ask, and keeps
 * its token, approvals and status log in step. A start binds the socket, publishes port and token
 * through the shared auth state, then posts two worker tasks: one serves, the other revokes
 * approvals as connections change. A supervisor loop rereads the settings at intervals and brings
 * back a server that ended by itself. server_lock_ is held over whole start and stop sequences,
 * while server_mutex_ guards just the server_ pointer. Tasks are counted so that shut_down() can
 * wait for them.
 */
#include "services/mcp/mcp_lifecycle.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "domain/events/events.hpp"
#include "runtime/task_failure.hpp"
#include "runtime/worker_pool.hpp"
#include "services/app_services.hpp"
#include "services/connections/connection_service.hpp"
#include "services/mcp/approvals.hpp"
#include "services/mcp/mcp_http_server.hpp"
#include "services/mcp/mcp_settings.hpp"
#include "services/mcp/tool_calls.hpp"
#include "services/settings/settings_service.hpp"
#include "support/errors/errors.hpp"

namespace qv {

namespace {

constexpr std::size_t kMaxLogLines = 100;
// Enough for every call that may wait at once (the pending writes and the read slots) and then some.
constexpr std::size_t kMcpRequestThreads = 32;

}  // namespace

// An absent endpoint or error becomes null instead of a missing key, so the object has the same
// keys in every state.
Json to_json(const McpStatus& s) {
  Json logs = Json::array();
  for (const auto& line : s.recent_logs) logs.push_back(line);
  return Json{{"enabled", s.enabled},
              {"running", s.running},
              {"port", s.port},
              {"endpoint", s.endpoint ? Json(*s.endpoint) : Json(nullptr)},
              {"lastError", s.last_error ? Json(*s.last_error) : Json(nullptr)},
              {"recentLogs", std::move(logs)}};
}

// Stamps the line with the UTC time of day in whole seconds, then trims from the front: the 101st
// line pushes out the oldest.
void McpStatusLog::append(const std::string& message) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  recent.push_back(fmt::format("{:%H:%M:%S} {}", now, message));
  while (recent.size() > kMaxLogLines) recent.pop_front();
}

// The "ERROR " prefix goes into the log line only; last_error keeps the bare message.
void McpStatusLog::push_error(const std::string& message) {
  append("ERROR " + message);
  last_error = message;
}

// One started server, shared by the lifecycle and its serve task. shutdown fires when a stop is
// asked for or the loop is over; ended fires last, once serve() has returned.
struct McpLifecycle::Running {
  std::shared_ptr<McpHttpServer> http;
  CancelSignalPtr shutdown = make_cancel_signal();
  CancelSignalPtr ended = make_cancel_signal();
  std::uint16_t port = 0;
};

// One run of the supervisor loop. The generation lets a cancelled loop tell whether supervisor_
// still points to it or already to a successor.
struct McpLifecycle::Supervisor {
  CancelSignal cancel;
  std::uint64_t generation = 0;
};

McpLifecycle::McpLifecycle(std::shared_ptr<AppServices> services, McpLifecycleTimings timings)
    : McpLifecycle(std::move(services), timings, ToolCallTimings{}) {}

McpLifecycle::McpLifecycle(std::shared_ptr<AppServices> services, McpLifecycleTimings timings,
                           ToolCallTimings call_timings)
    : services_(std::move(services)),
      timings_(timings),
      auth_(std::make_shared<McpAuthState>()),
      limiter_(std::make_shared<CallLimiter>()),
      approvals_(std::make_shared<ApprovalStore>(
          ApprovalTimings{timings.answer_wait, timings.request_ttl, std::chrono::milliseconds(90000),
                          timings.call_budget, std::chrono::milliseconds(600000)})),
      tools_(std::make_shared<McpToolServer>(services_, limiter_, approvals_, call_timings)),
      requests_(std::make_shared<WorkerPool>(
          WorkerPool::Options{"mcp requests", kMcpRequestThreads, std::chrono::milliseconds(30000)})) {
  // Held weakly, so the notifier does not keep the emitter alive; once it is gone, or without
  // services, notices are dropped.
  std::weak_ptr<EventEmitter> events = services_ ? services_->events : nullptr;
  approvals_->set_notifier([events](const std::vector<ApprovalRequest>& pending) {
    auto emitter = events.lock();
    if (!emitter) return;
    Json list = Json::array();
    for (const auto& r : pending) list.push_back(to_json(r));
    emitter->emit_to("main", "mcp://approvals", list);
  });
}

McpLifecycle::~McpLifecycle() { shut_down(); }

// The port of a server whose loop still runs. A server found ended is forgotten here, which is how
// the supervisor learns that a restart is due.
std::optional<std::uint16_t> McpLifecycle::running_port() {
  std::lock_guard lock(server_mutex_);
  if (!server_) return std::nullopt;
  if (server_->ended->fired()) {
    server_.reset();
    return std::nullopt;
  }
  return server_->port;
}

void McpLifecycle::append_log(const std::string& message) {
  std::lock_guard lock(status_mutex_);
  log_.append(message);
}

void McpLifecycle::record_error(const std::string& message) {
  std::lock_guard lock(status_mutex_);
  log_.push_error(message);
}

// port is the saved setting, while endpoint comes from the live server, so the two can differ and
// endpoint is absent when nothing runs.
McpStatus McpLifecycle::status() {
  McpSettings settings = load_mcp_settings(*services_->settings);
  auto port = running_port();
  McpStatus s;
  s.enabled = settings.enabled;
  s.running = port.has_value();
  s.port = settings.port;
  std::lock_guard lock(status_mutex_);
  if (port) s.endpoint = mcp_endpoint(*port);
  s.last_error = log_.last_error;
  s.recent_logs.assign(log_.recent.begin(), log_.recent.end());
  return s;
}

// Replaces the running server, if there is one, with one on the given port. Every caller holds
// server_lock_, which this method does not take itself.
void McpLifecycle::start_server(std::uint16_t port) {
  check_mcp_port(port);
  std::string token = get_or_create_access_token(*services_->db, services_->secret_cipher.get());
  // The same port must be given up before it can be bound again. For another port the old server
  // stays up until the new socket listens: moving from 5000 to 5001, a failed bind leaves 5000
  // serving.
  if (running_port() == port) stop_server();
  std::string reason;
  std::shared_ptr<McpHttpServer> http =
      McpHttpServer::bind(port, auth_, tools_, requests_, timings_.http, reason);
  if (!http) {
    record_error("could not bind 127.0.0.1:" + std::to_string(port) + ": " + reason);
    wipe_secret(token);
    auto e = app_error_from_code(ErrorCode::MCP_001);
    e.add_context("port", std::to_string(port));
    e.add_context("reason", reason);
    throw e;
  }
  // Also clears the token in the auth state that old and new server share, so the new port and
  // token must be set after this call.
  stop_server();
  {
    std::unique_lock lock(auth_->mutex);
    auth_->port = port;
  }
  set_access_token(*auth_, std::move(token));

  auto running = std::make_shared<Running>();
  running->http = http;
  running->port = port;

  // Needs the lifecycle to be owned by a shared_ptr; each task keeps a copy, so the object
  // outlives its tasks.
  auto self = shared_from_this();
  auto spawn = [this, self](std::function<void()> task) {
    {
      // Counted before posting, so a wait for zero cannot pass over a task that is still queued.
      std::lock_guard lock(tasks_mutex_);
      ++tasks_;
    }
    auto wrapped = [this, self, task = std::move(task)] {
      try {
        task();
      } catch (...) {
        report_task_failure("mcp task", std::current_exception());
      }
      std::lock_guard lock(tasks_mutex_);
      if (--tasks_ == 0) tasks_idle_.notify_all();
    };
    if (!services_->workers->post(wrapped)) wrapped();
  };

  // The connection-change watcher of this server.
  auto changes = services_->connections->subscribe_changes();
  spawn([approvals = approvals_, changes, shutdown = running->shutdown] {
    std::uint64_t missed = changes->missed();
    while (!shutdown->fired()) {
      auto id = changes->receive_for(std::chrono::milliseconds(100));
      // A grown count means some changes were lost and their connections are unknown, so every
      // approval is revoked instead of a few.
      if (changes->missed() != missed) {
        missed = changes->missed();
        approvals->revoke_all_approvals();
      }
      if (id) approvals->revoke_connection_approvals(*id);
    }
  });

  // The serve task.
  std::weak_ptr<McpLifecycle> weak = self;
  spawn([weak, running] {
    bool ok = running->http->serve();
    // stop_server() fires shutdown before it stops the loop, so an unfired signal here means the
    // loop ended unasked.
    if (!running->shutdown->fired()) {
      if (auto life = weak.lock()) {
        life->record_error(ok ? "MCP server stopped unexpectedly"
                              : "MCP server stopped unexpectedly: the listener failed");
      }
    }
    // This server's watcher ends with it.
    running->shutdown->fire();
    running->ended->fire();
  });

  {
    std::lock_guard lock(server_mutex_);
    server_ = running;
  }
  std::lock_guard lock(status_mutex_);
  // A good start clears the last error, but its line stays in the recent log.
  log_.last_error.reset();
  log_.append("listening on " + mcp_endpoint(port));
}

// Revokes approvals and withdraws the token even when no server runs. From then on requests behind
// the token guard get 404, while the loop is given up to stop_wait to end. Callers hold
// server_lock_.
void McpLifecycle::stop_server() {
  approvals_->revoke_all_approvals();
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(server_mutex_);
    running = std::move(server_);
  }
  set_access_token(*auth_, std::nullopt);
  if (!running) return;
  running->shutdown->fire();
  const auto deadline = std::chrono::steady_clock::now() + timings_.stop_wait;
  // The loop may not have started yet when the first stop comes: ask until it has ended.
  while (!running->ended->fired() && std::chrono::steady_clock::now() < deadline) {
    running->http->stop();
    running->ended->wait_until(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
  append_log("stopped");
}

// Ends the loop without firing shutdown, so the serve task reports an unexpected stop and the
// supervisor sees a server to restart.
void McpLifecycle::break_serve_loop_for_test() {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(server_mutex_);
    running = server_;
  }
  if (!running) return;
  while (!running->ended->fired()) {
    running->http->stop();
    running->ended->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  }
}

McpStatus McpLifecycle::set_port(std::int64_t port_value) {
  const std::uint16_t port = check_mcp_port(port_value);
  {
    std::lock_guard lock(server_lock_);
    approvals_->revoke_all_approvals();
    McpSettings settings = load_mcp_settings(*services_->settings);
    // Read before the start below replaces the server, since a failed save needs it to go back.
    auto old_port = running_port();
    if (settings.enabled) start_server(port);
    try {
      save_mcp_settings(*services_->settings, port, settings.enabled);
    } catch (const AppError& write_error) {
      if (settings.enabled && old_port) {
        try {
          start_server(*old_port);
        } catch (const AppError& e) {
          record_error("could not restore the server on port " + std::to_string(*old_port) + ": " + e.message());
        }
      }
      // Rethrows the save error, even when the restore failed too; that second failure is only
      // logged.
      throw;
    }
  }
  return status();
}

McpStatus McpLifecycle::set_enabled(bool enabled) {
  if (enabled) {
    {
      std::lock_guard lock(server_lock_);
      approvals_->revoke_all_approvals();
      McpSettings settings = load_mcp_settings(*services_->settings);
      // Also true when nothing runs, as an empty optional differs from any port.
      if (running_port() != settings.port) start_server(settings.port);
      try {
        save_mcp_settings(*services_->settings, settings.port, true);
      } catch (const AppError&) {
        // The setting could not be saved, so the server goes down too, even one that was already
        // running.
        stop_server();
        throw;
      }
    }
    ensure_supervisor();
    return status();
  }
  // Cancelled before server_lock_ is taken, so the loop cannot bring the server back once it is
  // stopped below.
  stop_supervisor();
  {
    std::lock_guard lock(server_lock_);
    stop_server();
    McpSettings settings = load_mcp_settings(*services_->settings);
    save_mcp_settings(*services_->settings, settings.port, false);
  }
  return status();
}

std::string McpLifecycle::get_token() {
  return get_or_create_access_token(*services_->db, services_->secret_cipher.get());
}

McpStatus McpLifecycle::rotate_token() {
  {
    std::lock_guard lock(server_lock_);
    approvals_->revoke_all_approvals();
    std::string token = generate_access_token();
    try {
      // Stored before it goes live: if storing fails, the old token stays in force.
      store_access_token(*services_->db, services_->secret_cipher.get(), token);
    } catch (...) {
      wipe_secret(token);
      throw;
    }
    if (running_port()) {
      // Requests read the token from the auth state, so the new one applies without a restart.
      // With no server the state stays empty, and the next start reads the stored token.
      set_access_token(*auth_, std::move(token));
    } else {
      wipe_secret(token);
    }
    append_log("access token regenerated");
  }
  return status();
}

void McpLifecycle::ensure_supervisor() {
  std::shared_ptr<Supervisor> supervisor;
  {
    std::lock_guard lock(supervisor_mutex_);
    if (supervisor_ || closing_.fired()) return;
    supervisor = std::make_shared<Supervisor>();
    supervisor->generation = supervisor_generation_.fetch_add(1);
    supervisor_ = supervisor;
  }
  {
    std::lock_guard lock(tasks_mutex_);
    ++tasks_;
  }
  auto self = shared_from_this();
  auto task = [this, self, supervisor] {
    try {
      supervise(supervisor);
    } catch (...) {
      report_task_failure("mcp supervisor", std::current_exception());
    }
    std::lock_guard lock(tasks_mutex_);
    if (--tasks_ == 0) tasks_idle_.notify_all();
  };
  if (!services_->workers->post(task)) task();
}

// Cancels without waiting: the old loop may still be finishing when ensure_supervisor() installs
// the next one.
void McpLifecycle::stop_supervisor() {
  std::lock_guard lock(supervisor_mutex_);
  if (supervisor_) supervisor_->cancel.fire();
  supervisor_.reset();
}

void McpLifecycle::supervise(std::shared_ptr<Supervisor> supervisor) {
  for (;;) {
    if (supervisor->cancel.wait_until(std::chrono::steady_clock::now() + timings_.supervisor_interval)) break;
    std::lock_guard lock(server_lock_);
    // The cancel may have come while this loop waited for server_lock_; without a second look it
    // could restart a server just switched off.
    if (supervisor->cancel.fired()) break;
    McpSettings settings;
    try {
      settings = load_mcp_settings(*services_->settings);
    } catch (const AppError& e) {
      record_error("supervisor could not read the settings: " + e.message());
      // Unreadable settings leave the server as it is until the next round.
      continue;
    }
    if (!settings.enabled) {
      stop_server();
      break;
    }
    if (running_port()) continue;
    try {
      start_server(settings.port);
    } catch (const AppError& e) {
      record_error("automatic restart failed: " + e.message());
    }
  }
  std::lock_guard lock(supervisor_mutex_);
  // If loop 4 was cancelled and loop 5 installed meanwhile, loop 4 must leave the pointer alone.
  if (supervisor_ && supervisor_->generation == supervisor->generation) supervisor_.reset();
}

void McpLifecycle::autostart() {
  bool enabled = false;
  {
    std::lock_guard lock(server_lock_);
    McpSettings settings;
    try {
      settings = load_mcp_settings(*services_->settings);
    } catch (...) {
      return;
    }
    enabled = settings.enabled;
    if (enabled) {
      try {
        start_server(settings.port);
      } catch (const AppError& e) {
        record_error("could not start at launch: " + e.message());
      }
    }
  }
  // Runs even when the start failed, so a port that was taken at launch is tried again at each
  // interval.
  if (enabled) ensure_supervisor();
}

// Gives each write cut off in mid-execution a history entry, with zero duration and a warning to
// check the data, as its outcome is unknown.
void McpLifecycle::settle_approvals_on_exit() {
  for (const auto& id : approvals_->abandon_executing()) {
    tools_->record_approval_history(
        id, std::chrono::nanoseconds(0),
        McpToolError{McpErrorClass::Abandoned,
                     "the approved write started but its call ended before it reported; check the data"},
        std::nullopt);
  }
}

bool McpLifecycle::close_tool_calls() { return tools_ && tools_->close(); }

void McpLifecycle::shut_down() {
  // Fired first, so a late ensure_supervisor() creates no new loop.
  closing_.fire();
  stop_supervisor();
  {
    std::lock_guard lock(server_lock_);
    stop_server();
  }
  {
    // Waits without server_lock_, which the supervisor may need in order to notice its cancel.
    // After ten seconds shutdown goes on regardless.
    std::unique_lock lock(tasks_mutex_);
    tasks_idle_.wait_for(lock, std::chrono::seconds(10), [&] { return tasks_ == 0; });
  }
  // The MCP requests still being answered end before the services they use.
  requests_->drain();
}

}  // namespace qv
