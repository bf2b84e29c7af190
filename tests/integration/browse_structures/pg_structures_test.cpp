// The structures_ commands through the dispatcher against the PostgreSQL test server: the
// structure of a table with every section, DDL of tables and routines, and structure changes
// that commit, roll back, skip comments or are refused.
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

// Each test gets its own parent table, child table, trigger function and view, built through
// structures_apply_changes itself. If that command breaks, the tests here stop in SetUp.
class PgStructuresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json form;
    QV_REQUIRE_PG_FORM(form, database);
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // The process id separates parallel runs and the counter separates tests within one process,
    // as in qv_st_4711_2. The names are lower case, so PostgreSQL leaves them unchanged when
    // unquoted and they can be compared with the answers.
    prefix = "qv_st_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    parent = prefix + "_p";
    child = prefix + "_c";
    fn = prefix + "_fn";
    // Clears objects left behind by an earlier process that had the same id.
    cleanup();
    // Later statements depend on earlier ones: the child references the parent, the trigger needs
    // both the child and the function, and the view selects from the child.
    Json r = apply({"CREATE TABLE " + parent + " (id int PRIMARY KEY, code text UNIQUE)",
                    "CREATE TABLE " + child + " (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, parent_id int NOT NULL "
                    "REFERENCES " + parent + "(id) ON DELETE CASCADE, qty int DEFAULT 1 CONSTRAINT " + prefix +
                        "_qty CHECK (qty > 0), note varchar(20))",
                    "COMMENT ON TABLE " + child + " IS 'lines'",
                    "CREATE INDEX " + prefix + "_ix ON " + child + " (parent_id) WHERE qty > 1",
                    "CREATE FUNCTION " + fn + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$",
                    "CREATE TRIGGER " + prefix + "_tr BEFORE INSERT OR UPDATE ON " + child +
                        " FOR EACH ROW EXECUTE FUNCTION " + fn + "()",
                    "CREATE VIEW " + prefix + "_v AS SELECT * FROM " + child});
    // A fatal failure here keeps the test body from running, but TearDown still runs and cleans
    // up.
    ASSERT_EQ(r["success"], true) << r.dump();
  }
  void TearDown() override {
    // The id is empty when SetUp ended before it had a connection, and then there is nothing to
    // drop with.
    if (!id.empty()) cleanup();
  }
  // The drops go from dependent to depended on: the view before the child, the child before the
  // parent. The trigger goes with the child, which frees the function. In another order PostgreSQL
  // would refuse, as no CASCADE is given.
  void cleanup() {
    for (const std::string& sql : {"DROP VIEW IF EXISTS " + prefix + "_v", "DROP TABLE IF EXISTS " + child,
                                   "DROP TABLE IF EXISTS " + parent, "DROP FUNCTION IF EXISTS " + fn + "()"}) {
      execute_sql(ipc, id, sql);
    }
  }
  // Uses ok() even for changes that are meant to fail: a failed or refused change is a normal
  // answer with success false, so callers must look at that field.
  Json apply(const std::vector<std::string>& statements) {
    return ipc.ok("structures_apply_changes",
                  {{"connectionId", id}, {"databaseName", database}, {"table", child}, {"statements", statements}});
  }
  Json structure(const std::string& table) {
    return ipc.ok("structures_get_table", {{"connectionId", id}, {"databaseName", database}, {"table", table}});
  }
  std::vector<std::string> column_names(const std::string& table) {
    std::vector<std::string> out;
    // The answer is kept in a variable because, in C++20, looping over a part of a temporary would
    // leave the loop with a dangling reference.
    const Json s = structure(table);
    for (const Json& c : s["data"]["columns"]) out.push_back(c["name"]);
    return out;
  }
  // Walks the events so far and keeps the latest execution log, or returns a null value if there
  // is none. Call it right after the command of interest, since a later one may replace the entry.
  Json last_log() {
    Json last;
    for (const auto& e : ipc.host->events()) {
      if (e.name == "execution-log") last = e.payload;
    }
    return last;
  }

  static inline int counter = 0;
  IpcHarness ipc;
  std::string id, database, prefix, parent, child, fn;
};

