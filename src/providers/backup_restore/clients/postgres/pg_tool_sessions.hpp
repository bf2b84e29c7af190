#pragma once
// The server sessions of one PostgreSQL backup or restore. When the run is cancelled, the tool is
// frozen and its sessions are found on the server by what the program knows of them, the local
// addresses of the tool's TCP connections (client_addr and client_port in pg_stat_activity; its
// parallel workers' too), and ended there (pg_terminate_backend, so an open transaction rolls
// back) through a connection of the program's own until the server lists none and has closed
// each of the tool's connections; only then is the tool killed. A cancel is answered BACKUP_005
// only when that is confirmed; otherwise the run fails with the reason and what may still run on
// the server.
//
// Thread-safety: one operation's object, used on the operation's thread.
#include <optional>
#include <string>

#include "domain/connections/connection_config.hpp"
#include "runtime/process_runner.hpp"

namespace qv::backup {

class PgToolSessions {
 public:
  enum class Work { Backup, Restore };
  PgToolSessions(const ConnectionConfig& connection, std::optional<std::string> database, Work work);

  // Runs the tool (run_backup_tool) with the stop on cancel. A cancel whose sessions
  // the server did not confirm ended becomes BACKUP_001 (a backup) or BACKUP_002 (a restore).
  CliProcessOutput run(CliProcessRequest request);

 private:
  // None when the server lists no session of the run any more; else why not known.
  std::optional<std::string> stop_on_server(int process_group) const;

  const ConnectionConfig& connection_;
  std::optional<std::string> database_;
  Work work_;
};

}  // namespace qv::backup
