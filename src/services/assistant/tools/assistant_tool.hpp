#pragma once
// The database tools an AI model may call on one saved connection: the tool interface, the
// registry of an engine's tools, the per-engine profile and the context a run is given. The
// in-app assistant and the MCP server use them alike.
//
// Tools, registries and contexts are immutable once built and may be shared between threads;
// runs of different calls may proceed at once on one context. A run never throws: every failure
// is an error output.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connections/database_type.hpp"
#include "providers/ai/ai_records.hpp"
#include "providers/database/common/engine_info.hpp"
#include "services/assistant/tools/tool_ports.hpp"
#include "support/json.hpp"
#include "support/sql/dialect.hpp"
#include "support/sql/lexer.hpp"

namespace qv {
struct AppServices;
}

namespace qv::assistant {

using ai::ToolDefinition;
using ai::ToolResultContent;

struct ToolOutput {
  ToolResultContent content;
  bool is_error = false;
};

// An error output carrying the message as text.
ToolOutput tool_error(std::string message);
// A success output carrying the JSON value.
ToolOutput tool_json(Json value);

// What a run gets for one connection. Shared read-only by every run of its life.
struct ToolContext {
  std::string connection_id;
  std::optional<std::string> database;  // used when a call names none
  std::shared_ptr<const StatementRunner> runner;
  std::shared_ptr<const SchemaReader> schema;
  std::shared_ptr<const MongoToolPort> mongo;   // document family only
  std::shared_ptr<const RedisToolPort> redis;   // key_value family only
  std::shared_ptr<const ApprovedWriter> approved_writer;  // set by the MCP server for an approved write
  DatabaseType database_type = DatabaseType::Postgresql;
  // How the connection's server reads literals, for the statement guard (unknown: fail-closed on
  // a literal whose end depends on it).
  sql::LexOptions sql_lex;
  // The most JSON text the call's answer carries (the MCP server's response limit); 0: the
  // ceiling of one answer alone. A tool reads no more than it can answer.
  std::uint64_t max_answer_bytes = 0;
};

class AssistantTool {
 public:
  virtual ~AssistantTool() = default;
  virtual std::string_view name() const = 0;
  // Built afresh on every call.
  virtual ToolDefinition definition() const = 0;
  // The text the MCP server shows in place of the definition's description. Default: none.
  virtual std::optional<std::string_view> mcp_description() const { return std::nullopt; }
  // Why the arguments are unacceptable; none when acceptable. Default: none.
  virtual std::optional<std::string> validate_arguments(const Json& args) const {
    (void)args;
    return std::nullopt;
  }
  // Reads through the engine (a statement, documents, a key's value) rather than the catalogue.
  virtual bool reads_data() const = 0;
  virtual bool can_write() const = 0;
  // Never throws.
  virtual ToolOutput run(const Json& args, const ToolContext& context) const = 0;
};

// Each engine's row names its family (providers/database/common/engine_info.hpp).
using ::qv::ToolFamily;
// "sql", "document", "key_value", "unsupported".
std::string_view tool_family_name(ToolFamily family);

struct EngineProfile {
  std::optional<std::string_view> caveat;  // why data-reading tools cannot be trusted here
  std::string_view display_name;
  ParserDialect sql_dialect = ParserDialect::None;  // None: no SQL guard
  ToolFamily tool_family = ToolFamily::Unsupported;
  bool builds_redis_tls = false;
  bool builds_postgres_tls = false;
};

// The kind's assistant profile, read from its engine row.
EngineProfile engine_profile(DatabaseType type);

// Ordered by name, byte-wise; inserting a present name replaces the entry.
using ToolRegistry = std::map<std::string, std::shared_ptr<const AssistantTool>, std::less<>>;

ToolRegistry build_tool_registry(ToolFamily family);
// The thirteen tools of the sql, document and key_value families; built once, kept for the
// process's life.
const ToolRegistry& all_tools_registry();
// One definition per entry, in name order.
std::vector<ToolDefinition> list_tool_definitions(const ToolRegistry& registry);
// The tool of that name, or null.
std::shared_ptr<const AssistantTool> find_tool(const ToolRegistry& registry, std::string_view name);

// The context of a connection: the statement runner and schema reader over the services, and the
// Redis or MongoDB port of the engine's family. Reads run in the engine's read-only mode where it
// has one, within the connection's query time-out (60 s without one). No failure.
ToolContext build_tool_context(std::shared_ptr<const AppServices> services, std::string connection_id,
                               DatabaseType database_type, std::optional<std::string> database);

// The database stored in the saved connection's configuration; none when it has none or no
// connection has the id. Throws AppError on a store failure.
std::optional<std::string> connection_default_database(const AppServices& services,
                                                       const std::string& connection_id);

// How the open connection's server reads literals (DatabaseProvider::sql_lex_options); unknown
// when it is not open or on any failure.
sql::LexOptions connection_sql_lex_options(const AppServices& services, const std::string& connection_id);

// The time limit of the reads the tools run on the connection: its query time-out in seconds,
// else 60 s. Store failures give the default.
std::chrono::milliseconds tool_read_time_limit(const AppServices& services, const std::string& connection_id);

}  // namespace qv::assistant
