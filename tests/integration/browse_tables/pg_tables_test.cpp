// The table catalogue and maintenance commands through the dispatcher against the PostgreSQL
// test server, on objects named after this process.
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

// Each test opens its own PostgreSQL connection through an in-process IPC harness, creates objects
// under a prefix of its own, sends table commands and checks both the answers and the events the
// harness host recorded. SetUp must have filled id, database and prefix before the helpers are
// used, since they build their SQL and arguments from them. Drop statements gather in cleanup and
// TearDown runs them front to back, so drops that must come earlier are inserted at the front.
// Objects are created with plain SQL, which keeps the commands under test apart from the
// preparation.
class PgTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json form;
    QV_REQUIRE_PG_FORM(form, database);
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // The process id separates parallel runs and the counter separates tests in one run: the third
    // test of process 4711 gets "qv_bt_4711_3_".
    prefix = "qv_bt_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_";
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped early; an empty id then means there is no
    // connection to clean up through.
    if (id.empty()) return;
    // The answers are dropped on purpose of order: one failed statement does not keep the later
    // ones from running.
    for (const auto& sql : cleanup) execute_sql(ipc, id, sql);
  }
  std::string name(const std::string& base) { return prefix + base; }
  Json exec(const std::string& sql) {
    return exec_sql(ipc, id, sql, no_auto_limit());
  }
  // Creates a table and drops it after the test.
  void table(const std::string& base, const std::string& body) {
    // Registered before the CREATE, so a table is dropped even if the test stops right after
    // making it. IF EXISTS covers tables already gone, and CASCADE removes foreign keys and views
    // that still depend on the table.
    cleanup.push_back("DROP TABLE IF EXISTS " + name(base) + " CASCADE");
    exec("CREATE TABLE " + name(base) + " " + body);
  }
  std::int64_t count(const std::string& base) {
    return as_int(exec("SELECT count(*) FROM " + name(base))["rows"][0][0]);
  }
  std::vector<std::string> statements_logged() {
    std::vector<std::string> out;
    for (const auto& e : ipc.host->events()) {
      if (e.name == "execution-log") out.push_back(e.payload["statement"]);
    }
    return out;
  }
  // Compares the whole text, and looks through all events since the harness started, so a match
  // proves a step only if no earlier step logged the same statement.
  bool logged(const std::string& statement) {
    auto all = statements_logged();
    return std::find(all.begin(), all.end(), statement) != all.end();
  }
  // Matches on the name alone and returns a copy of the first hit, whatever its schema or kind;
  // callers must check for nullopt before dereferencing.
  std::optional<Json> listed(const Json& tables, const std::string& object) {
    for (const auto& t : tables) {
      if (t["name"] == object) return t;
    }
    return std::nullopt;
  }
  // A null type or signature leaves its key out of the request instead of sending null. The object
  // may carry its schema, as in "public.x".
  Json drop_args(const std::string& object, Json type = nullptr, Json signature = nullptr) {
    Json args = {{"connectionId", id}, {"databaseName", database}, {"table", object}};
    if (!type.is_null()) args["tableType"] = type;
    if (!signature.is_null()) args["signature"] = signature;
    return args;
  }

  // Static because GoogleTest builds a new fixture object for each test; a plain member would
  // start at 0 every time.
  static inline int counter = 0;
  IpcHarness ipc;
  std::string id;
  std::string database;
  std::string prefix;
  std::vector<std::string> cleanup;
};

