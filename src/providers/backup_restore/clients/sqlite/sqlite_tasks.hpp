#pragma once
// The file and SQLite work of SQLite backups and restores, each a blocking step meant for the
// runtime's blocking pool. Every connection opened here has a 5000 ms busy time-out and extended
// result codes, and is closed when its step ends.
#include <optional>
#include <string>

#include "domain/connections/connection_config.hpp"
#include "providers/backup_restore/clients/sqlite/sql_dump.hpp"

namespace qv::backup {

// The text "SQLite format 3" and a NUL: the first 16 bytes of every database file.
bool is_sqlite_file(const std::string& path);
// "binary" (extension db, sqlite, sqlite3, or else the SQLite header), "sql" (extension sql) or none.
std::optional<std::string> detect_sqlite_format(const std::string& path);
// The connection's database file as written in its configuration. Throws
// BACKUP_001 "Empty SQLite database path".
std::string database_path_of(const ConnectionConfig& connection);

// The online backup of `source` (opened read-only, never created) into `output`, 100 pages a step,
// the cancel check asked before each step. Throws BACKUP_001 / BACKUP_005; a failed copy may leave
// a partial output file.
void binary_copy_task(const std::string& source, const std::string& output, const CancelCheck& cancelled);
// The SQL dump of `source` (read-only, never created), streamed into a temporary file beside
// `output` that takes its place only when complete. Throws BACKUP_001 / BACKUP_005; a failure leaves
// `output` untouched.
void sql_dump_task(const std::string& source, const std::string& output, const CancelCheck& cancelled);

// Replaces `target` with a staged, checked copy of the database file `source`. Answers the
// sidecar warning when a stale -wal or -shm file could not be removed. Throws BACKUP_002; up to the
// rename, a failure leaves the target and its sidecars as they were.
// With `length` (the input's checked length), its bytes are all read or the restore fails.
std::optional<std::string> staged_replace_task(const std::string& source, const std::string& target,
                                               std::optional<std::uint64_t> length = std::nullopt);
// Runs the SQL script `input` against `target` (created when missing), its `length` bytes when
// given (all of them, or it fails before anything runs). Throws BACKUP_002.
void execute_sql_task(const std::string& input, const std::string& target,
                      std::optional<std::uint64_t> length = std::nullopt);
// "PRAGMA integrity_check" on `target`, read-only. Throws BACKUP_002 unless it answers "ok".
void integrity_check_task(const std::string& target);

inline constexpr const char* kSidecarWarning =
    "Restore completed but a stale WAL/SHM sidecar could not be removed; the database may be "
    "inconsistent on reopen.";

}  // namespace qv::backup
