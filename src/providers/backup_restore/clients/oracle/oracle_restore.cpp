// The Oracle restore and database listing. The dump is read twice, streaming: a first pass checks
// every frame (nothing runs when the file is malformed anywhere), the second replays the
// statements in file order. Memory is one statement, whatever the file's size.
#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "domain/events/events.hpp"
#include "providers/backup_restore/clients/oracle/oracle_backup_client.hpp"
#include "providers/backup_restore/clients/oracle/oracle_backup_session.hpp"
#include "providers/backup_restore/clients/oracle/oracle_dump_format.hpp"
#include "providers/backup_restore/tools/progress_tracker.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "support/files/input_file.hpp"

namespace qv {

using namespace ora;

namespace {

// The largest single statement a restore accepts.
constexpr std::uint64_t kMaxStatementBytes = 1ull << 30;
// The test uses the zero-based index before it advances, so 120 statements report at indexes 0, 50
// and 100.
constexpr std::uint64_t kProgressEvery = 50;

constexpr std::string_view kPartialWarning =
    "WARNING: the target schema may be partially restored - Oracle DDL auto-commits, so the restore is not atomic "
    "and was interrupted after it began.";

AppError restore_error(std::string message) { return make_app_error(ErrorCode::BACKUP_002, std::move(message)); }

// Only the message is extended, so the error keeps its code. An empty message is replaced by the
// warning alone, without a leading space.
AppError with_partial_warning(AppError e) {
  e.set_message(e.message().empty() ? std::string(kPartialWarning) : e.message() + " " + std::string(kPartialWarning));
  return e;
}

// A malformed dump, or the file could not be read.
AppError frame_error(const DumpFormatError& e) {
  // The frame reader returns I/O errors in the same reason field as format errors, and this prefix
  // tells them apart: "read failed: disk error" becomes "Failed to read backup file: disk error".
  // It must match the reader's wording exactly.
  constexpr std::string_view kReadFailed = "read failed: ";
  if (e.reason.starts_with(kReadFailed)) {
    return restore_error("Failed to read backup file: " + e.reason.substr(kReadFailed.size()));
  }
  return restore_error("Malformed dump: " + e.reason);
}

}  // namespace

BackupResult OracleBackupClient::restore(const RestoreConfig& config, const BackupConnection& connection,
                                         const std::shared_ptr<EventEmitter>& events,
                                         const CancelFlag& cancel) {
  refuse_ssh_tunnel(connection.config);
  const auto start = std::chrono::steady_clock::now();
  emit_progress(events, "Reading backup file...", start);
  std::unique_ptr<std::FILE, FileCloser> file;
  try {
    InputFile input(config.input_path);
    file.reset(input.into_stream());
  } catch (const InputFileError& e) {
    throw restore_error(fmt::format("Failed to read backup file: {}", e.what()));
  }

  // First pass: every frame checked before anything touches the database.
  auto checked = stream_statement_frames(file.get(), {}, kMaxStatementBytes);
  if (const auto* e = std::get_if<DumpFormatError>(&checked)) throw frame_error(*e);
  const std::uint64_t total = std::get<std::uint64_t>(checked);
  if (total == 0) {
    throw restore_error(
        "Not a Quorvanta Oracle dump: the file contains no framed statements (expected a `.sql` produced by an "
        "Oracle backup)");
  }
  // The first pass read to the end. Without going back, the second would find no statements and
  // fail the count comparison.
  std::rewind(file.get());

  std::unique_ptr<NativeSession> conn =
      open_oracle_backup_connection(connection, context_.get(), ErrorCode::BACKUP_002);
  check_cancelled(cancel);
  std::uint32_t executed = 0;
  std::uint64_t index = 0;
  // The sink can only answer true or false, so it leaves the reason here and returns false to stop
  // the reader.
  std::optional<AppError> failure;
  {
    // The watcher is given the session, so this block ends its life before conn.reset() destroys
    // the session.
    CancelWatcher watcher(cancel, *conn, nullptr);
    auto replayed = stream_statement_frames(
        file.get(),
        [&](std::string&& statement) {
          if (cancel.raised()) {
            failure = app_error_from_code(ErrorCode::BACKUP_005);
            return false;
          }
          try {
            send_oracle_statement(*conn, statement);
          } catch (const AppError& e) {
            // A cancel can itself make the running statement fail, so the flag is asked first and
            // the user sees a cancellation, not a server error. Otherwise the position counts from
            // one: failing at index 2 of 10 reads "3/10".
            failure = cancel.raised() ? app_error_from_code(ErrorCode::BACKUP_005)
                                      : restore_error(fmt::format("Restore failed at statement {}/{}: {}", index + 1,
                                                                  total, server_message(e)));
            return false;
          }
          // Counted after the send has returned, so a failure on the first statement leaves zero
          // and gets no partial-restore warning.
          ++executed;
          if (index % kProgressEvery == 0 && events) {
            BackupProgressEvent e = progress_event(static_cast<float>(index) / static_cast<float>(total) * 100.0f,
                                                   fmt::format("Restoring {}/{}", index, total),
                                                   elapsed_ms_since(start), BackupProgressStatus::Running);
            e.objects_completed = executed;
            // The count is 64 bits wide and the event carries 32, so a larger total is capped
            // instead of wrapping.
            e.objects_total = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
            send_progress(events, e);
          }
          ++index;
          return true;
        },
        kMaxStatementBytes);
    // The file changed between the passes.
    if (!failure) {
      // Skipped when the sink stopped the read, since a shortened count could not be compared with
      // `total`. Statements that already ran stay applied, hence the warning added below.
      if (const auto* e = std::get_if<DumpFormatError>(&replayed)) failure = frame_error(*e);
      else if (std::get<std::uint64_t>(replayed) != total) failure = restore_error("Malformed dump: the file changed during the restore");
    }
  }
  conn.reset();
  if (failure) throw executed > 0 ? with_partial_warning(*failure) : *failure;

  BackupResult result;
  result.success = true;
  result.output_path = config.input_path;
  // The error_code overload keeps an unreadable size from failing a restore that has already
  // finished; file_size is then not set.
  std::error_code ec;
  const auto size = std::filesystem::file_size(config.input_path, ec);
  if (!ec) result.file_size = size;
  result.duration_ms = elapsed_ms_since(start);
  result.objects_count = executed;
  result.restored_count = executed;
  result.warning =
      "Restore is not transactional: on failure the target database may be left partially modified. Oracle DDL "
      "auto-commits, so a mid-restore failure leaves a partial schema.";
  emit_done(events, fmt::format("Restored {} statements", executed), result, executed,
            static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX)));
  return result;
}

// Answers at most one name: the container's, or the database's when the first query gives no
// usable text. An empty list means neither did.
std::vector<std::string> OracleBackupClient::list_databases(const BackupConnection& connection) {
  std::unique_ptr<NativeSession> conn =
      open_oracle_backup_connection(connection, context_.get(), ErrorCode::BACKUP_001);
  for (const char* sql : {"SELECT SYS_CONTEXT('USERENV','CON_NAME') FROM DUAL",
                          "SELECT SYS_CONTEXT('USERENV','DB_NAME') FROM DUAL"}) {
    NativeRows rows = run_oracle_query(*conn, sql, {}, ErrorCode::BACKUP_001);
    if (!rows.empty() && !rows[0].empty() && !rows[0][0].error && rows[0][0].text && !rows[0][0].text->empty()) {
      return {*rows[0][0].text};
    }
  }
  return {};
}

}  // namespace qv