TEST_F(PgTablesTest, ListingKindsInfoSchemaAndCounts) {
  table("items", "(id int PRIMARY KEY, label text NOT NULL, price numeric(8,2))");
  exec("INSERT INTO " + name("items") + " SELECT g, 'n' || g, g FROM generate_series(1, 250) g");
  // Refreshes the planner's row statistics, so that an estimate taken from them can match the 250
  // rows exactly.
  exec("ANALYZE " + name("items"));
  // The views go before the table they read. The routines need drops of their own, as no table's
  // CASCADE reaches them.
  cleanup.insert(cleanup.begin(), {"DROP VIEW IF EXISTS " + name("v"), "DROP MATERIALIZED VIEW IF EXISTS " + name("mv"),
                                   "DROP FUNCTION IF EXISTS " + name("fn") + "(int)",
                                   "DROP PROCEDURE IF EXISTS " + name("pr") + "()"});
  exec("CREATE VIEW " + name("v") + " AS SELECT id FROM " + name("items"));
  exec("CREATE MATERIALIZED VIEW " + name("mv") + " AS SELECT id FROM " + name("items"));
  exec("CREATE FUNCTION " + name("fn") + "(x int) RETURNS int LANGUAGE sql AS 'SELECT x'");
  exec("CREATE PROCEDURE " + name("pr") + "() LANGUAGE sql AS 'SELECT 1'");

  Json tables = ipc.ok("tables_list", {{"connectionId", id}, {"database", database}});
  const std::pair<std::string, std::string> kinds[] = {
      {"items", "table"}, {"v", "view"}, {"mv", "materialized_view"}, {"fn", "function"}, {"pr", "procedure"}};
  for (const auto& [base, kind] : kinds) {
    auto t = listed(tables, name(base));
    ASSERT_TRUE(t) << base;
    EXPECT_EQ((*t)["type"], kind) << base;
    EXPECT_EQ((*t)["schema"], "public") << base;
    EXPECT_EQ((*t)["isSystem"], false) << base;
    // The listing leaves these null even for the analysed, filled table; the size comes from
    // tables_get_info below.
    EXPECT_TRUE((*t)["rowCount"].is_null() && (*t)["size"].is_null() && (*t)["comment"].is_null()) << base;
  }
  // The signature holds the argument name and PostgreSQL's full type name, so the declared "x int"
  // comes back as "x integer".
  EXPECT_EQ((*listed(tables, name("fn")))["signature"], "x integer");
  for (const auto& t : tables) EXPECT_NE(t["schema"], "pg_catalog");
  Json with_system = ipc.ok("tables_list", {{"connectionId", id}, {"includeSystemSchemas", true}});
  auto pg_class = listed(with_system, "pg_class");
  ASSERT_TRUE(pg_class);
  EXPECT_EQ((*pg_class)["isSystem"], true);

  Json info = ipc.ok("tables_get_info", {{"connectionId", id}, {"table", name("items")}, {"schema", "public"}});
  EXPECT_EQ(info["name"], name("items"));
  EXPECT_EQ(info["schema"], "public");
  EXPECT_EQ(info["type"], "TABLE");
  ASSERT_TRUE(info["size"].is_number_integer());
  EXPECT_GT(info["size"].get<std::int64_t>(), 0);
  EXPECT_TRUE(logged("-- TABLE INFO: " + name("items")));
  // An unknown table is a successful answer with a null size, not an error.
  EXPECT_TRUE(ipc.ok("tables_get_info", {{"connectionId", id}, {"table", name("none")}})["size"].is_null());

  Json schema = ipc.ok("tables_get_schema", {{"connectionId", id}, {"databaseName", database}, {"table", name("items")}});
  std::vector<std::string> columns;
  for (const auto& c : schema["columns"]) columns.push_back(c["name"]);
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "label", "price"}));
  EXPECT_EQ(schema["indexes"], Json::array());
  EXPECT_TRUE(schema["primaryKey"].is_null());

  struct Count {
    std::string table;
    std::optional<std::string> schema;
    Json expected;
  };
  const Count counts[] = {
      {name("items"), std::nullopt, 250},
      {name("ITEMS"), std::string("PUBLIC"), 250},
      {name("missing"), std::nullopt, nullptr},
  };
  // The upper-case row shows that table and schema are matched without regard to case, and the
  // missing table answers null instead of failing.
  for (const auto& c : counts) {
    Json args = {{"connectionId", id}, {"table", c.table}};
    if (c.schema) args["schema"] = *c.schema;
    EXPECT_EQ(ipc.ok("tables_get_estimated_count", args), c.expected) << c.table;
  }
  for (const auto& e : ipc.host->events()) {
    if (e.name != "execution-log" || e.payload["statement"] != "-- ESTIMATED COUNT: " + name("missing")) continue;
    EXPECT_TRUE(e.payload["rowCount"].is_null());
    EXPECT_TRUE(e.payload["database"].is_null());
  }
}

TEST_F(PgTablesTest, TruncateSuffixesInOrder) {
  table("parent", "(id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, v text)");
  table("child", "(id int PRIMARY KEY, parent_id int REFERENCES " + name("parent") + "(id))");
  const std::string qualified = "\"public\".\"" + name("parent") + "\"";
  struct Case {
    const char* name;
    Json options;
    std::string statement;
    // When set, the case must be refused and leave the rows in place; when empty, both tables must
    // end up empty.
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"without options, referenced", nullptr, "TRUNCATE TABLE " + qualified, std::string("QUERY_004")},
      {"cascade", {{"cascade", true}}, "TRUNCATE TABLE " + qualified + " CASCADE", std::nullopt},
      {"both", {{"cascade", true}, {"restartIdentity", true}, {"disableFkChecks", true}},
       "TRUNCATE TABLE " + qualified + " RESTART IDENTITY CASCADE", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("INSERT INTO " + name("parent") + " (v) VALUES ('a'), ('b')");
    // The refused first case leaves ids 1 and 2 in both tables. The second round adds 3 and 4 to
    // the parent and selects 1 to 4 here, so the conflict clause has to skip 1 and 2.
    exec("INSERT INTO " + name("child") + " SELECT id, id FROM " + name("parent") + " ON CONFLICT DO NOTHING");
    Json args = {{"connectionId", id}, {"databaseName", database}, {"table", name("parent")}};
    if (!c.options.is_null()) args["options"] = c.options;
    if (c.code) {
      // PostgreSQL refuses to truncate a table that a foreign key references unless CASCADE is
      // given.
      Json e = ipc.err("tables_truncate", args);
      EXPECT_FALSE(e["code"].get<std::string>().empty());
      EXPECT_GT(count("parent"), 0);
    } else {
      EXPECT_TRUE(ipc.ok("tables_truncate", args).is_null());
      EXPECT_EQ(count("parent"), 0);
      EXPECT_EQ(count("child"), 0);
    }
    // Holds for the refused case too: a failed statement is logged as well. In the last case
    // disableFkChecks adds nothing to the text.
    EXPECT_TRUE(logged(c.statement)) << c.statement;
  }
  // The identity restarted with the last run.
  exec("INSERT INTO " + name("parent") + " (v) VALUES ('z')");
  // The three rounds used ids 1 to 6, so without RESTART IDENTITY this row would get 7.
  EXPECT_EQ(as_int(exec("SELECT max(id) FROM " + name("parent"))["rows"][0][0]), 1);
}

