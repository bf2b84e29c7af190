#pragma once
// The export state of the application (one cancel flag and one current-query slot for every
// export) and the exports that run inside a command's task: a query result to a file, and a
// database as SQL. Thread-safe: exports_cancel may run at any moment beside a running export.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "services/exports/export_writers.hpp"

namespace qv {

class DatabaseService;
class QueryTracker;
struct CurrentQuerySlot;


struct ExportProgressEvent {
  std::uint64_t rows_exported = 0;
  std::uint64_t total_rows = 0;
  std::string table_name;
};
Json to_json(const ExportProgressEvent& event);
using ExportProgressCallback = std::function<void(const ExportProgressEvent&)>;

struct QueryExportRequest {
  std::string connection_id;
  std::string query;
  std::string database_name;
  ExportFormat format = ExportFormat::Csv;
  std::string file_path;
  std::optional<CsvExportOptions> csv_options;
  std::optional<std::string> sql_table_name;
};

struct DatabaseExportRequest {
  std::string connection_id;
  std::string database_name;
  std::string file_path;
  std::optional<std::vector<std::string>> include_tables;
  std::vector<std::string> exclude_tables;
  bool include_data = true;
  bool include_schema = true;
};

// Exact display names; any other text is generic.
SqlDialect sql_dialect_for_display_name(std::string_view display_name);
// Rows per export batch from the stored text: 1000 when absent or unreadable, else 100 to 50000.
std::size_t export_chunk_size(const std::optional<std::string>& text);
// Refuses a directory; creates a missing parent folder. Throws AppError (EXPORT_001).
void prepare_export_path(const std::filesystem::path& path);

class ExportService {
 public:
  ExportService(std::shared_ptr<DatabaseService> database, std::shared_ptr<QueryTracker> tracker);

  // Throws AppError; a failed read removes the file this export created.
  void export_query(const QueryExportRequest& req, const ExportProgressCallback& progress);
  // Throws AppError; the file keeps what was written before a failure.
  void export_database(const DatabaseExportRequest& req);
  // Sets the flag and cancels the statement the slot names; none when no statement is named.
  std::optional<CancelResult> cancel();

  bool cancel_requested() const { return cancel_requested_.load(); }

 private:
  std::string display_name_of(const std::string& connection_id);
  // One streamed read of the statement, tracked under a fresh query id and named in the slot.
  void stream_batches(const std::string& connection_id, const std::string& sql,
                      const std::function<void(QueryResult&)>& sink);

  std::shared_ptr<DatabaseService> database_;
  std::shared_ptr<QueryTracker> tracker_;
  std::shared_ptr<CurrentQuerySlot> slot_;
  std::atomic<bool> cancel_requested_{false};
};

}  // namespace qv
