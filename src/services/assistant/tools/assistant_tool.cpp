/*
 * Builds what an AI model's database tools need: the registry of tools for an engine family, the
 * context a run works with, and the helpers that read arguments and shape answers. The engine's
 * row decides the family through `engine_profile`, and the family picks both the tools registered
 * and the Redis or MongoDB port put into the context, so the two must stay in step. Argument
 * helpers treat a missing or ill-typed member as absent and leave the fallback to the caller.
 * `run_port` turns whatever a call throws into an error output. The per-connection lookups at the
 * end prefer what an open connection reports and never open one themselves.
 */
#include "services/assistant/tools/assistant_tool.hpp"

#include "providers/database/factory/engine_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "repositories/connections/connections_repository.hpp"
#include "services/app_services.hpp"
#include "services/database/database_service.hpp"
#include "services/assistant/tools/database_adapters.hpp"
#include "services/assistant/tools/tool_args.hpp"

namespace qv::assistant {

ToolOutput tool_error(std::string message) {
  ToolOutput out;
  out.content.kind = ToolResultContent::Kind::Text;
  out.content.text = std::move(message);
  out.is_error = true;
  return out;
}

ToolOutput tool_json(Json value) {
  ToolOutput out;
  out.content.kind = ToolResultContent::Kind::Json;
  out.content.json = std::move(value);
  return out;
}

// Returns a pointer into `args`, so it is valid only while `args` lives unchanged. A member
// present as JSON null gives a non-null pointer, which is why callers still check the type.
const Json* arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> string_arg(const Json& args, std::string_view key) {
  const Json* v = arg(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key) {
  const Json* v = arg(args, key);
  if (v == nullptr) return std::nullopt;
  // The unsigned test comes first because an unsigned number also counts as an integer, and one
  // above the signed range would come out wrong through `std::int64_t`. Negative numbers,
  // fractions and numeric strings give none.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    std::int64_t n = v->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::uint32_t clamped_count(const Json& args, std::string_view key, std::uint32_t min, std::uint32_t max,
                            std::uint32_t fallback) {
  // The comparison is made in 64 bits, before narrowing, so a huge count cannot wrap into range.
  // With min 1, max 100 and fallback 20, 0 gives 1 and 500 gives 100, while -3 reads as absent and
  // gives 20.
  std::optional<std::uint64_t> n = count_arg(args, key);
  if (!n) return fallback;
  if (*n < min) return min;
  if (*n > max) return max;
  return static_cast<std::uint32_t>(*n);
}

// The call's own database wins; a value that is not a string is passed over and the context's
// database is used.
std::optional<std::string> database_arg(const Json& args, const ToolContext& context) {
  if (std::optional<std::string> db = string_arg(args, "database")) return db;
  return context.database;
}

Json database_property() {
  Json p = Json::object();
  p["type"] = "string";
  p["description"] = "Database name. Omit to use connection default.";
  return p;
}

std::string port_failure(std::string_view tool, const AppError& error) {
  return std::string(tool) + " failed [" + error.code() + "]: " + error.message();
}

ToolOutput run_port(std::string_view tool, const std::function<ToolOutput()>& call) {
  // `AppError` is caught first so that its own code reaches the model; other exceptions are
  // reported under SYS_003. A failure reads like "list_tables failed [SYS_003]: ...".
  try {
    return call();
  } catch (const AppError& e) {
    return tool_error(port_failure(tool, e));
  } catch (const std::exception& e) {
    return tool_error(port_failure(tool, make_app_error(ErrorCode::SYS_003, e.what())));
  } catch (...) {
    return tool_error(port_failure(tool, app_error_from_code(ErrorCode::SYS_003)));
  }
}

Json input_schema(Json properties, std::initializer_list<std::string_view> required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // `required` is left out altogether when no property is mandatory, rather than written as an
  // empty array.
  if (required.size() > 0) {
    Json names = Json::array();
    for (std::string_view r : required) names.push_back(r);
    schema["required"] = std::move(names);
  }
  schema["additionalProperties"] = false;
  return schema;
}

std::string_view tool_family_name(ToolFamily family) {
  switch (family) {
    case ToolFamily::Sql: return "sql";
    case ToolFamily::Document: return "document";
    case ToolFamily::KeyValue: return "key_value";
    case ToolFamily::Unsupported: break;
  }
  return "unsupported";
}

EngineProfile engine_profile(DatabaseType type) {
  const EngineInfo& engine = engine_for(type);
  const AssistantProfile& row = engine.assistant;
  EngineProfile p;
  // An empty caveat in the row becomes none, so callers can test for its presence alone.
  if (!row.caveat.empty()) p.caveat = row.caveat;
  p.display_name = row.display_name;
  p.tool_family = row.tool_family;
  // For the other families the dialect stays None, which means there is no SQL guard.
  if (row.tool_family == ToolFamily::Sql) p.sql_dialect = engine.parser_dialect;
  p.builds_redis_tls = row.builds_redis_tls;
  p.builds_postgres_tls = row.builds_postgres_tls;
  return p;
}

namespace {

void insert(ToolRegistry& registry, std::shared_ptr<const AssistantTool> tool) {
  // The name is copied out while `tool` is still held, since `tool` is moved from on the next
  // line.
  std::string name(tool->name());
  registry.insert_or_assign(std::move(name), std::move(tool));
}

}  // namespace

// Document and key-value tools belong here only under the family for which `build_tool_context`
// fills the matching port.
ToolRegistry build_tool_registry(ToolFamily family) {
  ToolRegistry r;
  switch (family) {
    case ToolFamily::Sql:
      insert(r, make_get_current_database());
      insert(r, make_list_databases());
      insert(r, make_list_tables());
      insert(r, make_get_table_schema());
      insert(r, make_search_columns());
      insert(r, make_get_sample_values());
      insert(r, make_explain_statement());
      insert(r, make_execute_statement());
      break;
    case ToolFamily::Document:
      insert(r, make_get_current_database());
      insert(r, make_list_collections());
      insert(r, make_sample_documents());
      insert(r, make_find_documents());
      break;
    case ToolFamily::KeyValue:
      insert(r, make_get_current_database());
      insert(r, make_list_keys());
      insert(r, make_get_key());
      break;
    case ToolFamily::Unsupported: break;
  }
  return r;
}

const ToolRegistry& all_tools_registry() {
  // A local static is initialised once, even when several threads arrive together. The families
  // bring 8, 4 and 3 tools; `get_current_database` is in each of them and merges into one entry,
  // which leaves 13.
  static const ToolRegistry merged = [] {
    ToolRegistry r;
    for (ToolFamily f : {ToolFamily::Sql, ToolFamily::Document, ToolFamily::KeyValue}) {
      for (auto& [name, tool] : build_tool_registry(f)) r.insert_or_assign(name, tool);
    }
    return r;
  }();
  return merged;
}

std::vector<ToolDefinition> list_tool_definitions(const ToolRegistry& registry) {
  std::vector<ToolDefinition> out;
  out.reserve(registry.size());
  for (const auto& [name, tool] : registry) out.push_back(tool->definition());
  return out;
}

std::shared_ptr<const AssistantTool> find_tool(const ToolRegistry& registry, std::string_view name) {
  // The map's transparent comparison looks the view up without building a string.
  auto it = registry.find(name);
  return it == registry.end() ? nullptr : it->second;
}

ToolContext build_tool_context(std::shared_ptr<const AppServices> services, std::string connection_id,
                               DatabaseType database_type, std::optional<std::string> database) {
  ToolContext c;
  const ToolFamily family = engine_profile(database_type).tool_family;
  if (family == ToolFamily::KeyValue) c.redis = std::make_shared<RedisToolAdapter>(services);
  if (family == ToolFamily::Document) c.mongo = std::make_shared<MongoToolAdapter>(services);
  // Only engines with the MySQL dialect are asked how they read literals; for the rest `sql_lex`
  // keeps its defaults.
  if (engine_profile(database_type).sql_dialect == ParserDialect::MySql) {
    c.sql_lex = connection_sql_lex_options(*services, connection_id);
  }
  c.runner = std::make_shared<DatabaseRunner>(services);
  // `services` and `connection_id` are moved from only here and below, after the adapters and the
  // literal lookup above have used them.
  c.schema = std::make_shared<DatabaseSchemaReader>(std::move(services));
  c.connection_id = std::move(connection_id);
  c.database = std::move(database);
  c.database_type = database_type;
  return c;
}

sql::LexOptions connection_sql_lex_options(const AppServices& services, const std::string& connection_id) {
  try {
    // Only an open connection says; opening one here is not the context's business.
    ProviderHandle handle = services.database->pool()->current_provider(connection_id);
    if (!handle) return {};
    ProviderGuard provider = handle->lock();
    return provider->sql_lex_options();
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::string> connection_default_database(const AppServices& services,
                                                       const std::string& connection_id) {
  // The database and time-out are no secrets: the stored row is enough.
  ConnectionsRepository repo(services.db, nullptr);
  std::optional<Connection> found = repo.find_stored(connection_id);
  if (!found) return std::nullopt;
  // The stored row is read outside the `try`, so a store failure reaches the caller. Failures of
  // the live lookup do not: a closed connection, an exception or a provider without a current
  // database falls through to the stored value.
  if (engine_profile(found->type).tool_family == ToolFamily::KeyValue) {
    // A key-value store works in the database its connection selected when it opened (an
    // option of the connection, not its `database`), as its console does.
    try {
      ProviderHandle handle = services.database->pool()->current_provider(connection_id);
      if (handle) {
        ProviderGuard provider = handle->lock();
        if (std::optional<std::string> current = provider->current_database()) return current;
      }
    } catch (const std::exception&) {
    }
  }
  return found->config.database;
}

std::chrono::milliseconds tool_read_time_limit(const AppServices& services, const std::string& connection_id) {
  constexpr std::chrono::milliseconds kDefault{60000};
  try {
    ConnectionsRepository repo(services.db, nullptr);
    std::optional<Connection> found = repo.find_stored(connection_id);
    // A missing, zero or negative time-out gives the default of 60000 ms; a stored 30 gives 30
    // seconds.
    if (found && found->config.query_timeout && *found->config.query_timeout > 0) {
      return std::chrono::seconds(*found->config.query_timeout);
    }
  } catch (const std::exception&) {
  }
  return kDefault;
}

}  // namespace qv::assistant
