#pragma once
// The exports that run inside a command's task (a query result to a file, a table, a database as
// SQL), each with a cancel state of its own, and the cancel that reaches them. Thread-safe:
// exports_cancel may run at any moment beside running exports.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "domain/database/statement_records.hpp"
#include "services/exports/export_writers.hpp"

namespace qv {

struct AppServices;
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

struct TableExportRequest {
  std::string connection_id;
  std::string database_name;
  std::string table;  // as the window names it (an engine may read a schema before a dot)
  ExportFormat format = ExportFormat::Csv;
  std::string file_path;
  std::optional<std::vector<FilterCondition>> filters;
  std::optional<CsvExportOptions> csv_options;
  bool include_schema = false;  // SQL files only: DROP TABLE IF EXISTS and the table's DDL first
  std::optional<std::vector<std::string>> selected_columns;  // never empty when present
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
// Whether a SQL export writes each INSERT on one line: clickhouse-client reads the data of an
// INSERT in a file of several statements up to the end of its line.
bool inserts_on_one_line(std::string_view display_name);
// Rows per export batch from the stored text: 1000 when absent or unreadable, else 100 to 50000.
std::size_t export_chunk_size(const std::optional<std::string>& text);
// Refuses a directory; creates a missing parent folder. Throws AppError (EXPORT_001).
void prepare_export_path(const std::filesystem::path& path);

// The cancel state of one export command (one table or several): its flag, and the statement it
// has in flight. `export_id` is the caller's name for it, if any.
struct ExportRun {
  std::optional<std::string> export_id;
  std::atomic<bool> cancel_requested{false};
  std::shared_ptr<CurrentQuerySlot> slot;
  bool cancelled() const { return cancel_requested.load(); }
};

class ExportService {
 public:
  ExportService(std::shared_ptr<DatabaseService> database, std::shared_ptr<QueryTracker> tracker);

  // An export command's run, known to cancel() for as long as the scope lives.
  class RunScope {
   public:
    RunScope(ExportService& service, std::optional<std::string> export_id);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
    ExportRun& run() { return *run_; }

   private:
    ExportService& service_;
    std::shared_ptr<ExportRun> run_;
  };

  // Throws AppError; a failed read removes the file this export created.
  void export_query(const QueryExportRequest& req, const ExportProgressCallback& progress, ExportRun& run);
  // One table through the statement its provider builds; the DDL and the row estimate come from
  // the catalogue. Throws AppError; a failed read removes the file this export began.
  void export_table(const AppServices& services, const TableExportRequest& req,
                    const ExportProgressCallback& progress, ExportRun& run);
  // Throws AppError; the file keeps what was written before a failure.
  void export_database(const DatabaseExportRequest& req, ExportRun& run);
  // Cancels the running exports named `export_id`, or every running export when none is given:
  // each one's flag is set and its statement in flight cancelled. Answers the CancelResult of the
  // newest of them that had a statement in flight; none when none had.
  std::optional<CancelResult> cancel(const std::optional<std::string>& export_id = std::nullopt);

 private:
  std::string display_name_of(const std::string& connection_id);
  // The engine's own SQL literal of a cell, where its row names one.
  CellLiteral cell_literal_of(const std::string& connection_id) const;
  // EXPORT_001 when `path` names the connection's own database file (or its journal, log ...).
  void refuse_own_database_file(const std::string& connection_id, const std::string& path);
  // One streamed read of the statement, tracked under a fresh query id and named in the run's slot.
  void stream_batches(const std::string& connection_id, const std::string& sql, ExportRun& run,
                      const std::function<void(QueryResult&)>& sink);
  // The statement through the format's writer, opened by the first batch; after_batch gets the
  // rows written so far. A failed read removes the file the writer began. Answers whether a batch
  // arrived (the writer is then finished).
  bool write_streamed(const std::string& connection_id, const std::string& sql, ExportFormat format,
                      const std::filesystem::path& path, ExportWriterSetup setup, ExportRun& run,
                      const std::function<void(std::uint64_t rows)>& after_batch);
  std::string table_statement(const TableExportRequest& req);
  // The statement that reads the table, and for a SQL file what its INSERTs leave out (generated
  // columns, identity values) and the engine's own cell literals, into `setup`.
  std::string table_read(const TableExportRequest& req, ExportWriterSetup& setup);

  std::shared_ptr<DatabaseService> database_;
  std::shared_ptr<QueryTracker> tracker_;
  std::mutex runs_mutex_;
  std::vector<std::shared_ptr<ExportRun>> runs_;  // oldest first
};

}  // namespace qv
