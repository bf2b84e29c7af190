/*
 * Runs dictionary queries, DDL fetches, plain statements and row exports over one native session,
 * and maps query failures to the error code the caller passes in. query_strings and fetch_ddl both
 * go through run_oracle_query, so they share its error mapping. Beside that work a CancelWatcher
 * polls the cancel flag on its own thread, sets the stop flag it shares with a row export and
 * breaks the running call. The interrupted call then fails with its own error, which cancelled_or
 * replaces with the cancellation error.
 */
#include "providers/backup_restore/clients/oracle/oracle_backup_session.hpp"

#include <fmt/format.h>

#include "domain/events/events.hpp"
#include "providers/backup_restore/tools/progress_tracker.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "support/text/unicode.hpp"

namespace qv::ora {
namespace {

// With 4 batches of 500, at most 2000 rendered rows wait in the channel, which bounds memory
// however large the table is.
constexpr std::size_t kRowsPerBatch = 500;
constexpr std::size_t kBatchesInFlight = 4;
constexpr auto kWatchInterval = std::chrono::milliseconds(50);

// A server error of a dictionary query or DDL fetch under the caller's code.
AppError under(ErrorCode code, const AppError& e) {
  if (e.is(ErrorCode::QUERY_002) || e.is(ErrorCode::CONN_006) || e.is(ErrorCode::CONN_008)) return e;
  return make_app_error(code, server_message(e));
}

}  // namespace

// The nested handlers keep the prefix from being added twice: the inner one wraps a failed start
// under `code`, and the outer one lets an error that already carries `code` through. A null
// context leaves the base path empty.
std::unique_ptr<NativeSession> open_oracle_backup_connection(const BackupConnection& connection,
                                                             const BackupAppContext* context, ErrorCode code) {
  const std::filesystem::path base = context ? context->data_dir : std::filesystem::path();
  try {
    // Driver lookup errors are the user's to act on: they pass unchanged.
    NativeTarget target = NativeTarget::prepare(connection.config, base);
    try {
      return NativeSession::start(std::move(target));
    } catch (const AppError& e) {
      if (e.is(ErrorCode::CONN_014)) throw;
      throw make_app_error(code, fmt::format("Failed to open Oracle connection: {}", e.what()));
    }
  } catch (const AppError& e) {
    if (e.is(ErrorCode::CONN_014) || e.is(ErrorCode::DRIVER_001) || e.code() == error_code_name(code)) throw;
    throw make_app_error(code, fmt::format("Failed to open Oracle connection: {}", e.what()));
  }
}

NativeRows run_oracle_query(NativeSession& conn, const std::string& sql, const std::vector<std::string>& binds,
                            ErrorCode code) {
  try {
    return conn.read_rows(sql, binds);
  } catch (const AppError& e) {
    throw under(code, e);
  }
}

std::vector<std::string> query_strings(NativeSession& conn, const std::string& sql,
                                       const std::vector<std::string>& binds, ErrorCode code) {
  std::vector<std::string> out;
  for (auto& row : run_oracle_query(conn, sql, binds, code)) {
    // A cell that is in error, NULL or empty drops its row, so the result can be shorter than the
    // row set and positions do not match row numbers.
    if (row.empty() || row[0].error || !row[0].text || row[0].text->empty()) continue;
    out.push_back(std::move(*row[0].text));
  }
  return out;
}

std::string fetch_ddl(NativeSession& conn, const std::string& sql, const std::vector<std::string>& binds,
                      const std::string& label, ErrorCode code) {
  NativeRows rows = run_oracle_query(conn, sql, binds, code);
  if (!rows.empty() && !rows[0].empty() && !rows[0][0].error && rows[0][0].text) {
    std::string_view ddl = trim_white_space(*rows[0][0].text);
    // Copied because the trimmed view points into `rows`, which is destroyed on return.
    if (!ddl.empty()) return std::string(ddl);
  }
  // No row, a NULL, a cell error and a text of white space alone all end here.
  throw make_app_error(code, "No DDL returned for " + label);
}

void send_oracle_statement(NativeSession& conn, const std::string& sql) { conn.execute(sql); }

// At most one outer prefix is removed, and only then the client's, which sits behind it: "Query
// execution failed: OCI Error: ORA-00942: ..." becomes "ORA-00942: ...".
std::string server_message(const AppError& error) {
  std::string_view m = error.message();
  for (std::string_view prefix : {"Query execution failed: ", "Statement execution failed: ", "Row fetch failed: "}) {
    if (m.starts_with(prefix)) {
      m.remove_prefix(prefix.size());
      break;
    }
  }
  if (m.starts_with("OCI Error: ")) m.remove_prefix(11);
  return std::string(m);
}

bool is_privilege_error(std::string_view message) {
  for (std::string_view code : {"ORA-01031", "ORA-31603", "ORA-00942", "ORA-01917"}) {
    // Searched anywhere in the text, so a code further down a stack of several errors counts too.
    if (message.find(code) != std::string_view::npos) return true;
  }
  return false;
}

std::uint64_t export_table_rows(NativeSession& conn, const std::string& select_sql, const std::string& target,
                                const std::shared_ptr<std::atomic<bool>>& stop,
                                const std::function<void(std::string_view)>& on_statement) {
  return conn.export_rows(select_sql, target, kRowsPerBatch, kBatchesInFlight, stop, on_statement);
}

void check_cancelled(const CancelFlag& cancel) {
  if (cancel.raised()) throw app_error_from_code(ErrorCode::BACKUP_005);
}

AppError cancelled_or(const CancelFlag& cancel, const AppError& error) {
  // The flag wins over whatever error came in, since a broken call reports the break and not the
  // cancellation.
  return cancel.raised() ? app_error_from_code(ErrorCode::BACKUP_005) : error;
}

CancelWatcher::CancelWatcher(CancelFlag cancel, const NativeSession& conn, std::shared_ptr<std::atomic<bool>> stop_rows)
    : state_(std::make_shared<State>()) {
  // The thread holds its own reference to the state and its own canceller, so neither depends on
  // the watcher object staying alive.
  thread_ = OwnerThread::start(
      "ora-bk-cancel", 256 * 1024,
      [state = state_, cancel = std::move(cancel), breaker = conn.canceller(), stop_rows = std::move(stop_rows)] {
        // After the flag is raised it keeps breaking each tick: a call that started just after
        // a break found nothing running is interrupted too (one break per call).
        std::unique_lock lock(state->mutex);
        while (!state->stopped) {
          if (cancel.raised()) {
            // Set before the break, so an export that the break interrupts already finds its stop
            // flag raised.
            if (stop_rows) stop_rows->store(true);
            // Unlocked during the break so that the destructor can set `stopped` without waiting
            // for the call to return.
            lock.unlock();
            breaker();
            lock.lock();
          }
          // The predicate is tested before waiting, so a stop set during the break above ends the
          // loop without another tick.
          state->cv.wait_for(lock, kWatchInterval, [&] { return state->stopped; });
        }
      });
}

CancelWatcher::~CancelWatcher() {
  {
    // Set under the mutex: otherwise the notification could fall between the thread's test and its
    // wait, and be missed until the next tick.
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->cv.notify_all();
  thread_.join_for(std::chrono::seconds(10));
}

void emit_progress(const std::shared_ptr<EventEmitter>& events, std::string message,
                   std::chrono::steady_clock::time_point start, std::optional<std::uint32_t> completed) {
  if (!events) return;
  BackupProgressEvent e = progress_event(0, std::move(message), elapsed_ms_since(start), BackupProgressStatus::Running);
  e.objects_completed = completed;
  send_progress(events, e);
}

void emit_done(const std::shared_ptr<EventEmitter>& events, std::string message, const BackupResult& result,
               std::uint32_t completed, std::uint32_t total) {
  if (!events) return;
  BackupProgressEvent done = progress_event(100, std::move(message), result.duration_ms, BackupProgressStatus::Success);
  done.objects_completed = completed;
  done.objects_total = total;
  done.bytes_processed = result.file_size;
  send_progress(events, done);
}

// A tunnel that is configured but disabled passes. Only the configuration is read, so this can run
// before a connection is opened.
void refuse_ssh_tunnel(const ConnectionConfig& connection) {
  if (connection.ssh_tunnel && connection.ssh_tunnel->enabled) {
    throw make_app_error(ErrorCode::RES_003,
                         "Oracle backup/restore over an SSH tunnel is not yet supported. Connect to Oracle directly "
                         "(or via a local port-forward outside Quorvanta) to back it up.");
  }
}

}  // namespace qv::ora
