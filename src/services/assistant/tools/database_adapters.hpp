#pragma once
// The port implementations over the application's services: catalogue reads through the schema
// cache, statement runs through the engine's read-only execution (on the database a call names,
// through the lease the query service takes for it), Redis keys through the key
// browser and the Redis provider, MongoDB collections through shell texts. Immutable; shareable.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "services/assistant/tools/tool_ports.hpp"

namespace qv {
struct AppServices;
}

namespace qv::assistant {

// With a statement time-out the reads use it; without one each call takes the connection's
// (tool_read_time_limit). Plans and samples run in the engine's read-only mode where it has
// one, else as a tracked read cancelled on the server when the time runs out.
class DatabaseSchemaReader final : public SchemaReader {
 public:
  DatabaseSchemaReader(std::shared_ptr<const AppServices> services,
                       std::optional<std::chrono::milliseconds> statement_timeout = std::nullopt);

  std::vector<std::string> databases(const std::string& connection_id) const override;
  std::vector<TableEntry> tables(const std::string& connection_id,
                                 const std::optional<std::string>& database) const override;
  std::vector<TableDescription> table_columns(const std::string& connection_id,
                                              const std::optional<std::string>& database,
                                              const std::vector<std::string>& tables) const override;
  ExplainOutcome explain_plan(const std::string& connection_id, const std::optional<std::string>& database,
                              const std::string& statement) const override;
  std::vector<ColumnMatch> find_columns(const std::string& connection_id, const std::optional<std::string>& database,
                                        const std::string& pattern) const override;
  std::vector<Json> column_samples(const std::string& connection_id, const std::optional<std::string>& database,
                                   const std::string& table, const std::string& column,
                                   std::uint32_t limit) const override;

 private:
  std::chrono::milliseconds time_limit(const std::string& connection_id) const;

  std::shared_ptr<const AppServices> services_;
  std::optional<std::chrono::milliseconds> statement_timeout_;
};

// One read in the engine's read-only mode (else a tracked read) within the time limit, never
// more than limit rows read or returned; effective_limit is set when the rows reached it.
class DatabaseRunner final : public StatementRunner {
 public:
  DatabaseRunner(std::shared_ptr<const AppServices> services,
                 std::optional<std::chrono::milliseconds> statement_timeout = std::nullopt);
  ToolRowSet run(const std::string& connection_id, const std::optional<std::string>& database,
                 const std::string& statement, std::uint32_t limit, std::uint64_t max_bytes) const override;

 private:
  std::shared_ptr<const AppServices> services_;
  std::optional<std::chrono::milliseconds> statement_timeout_;
};

class RedisToolAdapter final : public RedisToolPort {
 public:
  explicit RedisToolAdapter(std::shared_ptr<const AppServices> services);
  KeyScanPage scan_keys(const std::string& connection_id, const std::optional<std::string>& database,
                        const std::string& pattern, const std::optional<std::string>& cursor,
                        std::uint32_t count) const override;
  KeyReading read_key(const std::string& connection_id, const std::optional<std::string>& database,
                      const std::string& key, std::uint64_t max_bytes) const override;

 private:
  std::shared_ptr<const AppServices> services_;
};

// max_time_ms, when set, bounds each command on the server.
class MongoToolAdapter final : public MongoToolPort {
 public:
  MongoToolAdapter(std::shared_ptr<const AppServices> services, std::optional<std::uint64_t> max_time_ms = std::nullopt);
  std::vector<std::string> collection_names(const std::string& connection_id,
                                            const std::optional<std::string>& database) const override;
  std::vector<Json> sample_collection(const std::string& connection_id, const std::optional<std::string>& database,
                                      const std::string& collection, std::uint32_t size) const override;
  std::vector<Json> find_in_collection(const std::string& connection_id, const std::optional<std::string>& database,
                                       const std::string& collection, const Json& filter,
                                       const std::optional<Json>& projection, std::uint32_t limit) const override;

 private:
  std::shared_ptr<const AppServices> services_;
  std::optional<std::uint64_t> max_time_ms_;
};

// The shell texts the adapter runs (a collection that is not a plain identifier is addressed
// through db.getCollection("...")).
std::string mongo_collection_ref(const std::string& collection);
std::string mongo_sample_text(const std::string& collection, std::uint32_t size, std::optional<std::uint64_t> max_time_ms);
std::string mongo_find_text(const std::string& collection, const Json& filter, const std::optional<Json>& projection,
                            std::uint32_t limit, std::optional<std::uint64_t> max_time_ms);
// Each row as a document: a lone cell as itself, otherwise column name to cell.
std::vector<Json> rows_to_documents(const QueryResult& result);
// The decimal cursor ("+" allowed), or none (a fresh scan) for anything else.
std::optional<std::uint64_t> parse_scan_cursor(const std::optional<std::string>& cursor);

}  // namespace qv::assistant
