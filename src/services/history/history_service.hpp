#pragma once
// The query history: reading, searching, pruning and summarising the rows of the store's
// history table, and storing an entry the window reports itself. Rows are written through the
// one history writer of the database service.
//
// Thread-safety: stateless over the shared store; every member may be called from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/database/execution_log.hpp"
#include "support/json.hpp"
#include "support/json_read.hpp"

namespace qv {

class AppDatabase;

// The window's form of one entry: optional keys left out; the id as decimal text.
Json history_entry_json(const HistoryRecord& record);

struct HistoryStatistics {
  std::int64_t total = 0;
  std::int64_t success = 0;
  std::int64_t error = 0;
  std::optional<double> avg_duration;
};
// totalQueries, successfulQueries, failedQueries, averageExecutionTime, totalExecutionTime.
Json to_json(const HistoryStatistics& stats);

// The "entry" of history_add_entry.
struct HistoryCreateRequest {
  std::string connection_id;
  std::string database;
  std::string query;
  std::optional<std::int64_t> execution_time;
  std::optional<std::int64_t> row_count;
  HistoryStatus status = HistoryStatus::Success;
  std::optional<std::string> error;
};
template <>
struct JsonReader<HistoryCreateRequest> {
  static HistoryCreateRequest read(const Json& v);
};

class HistoryService {
 public:
  explicit HistoryService(std::shared_ptr<AppDatabase> db) : db_(std::move(db)) {}

  std::optional<HistoryRecord> get(std::int64_t id);
  std::int64_t remove(std::int64_t id);
  // Newest first; SYS_004 for a limit beyond the signed 64-bit range. The first `skip` entries
  // are passed over; reading stops before the entry whose text takes the answer past
  // `max_bytes` (0: no bound).
  std::vector<HistoryRecord> list_by_connection(const std::string& connection_id, std::uint64_t limit,
                                                std::uint64_t max_bytes = 0, std::uint64_t skip = 0);
  std::vector<HistoryRecord> list_recent(std::uint64_t limit, std::uint64_t max_bytes = 0);
  std::int64_t clear_by_connection(const std::string& connection_id);
  HistoryStatistics statistics(const std::optional<std::string>& connection_id);
  // Stores the entry (no history-updated signal) and answers its form with the request's values.
  Json add_entry(const HistoryCreateRequest& request);
  // Newest `limit` entries of the connection whose text holds the term (Unicode lower case).
  // The entries whose statement holds `term` among the `limit` newest, bounded as the lists are.
  std::vector<HistoryRecord> search(const std::string& connection_id, const std::string& term, std::int64_t limit,
                                    std::uint64_t max_bytes = 0);
  // VALID_003 for an id that is not a decimal number; RES_001 when missing.
  void delete_entry(const std::string& id);

 private:
  std::shared_ptr<AppDatabase> db_;
};

}  // namespace qv
