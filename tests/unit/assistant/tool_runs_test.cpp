// Tool runs against fake ports: argument checks, limits, output shapes and messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/assistant/tools/assistant_tool.hpp"
#include "services/assistant/tools/database_adapters.hpp"
#include "services/assistant/tools/output_trim.hpp"
#include "support/errors/errors.hpp"

namespace qv::assistant {
namespace {

struct FakeSchema final : SchemaReader {
  mutable std::vector<std::string> calls;
  std::vector<ColumnMatch> matches;
  std::vector<Json> samples = {Json("a"), Json(nullptr)};
  bool fail = false;
  mutable std::uint32_t last_limit = 0;
  mutable std::optional<std::string> last_database;

  void maybe_fail() const {
    if (fail) throw make_app_error(ErrorCode::CONN_002, "Connection not found");
  }
  std::vector<std::string> databases(const std::string&) const override {
    maybe_fail();
    return {"app", "postgres"};
  }
  std::vector<TableEntry> tables(const std::string&, const std::optional<std::string>& db) const override {
    maybe_fail();
    last_database = db;
    return {{"users", "public", "table"}, {"v", std::nullopt, "view"}};
  }
  std::vector<TableDescription> table_columns(const std::string&, const std::optional<std::string>&,
                                              const std::vector<std::string>& names) const override {
    maybe_fail();
    std::vector<TableDescription> out;
    if (names.front() == "users") {
      TableDescription d{"users", "public", {{"id", "integer", false}}, {"id"}, {}};
      out.push_back(d);
      out.push_back({"bare", std::nullopt, {{"x", "text", true}}, {}, {}});
    }
    return out;
  }
  ExplainOutcome explain_plan(const std::string&, const std::optional<std::string>&,
                              const std::string& statement) const override {
    maybe_fail();
    calls.push_back(statement);
    return {"Seq Scan", {}};
  }
  std::vector<ColumnMatch> find_columns(const std::string&, const std::optional<std::string>&,
                                        const std::string& pattern) const override {
    maybe_fail();
    calls.push_back(pattern);
    return matches;
  }
  std::vector<Json> column_samples(const std::string&, const std::optional<std::string>&, const std::string& table,
                                   const std::string& column, std::uint32_t limit) const override {
    maybe_fail();
    calls.push_back(sample_values_statement(table, column));
    last_limit = limit;
    return samples;
  }
};

struct FakeRunner final : StatementRunner {
  mutable std::vector<std::pair<std::string, std::uint32_t>> calls;
  ToolRowSet answer;
  ToolRowSet run(const std::string&, const std::optional<std::string>&, const std::string& statement,
                 std::uint32_t limit, std::uint64_t) const override {
    calls.emplace_back(statement, limit);
    return answer;
  }
};

struct Fixture {
  std::shared_ptr<FakeSchema> schema = std::make_shared<FakeSchema>();
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  ToolContext context(DatabaseType type = DatabaseType::Postgresql) const {
    ToolContext c;
    c.connection_id = "c";
    c.database = "app";
    c.schema = schema;
    c.runner = runner;
    c.database_type = type;
    return c;
  }
};

ToolOutput run(const char* tool, const Json& args, const ToolContext& c) {
  return find_tool(all_tools_registry(), tool)->run(args, c);
}

std::string error_of(const ToolOutput& out) {
  EXPECT_TRUE(out.is_error);
  return out.content.text;
}

Json json_of(const ToolOutput& out) {
  EXPECT_FALSE(out.is_error) << out.content.text;
  return out.content.json;
}

TEST(CatalogueToolsTest, OutputsAndArgumentMessages) {
  Fixture f;
  ToolContext c = f.context();
  EXPECT_EQ(json_of(run("get_current_database", Json(), c)).dump(), R"({"database":"app"})");
  c.database.reset();
  EXPECT_EQ(json_of(run("get_current_database", Json::array(), c)).dump(), R"({"database":null})");
  EXPECT_EQ(json_of(run("list_databases", Json::object(), c)).dump(),
            R"({"databases":["app","postgres"],"count":2,"default":null})");
  EXPECT_EQ(json_of(run("list_tables", Json{{"database", ""}}, c)).dump(),
            R"({"tables":[{"name":"users","schema":"public","kind":"table"},{"name":"v","kind":"view"}],"count":2})");
  EXPECT_EQ(f.schema->last_database, "");
  c.database = "app";
  run("list_tables", Json{{"database", 5}}, c);
  EXPECT_EQ(f.schema->last_database, "app");

  const std::string missing = "Missing or empty 'tables' array. Expected: { tables: [string], database?: string }";
  EXPECT_EQ(error_of(run("get_table_schema", Json{{"tables", Json::array()}}, c)), missing);
  EXPECT_EQ(error_of(run("get_table_schema", Json("x"), c)), missing);
  EXPECT_EQ(error_of(run("get_table_schema", Json{{"tables", {"a", 7}}}, c)),
            "All 'tables' entries must be strings. tables[1] is number — pass an array of table-name strings.");
  Json many = Json::array();
  for (int i = 0; i < 21; ++i) many.push_back("t" + std::to_string(i));
  EXPECT_EQ(error_of(run("get_table_schema", Json{{"tables", many}}, c)),
            "Too many tables in one call (21). Max 20 per call — split into multiple calls.");
  many[20] = nullptr;
  EXPECT_EQ(error_of(run("get_table_schema", Json{{"tables", many}}, c)),
            "All 'tables' entries must be strings. tables[20] is null — pass an array of table-name strings.");
  EXPECT_EQ(json_of(run("get_table_schema", Json{{"tables", {"users", "nope"}}}, c)).dump(),
            R"({"tables":[{"name":"users","schema":"public","columns":[{"name":"id","data_type":"integer",)"
            R"("nullable":false}],"primary_key":["id"]},{"name":"bare","columns":[{"name":"x","data_type":"text",)"
            R"("nullable":true}]}],"found":2,"requested":2})");

  EXPECT_EQ(error_of(run("search_columns", Json{{"pattern", 1}}, c)), "search_columns requires `pattern` (string).");
  EXPECT_EQ(error_of(run("search_columns", Json{{"pattern", " \u3000"}}, c)),
            "search_columns `pattern` must not be empty.");
  for (int i = 0; i < 51; ++i) f.schema->matches.push_back({"t", std::nullopt, "c" + std::to_string(i), "int"});
  Json found = json_of(run("search_columns", Json{{"pattern", " id "}}, c));
  EXPECT_EQ(found["pattern"], " id ");
  EXPECT_EQ(f.schema->calls.back(), " id ");
  EXPECT_EQ(found["returned"], 50);
  EXPECT_EQ(found["truncated"], true);
  f.schema->matches.pop_back();
  EXPECT_EQ(json_of(run("search_columns", Json{{"pattern", "c"}}, c))["truncated"], false);

  f.schema->fail = true;
  EXPECT_EQ(error_of(run("list_databases", Json(), c)), "list_databases failed [CONN_002]: Connection not found");
  EXPECT_EQ(error_of(run("list_tables", Json(), c)), "list_tables failed [CONN_002]: Connection not found");
}

TEST(DataToolsTest, SampleValuesChecksItsIdentifiersAndLimit) {
  Fixture f;
  ToolContext c = f.context();
  auto limit_used = [&](const Json& limit) {
    Json out = json_of(run("get_sample_values", Json{{"table", "public.users"}, {"column", "status"}, {"limit", limit}}, c));
    EXPECT_EQ(out["limit"], f.schema->last_limit);
    return f.schema->last_limit;
  };
  EXPECT_EQ(limit_used(0), 1u);
  EXPECT_EQ(limit_used(500), 50u);
  EXPECT_EQ(limit_used(-3), 10u);
  EXPECT_EQ(limit_used(2.5), 10u);
  EXPECT_EQ(limit_used(7), 7u);
  EXPECT_EQ(f.schema->calls.back(), "SELECT DISTINCT status FROM public.users");
  EXPECT_EQ(json_of(run("get_sample_values", Json{{"table", "t"}, {"column", "c"}}, c)).dump(),
            R"({"table":"t","column":"c","limit":10,"returned":2,"values":["a",null]})");
  EXPECT_EQ(error_of(run("get_sample_values", Json{{"table", "users; DROP"}, {"column", "c"}}, c)),
            R"(table must match ^[A-Za-z0-9_.]+$ (got "users; DROP"))");
  EXPECT_EQ(error_of(run("get_sample_values", Json{{"table", "a\"b"}, {"column", "c"}}, c)),
            R"(table must match ^[A-Za-z0-9_.]+$ (got "a\"b"))");
  EXPECT_EQ(error_of(run("get_sample_values", Json{{"table", "users; DROP"}, {"column", 3}}, c)),
            "get_sample_values requires `column` (string).");
  EXPECT_EQ(error_of(run("get_sample_values", Json{{"table", "t"}, {"column", ""}}, c)), "column must not be empty");
  // The built statement passes the guard: a sequence's NEXTVAL as the column never runs.
  const std::size_t before = f.schema->calls.size();
  EXPECT_EQ(error_of(run("get_sample_values", Json{{"table", "dual"}, {"column", "s.NEXTVAL"}},
                         f.context(DatabaseType::Oracle))),
            "Statement rejected: Function 'NEXTVAL' is blocked: side effect or DoS risk. See safe_functions for the "
            "full list.");
  EXPECT_EQ(f.schema->calls.size(), before);
}

TEST(DataToolsTest, ExplainAndExecuteJudgeTheStatementFirst) {
  Fixture f;
  ToolContext c = f.context();
  EXPECT_EQ(error_of(run("explain_statement", Json{{"statement", 1}}, c)),
            "Missing or non-string 'statement' field. Expected: { statement: string }");
  EXPECT_EQ(error_of(run("explain_statement", Json{{"statement", "  "}}, c)), "'statement' is empty.");
  EXPECT_EQ(error_of(run("explain_statement", Json{{"statement", "INSERT INTO t VALUES (1)"}}, c)),
            "Cannot EXPLAIN write statement (DML): Write statement (DML). Propose as text — user will confirm and run "
            "via UI.\nOnly read-shaped statements (SELECT) are explainable.");
  EXPECT_EQ(error_of(run("explain_statement", Json{{"statement", "DROP TABLE t"}}, c)),
            "Statement rejected: DDL statement. Blocked.");
  EXPECT_EQ(json_of(run("explain_statement", Json{{"statement", "SELECT 1"}}, c)).dump(),
            R"({"plan":"Seq Scan","warnings":[]})");
  EXPECT_EQ(f.schema->calls.back(), "SELECT 1");

  f.runner->answer = ToolRowSet{{"a"}, {{Json(1)}}, 5u, 1};
  auto limit_passed = [&](const Json& args) {
    json_of(run("execute_statement", args, c));
    return f.runner->calls.back().second;
  };
  EXPECT_EQ(limit_passed(Json{{"statement", "SELECT 1"}}), 100u);
  EXPECT_EQ(limit_passed(Json{{"statement", "SELECT 1"}, {"limit", 5000}}), 1000u);
  EXPECT_EQ(limit_passed(Json{{"statement", "SELECT 1"}, {"limit", 0}}), 1u);
  EXPECT_EQ(json_of(run("execute_statement", Json{{"statement", "SELECT 1"}}, c)).dump(),
            R"({"columns":["a"],"rows":[[1]],"row_count":1,"effective_limit":5})");
  const std::size_t ran = f.runner->calls.size();
  EXPECT_EQ(error_of(run("execute_statement", Json{{"statement", "UPDATE t SET a = 1"}}, c)),
            "Statement requires user confirmation and cannot be auto-executed: Write statement (DML). Propose as text "
            "— user will confirm and run via UI.\nPropose the statement as text in your reply; the user will run it "
            "via the UI.");
  EXPECT_EQ(error_of(run("execute_statement", Json{{"statement", "SELECT 1; DROP TABLE t"}}, c)),
            "Statement rejected by safety classifier: Multi-statement input not allowed. Send one statement per tool "
            "call.");
  EXPECT_EQ(f.runner->calls.size(), ran);
}

struct FakeWriter final : ApprovedWriter {
  ApprovedWriteResult write(const std::string&, const std::optional<std::string>&, const std::string&,
                            std::uint32_t) const override {
    return {3, {"id"}, {{Json(1)}}};
  }
};

TEST(DataToolsTest, AnApprovedWriteRunsThroughTheWriter) {
  Fixture f;
  ToolContext c = f.context();
  c.approved_writer = std::make_shared<FakeWriter>();
  EXPECT_EQ(json_of(run("execute_statement", Json{{"statement", "UPDATE t SET a = 1"}}, c)).dump(),
            R"({"rows_affected":3,"columns":["id"],"rows":[[1]]})");
}

TEST(DataToolsTest, OversizedResultsLoseRowsNeverColumns) {
  Fixture f;
  ToolContext c = f.context();
  // More columns than rows: trimming the largest array would cut columns.
  ToolRowSet wide;
  for (int i = 0; i < 400; ++i) wide.columns.push_back("column_" + std::to_string(i));
  for (int r = 0; r < 10; ++r) wide.rows.push_back(std::vector<Json>(400, Json(std::string(20, 'x'))));
  wide.row_count = 10;
  f.runner->answer = wide;
  Json out = json_of(run("execute_statement", Json{{"statement", "SELECT * FROM w"}}, c));
  EXPECT_EQ(out["columns"].size(), 400u);
  EXPECT_LT(out["rows"].size(), 10u);
  EXPECT_EQ(out["row_count"], 10);
  EXPECT_EQ(out["size_truncation"]["trimmed_array"]["key"], "rows");
  EXPECT_EQ(out["size_truncation"]["trimmed_array"]["original_len"], 10);
  EXPECT_EQ(std::prev(out.end()).key(), "size_truncation");
  for (const Json& row : out["rows"]) EXPECT_EQ(row.size(), 400u);
}

TEST(TrimTest, CapsAndSteps) {
  auto sized = [](std::size_t bytes) {
    // {"a":"..."} is 8 bytes around the text.
    return Json{{"a", std::string(bytes - 8, 'x')}};
  };
  EXPECT_EQ(compact_json_size(sized(32768)), 32768u);
  TrimOutcome exact = trim_tool_output(sized(32768));
  EXPECT_FALSE(exact.truncated);
  TrimOutcome over = trim_tool_output(sized(32769));
  EXPECT_TRUE(over.truncated);
  EXPECT_EQ(over.value["reason"], "result exceeded byte cap and had no array field to trim");
  EXPECT_EQ(over.value["original_bytes"], 32769);

  Json two = Json::object();
  two["a"] = Json::array();
  two["b"] = Json::array();
  for (int i = 0; i < 500; ++i) {
    two["a"].push_back(std::string(40, 'a'));
    two["b"].push_back(std::string(40, 'b'));
  }
  TrimOutcome t = trim_tool_output(two);
  EXPECT_EQ(t.trimmed_array->key, "b");
  EXPECT_EQ(t.value["a"].size(), 500u);
  EXPECT_LE(t.returned_bytes, 32768u);
  EXPECT_EQ(trim_record_json(t).dump(),
            R"({"truncated":true,"original_bytes":)" + std::to_string(t.original_bytes) + R"(,"returned_bytes":)" +
                std::to_string(t.returned_bytes) + R"(,"trimmed_array":{"key":"b","kept":)" +
                std::to_string(t.trimmed_array->kept) + R"(,"original_len":500}})");

  Json rows = Json{{"rows", Json::array()}};
  for (int i = 0; i < 1000; ++i) rows["rows"].push_back(std::string(40, 'r'));  // 43 bytes each with the comma
  TrimOutcome steps = trim_tool_output(rows);
  // 1000, 900, 810, 729: 729 rows are the first count that fits.
  EXPECT_EQ(steps.trimmed_array->kept, 729u);

  Json single = Json{{"rows", Json::array({std::string(40000, 'z')})}};
  TrimOutcome preview = trim_tool_output(single);
  EXPECT_FALSE(preview.trimmed_array);
  EXPECT_EQ(preview.value["reason"], "result exceeded byte cap and had no array field to trim");

  std::string wide;
  for (int i = 0; i < 12000; ++i) wide += "\xE2\x82\xAC";  // 3 bytes each
  TrimOutcome cut = trim_tool_output(Json::array({wide}));
  const std::string p = cut.value["preview"];
  EXPECT_LE(p.size(), 32512u);
  EXPECT_EQ((p.size() - 2) % 3, 0u);  // the leading [" and whole characters
}

struct FakeMongo final : MongoToolPort {
  mutable std::vector<std::string> calls;
  std::vector<std::string> collection_names(const std::string&, const std::optional<std::string>&) const override {
    return {"orders"};
  }
  std::vector<Json> sample_collection(const std::string&, const std::optional<std::string>&, const std::string& coll,
                                      std::uint32_t size) const override {
    calls.push_back(mongo_sample_text(coll, size, std::nullopt));
    return {Json{{"_id", 1}}};
  }
  std::vector<Json> find_in_collection(const std::string&, const std::optional<std::string>&, const std::string& coll,
                                       const Json& filter, const std::optional<Json>& projection,
                                       std::uint32_t limit) const override {
    calls.push_back(mongo_find_text(coll, filter, projection, limit, std::nullopt));
    return {};
  }
};

TEST(DocumentToolsTest, ChecksLimitsAndShellTexts) {
  Fixture f;
  ToolContext c = f.context(DatabaseType::Mongodb);
  EXPECT_EQ(error_of(run("list_collections", Json(), c)),
            "list_collections is not available — MongoDB tool port missing from context.");
  auto mongo = std::make_shared<FakeMongo>();
  c.mongo = mongo;
  EXPECT_EQ(json_of(run("list_collections", Json(), c)).dump(), R"({"collections":["orders"],"count":1})");
  Json js = Json{{"collection", "c"}, {"filter", {{"$or", Json::array({Json{{"$WHERE", "1"}}})}}}};
  EXPECT_EQ(error_of(run("find_documents", js, c)), "filter must not run server-side JavaScript ('$WHERE' is refused)");
  EXPECT_EQ(error_of(run("find_documents", Json{{"collection", "c"}, {"filter", Json::object()},
                                                {"projection", {{"x", {{"$function", 1}}}}}}, c)),
            "projection must not run server-side JavaScript ('$function' is refused)");
  EXPECT_FALSE(json_of(run("find_documents", Json{{"collection", "c"}, {"filter", {{"f", "$where"}}}}, c)).is_null());
  EXPECT_EQ(error_of(run("find_documents", Json{{"collection", "system.users"}, {"filter", Json::object()}}, c)),
            "collection must not target a system.* namespace");
  EXPECT_EQ(error_of(run("find_documents", Json{{"collection", ""}, {"filter", Json::object()}}, c)),
            "collection must not be empty");
  EXPECT_EQ(error_of(run("find_documents", Json{{"collection", "a b"}, {"filter", Json::object()}}, c)),
            R"(collection must match ^[A-Za-z0-9_.\-]+$ (got "a b"))");
  EXPECT_EQ(error_of(run("find_documents", Json{{"collection", "c"}, {"filter", nullptr}}, c)),
            "find_documents `filter` must be an object.");
  EXPECT_EQ(error_of(run("find_documents", Json{{"collection", "c"}}, c)),
            "find_documents requires `filter` (object). Use {} for no filter.");
  EXPECT_EQ(error_of(run("find_documents", Json{{"collection", "c"}, {"filter", Json::object()}, {"projection", 1}}, c)),
            "find_documents `projection` must be an object.");
  for (auto [limit, used] : std::vector<std::pair<Json, std::string>>{
           {Json(0), "1"}, {Json(5000), "100"}, {Json(-3), "20"}, {Json(2.5), "20"}, {Json(4294967296LL), "100"}}) {
    run("find_documents", Json{{"collection", "orders"}, {"filter", Json::object()}, {"limit", limit}}, c);
    EXPECT_EQ(mongo->calls.back(), "db.orders.find({}).limit(" + used + ")");
  }
  run("find_documents", Json{{"collection", "orders"}, {"filter", Json::object()}, {"projection", {{"name", 1}}}}, c);
  EXPECT_EQ(mongo->calls.back(), R"(db.orders.find({}, {"name":1}).limit(20))");
  run("sample_documents", Json{{"collection", "my-coll"}, {"sample_size", 50}}, c);
  EXPECT_EQ(mongo->calls.back(), R"(db.getCollection("my-coll").aggregate([{$sample: {size: 20}}]))");
  EXPECT_EQ(json_of(run("sample_documents", Json{{"collection", "2024logs"}}, c)).dump(),
            R"({"collection":"2024logs","sample_size":5,"returned":1,"documents":[{"_id":1}]})");
  EXPECT_EQ(mongo->calls.back(), R"(db.getCollection("2024logs").aggregate([{$sample: {size: 5}}]))");
  EXPECT_EQ(mongo_sample_text("users", 5, 30000), "db.users.aggregate([{$sample: {size: 5}}], {maxTimeMS: 30000})");
  EXPECT_EQ(mongo_find_text("a.b", Json::object(), std::nullopt, 1, 5), R"(db.getCollection("a.b").find({}).limit(1).maxTimeMS(5))");
}

struct FakeRedis final : RedisToolPort {
  mutable std::optional<std::string> cursor;
  mutable std::uint32_t count = 0;
  mutable std::string pattern;
  KeyScanPage scan_keys(const std::string&, const std::optional<std::string>&, const std::string& p,
                        const std::optional<std::string>& c, std::uint32_t n) const override {
    pattern = p;
    cursor = c;
    count = n;
    return {{{"user:1", "string", std::nullopt}, {"s", "set", 30}}, std::nullopt};
  }
  KeyReading read_key(const std::string&, const std::optional<std::string>&, const std::string& key,
                      std::uint64_t) const override {
    return {key, "string", Json("v")};
  }
};

TEST(KeyValueToolsTest, ChecksLimitsAndOutputs) {
  Fixture f;
  ToolContext c = f.context(DatabaseType::Redis);
  EXPECT_EQ(error_of(run("get_key", Json{{"key", "k"}}, c)),
            "get_key is not available — Redis tool port missing from context.");
  auto redis = std::make_shared<FakeRedis>();
  c.redis = redis;
  EXPECT_EQ(json_of(run("list_keys", Json(), c)).dump(),
            R"({"pattern":"*","limit":50,"returned":2,"keys":[{"name":"user:1","key_type":"string"},)"
            R"({"name":"s","key_type":"set","ttl_seconds":30}],"nextCursor":null})");
  EXPECT_FALSE(redis->cursor);
  run("list_keys", Json{{"cursor", ""}}, c);
  EXPECT_FALSE(redis->cursor);
  run("list_keys", Json{{"cursor", "17"}}, c);
  EXPECT_EQ(redis->cursor, "17");
  for (auto [limit, used] : std::vector<std::pair<Json, std::uint32_t>>{
           {Json(0), 1}, {Json(501), 500}, {Json(-1), 50}, {Json(2.5), 50}, {Json("9"), 50}, {Json(4294967296LL), 500}}) {
    run("list_keys", Json{{"limit", limit}}, c);
    EXPECT_EQ(redis->count, used);
  }
  EXPECT_EQ(error_of(run("list_keys", Json{{"pattern", ""}}, c)), "pattern must not be empty");
  EXPECT_EQ(error_of(run("list_keys", Json{{"pattern", "a\tb"}}, c)),
            R"(pattern must not contain whitespace or control characters (got "a\tb"))");
  EXPECT_EQ(error_of(run("get_key", Json{{"key", "a\nb"}}, c)),
            R"(key must not contain whitespace or control characters (got "a\nb"))");
  EXPECT_EQ(error_of(run("get_key", Json{{"key", "a\xC2\xA0" "b"}}, c)).rfind("key must not contain", 0), 0u);
  EXPECT_EQ(error_of(run("get_key", Json{{"key", "a\xC2\x85" "b"}}, c)).rfind("key must not contain", 0), 0u);
  EXPECT_EQ(error_of(run("get_key", Json::object(), c)), "get_key requires `key` (string).");
  EXPECT_EQ(json_of(run("get_key", Json{{"key", "user:42"}}, c)).dump(),
            R"({"key":"user:42","key_type":"string","value":"v"})");
}

TEST(AdapterTextsTest, CursorsAndDocuments) {
  EXPECT_FALSE(parse_scan_cursor(std::nullopt));
  EXPECT_EQ(parse_scan_cursor(std::string("0")), 0u);
  EXPECT_FALSE(parse_scan_cursor(std::string("abc")));
  EXPECT_FALSE(parse_scan_cursor(std::string("-5")));
  EXPECT_EQ(parse_scan_cursor(std::string("+17")), 17u);
  EXPECT_FALSE(parse_scan_cursor(std::string("99999999999999999999")));
  QueryResult r;
  r.columns.resize(2);
  r.columns[0].name = "a";
  r.columns[1].name = "a";
  r.rows = {{Json(1), Json(2)}, {Json(3)}};
  std::vector<Json> docs = rows_to_documents(r);
  EXPECT_EQ(docs[0].dump(), R"({"a":2})");
  EXPECT_EQ(docs[1].dump(), R"({"a":3})");
  QueryResult one;
  one.columns.resize(1);
  one.rows = {{Json{{"x", 1}}}};
  EXPECT_EQ(rows_to_documents(one)[0].dump(), R"({"x":1})");
  ToolRowSet set = to_tool_rows(r, false, 10);
  EXPECT_FALSE(set.effective_limit);
  EXPECT_EQ(set.row_count, 2u);
}

}  // namespace
}  // namespace qv::assistant
