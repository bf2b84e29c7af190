// The tool registry, engine profiles, definitions and the argument checks that need no database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/assistant/tools/assistant_tool.hpp"

namespace qv::assistant {
namespace {

std::vector<std::string> names(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const ToolDefinition& d : defs) out.push_back(d.name);
  return out;
}

TEST(ToolRegistryTest, EachFamilyListsItsToolsInNameOrder) {
  EXPECT_EQ(names(list_tool_definitions(build_tool_registry(ToolFamily::Sql))),
            (std::vector<std::string>{"execute_statement", "explain_statement", "get_current_database",
                                      "get_sample_values", "get_table_schema", "list_databases", "list_tables",
                                      "search_columns"}));
  EXPECT_EQ(names(list_tool_definitions(build_tool_registry(ToolFamily::Document))),
            (std::vector<std::string>{"find_documents", "get_current_database", "list_collections",
                                      "sample_documents"}));
  EXPECT_EQ(names(list_tool_definitions(build_tool_registry(ToolFamily::KeyValue))),
            (std::vector<std::string>{"get_current_database", "get_key", "list_keys"}));
  EXPECT_TRUE(build_tool_registry(ToolFamily::Unsupported).empty());
  EXPECT_EQ(names(list_tool_definitions(all_tools_registry())),
            (std::vector<std::string>{"execute_statement", "explain_statement", "find_documents",
                                      "get_current_database", "get_key", "get_sample_values", "get_table_schema",
                                      "list_collections", "list_databases", "list_keys", "list_tables",
                                      "sample_documents", "search_columns"}));
  EXPECT_EQ(&all_tools_registry(), &all_tools_registry());
}

TEST(ToolRegistryTest, FlagsAndOwnOperationsFollowTheTable) {
  struct Row {
    const char* name;
    bool reads_data;
    bool can_write;
    bool mcp_description;
  };
  const Row rows[] = {
      {"get_current_database", false, false, false}, {"list_databases", false, false, false},
      {"list_tables", false, false, false},          {"get_table_schema", false, false, false},
      {"search_columns", false, false, false},       {"get_sample_values", true, false, false},
      {"explain_statement", true, false, false},     {"execute_statement", true, true, true},
      {"list_collections", false, false, false},     {"sample_documents", true, false, false},
      {"find_documents", true, false, false},        {"list_keys", false, false, false},
      {"get_key", true, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto tool = find_tool(all_tools_registry(), r.name);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->name(), r.name);
    EXPECT_EQ(tool->definition().name, r.name);
    EXPECT_EQ(tool->reads_data(), r.reads_data);
    EXPECT_EQ(tool->can_write(), r.can_write);
    EXPECT_EQ(tool->mcp_description().has_value(), r.mcp_description);
    EXPECT_EQ(tool->validate_arguments(Json{{"filter", Json{{"$where", "1"}}}}).has_value(),
              std::string(r.name) == "find_documents");
  }
  EXPECT_EQ(find_tool(all_tools_registry(), "drop_everything"), nullptr);
  std::string mcp(*find_tool(all_tools_registry(), "execute_statement")->mcp_description());
  EXPECT_NE(mcp.find("waits up to 45 s"), std::string::npos);
}

TEST(ToolRegistryTest, InputSchemasKeepTheirKeyOrder) {
  const ToolRegistry& all = all_tools_registry();
  EXPECT_EQ(find_tool(all, "get_current_database")->definition().input_schema.dump(),
            R"({"type":"object","properties":{"database":{"type":"string","description":"Database name. Omit )"
            R"(to use connection default."}},"additionalProperties":false})");
  EXPECT_EQ(find_tool(all, "get_table_schema")->definition().input_schema.dump(),
            R"({"type":"object","properties":{"tables":{"type":"array","items":{"type":"string"},"minItems":1,)"
            R"("maxItems":20,"description":"Table names to inspect. Case-insensitive match."},"database":{"type":)"
            R"("string","description":"Database name. Omit to use connection default."}},"required":["tables"],)"
            R"("additionalProperties":false})");
  EXPECT_EQ(find_tool(all, "execute_statement")->definition().input_schema["properties"]["limit"].dump(),
            R"({"type":"integer","minimum":1,"maximum":1000,"description":"Max rows to return. Defaults to 100."})");
  EXPECT_EQ(find_tool(all, "find_documents")->definition().input_schema["required"].dump(),
            R"(["collection","filter"])");
  EXPECT_EQ(find_tool(all, "list_keys")->definition().input_schema.dump(),
            R"({"type":"object","properties":{"pattern":{"type":"string","description":"Glob pattern (* matches )"
            R"(anything). Default `*` (all keys)."},"cursor":{"type":"string","description":"Continuation cursor )"
            R"(from a previous `list_keys` call's `next_cursor`. Omit (or pass empty) to start a fresh scan."},)"
            R"("limit":{"type":"integer","minimum":1,"maximum":500,"description":"Per-page `COUNT` hint (Redis )"
            R"(treats it as approximate). Default 50."},"database":{"type":"string","description":"Database )"
            R"(name. Omit to use connection default."}},"additionalProperties":false})");
  for (const auto& [name, tool] : all) {
    SCOPED_TRACE(name);
    const std::string description = tool->definition().description;
    EXPECT_GT(description.size(), 80u);
    // Every tool reads a connection, so every one takes the database the call names.
    EXPECT_TRUE(tool->definition().input_schema["properties"].contains("database"));
  }
  EXPECT_EQ(find_tool(all, "execute_statement")->definition().description.rfind("VALIDATION-ONLY:", 0), 0u);
  EXPECT_EQ(find_tool(all, "find_documents")->definition().description.rfind("VALIDATION-ONLY:", 0), 0u);
  EXPECT_EQ(find_tool(all, "get_key")->definition().description.rfind("VALIDATION-ONLY:", 0), 0u);
}

