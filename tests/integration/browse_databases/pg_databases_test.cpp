// The databases_ and schemas_ commands through the dispatcher against the PostgreSQL test server:
// listing, info and overview of the server's databases, creating, renaming and dropping a database
// of this test's own, and the schema cache's view of a schema of this test's own.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

// The name is wrapped as JSON so that it equals only a string element of the list.
bool contains(const Json& list, const std::string& name) {
  return std::find(list.begin(), list.end(), Json(name)) != list.end();
}

// Each test works through one connection made in SetUp. Tests put the names of what they create
// into cleanup, schema and other_schema, and TearDown removes those through the same connection,
// so it also works after a failed assertion has ended a test early.
class PgDatabasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json form;
    QV_REQUIRE_PG_FORM(form, database);
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    suffix = std::to_string(::getpid());
  }
  void TearDown() override {
    // No id means that SetUp ended before the connection was created, so there is nothing to clean
    // up and no way to do it.
    if (id.empty()) return;
    // The results are ignored, because a test that passed has already dropped some or all of these
    // names.
    for (const auto& name : cleanup) ipc.call("databases_drop", {{"connectionId", id}, {"databaseName", name}});
    // These values go into the SQL as they are, so a schema name that needs quotes must be stored
    // with them.
    for (const std::string& s : {schema, other_schema}) {
      if (!s.empty()) exec_quiet("DROP SCHEMA IF EXISTS " + s + " CASCADE");
    }
  }
  Json exec(const std::string& sql) {
    return exec_sql(ipc, id, sql);
  }
  // The result is dropped, so a failing statement does not fail the test by itself.
  void exec_quiet(const std::string& sql) { execute_sql(ipc, id, sql); }
  Json list() { return ipc.ok("databases_list", {{"connectionId", id}}); }
  // Gathers the payloads of the execution-log events whose statement matches exactly, in the order
  // the host holds them. Events add up over the whole test, so a count covers earlier calls too.
  std::vector<Json> log_entries(const std::string& statement) {
    std::vector<Json> out;
    for (const auto& e : ipc.host->events()) {
      if (e.name == "execution-log" && e.payload["statement"] == statement) out.push_back(e.payload);
    }
    return out;
  }

  IpcHarness ipc;
  std::string id;
  std::string database;
  std::string suffix;
  std::string schema, other_schema;
  std::vector<std::string> cleanup;
};

TEST_F(PgDatabasesTest, ListInfoAndOverview) {
  Json names = list();
  EXPECT_TRUE(contains(names, database)) << names.dump();
  // Every PostgreSQL server has template0, so its absence shows that the list is filtered.
  EXPECT_FALSE(contains(names, "template0"));
  // Exactly one entry, because list() has been called once so far.
  ASSERT_EQ(log_entries("-- LIST DATABASES").size(), 1u);

  Json info = ipc.ok("databases_get_info", {{"connectionId", id}, {"databaseName", database}});
  // The whole key list is compared, so an added field fails as well as a missing one.
  EXPECT_EQ(keys_of(info),
            (std::vector<std::string>{"name", "size", "tableCount", "charset", "collation", "createdAt", "updatedAt"}));
  EXPECT_EQ(info["name"], database);
  ASSERT_TRUE(info["size"].is_string());
  // The size travels as a decimal string and is parsed into 64 bits, which also holds sizes beyond
  // the 32-bit range.
  EXPECT_GT(std::stoll(info["size"].get<std::string>()), 0);
  EXPECT_EQ(info["charset"], "UTF8");
  // PostgreSQL records no creation time for a database, so the field is present but null.
  EXPECT_TRUE(info["createdAt"].is_null());
  auto info_log = log_entries("-- DATABASE INFO: " + database);
  ASSERT_EQ(info_log.size(), 1u);
  EXPECT_EQ(info_log[0]["database"], database);
  EXPECT_EQ(info_log[0]["isError"], false);

  // A database that does not exist: the provider's error, answered and logged as it is.
  const std::string missing = "qv_missing_" + suffix;
  Json e = ipc.err("databases_get_info", {{"connectionId", id}, {"databaseName", missing}});
  EXPECT_EQ(e["code"], "SCHEMA_002");
  auto failed = log_entries("-- DATABASE INFO: " + missing);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["isError"], true);
  // rfind with position 0 tests for a prefix: the logged message must begin with the code in
  // brackets.
  EXPECT_EQ(failed[0]["errorMessage"].get<std::string>().rfind("[SCHEMA_002]", 0), 0u);

  Json overview = ipc.ok("databases_get_overview", {{"connectionId", id}});
  EXPECT_EQ(keys_of(overview),
            (std::vector<std::string>{"database_size", "table_count", "version", "database_name", "encoding"}));
  EXPECT_FALSE(overview["database_size"].is_null());
  EXPECT_FALSE(overview["table_count"].is_null());
  EXPECT_EQ(overview["version"].get<std::string>().rfind("PostgreSQL", 0), 0u);
  EXPECT_EQ(overview["database_name"], database);
  EXPECT_EQ(overview["encoding"], "UTF8");
}

