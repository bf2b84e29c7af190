#pragma once
// Key-level Redis backups: the keys of one logical database walked with SCAN, each key's DUMP
// payload and PTTL written as one JSON array of {key, data (Base64), ttl[, keyBase64]} entries, and restored
// with RESTORE. Speaks through the Redis provider's own client, plain or TLS.
//
// A backup pipelines TYPE (with a type filter), DUMP and PTTL per SCAN batch and matches the
// replies in order; each key is written once (SCAN may return a key twice), a key whose DUMP is nil
// (gone since the SCAN) is left out, and the entries stream into a temporary file that takes the
// output's place only at the end, so a failed or cancelled run leaves no file. Only key names are
// kept in memory.
//
// Each call stands alone and uses one connection, dropped when the call ends.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/backup_restore/backup_provider.hpp"
#include "domain/backup_restore/job_model.hpp"

namespace qv::backup {

// Certificate files of a TLS connection (paths), beside what its TLS mode says.
struct RedisTlsFiles {
  std::optional<std::string> ca_cert;
  std::optional<std::string> client_cert;
  std::optional<std::string> client_key;
};

// A key that is not UTF-8 is written with its bytes as Base64 in "keyBase64" beside a readable
// "key" (invalid bytes as U+FFFD); a restore takes "keyBase64" when present, so files written
// without it read as before.
struct KeyBackupEntry {
  std::string key;
  std::string data;  // Base64 of the DUMP payload
  std::int64_t ttl = -1;
  std::optional<std::string> key_base64;
  // The key's bytes: "keyBase64" decoded when present, else "key". None for "keyBase64" that is
  // not canonical Base64.
  std::optional<std::string> key_bytes() const;
};

// The file text of a list of entries (the layout backups are written in).
std::string write_key_backup_json(const std::vector<KeyBackupEntry>& entries);
// The entries of a backup file's text; throws JsonReadError.
std::vector<KeyBackupEntry> read_key_backup_json(std::string_view text);

// One progress report: the text and the figures that go with it.
struct RedisProgress {
  std::string current_object;
  float percent = 0;
  std::optional<std::uint32_t> objects_completed;
  std::optional<std::uint32_t> objects_total;
  std::optional<std::uint64_t> bytes_processed;
  bool with_elapsed = true;  // false: elapsed 0 (the first report of a run)
  bool failed = false;       // status failed instead of success on the last report
  bool last = false;
};
using RedisProgressSink = std::function<void(const RedisProgress&)>;
using RedisCancelCheck = std::function<bool()>;

struct RedisKeyBackupRequest {
  BackupConnection connection;  // on the logical database below
  RedisTlsFiles tls;
  unsigned database = 0;
  std::string output_path;
  std::string key_pattern = "*";
  std::vector<std::string> key_types;  // empty: every type
  bool include_ttl = true;
};

struct RedisKeyBackupOutcome {
  std::uint64_t written = 0;
  std::uint64_t failed = 0;
  std::uint64_t file_size = 0;
};

// Throws AppError: BACKUP_001 (connection, SCAN, file), BACKUP_005 (cancelled).
RedisKeyBackupOutcome redis_key_backup(const RedisKeyBackupRequest& request, const RedisProgressSink& progress,
                                       const RedisCancelCheck& cancelled);

struct RedisKeyRestoreRequest {
  BackupConnection connection;  // on the logical database below
  RedisTlsFiles tls;
  unsigned database = 0;
  std::string input_path;
  bool restore_ttl = true;
  RedisConflictStrategy strategy = RedisConflictStrategy::Replace;
  bool flush_before = false;
};

struct RedisKeyRestoreOutcome {
  std::uint32_t total = 0;
  std::uint32_t restored = 0;
  std::uint32_t failed = 0;
  std::uint64_t file_size = 0;
  std::string warning;
};

// Throws AppError BACKUP_002 / BACKUP_005, with the partial-modification warning once the target
// was changed.
RedisKeyRestoreOutcome redis_key_restore(const RedisKeyRestoreRequest& request, const RedisProgressSink& progress,
                                         const RedisCancelCheck& cancelled);

std::optional<std::string> uncaptured_keys_warning(std::uint64_t failed);
std::string redis_restore_warning(bool flushed, std::uint64_t failed, std::uint64_t total);

}  // namespace qv::backup
