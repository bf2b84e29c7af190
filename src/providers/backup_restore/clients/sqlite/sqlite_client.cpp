/*
 * Runs a SQLite backup or restore as blocking steps on the runtime's pool while the calling thread
 * waits, and reports progress around them. A backup picks the dump or the binary copy and hands it
 * the cancel flag. A restore settles its mode and compares it with the detected format before
 * anything is touched, then has open connections released if the file is to be replaced, runs the
 * step and optionally checks the result. Errors leave as exceptions, and the closing progress
 * event is sent only on success.
 */
#include "providers/backup_restore/clients/sqlite/sqlite_client.hpp"

#include <fmt/format.h>

#include "domain/events/events.hpp"
#include "providers/backup_restore/clients/sqlite/sqlite_tasks.hpp"
#include "providers/backup_restore/tools/progress_tracker.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/one_shot.hpp"
#include "support/errors/errors.hpp"

namespace qv {
namespace {

// A null emitter is allowed and means the caller wants no progress, so callers needn't test for
// it.
void emit(const std::shared_ptr<EventEmitter>& events, float percent, std::string object,
          std::optional<std::uint64_t> bytes, std::uint64_t elapsed, BackupProgressStatus status) {
  if (!events) return;
  BackupProgressEvent e;
  e.percent = percent;
  e.current_object = std::move(object);
  e.bytes_processed = bytes;
  e.elapsed_ms = elapsed;
  e.status = status;
  events->emit_backup_progress(e);
}

// Runs one blocking step on the runtime's blocking pool and waits for it; an AppError comes back
// as thrown, any other failure as `code` "<what> panicked: <detail>".
template <typename T, typename Fn>
T on_blocking_pool(Fn fn, ErrorCode code, std::string_view what) {
  // The sender is held through a shared_ptr so that the lambda can be copied, since the task is
  // passed to the pool and may also be called here.
  auto [sender, receiver] = OneShot<T>::make();
  auto task = [fn = std::move(fn), sender = std::make_shared<typename OneShot<T>::Sender>(std::move(sender))]() mutable {
    try {
      sender->send(fn());
    } catch (...) {
      // The exception travels through the one-shot to the waiting thread, where it is thrown again
      // and sorted into AppError or other.
      sender->fail(std::current_exception());
    }
  };
  // When the pool doesn't accept the task it runs on this thread, so the wait below still gets its
  // answer.
  if (!blocking_pool().post(task)) task();
  try {
    std::optional<T> value = receiver.wait();
    // This AppError is thrown inside the try and passes through the first handler unchanged, so
    // the "panicked" prefix isn't added twice.
    if (!value) throw make_app_error(code, fmt::format("{} panicked: task dropped", what));
    return std::move(*value);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw make_app_error(code, fmt::format("{} panicked: {}", what, e.what()));
  }
}

}  // namespace

std::optional<std::string> SqliteBackupClient::detect_format(const std::string& path) const {
  return backup::detect_sqlite_format(path);
}

BackupResult SqliteBackupClient::backup(const BackupConfig& config, const BackupConnection& connection,
                                        const std::shared_ptr<EventEmitter>& events,
                                        const CancelFlag& cancel) {
  check_backup_selection(config);
  const auto start = std::chrono::steady_clock::now();
  const std::string source = backup::database_path_of(connection.config);
  emit(events, 0, "Starting SQLite backup...", std::nullopt, 0, BackupProgressStatus::Running);
  // Without SQLite options the backup is a binary copy; the dump has to be asked for.
  const bool dump = config.sqlite && config.sqlite->format == SqliteBackupFormat::SqlDump;
  const std::string output = config.output_path;
  on_blocking_pool<bool>(
      [dump, source, output, cancel] {
        const backup::CancelCheck cancelled = [cancel] { return cancel.raised(); };
        if (dump) backup::sql_dump_task(source, output, cancelled);
        else backup::binary_copy_task(source, output, cancelled);
        return true;
      },
      ErrorCode::BACKUP_001, "Backup task");
  BackupResult result;
  result.success = true;
  result.duration_ms = elapsed_ms_since(start);
  // The size is read after the task has returned, when the finished file has taken the output's
  // place.
  result.file_size = file_size_or_zero(output);
  result.output_path = output;
  emit(events, 100, "Backup completed", result.file_size, result.duration_ms, BackupProgressStatus::Success);
  return result;
}

BackupResult SqliteBackupClient::restore(const RestoreConfig& config, const BackupConnection& connection,
                                         const std::shared_ptr<EventEmitter>& events,
                                         const CancelFlag&) {
  const auto start = std::chrono::steady_clock::now();
  const std::string target = backup::database_path_of(connection.config);
  emit(events, 0, "Starting SQLite restore...", std::nullopt, 0, BackupProgressStatus::Running);
  // Replacing the whole file is the default when no SQLite options are given, while the integrity
  // check below runs only on request.
  const bool replace = !config.sqlite || config.sqlite->replace_database;
  const bool verify = config.sqlite && config.sqlite->verify_integrity;
  const std::string input = config.input_path;
  const std::optional<std::string> format = backup::detect_sqlite_format(input);
  // An undetected format equals neither "sql" nor "binary", so it passes both tests; the task then
  // judges the content itself, by the SQLite header when replacing or by UTF-8 and execution when
  // running a script.
  if (replace && format == "sql") {
    throw make_app_error(ErrorCode::BACKUP_002, "Cannot replace database with an SQL file. Use 'Execute SQL' mode instead.");
  }
  if (!replace && format == "binary") {
    throw make_app_error(ErrorCode::BACKUP_002,
                         "Cannot execute a binary SQLite file as SQL. Use 'Replace Database' mode instead.");
  }
  // Open connections to the file are closed first: none may write into the replaced file.
  if (replace && release_file_) release_file_(target);
  const std::optional<std::string> warning = on_blocking_pool<std::optional<std::string>>(
      [replace, input, target, length = config.input_length]() -> std::optional<std::string> {
        if (replace) return backup::staged_replace_task(input, target, length);
        backup::execute_sql_task(input, target, length);
        return std::nullopt;
      },
      ErrorCode::BACKUP_002, "Restore task");
  // This check comes after the restore has taken effect: a failure is reported as an error but
  // doesn't bring the earlier database back.
  if (verify) {
    on_blocking_pool<bool>(
        [target] {
          backup::integrity_check_task(target);
          return true;
        },
        ErrorCode::BACKUP_002, "Integrity check task");
  }
  BackupResult result;
  result.success = true;
  result.duration_ms = elapsed_ms_since(start);
  // For a restore, size and path describe the input that was read, not the target database.
  result.file_size = file_size_or_zero(input);
  result.output_path = input;
  result.warning = warning;
  emit(events, 100, "Restore completed", result.file_size, result.duration_ms, BackupProgressStatus::Success);
  return result;
}

}  // namespace qv