TEST(EngineProfileTest, ProfilesFollowTheEngineTable) {
  struct Row {
    DatabaseType type;
    const char* display;
    ParserDialect dialect;
    ToolFamily family;
    bool redis_tls;
    bool pg_tls;
    bool caveat;
  };
  const Row rows[] = {
      {DatabaseType::Postgresql, "PostgreSQL", ParserDialect::PostgreSql, ToolFamily::Sql, false, true, false},
      {DatabaseType::Cockroachdb, "CockroachDB", ParserDialect::PostgreSql, ToolFamily::Sql, false, true, false},
      {DatabaseType::Redshift, "Amazon Redshift", ParserDialect::PostgreSql, ToolFamily::Sql, false, true, false},
      {DatabaseType::Mysql, "MySQL", ParserDialect::MySql, ToolFamily::Sql, false, false, false},
      {DatabaseType::Mariadb, "MariaDB", ParserDialect::MySql, ToolFamily::Sql, false, false, false},
      {DatabaseType::Sqlite, "SQLite", ParserDialect::Sqlite, ToolFamily::Sql, false, false, false},
      {DatabaseType::Mssql, "SQL Server", ParserDialect::SqlServer, ToolFamily::Sql, false, false, false},
      {DatabaseType::Oracle, "Oracle", ParserDialect::Oracle, ToolFamily::Sql, false, false, true},
      {DatabaseType::Redis, "Redis", ParserDialect::None, ToolFamily::KeyValue, true, false, false},
      {DatabaseType::Mongodb, "MongoDB", ParserDialect::None, ToolFamily::Document, false, false, false},
      {DatabaseType::Clickhouse, "ClickHouse", ParserDialect::ClickHouse, ToolFamily::Sql, false, false, false},
      {DatabaseType::Cassandra, "connected", ParserDialect::None, ToolFamily::Unsupported, false, false, false},
      {DatabaseType::Influxdb, "connected", ParserDialect::None, ToolFamily::Unsupported, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.display);
    EngineProfile p = engine_profile(r.type);
    EXPECT_EQ(p.display_name, r.display);
    EXPECT_EQ(p.sql_dialect, r.dialect);
    EXPECT_EQ(p.tool_family, r.family);
    EXPECT_EQ(p.builds_redis_tls, r.redis_tls);
    EXPECT_EQ(p.builds_postgres_tls, r.pg_tls);
    EXPECT_EQ(p.caveat.has_value(), r.caveat);
  }
  EXPECT_EQ(*engine_profile(DatabaseType::Oracle).caveat, "a column and a parameterless function look the same");
  EXPECT_EQ(tool_family_name(ToolFamily::KeyValue), "key_value");
}

TEST(ToolContextTest, EachFamilyGetsItsOwnPort) {
  ToolContext sql = build_tool_context(nullptr, "c1", DatabaseType::Postgresql, std::string("app"));
  EXPECT_TRUE(sql.runner && sql.schema);
  EXPECT_FALSE(sql.mongo || sql.redis || sql.approved_writer);
  EXPECT_EQ(sql.connection_id, "c1");
  EXPECT_EQ(sql.database, "app");
  ToolContext mongo = build_tool_context(nullptr, "c2", DatabaseType::Mongodb, std::nullopt);
  EXPECT_TRUE(mongo.mongo && !mongo.redis);
  ToolContext redis = build_tool_context(nullptr, "c3", DatabaseType::Redis, std::nullopt);
  EXPECT_TRUE(redis.redis && !redis.mongo);
  EXPECT_EQ(redis.database_type, DatabaseType::Redis);
}

}  // namespace
}  // namespace qv::assistant
