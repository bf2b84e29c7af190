#pragma once
// The server sessions of one MySQL or MariaDB backup or restore. They are found on the server
// by the local ports of the tool's TCP connections (the process list's host column ends with
// them) and, for the client tool, by a user lock of a name of its own that it takes as it
// connects (--init-command; IS_USED_LOCK names its connection). When the run is cancelled, the
// tool is frozen and those sessions are killed from a connection of the program's own until the
// server lists none, and only then is the tool killed. A cancel is answered BACKUP_005 only when
// the server confirmed that; otherwise the run fails with the reason and what may still run on
// the server.
//
// Thread-safety: one operation's object, used on the operation's thread.
#include <cstdint>
#include <optional>
#include <string>

#include "domain/backup_restore/backup_provider.hpp"
#include "runtime/process_runner.hpp"

namespace qv::backup {

class MysqlToolSessions {
 public:
  enum class Work { Backup, Restore };
  // `connection`: what the program's own session to the server is opened from, only when a cancel
  // needs it (its URL is a secret: it holds the password); `server_port`: the port the tools
  // connect to.
  MysqlToolSessions(BackupConnection connection, std::uint16_t server_port, Work work);

  // The client tool's option that takes the lock.
  std::string init_command() const;
  // Runs the tool (run_backup_tool) with the kill on cancel.
  CliProcessOutput run(CliProcessRequest request);

 private:
  std::optional<std::string> stop_on_server(int process_group) const;

  BackupConnection connection_;
  std::uint16_t server_port_;
  Work work_;
  std::string lock_;
};

}  // namespace qv::backup
