/*
 * Does the file work behind SQLite backups and restores. Both kinds of backup and the replacing
 * restore write to a staged file first and commit it over the destination only once it is
 * complete, so an error or cancellation before then leaves the old file in place. Running a script
 * is different: it works directly on the target. Failures from files and from SQLite are turned
 * into AppErrors, BACKUP_001 on the backup side and BACKUP_002 on the restore side.
 */
#include "providers/backup_restore/clients/sqlite/sqlite_tasks.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "support/files/input_file.hpp"
#include "support/files/staged_file.hpp"
#include "support/sqlite/sqlite.hpp"
#include "support/text/unicode.hpp"

namespace qv::backup {
namespace {

// The explicit length keeps the final NUL in the view; built from the literal alone it would stop
// at 15 characters and never equal a 16-byte head.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
// The cancel check is asked between steps, so a larger value makes cancelling slower to take
// effect. With 4096-byte pages one step copies up to 409,600 bytes.
constexpr int kPagesPerStep = 100;
constexpr int kBusyTimeoutMs = 5000;
// The largest SQL script an execute-SQL restore reads.
constexpr std::uint64_t kMaxSqlScriptBytes = 2ull << 30;

// Returns null with the reason in `error`, leaving each caller to add its own wording and error
// code.
std::unique_ptr<SqliteConnection> open_db(const std::string& path, int flags, std::string& error) {
  auto db = SqliteConnection::try_open(path, flags, error);
  if (!db) return nullptr;
  db->set_busy_timeout(kBusyTimeoutMs);
  db->set_extended_result_codes(true);
  return db;
}

// No-mutex mode relies on each connection being used by one thread at a time, which holds because
// every task opens its own and closes it before returning.
constexpr int kReadWriteCreate = sqlite_open::kReadWrite | sqlite_open::kCreate | sqlite_open::kUri | sqlite_open::kNoMutex;
constexpr int kReadOnly = sqlite_open::kReadOnly | sqlite_open::kNoMutex;

// The source of a backup: read-only and never created, so a missing file is an error and not an
// empty "successful" backup.
std::unique_ptr<SqliteConnection> open_source(const std::string& path, std::string_view what) {
  std::string error;
  auto db = open_db(path, kReadOnly, error);
  if (!db) throw make_app_error(ErrorCode::BACKUP_001, fmt::format("{}: {}", what, error));
  return db;
}

// The folder part is cut off first, so "/data.d/file" has no extension. A leading dot doesn't
// count either: ".db" gives an empty result, "a.b.sql" gives "sql". Case is kept.
std::string extension_of(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

AppError restore_error(std::string message) { return make_app_error(ErrorCode::BACKUP_002, std::move(message)); }

}  // namespace

bool is_sqlite_file(const std::string& path) {
  try {
    InputFile file(path);
    char head[16];
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until 16 have arrived or the
    // file ends; a shorter file is simply not a database.
    while (got < sizeof head) {
      const std::size_t n = file.read(head + got, sizeof head - got);
      if (n == 0) break;
      got += n;
    }
    return got == sizeof head && std::string_view(head, sizeof head) == kSqliteHeader;
  } catch (const InputFileError&) {
    return false;
  }
}

// The extension wins without the file being opened, so a text file named "x.db" is "binary" here.
// Only other names, including "X.DB" because the comparison is case-sensitive, are judged by their
// header.
std::optional<std::string> detect_sqlite_format(const std::string& path) {
  const std::string ext = extension_of(path);
  if (ext == "db" || ext == "sqlite" || ext == "sqlite3") return "binary";
  if (ext == "sql") return "sql";
  if (is_sqlite_file(path)) return "binary";
  return std::nullopt;
}

std::string database_path_of(const ConnectionConfig& connection) {
  if (!connection.file_path || connection.file_path->empty()) {
    throw make_app_error(ErrorCode::BACKUP_001, "Empty SQLite database path");
  }
  return *connection.file_path;
}

void binary_copy_task(const std::string& source, const std::string& output, const CancelCheck& cancelled) {
  auto src = open_source(source, "Failed to open source database");
  // The copy goes into a new file beside the output, which takes the output's place only once
  // complete: a failed or cancelled copy leaves the earlier file as it was.
  std::optional<StagedFile> staged;
  try {
    staged.emplace(StagedFile::beside(output));
    // SQLite opens the file by its path below, so our own handle is closed first.
    staged->close();
    // SQLite may create these files beside the staged one while it writes; they must go with it
    // when the copy is abandoned.
    staged->remove_companions_when_dropped({"-journal", "-wal", "-shm"});
  } catch (const StagedFileError& e) {
    throw make_app_error(ErrorCode::BACKUP_001, std::string("Failed to create backup file: ") + e.what());
  }
  {
    std::string error;
    auto out = open_db(staged->path(), kReadWriteCreate, error);
    if (!out) throw make_app_error(ErrorCode::BACKUP_001, "Failed to create backup file: " + error);
    // Declared after `out`, so it is destroyed first: SQLite needs a backup finished before its
    // destination connection closes. The block ends both before the commit below.
    auto copy = SqliteOnlineBackup::try_start(*out, "main", *src, "main", error);
    if (!copy) throw make_app_error(ErrorCode::BACKUP_001, "Failed to initialize backup: " + error);
    while (true) {
      if (cancelled && cancelled()) throw app_error_from_code(ErrorCode::BACKUP_005);
      const SqliteResult r = copy->step(kPagesPerStep);
      if (r.done()) break;
      // An ok step means pages remain. Busy or locked is temporary, so the step is tried again
      // after another look at the cancel check.
      if (r.ok() || SqliteOnlineBackup::busy_or_locked(r)) continue;
      // The step's error is the text of the handle that failed: the source's when reading it did.
      std::string why = out->last_error();
      // "not an error" is SQLite's text for a handle without a failure, so the search moves on to
      // the source and last to the result code.
      if (why == "not an error") why = src->last_error();
      if (why == "not an error") why = sqlite_error_text(r.code);
      throw make_app_error(ErrorCode::BACKUP_001, "Backup step failed: " + why);
    }
  }
  try {
    staged->commit(output);
  } catch (const StagedFileError& e) {
    throw make_app_error(ErrorCode::BACKUP_001, std::string("Failed to write backup file: ") + e.what());
  }
}

void sql_dump_task(const std::string& source, const std::string& output, const CancelCheck& cancelled) {
  auto db = open_source(source, "Failed to open database");
  std::optional<StagedFile> staged;
  try {
    staged.emplace(StagedFile::beside(output));
  } catch (const StagedFileError& e) {
    throw make_app_error(ErrorCode::BACKUP_001, fmt::format("Failed to write SQL dump: {}", e.what()));
  }
  try {
    // A failed write throws StagedFileError out through the dump writer and is caught below, while
    // the writer's own AppErrors, cancellation included, pass by untouched.
    write_sql_dump(*db, [&](std::string_view piece) { staged->write(piece); }, cancelled);
    staged->commit(output);
  } catch (const StagedFileError& e) {
    throw make_app_error(ErrorCode::BACKUP_001, fmt::format("Failed to write SQL dump: {}", e.what()));
  }
}

std::optional<std::string> staged_replace_task(const std::string& source, const std::string& target,
                                               std::optional<std::uint64_t> length) {
  if (!is_sqlite_file(source)) throw restore_error("Source file is not a valid SQLite database");
  std::string folder = parent_folder(target);
  // A bare file name has no parent folder, so "." stands in. Staging in the target's own folder
  // keeps the final rename within one file system.
  if (folder.empty()) folder = ".";
  std::optional<StagedFile> staged;
  try {
    staged.emplace(folder, ".restore-", ".tmp");
  } catch (const StagedFileError& e) {
    throw restore_error(fmt::format("Failed to stage restore file: {}", e.what()));
  }
  std::optional<InputFile> in;
  try {
    if (length) in.emplace(source, length);
    else in.emplace(source);
  } catch (const InputFileError& e) {
    throw restore_error(fmt::format("Failed to open restore source: {}", e.what()));
  }
  try {
    std::string chunk(1u << 20, '\0');
    while (true) {
      const std::size_t n = in->read(chunk.data(), chunk.size());
      if (n == 0) break;
      staged->write(std::string_view(chunk.data(), n));
    }
    // The checks below read the staged file again through its path, so buffered bytes must be
    // written out first.
    staged->flush();
  } catch (const std::runtime_error& e) {
    throw restore_error(fmt::format("Failed to stage restore file: {}", e.what()));
  }
  // The header is tested again on the copy, because these are the bytes that will become the
  // database.
  if (!is_sqlite_file(staged->path())) throw restore_error("Staged restore file is not a valid SQLite database");
  try {
    // The contents must reach the disk before the rename, or a crash could leave the target's name
    // on an incomplete file.
    staged->sync();
  } catch (const StagedFileError& e) {
    throw restore_error(fmt::format("Failed to fsync staged file: {}", e.what()));
  }
  {
    std::string error;
    auto check = open_db(staged->path(), kReadOnly, error);
    if (!check) throw restore_error("Staged restore file is not a valid SQLite database: " + error);
    // A healthy database answers with the single row "ok"; otherwise the first row already
    // describes a problem, so one step is enough. The quick form skips comparing index content
    // with the tables.
    SqliteConnection::Prepared p = check->try_prepare("PRAGMA quick_check");
    if (!p.result.ok() || !p.statement) {
      throw restore_error("Staged restore file is not a valid SQLite database: " + check->last_error());
    }
    const SqliteResult r = p.statement->try_step();
    if (!r.row()) throw restore_error("Staged restore file is not a valid SQLite database: " + check->last_error());
    const std::string answer = p.statement->column_text(0);
    if (answer != "ok") throw restore_error("Staged restore file is not a valid SQLite database: " + answer);
  }
  try {
    staged->commit(target);
  } catch (const StagedFileError& e) {
    throw restore_error(fmt::format("Failed to replace database: {}", e.what()));
  }
  // These files belong to the replaced database, and SQLite could apply an old log to the new
  // file. They are removed only after the commit, so that a failed commit leaves the old set
  // whole. By now the replacement has happened, so a failed removal yields a warning and not an
  // error; a file that doesn't exist counts as removed.
  bool sidecar_left = false;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string sidecar = target + suffix;
    if (::unlink(sidecar.c_str()) != 0 && errno != ENOENT) sidecar_left = true;
  }
  if (sidecar_left) return std::string(kSidecarWarning);
  return std::nullopt;
}

void execute_sql_task(const std::string& input, const std::string& target, std::optional<std::uint64_t> length) {
  std::string script;
  try {
    // A missing length, or one above 2 GiB (2,147,483,648 bytes), takes the other branch, where
    // the reader is given the same limit.
    if (length && *length <= kMaxSqlScriptBytes) {
      InputFile file(input, length);
      script.reserve(static_cast<std::size_t>(*length));
      while (file.read_append(script, 1u << 20)) {
      }
    } else {
      script = read_input_file(input, kMaxSqlScriptBytes);
    }
  } catch (const InputFileError& e) {
    throw restore_error(fmt::format("Failed to read SQL file: {}", e.what()));
  }
  // Checked before the target is opened, so a rejected script neither creates nor changes a
  // database.
  if (!is_valid_utf8(script)) throw restore_error("Failed to read SQL file: stream did not contain valid UTF-8");
  std::string error;
  auto db = open_db(target, kReadWriteCreate, error);
  if (!db) throw restore_error("Failed to open database: " + error);
  // No transaction is opened here; a script written by the dump brings its own BEGIN and COMMIT.
  if (auto err = db->try_exec(script)) throw restore_error("Failed to execute SQL restore: " + *err);
}

void integrity_check_task(const std::string& target) {
  std::string error;
  auto db = open_db(target, kReadOnly, error);
  if (!db) throw restore_error("Failed to open restored database for integrity check: " + error);
  SqliteConnection::Prepared p = db->try_prepare("PRAGMA integrity_check");
  if (!p.result.ok() || !p.statement) throw restore_error("Integrity check failed to run: " + db->last_error());
  const SqliteResult r = p.statement->try_step();
  if (!r.row()) {
    // A statement that ends without a row has set no error text, so that case gets its own
    // wording.
    throw restore_error("Integrity check failed to run: " + (r.done() ? std::string("no result row") : db->last_error()));
  }
  const std::string answer = p.statement->column_text(0);
  if (answer != "ok") throw restore_error("Restored database failed integrity check: " + answer);
}

}  // namespace qv::backup
