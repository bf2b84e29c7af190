#pragma once
// What the Oracle backup and restore share: their own dedicated connection (never one of the
// pool's), dictionary queries and statements sent to its thread, the table-row export drained
// while the thread produces, the cancel watcher that breaks the running call, and progress.
//
// Thread-safety: a session is used by the one backup or restore task; the watcher's thread only
// reads the cancel flag and breaks through the session's canceller.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/backup_restore/backup_provider.hpp"
#include "providers/database/oracle/oracle_native_session.hpp"
#include "runtime/owner_thread.hpp"
#include "support/errors/errors.hpp"

namespace qv::ora {

// Parses the connection text, locates the client library under the data directory and starts a
// connection thread. CONN_014 and driver lookup errors pass unchanged; any other failure is
// `code` "Failed to open Oracle connection: <error>".
std::unique_ptr<NativeSession> open_oracle_backup_connection(const std::string& connection_string,
                                                             const ConnectionConfig& connection,
                                                             const BackupAppContext* context, ErrorCode code);

// The rows of a query with the texts bound to :1, :2, ... A server error comes back under `code`
// with the server's message; a break (QUERY_002) and an unusable connection (CONN_006, CONN_008)
// keep theirs.
NativeRows run_oracle_query(NativeSession& conn, const std::string& sql, const std::vector<std::string>& binds,
                            ErrorCode code);
// The non-empty texts of the first column, in row order.
std::vector<std::string> query_strings(NativeSession& conn, const std::string& sql,
                                       const std::vector<std::string>& binds, ErrorCode code);
// The first column of the first row, trimmed; `code` "No DDL returned for <label>" when empty.
std::string fetch_ddl(NativeSession& conn, const std::string& sql, const std::vector<std::string>& binds,
                      const std::string& label, ErrorCode code);
// Executes the text unchanged, without binds. Throws the thread's AppError.
void send_oracle_statement(NativeSession& conn, const std::string& sql);
// The error's message without the connection thread's "<what failed>: " and the client's
// "OCI Error: " prefixes, so the server's own "ORA-nnnnn: ..." text.
std::string server_message(const AppError& error);
// ORA-01031, ORA-31603, ORA-00942 or ORA-01917 in the message.
bool is_privilege_error(std::string_view message);

// Runs the SELECT on the connection's thread, which renders each row as an INSERT statement and
// hands them over in batches of 500 through a channel of 4 batches; each statement goes to
// `on_statement` as it arrives. `stop` ends the export cleanly between rows. Answers the rows
// exported; throws the job's AppError unchanged (or what `on_statement` threw).
std::uint64_t export_table_rows(NativeSession& conn, const std::string& select_sql, const std::string& target,
                                const std::shared_ptr<std::atomic<bool>>& stop,
                                const std::function<void(std::string_view)>& on_statement);

// BACKUP_005 "Backup cancelled" when the flag is raised.
void check_cancelled(const CancelFlag& cancel);
// The error to report: BACKUP_005 when the flag is raised, else the error itself.
AppError cancelled_or(const CancelFlag& cancel, const AppError& error);

// Checks the flag every 50 ms; once raised, stops row exports and breaks the connection's running
// call (each later call too, once). Stopped and joined when dropped.
class CancelWatcher {
 public:
  CancelWatcher(CancelFlag cancel, const NativeSession& conn, std::shared_ptr<std::atomic<bool>> stop_rows);
  ~CancelWatcher();
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
  };
  std::shared_ptr<State> state_;
  OwnerThread thread_;
};

// A running event: percent 0, the message, the objects completed when given, the time since
// `start`. Nothing without an emitter.
void emit_progress(const std::shared_ptr<EventEmitter>& events, std::string message,
                   std::chrono::steady_clock::time_point start, std::optional<std::uint32_t> completed = std::nullopt);

// The success event: percent 100, the message, both object counts, the file's size when known.
void emit_done(const std::shared_ptr<EventEmitter>& events, std::string message, const BackupResult& result,
               std::uint32_t completed, std::uint32_t total);

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// RES_003 for a connection through an SSH tunnel.
void refuse_ssh_tunnel(const ConnectionConfig& connection);

}  // namespace qv::ora
