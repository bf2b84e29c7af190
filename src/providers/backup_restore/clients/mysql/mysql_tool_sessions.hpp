#pragma once
// The server session of one MySQL or MariaDB restore. The client tool takes a user lock of a
// name of its own as it connects (--init-command), which names its connection on the server
// (IS_USED_LOCK); when the run is cancelled, the tool is frozen and that connection is killed
// from a connection of the program's own until the lock is free, and only then is the tool
// killed. A cancel is answered BACKUP_005 only when the server confirmed that; otherwise the run
// fails with the reason and what may still run on the server.
//
// Thread-safety: one operation's object, used on the operation's thread.
#include <optional>
#include <string>
#include <vector>

#include "runtime/process_runner.hpp"

namespace qv::backup {

class MysqlToolSessions {
 public:
  // `url`: the connection's URL aimed at the target (a secret: it holds the password).
  explicit MysqlToolSessions(std::string url);

  // The client tool's option that takes the lock.
  std::string init_command() const;
  // Runs the tool (run_backup_tool) with the kill on cancel.
  CliProcessOutput run(CliProcessRequest request);

 private:
  std::optional<std::string> stop_on_server() const;

  std::string url_;
  std::string lock_;
};

}  // namespace qv::backup
