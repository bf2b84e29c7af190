#pragma once
// The ports through which the assistant's database tools reach a connection, and the records
// they answer. The tools never touch the pool, a provider or the schema cache themselves.
//
// Ports are immutable objects shared by a tool context; every operation may be called from any
// thread at once, blocks until done and throws AppError on failure.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/query_result.hpp"
#include "support/json.hpp"

namespace qv::assistant {

struct TableEntry {
  std::string name;
  std::optional<std::string> schema;
  std::string kind;  // "table" or "view"
};

struct ColumnDescription {
  std::string name;
  std::string data_type;
  bool nullable = true;
};

struct ForeignKeyDescription {
  std::vector<std::string> columns;
  std::string references_table;
  std::vector<std::string> references_columns;
};

struct TableDescription {
  std::string name;
  std::optional<std::string> schema;
  std::vector<ColumnDescription> columns;
  std::vector<std::string> primary_key;
  std::vector<ForeignKeyDescription> foreign_keys;
};

struct ColumnMatch {
  std::string table;
  std::optional<std::string> schema;
  std::string column;
  std::string data_type;
};

struct ExplainOutcome {
  std::string plan;
  std::vector<std::string> warnings;
};

// The rows of one statement run, the same shape whichever runner produced them.
struct ToolRowSet {
  std::vector<std::string> columns;
  std::vector<std::vector<Json>> rows;
  std::optional<std::uint32_t> effective_limit;  // set when the rows were cut at the limit
  std::uint64_t row_count = 0;
  bool cut_at_bytes = false;  // fewer rows were read than asked: more would not fit the answer
};

// Takes the result over: column names, the rows' cells, the limit when limit_hit.
ToolRowSet to_tool_rows(QueryResult result, bool limit_hit, std::uint32_t limit);

// Catalogue reads. An absent database means the connection's default.
class SchemaReader {
 public:
  virtual ~SchemaReader() = default;
  virtual std::vector<std::string> databases(const std::string& connection_id) const = 0;
  virtual std::vector<TableEntry> tables(const std::string& connection_id,
                                         const std::optional<std::string>& database) const = 0;
  virtual std::vector<TableDescription> table_columns(const std::string& connection_id,
                                                      const std::optional<std::string>& database,
                                                      const std::vector<std::string>& tables) const = 0;
  // The engine's plan of a statement that already passed the statement guard.
  virtual ExplainOutcome explain_plan(const std::string& connection_id, const std::optional<std::string>& database,
                                      const std::string& statement) const = 0;
  // Every column whose name holds the pattern, case-insensitively; unbounded.
  virtual std::vector<ColumnMatch> find_columns(const std::string& connection_id,
                                                const std::optional<std::string>& database,
                                                const std::string& pattern) const = 0;
  // Up to limit distinct values of one column. table and column are identifiers already checked
  // to hold only ASCII letters, digits, "_" and ".".
  virtual std::vector<Json> column_samples(const std::string& connection_id,
                                           const std::optional<std::string>& database, const std::string& table,
                                           const std::string& column, std::uint32_t limit) const = 0;
};

// Runs exactly the given text, at most limit rows coming back, and with max_bytes no more than
// an answer of that much JSON text can carry: the read holds a few times that at most and stops
// there, with fewer rows (cut_at_bytes). 0: the ceiling of one answer alone. An absent database
// means the connection's default.
class StatementRunner {
 public:
  virtual ~StatementRunner() = default;
  virtual ToolRowSet run(const std::string& connection_id, const std::optional<std::string>& database,
                         const std::string& statement, std::uint32_t limit, std::uint64_t max_bytes) const = 0;
};

// ---- Redis ----

struct ScannedKey {
  std::string name;
  std::string key_type;  // "unknown" when the server gave no type
  std::optional<std::int64_t> ttl_seconds;
};

struct KeyScanPage {
  std::vector<ScannedKey> keys;
  std::optional<std::string> next_cursor;  // decimal; absent once the scan is complete
};

struct KeyReading {
  std::string key;
  std::string key_type;
  Json value;  // null for a missing key or a type that is not read
  bool truncated = false;  // the value was cut at the ceiling of one answer
};

class RedisToolPort {
 public:
  virtual ~RedisToolPort() = default;
  virtual KeyScanPage scan_keys(const std::string& connection_id, const std::optional<std::string>& database,
                                const std::string& pattern, const std::optional<std::string>& cursor,
                                std::uint32_t count) const = 0;
  // The value read no further than an answer of `max_bytes` of JSON text holds (0: the ceiling
  // of one answer; the ceiling bounds it too).
  virtual KeyReading read_key(const std::string& connection_id, const std::optional<std::string>& database,
                              const std::string& key, std::uint64_t max_bytes) const = 0;
};

// ---- MongoDB ----

// Collection names reach these operations already checked (ASCII letters, digits, "_", "." and
// "-", no "system." prefix).
class MongoToolPort {
 public:
  virtual ~MongoToolPort() = default;
  virtual std::vector<std::string> collection_names(const std::string& connection_id,
                                                    const std::optional<std::string>& database) const = 0;
  virtual std::vector<Json> sample_collection(const std::string& connection_id,
                                              const std::optional<std::string>& database,
                                              const std::string& collection, std::uint32_t size) const = 0;
  virtual std::vector<Json> find_in_collection(const std::string& connection_id,
                                               const std::optional<std::string>& database,
                                               const std::string& collection, const Json& filter,
                                               const std::optional<Json>& projection,
                                               std::uint32_t limit) const = 0;
};

// ---- approved writes (supplied by the MCP server) ----

struct ApprovedWriteResult {
  std::optional<std::uint64_t> rows_affected;  // absent where the server reported none
  std::vector<std::string> columns;
  std::vector<std::vector<Json>> rows;
};

class ApprovedWriter {
 public:
  virtual ~ApprovedWriter() = default;
  virtual ApprovedWriteResult write(const std::string& connection_id, const std::optional<std::string>& database,
                                    const std::string& statement, std::uint32_t limit) const = 0;
};

}  // namespace qv::assistant

namespace qv::assistant {
// The statement column_samples runs: "SELECT DISTINCT {column} FROM {table}", both inserted as
// given (the callers check them first).
std::string sample_values_statement(const std::string& table, const std::string& column);
}  // namespace qv::assistant
