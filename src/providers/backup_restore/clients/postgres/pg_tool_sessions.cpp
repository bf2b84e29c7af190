#include "providers/backup_restore/clients/postgres/pg_tool_sessions.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "domain/connections/host_key_prompt.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "providers/database/postgres/pg_native_session.hpp"
#include "support/errors/errors.hpp"
#include "support/text/redact.hpp"
#include "runtime/exit_signal.hpp"

namespace qv::backup {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopLimit = 5s;

}  // namespace

PgToolSessions::PgToolSessions(const ConnectionConfig& connection, std::optional<std::string> database, Work work)
    : connection_(connection), database_(std::move(database)), work_(work) {}

std::optional<std::string> PgToolSessions::stop_on_server(int process_group) const {
  if (connection_.host && connection_.host->starts_with('/')) {
    return "the tool connects through a local socket, where its sessions cannot be told from others";
  }
  const std::uint16_t server_port = connection_.port.value_or(5432);
  const auto until = std::chrono::steady_clock::now() + kStopLimit;
  // The tool is frozen: the connections it holds now are all it will have had. The server knows
  // them by their address and port; names a session gives itself (application_name) tell
  // nothing, the restored file's SQL may set them.
  const std::vector<std::uint16_t> ports = group_tcp_ports(process_group, server_port);
  std::string listed = "0";
  for (const std::uint16_t port : ports) listed += "," + std::to_string(port);
  const std::string sessions = fmt::format(
      "FROM pg_stat_activity WHERE client_port IN ({}) AND client_addr IS NOT DISTINCT FROM inet_client_addr() "
      "AND pid <> pg_backend_pid()",
      listed);
  try {
    const ExitConnectsAllowed at_exit_too;  // the exit waits for this stop
    auto session = pg::NativeSession::open(connection_, database_, pg::NativeServer::PostgreSql, 3s);
    while (true) {
      const pg::NativeRows rows = session->query("SELECT count(pg_terminate_backend(pid)) " + sessions, 2s);
      const bool none_listed = !rows.rows.empty() && !rows.rows[0].empty() && rows.rows[0][0] == "0";
      // Confirmed only once the server has closed every connection of the tool's: none listed
      // while one is still open is a session found under another address, not one ended.
      if (none_listed && group_tcp_ports(process_group, server_port, true).empty()) return std::nullopt;
      if (std::chrono::steady_clock::now() >= until) {
        return none_listed ? "the server lists no session of the tool's, but the tool's connection is still open"
                           : "the server still lists its session";
      }
      std::this_thread::sleep_for(20ms);
    }
  } catch (const pg::NativeSessionError& e) {
    return redact_secrets(e.text());
  } catch (const AppError& e) {
    return redact_secrets(e.message());
  } catch (const std::exception& e) {
    return redact_secrets(e.what());
  }
}

CliProcessOutput PgToolSessions::run(CliProcessRequest request) {
  return run_backup_tool_ending_sessions(std::move(request), work_ == Work::Restore,
                                         [this](int group) { return stop_on_server(group); });
}

}  // namespace qv::backup