TEST_F(PgTablesTest, RenameAndDropEveryKind) {
  table("old", "(id int)");
  table("renamed", "(id int)");
  // The table was made only so that its cleanup is registered under the new name; the name must be
  // free again before the rename.
  exec("DROP TABLE " + name("renamed"));
  EXPECT_TRUE(ipc.ok("tables_rename", {{"connectionId", id},
                                       {"databaseName", database},
                                       {"oldName", name("old")},
                                       {"newName", name("renamed")}})
                  .is_null());
  EXPECT_EQ(count("renamed"), 0);

  cleanup.insert(cleanup.begin(), {"DROP FUNCTION IF EXISTS " + name("f") + "(int)",
                                   "DROP FUNCTION IF EXISTS " + name("f") + "(text)",
                                   "DROP PROCEDURE IF EXISTS " + name("p") + "()"});
  table("t", "(id int)");
  exec("CREATE VIEW " + name("v") + " AS SELECT 1 AS one");
  exec("CREATE MATERIALIZED VIEW " + name("mv") + " AS SELECT 1 AS one");
  exec("CREATE FUNCTION " + name("f") + "(x int) RETURNS int LANGUAGE sql AS 'SELECT x'");
  exec("CREATE FUNCTION " + name("f") + "(x text) RETURNS text LANGUAGE sql AS 'SELECT x'");
  exec("CREATE PROCEDURE " + name("p") + "() LANGUAGE sql AS 'SELECT 1'");

  // Two overloads and no signature: the provider asks for one.
  Json overloads = ipc.err("tables_drop", drop_args(name("f"), "function"));
  EXPECT_EQ(overloads["code"], "QUERY_001");
  EXPECT_NE(overloads["message"].get<std::string>().find("has 2 overloads"), std::string::npos);
  Json collection = ipc.err("tables_drop", drop_args(name("t"), "collection"));
  EXPECT_EQ(collection["code"], "VALID_001");
  EXPECT_EQ(collection["message"], "PostgreSQL cannot drop object of type 'collection'");

  struct Drop {
    std::string object;
    Json type;
    Json signature;
  };
  // The order matters for the two overloads: the signature "x integer" removes the first, and only
  // then is the name alone enough for the text one. The other rows cover a missing type, a schema
  // inside the name and types in mixed case.
  const Drop drops[] = {
      {name("t"), nullptr, nullptr},
      {"public." + name("renamed"), "TABLE", nullptr},
      {name("v"), "View", nullptr},
      {name("mv"), "materialized_view", nullptr},
      {name("f"), "FUNCTION", "x integer"},
      {name("f"), "function", nullptr},
      {name("p"), "procedure", nullptr},
  };
  for (const auto& d : drops) {
    EXPECT_TRUE(ipc.ok("tables_drop", drop_args(d.object, d.type, d.signature)).is_null()) << d.object << d.type;
  }
  Json tables = ipc.ok("tables_list", {{"connectionId", id}});
  // rfind from position 0 can match only at the start, so anything but 0 means the name lacks this
  // test's prefix.
  for (const auto& t : tables) EXPECT_NE(t["name"].get<std::string>().rfind(prefix, 0), 0u) << t["name"];
  EXPECT_TRUE(logged("DROP MATERIALIZED VIEW IF EXISTS \"public\".\"" + name("mv") + "\""));
  // Dropping a routine a second time is an error, and the message names public although the
  // request gave no schema.
  Json gone = ipc.err("tables_drop", drop_args(name("p"), "procedure"));
  EXPECT_EQ(gone["message"], "Routine '" + name("p") + "' not found in schema 'public'");
}

}  // namespace
}  // namespace qv::test