TEST_F(PgDatabasesTest, CreateRenameAndDropOwnDatabase) {
  const std::string name = "qv_db_" + suffix;
  const std::string renamed = "qv_db_" + suffix + "_renamed";
  const std::string spaced = "qv db " + suffix;
  // The names are registered before anything is created, so TearDown also drops them when an
  // assertion stops the test halfway.
  cleanup = {name, renamed, spaced};
  // Clears leftovers of an earlier run that had the same process id; a failure here only means
  // that there were none.
  for (const auto& n : cleanup) ipc.call("databases_drop", {{"connectionId", id}, {"databaseName", n}});

  // One command with the statement text its log entry must carry, and the names that must and must
  // not be listed afterwards.
  struct Step {
    const char* cmd;
    Json args;
    std::string label;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The order matters: the rename needs the first create, and the first drop needs the rename. The
  // name with spaces works only if it is quoted in the SQL, while the logged label shows it
  // without quotes. The second create leaves out options, which must be accepted.
  const Step steps[] = {
      {"databases_create", {{"databaseName", name}, {"options", Json::object()}}, "CREATE DATABASE " + name, {name}, {}},
      {"databases_create", {{"databaseName", spaced}}, "CREATE DATABASE " + spaced, {spaced}, {}},
      {"databases_rename", {{"oldName", name}, {"newName", renamed}}, "ALTER DATABASE " + name + " RENAME TO " + renamed,
       {renamed}, {name}},
      {"databases_drop", {{"databaseName", renamed}}, "DROP DATABASE " + renamed, {}, {renamed}},
      {"databases_drop", {{"databaseName", spaced}}, "DROP DATABASE " + spaced, {}, {spaced}},
  };
  for (const auto& s : steps) {
    Json args = s.args;
    args["connectionId"] = id;
    const std::size_t before = log_entries(s.label).size();  // the clean-up drops above are logged too
    EXPECT_EQ(ipc.ok(s.cmd, args), Json(nullptr)) << s.label;
    auto logged = log_entries(s.label);
    ASSERT_EQ(logged.size(), before + 1) << s.label;
    EXPECT_EQ(logged.back()["isError"], false);
    // The entry names no database, unlike the one databases_get_info writes.
    EXPECT_TRUE(logged.back()["database"].is_null());
    Json names = list();
    for (const auto& n : s.present) EXPECT_TRUE(contains(names, n)) << s.label << ": " << n;
    for (const auto& n : s.absent) EXPECT_FALSE(contains(names, n)) << s.label << ": " << n;
  }

  // A second create of the same name fails with the provider's error, logged as an error.
  ASSERT_EQ(ipc.ok("databases_create", {{"connectionId", id}, {"databaseName", name}}), Json(nullptr));
  Json e = ipc.err("databases_create", {{"connectionId", id}, {"databaseName", name}});
  EXPECT_EQ(e["code"], "SCHEMA_005");
  auto logged = log_entries("CREATE DATABASE " + name);
  // Three entries carry this label: the first step, the create that just succeeded and the one
  // that failed, which is therefore at index 2.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[2]["isError"], true);
  EXPECT_EQ(logged[2]["errorMessage"].get<std::string>().rfind("[SCHEMA_005]", 0), 0u);
  ASSERT_EQ(ipc.ok("databases_drop", {{"connectionId", id}, {"databaseName", name}}), Json(nullptr));
}

TEST_F(PgDatabasesTest, SchemaOfOwnSchemaWithViewsAndRoutines) {
  // Set before the schema exists, so TearDown removes it even if one of the statements below
  // fails.
  schema = "qv_s_" + suffix;
  exec_quiet("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  // The statements run in this order because the child's foreign key, the comment and the view all
  // need the parent table.
  for (const std::string& sql : {
           "CREATE SCHEMA " + schema,
           "CREATE TABLE " + schema + ".parent (id int PRIMARY KEY, code text UNIQUE, note text DEFAULT 'n')",
           "CREATE TABLE " + schema + ".child (id int, parent_id int CONSTRAINT child_parent_fk REFERENCES " + schema +
               ".parent(id), PRIMARY KEY (id, parent_id))",
           "COMMENT ON TABLE " + schema + ".parent IS 'the parents'",
           "CREATE VIEW " + schema + ".parents_v AS SELECT id FROM " + schema + ".parent",
           "CREATE FUNCTION " + schema + ".add_one(x int) RETURNS int LANGUAGE sql AS 'SELECT x + 1'",
           "CREATE PROCEDURE " + schema + ".noop() LANGUAGE sql AS 'SELECT 1'",
       }) {
    exec(sql);
  }
  Json got = ipc.ok("schemas_get", {{"connectionId", id}, {"database", database}});
  EXPECT_EQ(keys_of(got), (std::vector<std::string>{"connectionId", "databaseName", "tables", "views", "functions",
                                                     "procedures", "lastUpdated"}));
  EXPECT_EQ(got["connectionId"], id);
  EXPECT_EQ(got["databaseName"], database);

  // Matches on the schema too, since the database may hold objects of the same name elsewhere.
  // Nothing found gives a JSON null, which the is_object checks turn into a readable failure.
  auto find = [&](const Json& list, const std::string& name) -> Json {
    for (const auto& item : list) {
      if (item.value("schema", "") == schema && item["name"] == name) return item;
    }
    return nullptr;
  };
  Json parent = find(got["tables"], "parent");
  Json child = find(got["tables"], "child");
  ASSERT_TRUE(parent.is_object() && child.is_object()) << got["tables"].dump();
  EXPECT_EQ(parent["type"], "table");
  EXPECT_EQ(parent["comment"], "the parents");
  // A table without foreign keys leaves the field out instead of giving an empty list.
  EXPECT_FALSE(parent.contains("foreignKeys"));
  ASSERT_EQ(parent["columns"].size(), 3u);
  // The primary key alone makes id both unique and not nullable. Positions count from 1, and a
  // column without a default has no defaultValue field, or this exact comparison would fail.
  EXPECT_EQ(parent["columns"][0], (Json{{"name", "id"},
                                        {"type", "integer"},
                                        {"nullable", false},
                                        {"isPrimaryKey", true},
                                        {"isForeignKey", false},
                                        {"isUnique", true},
                                        {"position", 1}}));
  EXPECT_EQ(parent["columns"][1]["isUnique"], true);
  // PostgreSQL gives a default back as an expression with its cast, so 'n' on a text column reads
  // 'n'::text.
  EXPECT_EQ(parent["columns"][2]["defaultValue"], "'n'::text");
  ASSERT_EQ(child["foreignKeys"].size(), 1u);
  EXPECT_EQ(child["foreignKeys"][0], (Json{{"columns", {"parent_id"}},
                                           {"referencedTable", "parent"},
                                           {"referencedColumns", {"id"}},
                                           {"name", "child_parent_fk"}}));
  EXPECT_EQ(child["columns"][1]["isForeignKey"], true);
  EXPECT_EQ(child["columns"][1]["isUnique"], false);  // part of a two-column key only

  Json view = find(got["views"], "parents_v");
  ASSERT_TRUE(view.is_object()) << got["views"].dump();
  EXPECT_EQ(keys_of(view), (std::vector<std::string>{"name", "schema", "type", "columns"}));
  // The type is given by its standard name: declared as int, reported as integer.
  EXPECT_EQ(find(got["functions"], "add_one"), (Json{{"name", "add_one"}, {"schema", schema}, {"returnType", "integer"}}));
  EXPECT_EQ(find(got["procedures"], "noop"), (Json{{"name", "noop"}, {"schema", schema}}));

  // Served from the cache until refreshed.
  exec("CREATE TABLE " + schema + ".later (x int)");
  // The new table exists by now, yet the answer must equal the first one entirely, its lastUpdated
  // included.
  EXPECT_EQ(ipc.ok("schemas_get", {{"connectionId", id}, {"database", database}}), got);
  Json refreshed = ipc.ok("schemas_refresh", {{"connectionId", id}, {"database", database}});
  EXPECT_TRUE(find(refreshed["tables"], "later").is_object());
}

// "s"."a.b" and "s.a"."b" read alike when joined at a dot: each keeps its own columns and keys.
TEST_F(PgDatabasesTest, TablesWhoseNamesJoinAlikeKeepTheirOwnColumns) {
  // With process id 123 the schemas are qv_j_123 and qv_j_123.a. Joined at a dot, table a.b of the
  // first and table b of the second both read qv_j_123.a.b, so a lookup by joined name would mix
  // them up.
  schema = "qv_j_" + suffix;
  // The quotes are part of the string because the name contains a dot; it is used only inside SQL.
  // The comparison at the end uses the bare name.
  const std::string other = "\"" + schema + ".a\"";
  other_schema = other;
  exec_quiet("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  exec_quiet("DROP SCHEMA IF EXISTS " + other + " CASCADE");
  for (const std::string& sql : {
           "CREATE SCHEMA " + schema, "CREATE SCHEMA " + other,
           "CREATE TABLE " + schema + ".\"a.b\" (first_id int PRIMARY KEY, first_note text)",
           "CREATE TABLE " + other + ".b (second_id int REFERENCES " + schema + ".\"a.b\" (first_id))",
       }) {
    exec(sql);
  }
  Json got = ipc.ok("schemas_get", {{"connectionId", id}, {"database", database}});
  // Lists a table's column names and then its number of foreign keys as one last element, so one
  // comparison covers both. A table that is not found gives an empty list, without even the keys
  // element.
  auto columns_of = [&](const std::string& in, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& t : got["tables"]) {
      if (t.value("schema", "") != in || t["name"] != name) continue;
      for (const auto& c : t["columns"]) out.push_back(c["name"].get<std::string>());
      out.push_back("keys:" + std::to_string(t.value("foreignKeys", Json::array()).size()));
    }
    return out;
  };
  EXPECT_EQ(columns_of(schema, "a.b"), (std::vector<std::string>{"first_id", "first_note", "keys:0"}));
  // Only the second table has a foreign key, so keys credited to the wrong table show up as well
  // as columns do.
  EXPECT_EQ(columns_of(schema + ".a", "b"), (std::vector<std::string>{"second_id", "keys:1"}));
}

}  // namespace
}  // namespace qv