TEST_F(PgStructuresTest, TableWithEverySection) {
  Json s = structure(child);
  EXPECT_EQ(s["type"], "Relational");
  const Json& d = s["data"];
  // The whole key list is compared, order included, so a field added to the answer, removed or
  // moved must be changed here too.
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"columns", "indexes", "foreignKeys", "triggers",
                                                   "checkConstraints", "tableProperties", "isEditable"}));
  // Fatal, because the checks below index columns 0 to 3.
  ASSERT_EQ(d["columns"].size(), 4u);
  const Json& idc = d["columns"][0];
  EXPECT_EQ(keys_of(idc), (std::vector<std::string>{
                              "name", "dataType", "nullable", "defaultValue", "isPrimaryKey", "isUnique", "isIndexed",
                              "isForeignKey", "comment", "collation", "ordinalPosition", "extra", "defaultKind",
                              "autoIncrement", "charset", "isGenerated", "generationExpression", "generatedKind",
                              "isIdentity", "identityGeneration", "identityOptions"}));
  EXPECT_EQ(idc["name"], "id");
  EXPECT_EQ(idc["isPrimaryKey"], true);
  EXPECT_EQ(idc["isIdentity"], true);
  EXPECT_EQ(idc["identityGeneration"], "ALWAYS");
  EXPECT_EQ(idc["ordinalPosition"], 1);
  EXPECT_EQ(d["columns"][1]["isForeignKey"], true);
  EXPECT_EQ(d["columns"][1]["nullable"], false);
  // The default arrives as the text of its expression, not as a number.
  EXPECT_EQ(d["columns"][2]["defaultValue"], "1");
  EXPECT_EQ(d["columns"][3]["dataType"], "character varying(20)");

  // Looked up by name because the primary key brings an index of its own. The result is a pointer,
  // so each lookup is followed by a fatal null check before it is used.
  const Json* ix = find_named(d["indexes"], prefix + "_ix");
  ASSERT_NE(ix, nullptr) << d["indexes"].dump();
  EXPECT_EQ((*ix)["columns"], Json::array({"parent_id"}));
  EXPECT_EQ((*ix)["indexType"], "btree");
  // The index was created with WHERE qty > 1. The exact wording is left open, since the server
  // prints expressions in its own form.
  EXPECT_FALSE((*ix)["condition"].is_null());
  EXPECT_NE((*ix)["definition"].get<std::string>().find("CREATE INDEX"), std::string::npos);
  ASSERT_EQ(d["foreignKeys"].size(), 1u);
  const Json& fk = d["foreignKeys"][0];
  EXPECT_EQ(fk["referencedTable"], parent);
  EXPECT_EQ(fk["columns"], Json::array({"parent_id"}));
  EXPECT_EQ(fk["referencedColumns"], Json::array({"id"}));
  EXPECT_EQ(fk["onDelete"], "CASCADE");
  // The constraint names no ON UPDATE action, so this is PostgreSQL's default.
  EXPECT_EQ(fk["onUpdate"], "NO ACTION");
  EXPECT_EQ(fk["referencedSchema"], "public");
  const Json* tr = find_named(d["triggers"], prefix + "_tr");
  ASSERT_NE(tr, nullptr) << d["triggers"].dump();
  EXPECT_EQ((*tr)["timing"], "BEFORE");
  // One trigger fires on two events, and both are reported in a single string.
  EXPECT_EQ((*tr)["event"], "INSERT OR UPDATE");
  EXPECT_EQ((*tr)["enabled"], true);
  const Json* ck = find_named(d["checkConstraints"], prefix + "_qty");
  ASSERT_NE(ck, nullptr) << d["checkConstraints"].dump();
  EXPECT_NE((*ck)["expression"].get<std::string>().find("qty > 0"), std::string::npos);
  EXPECT_EQ((*ck)["columns"], Json::array({"qty"}));
  ASSERT_TRUE(d["tableProperties"].is_object());
  EXPECT_EQ(keys_of(d["tableProperties"]), (std::vector<std::string>{"engine", "comment", "owner", "tablespace",
                                                                      "collation", "rowCount", "dataSize"}));
  EXPECT_EQ(d["tableProperties"]["comment"], "lines");
  EXPECT_EQ(d["isEditable"], true);
  EXPECT_EQ(last_log()["database"], database);
  EXPECT_EQ(last_log()["isError"], false);

  // A view is not editable; a schema-qualified name reads the same table.
  EXPECT_EQ(structure(prefix + "_v")["data"]["isEditable"], false);
  EXPECT_EQ(structure("public." + child)["data"]["columns"].size(), 4u);
}

