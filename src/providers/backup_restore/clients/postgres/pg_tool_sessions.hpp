#pragma once
// The server sessions of one PostgreSQL backup or restore. Every tool run of the operation is
// tagged with an application name of its own (PGAPPNAME, which each connection the tool opens
// takes, its parallel workers' too); when the run is cancelled, the tool is frozen and those
// sessions are ended on the server (pg_terminate_backend, so an open transaction rolls back)
// through a connection of the program's own until the server lists none, and only then is the
// tool killed. A cancel is answered BACKUP_005 only when the server confirmed that; otherwise the
// run fails with the reason and what may still run on the server.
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

  // The application name the tools' sessions carry.
  const std::string& application_name() const { return name_; }
  // Runs the tool (run_backup_tool) tagged and with the stop on cancel. A cancel whose sessions
  // the server did not confirm ended becomes BACKUP_001 (a backup) or BACKUP_002 (a restore).
  CliProcessOutput run(CliProcessRequest request);

 private:
  // None when the server lists no session of the run any more; else why not known.
  std::optional<std::string> stop_on_server() const;

  const ConnectionConfig& connection_;
  std::optional<std::string> database_;
  Work work_;
  std::string name_;
};

}  // namespace qv::backup
