#pragma once
// Store access of `backup_history`: one row per backup or restore run that reached its client,
// and the list of rows newest first. Each operation holds the store lock once (the writer for
// its one short transaction).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace qv {

class AppDatabase;

struct BackupHistoryRow {
  std::string id;
  std::string connection_id;
  std::string connection_name;
  std::string database_type;
  std::string operation;  // "backup" or "restore"
  std::string file_path;
  std::optional<std::int64_t> file_size;
  std::int64_t duration_ms = 0;
  std::string status;  // "success", "partial", "cancelled", "failed"
  std::optional<std::string> error_message;
  std::string created_at;
};

// {id, connectionId, connectionName, databaseType, operation, filePath, fileSize?, durationMs,
// status, errorMessage?, createdAt}.
Json to_json(const BackupHistoryRow& row);

class BackupHistoryRepository {
 public:
  explicit BackupHistoryRepository(std::shared_ptr<AppDatabase> db) : db_(std::move(db)) {}

  // "BEGIN DEFERRED", one INSERT, "COMMIT". TX_002 / TX_003 for the transaction, SYS_003
  // "Failed to save backup history: ..." for the insert (rolled back).
  void record(const BackupHistoryRow& row) const;

  // Newest first (by created_at), at most `limit` rows, of one connection or of all. SYS_003
  // "Query prepare failed: ...", "Query failed: ..." or "Row mapping failed: ..."; never a
  // partial list. error_message is returned as stored (callers redact).
  std::vector<BackupHistoryRow> list(const std::optional<std::string>& connection_id, std::uint32_t limit) const;

 private:
  std::shared_ptr<AppDatabase> db_;
};

}  // namespace qv
