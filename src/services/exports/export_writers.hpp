#pragma once
// The export file formats: the option records, the streaming writers fed one row batch at a time,
// and the text forms of a cell (CSV, XLSX) and of a SQL literal. A writer belongs to one export
// and is used from one thread; it reads the shared cancel flag without a lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/query_result.hpp"
#include "providers/database/common/engine_info.hpp"
#include "support/files/staged_file.hpp"
#include "support/json.hpp"
#include "support/sql/dialect.hpp"

namespace qv {

enum class ExportFormat : std::uint8_t { Csv = 0, Json = 1, Sql = 2, Excel = 3 };

// Lower-cased first: "csv", "json", "sql", "excel"; anything else is none.
std::optional<ExportFormat> parse_export_format(std::string_view text);
// "csv", "json", "sql", "xlsx".
std::string_view export_extension(ExportFormat format);

struct CsvExportOptions {
  std::optional<std::string> delimiter;
  std::optional<std::string> quote_char;
  std::optional<std::string> line_break;
  std::optional<bool> include_headers;
};

// An object by key or an array by position; none when the value does not read.
std::optional<CsvExportOptions> read_csv_export_options(const Json& value);

struct CsvSettings {
  char delimiter = ',';
  char quote = '"';
  std::string terminator = "\r\n";
  bool header = true;
};
CsvSettings resolve_csv_settings(const std::optional<CsvExportOptions>& options);

// The text of a value in a CSV field or an XLSX text cell.
std::string cell_text(const Json& value);
// One value as a literal the dialect reads back as the same value.
std::string sql_literal(const Json& value, SqlDialect dialect);
// A name fit for a "-- " comment line: control characters become blanks.
std::string comment_safe(std::string_view text);
// A name fit as one file-name component: separators, NUL and control characters become "_",
// and a name of dots only ("", ".", "..") becomes "export".
std::string file_name_component(std::string_view name);

// For each header column, the position of the first batch column of the same name.
std::vector<std::optional<std::size_t>> map_columns_by_name(const std::vector<std::string>& header,
                                                            const std::vector<ColumnDescriptor>& columns);

struct ExportWriterSetup {
  std::vector<ColumnDescriptor> columns;        // CSV and XLSX: the header
  std::optional<CsvExportOptions> csv_options;  // CSV
  std::string table_name = "query_result";      // SQL: the INSERT target
  SqlDialect dialect = SqlDialect::Generic;     // SQL
  bool inserts_on_one_line = false;             // SQL: the rows of an INSERT on its own line
  std::optional<std::string> ddl;               // SQL: written after a DROP TABLE IF EXISTS
  // SQL: the table's columns the engine computes (generated), left out of the INSERTs, and
  // whether the table has a column the engine fills unless told otherwise (PostgreSQL's identity
  // ALWAYS): the INSERTs then say OVERRIDING SYSTEM VALUE.
  std::vector<std::string> generated_columns;
  // By position, the result columns that are generated columns of a table (a query's export).
  std::vector<bool> generated_positions;
  bool overriding_system_value = false;
  // SQL: the engine's own literal of a cell by its column's type text, where the engine writes
  // one (ClickHouse arrays, tuples, maps); none leaves the cell to the dialect's literal.
  CellLiteral cell_literal = nullptr;
};

class ExportWriter {
 public:
  virtual ~ExportWriter() = default;
  // Throws AppError; QUERY_002 when the cancel flag is found set before a row (or a SQL group).
  virtual void write_batch(const QueryResult& batch, const std::atomic<bool>& cancel) = 0;
  // Completes the file. Throws AppError.
  virtual void finish() = 0;
};

class ExportFile;

// The statements a SQL file begins with for the dialect's client to read the rest as written.
std::string_view sql_file_preamble(SqlDialect dialect);

// The INSERT statements of one table's rows, batch by batch, into a file of the caller's: at most
// 1000 rows a statement, the generated columns left out.
class SqlInserts {
 public:
  // `target`: the table as the statements name it, qualified and quoted.
  SqlInserts(std::string target, const ExportWriterSetup& setup);
  // Throws AppError; QUERY_002 when the cancel flag is found set before a statement.
  void write_batch(ExportFile& file, const QueryResult& batch, const std::atomic<bool>& cancel);
  const std::string& target() const { return target_; }

 private:
  std::string target_;
  SqlDialect dialect_;
  bool one_line_;
  std::vector<std::string> generated_;
  std::vector<bool> generated_positions_;
  bool overriding_;
  CellLiteral literal_;
};

// CSV, JSON and SQL create the file here; XLSX when it is finished. Throws AppError (EXPORT_001).
std::unique_ptr<ExportWriter> open_export_writer(ExportFormat format, const std::filesystem::path& path,
                                                 const ExportWriterSetup& setup);

// The file of a result without rows: opened with the setup's columns and finished at once.
void write_empty_export(ExportFormat format, const std::filesystem::path& path, const ExportWriterSetup& setup);

// The mode of an export file: 0666 before the umask.
inline constexpr unsigned kExportFileMode = 0666;

// Writes text through a buffer into a new file beside the target (0666 before the umask), which
// takes the target's place on close(); dropped before then, it is removed and an earlier file at
// the target stays exactly as it was. Errors are EXPORT_001.
class ExportFile {
 public:
  // Refuses a target that is empty, a folder, a FIFO or a device. Throws AppError with `prefix`
  // before the system's text.
  ExportFile(const std::filesystem::path& path, std::string_view prefix = "");
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;
  void write(std::string_view text);
  void flush();
  // Completes the file and puts it in the target's place.
  void close();

 private:
  std::string target_;
  std::optional<StagedFile> staged_;
};

// Refuses an export target before anything runs: EXPORT_001 "Export path is empty", the
// program's own files (refuse_program_file), "Export path is a directory: {path}", "Export path is
// not a regular file: {path}" (a FIFO, a device).
void refuse_export_target(const std::filesystem::path& path);

}  // namespace qv