TEST_F(PgStructuresTest, TableAndRoutineDdl) {
  Json ddl = ipc.ok("structures_get_ddl", {{"connectionId", id}, {"databaseName", database}, {"table", child}});
  ASSERT_TRUE(ddl.is_string());
  EXPECT_NE(ddl.get<std::string>().find("CREATE TABLE"), std::string::npos) << ddl;
  EXPECT_NE(ddl.get<std::string>().find("parent_id"), std::string::npos) << ddl;
  // PostgreSQL has no SHOW CREATE TABLE, so this is the text written to the log for the action,
  // not SQL that the server could run.
  EXPECT_EQ(last_log()["statement"], "SHOW CREATE TABLE `" + database + "`.`" + child + "`");

  // Null stands for leaving the signature out of the request and "" for sending it empty; both
  // must find the function.
  for (const Json& signature : {Json(nullptr), Json("")}) {
    Json args = {{"connectionId", id}, {"databaseName", database}, {"routineName", "public." + fn},
                 {"routineType", "function"}};
    if (!signature.is_null()) args["signature"] = signature;
    Json routine = ipc.ok("structures_get_routine_ddl", args);
    ASSERT_TRUE(routine.is_string());
    EXPECT_NE(routine.get<std::string>().find("FUNCTION"), std::string::npos) << routine;
    EXPECT_NE(routine.get<std::string>().find("RETURN NEW"), std::string::npos) << routine;
    // The type is logged in upper case though it was sent in lower case, and the schema stays
    // inside the same backquotes as the routine name.
    EXPECT_EQ(last_log()["statement"], "-- Get DDL for FUNCTION `" + database + "`.`public." + fn + "`");
  }
  Json missing = ipc.err("structures_get_routine_ddl", {{"connectionId", id}, {"databaseName", database},
                                                        {"routineName", prefix + "_none"}, {"routineType", "function"}});
  EXPECT_EQ(missing["code"], "QUERY_001");
  // The failed lookup must be logged as well, not just returned as an error.
  EXPECT_EQ(last_log()["isError"], true);
}

TEST_F(PgStructuresTest, ApplyChangesCommitsOrRollsBack) {
  // One list of statements and its expected outcome. failed_index counts from zero over the list
  // as sent and is null when no statement failed.
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    bool success;
    std::uint64_t executed;
    Json failed_index;
    std::vector<std::string> columns_after;
  };
  const std::string alter = "ALTER TABLE " + child;
  // The cases share one table and build on each other, so their order matters: a and b from the
  // first remain in the rest. In the second, two statements run before index 2 fails, so executed
  // is 2, yet c and d are gone after the rollback. In the third, the comment at index 0 is not
  // executed but still counts for the position, giving 0 executed and failure at 1.
  const std::vector<Case> cases = {
      {"two changes", {alter + " ADD COLUMN a text", "-- then\n" + alter + " ADD COLUMN b int"}, true, 2, nullptr,
       {"id", "parent_id", "qty", "note", "a", "b"}},
      {"failure after two changes is rolled back",
       {alter + " ADD COLUMN c text", alter + " ADD COLUMN d text", alter + " ADD COLUMN e no_such_type"}, false, 2, 2,
       {"id", "parent_id", "qty", "note", "a", "b"}},
      {"comment first, then a failure", {"-- note", alter + " DROP COLUMN zz"}, false, 0, 1,
       {"id", "parent_id", "qty", "note", "a", "b"}},
      {"nothing runnable", {"-- a", "", "  --b"}, false, 0, nullptr, {"id", "parent_id", "qty", "note", "a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = apply(c.statements);
    EXPECT_EQ(r["success"], c.success) << r.dump();
    EXPECT_EQ(r["statementsExecuted"], c.executed);
    // The total includes comments and blank entries: the last case reports 3 although nothing
    // runs.
    EXPECT_EQ(r["statementsTotal"], c.statements.size());
    EXPECT_EQ(r["failedStatementIndex"], c.failed_index);
    if (c.failed_index.is_number()) {
      // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
      // server's own message open.
      EXPECT_EQ(r["error"].get<std::string>().rfind("[QUERY_004] Update execution failed: ", 0), 0u) << r["error"];
    }
    // Read back from the server, so a wrong commit or rollback shows even when the answer looks
    // right.
    EXPECT_EQ(column_names(child), c.columns_after);
  }
  EXPECT_EQ(apply({"-- x"})["error"], "No runnable statements to apply");
}

TEST_F(PgStructuresTest, ApplyChangesRefusedWhileSessionTransactionIsOpen) {
  ipc.ok("sessions_create", {{"sessionId", "s"}});
  // The session is bound to the same connection that apply() uses, which is what makes its open
  // transaction stand in the way.
  ipc.ok("sessions_set_connection", {{"sessionId", "s"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "s"}});
  Json r = apply({"ALTER TABLE " + child + " ADD COLUMN a text"});
  EXPECT_EQ(r["success"], false);
  // Zero shows that the refusal comes before the first statement, not after a rollback.
  EXPECT_EQ(r["statementsExecuted"], 0);
  EXPECT_EQ(r["error"],
            "A transaction is already open on this connection; commit or roll it back before applying structure "
            "changes");
  // The structure read still answers inside the transaction (on the provider, under its lock).
  EXPECT_EQ(column_names(child), (std::vector<std::string>{"id", "parent_id", "qty", "note"}));
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "s"}});
  // Checked again after the rollback, to show that the refused change did not take effect later.
  EXPECT_EQ(column_names(child), (std::vector<std::string>{"id", "parent_id", "qty", "note"}));
  // The same statement now succeeds, so the open transaction was the reason for the refusal and
  // not the statement itself.
  EXPECT_EQ(apply({"ALTER TABLE " + child + " ADD COLUMN a text"})["success"], true);
}

}  // namespace
}  // namespace qv::test
