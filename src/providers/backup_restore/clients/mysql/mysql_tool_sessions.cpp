/*
 * Runs one backup or restore tool and, when the run is stopped, ends its server sessions over a
 * separate connection. The constructor draws a lock name unique to this object, and init_command()
 * makes a client take that lock on connecting. run() hands stop_on_server() to the tool runner as
 * a callback. That method gathers session ids from the lock's holder and from the tool's local
 * ports, then kills them in rounds until none is listed and no connection is open, or time runs
 * out.
 */
#include "providers/backup_restore/clients/mysql/mysql_tool_sessions.hpp"

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "domain/connections/host_key_prompt.hpp"
#include "providers/backup_restore/clients/connection_text.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "providers/database/mysql/my_native_session.hpp"

namespace qv::backup {
namespace {

using namespace std::chrono_literals;

// Checked between rounds, so a slow query can carry the wait past it.
constexpr auto kStopLimit = 5s;

// Ids are pasted into a KILL statement, so text other than digits, or none at all, is refused.
bool connection_id_text(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

MysqlToolSessions::MysqlToolSessions(BackupConnection connection, std::uint16_t server_port, Work work)
    : connection_(std::move(connection)),
      server_port_(server_port),
      work_(work),
      lock_((work == Work::Backup ? "quorvanta-backup-" : "quorvanta-restore-") + new_uuid_v4()) {}

// The name is ours: a prefix and a UUID, nothing to quote.
std::string MysqlToolSessions::init_command() const { return "--init-command=DO GET_LOCK('" + lock_ + "', 0)"; }

// No value means the sessions are confirmed gone; a text is the reason they could not be.
std::optional<std::string> MysqlToolSessions::stop_on_server(int process_group) const {
  const auto until = std::chrono::steady_clock::now() + kStopLimit;
  // The tool is frozen: the connections it holds now are all it will have had.
  const std::vector<std::uint16_t> ports = group_tcp_ports(process_group, server_port_);
  try {
    auto session = my::NativeSession::open(connection_text(connection_), 3s);
    while (true) {
      std::vector<std::string> ids;
      if (auto holder = session->value("SELECT IS_USED_LOCK('" + lock_ + "')")) ids.push_back(*holder);
      for (const std::uint16_t port : ports) {
        // The colon anchors the match: port 5123 finds "host:5123" but not "host:45123". The user
        // filter leaves out other accounts' clients on an equal port number, and CONNECTION_ID()
        // this session itself.
        if (auto id = session->value("SELECT ID FROM information_schema.PROCESSLIST WHERE HOST LIKE '%:" +
                                     std::to_string(port) +
                                     "' AND USER = SUBSTRING_INDEX(USER(), '@', 1) AND ID <> CONNECTION_ID()")) {
          ids.push_back(*id);
        }
      }
      // None listed while a connection of the tool's is still open is no session ended.
      if (ids.empty() && group_tcp_ports(process_group, server_port_, true).empty()) return std::nullopt;
      // A connection may be open before the server lists it, so an empty list is looked at again
      // until the limit.
      if (ids.empty() && std::chrono::steady_clock::now() >= until) {
        return "the server lists no session of the tool's, but the tool's connection is still open";
      }
      for (const std::string& id : ids) {
        if (!connection_id_text(id)) return "the server named the session " + id;
        try {
          session->command("KILL " + id);
        } catch (const my::NativeSessionError&) {
          // Ended meanwhile: the next look tells.
        }
      }
      if (std::chrono::steady_clock::now() >= until) return "the server still lists its session";
      std::this_thread::sleep_for(20ms);
    }
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

CliProcessOutput MysqlToolSessions::run(CliProcessRequest request) {
  return run_backup_tool_ending_sessions(std::move(request), work_ == Work::Restore,
                                         [this](int group) { return stop_on_server(group); });
}

}  // namespace qv::backup
