// The Oracle catalogue through the dispatcher with the fake client behind the client interface:
// each command's answer and the exact dictionary statements and binds the fake receives, the
// three primary-key answers as the row edits meet them, and the schema snapshot in five
// dictionary statements.
#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "unit/oracle/oracle_fake_support.hpp"

namespace qv::ora::test {
namespace {

using Statements = std::vector<std::pair<std::string, std::vector<Bind>>>;

// Sends catalogue commands through the dispatcher and compares both the JSON answers and the SQL
// and binds that reach the fake server. `SetUp` creates and opens an Oracle connection with the
// same commands, then answers the schema and container lookups and has the container name cached.
// A test installs its answers, clears the log, sends its command and reads the log through
// `received`. The log has to be cleared after connecting and before the command under test, or
// earlier statements would be counted with it.
class OracleCatalogueIpcTest : public FakeOracleTest {
 protected:
  void SetUp() override {
    FakeOracleTest::SetUp();
    Json form = {{"name", "ora"},
                 {"type", "oracle"},
                 {"config",
                  {{"type", "oracle"}, {"host", "db.example"}, {"port", 1521}, {"database", "ORCLPDB1"},
                   {"auth", {{"type", "password"}, {"username", "hr"}, {"password", "pw"}}},
                   {"options", {{"oracleInstantClientDir", client_dir}}}}}};
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // An answer is chosen by a fragment of the statement's text. The last argument equals the
    // number of columns in a row, here and below, and is left out for the three-column table and
    // view lists.
    answer("'CURRENT_SCHEMA'", {{"HR"}}, 1);
    answer("'CON_NAME'", {{"ORCLPDB1"}}, 1);
    // The container name is cached from here on.
    ipc.ok("connections_current_database", {{"connectionId", id}});
  }
  // Adds the connection id to a command's arguments. `args({})` passes a JSON null and not an
  // empty object, and `update` throws on a null, hence the check.
  Json args(Json more) const {
    Json a = {{"connectionId", id}};
    if (more.is_object()) a.update(more);
    return a;
  }
  // The statements received since the log was last cleared, the liveness probe left out.
  static Statements received() {
    Statements out;
    for (const auto& s : fake::server().log()) {
      // The probe is matched by its full text, so no other statement is hidden from the counts
      // below.
      if (s.sql != "SELECT 1 FROM DUAL") out.emplace_back(s.sql, s.binds);
    }
    return out;
  }
  qv::test::IpcHarness ipc;
  std::string id;
};

// Owner first and table second, the order of :1 and :2 in the dictionary queries.
// DBMS_METADATA.GET_DDL takes the name before the schema, so its cases spell out their binds.
const std::vector<Bind> kHrT{std::string("HR"), std::string("T")};
// The wrapper the statement path puts around a query to fetch its first page of 500 rows. It is
// compared character for character, line breaks included.
std::string paged(const std::string& sql) {
  return "SELECT * FROM (\n" + sql + "\n) qv_page OFFSET 0 ROWS FETCH FIRST 500 ROWS ONLY";
}
const std::string kCurrentSchema = "SELECT SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') FROM DUAL";

// Walks through the commands on one connection without clearing the rules in between, so answers
// pile up from case to case. A later answer for the same fragment has to win over an earlier one:
// `num_rows` gives 42 in one case and NULL in the next.
TEST_F(OracleCatalogueIpcTest, CommandsAndTheStatementsTheyRun) {
  struct Case {
    const char* cmd;
    Json args;
    std::function<void()> arrange;
    // Compared as a whole, so an added or missing member fails the case. A column with no figure
    // in the dictionary is a JSON null, not 0.
    Json expected;
    // An empty list means the command must not touch the server: the container name comes from the
    // cache, and switching to "orclpdb1" succeeds because the name is compared without regard to
    // case. The current schema is looked up only when the table comes without one: with schema
    // "hr" the count runs a single statement, bound to HR, and without it two.
    Statements statements;
    bool only_these = true;  // false: the statements listed come first
  };
  const std::vector<Case> cases = {
      {"connections_current_database", args({}), [] {}, "ORCLPDB1", {}},
      {"connections_current_schema", args({}), [] {}, "HR", {{kCurrentSchema, {}}}},
      {"connections_switch_database", args({{"databaseName", "orclpdb1"}}), [] {}, nullptr, {}},
      {"databases_list", args({}), [] {}, Json::array({"ORCLPDB1"}), {}},
      {"databases_get_info", args({{"databaseName", "ANY"}}), [] {},
       {{"name", "ANY"}, {"size", "0"}, {"tableCount", 0}, {"charset", nullptr}, {"collation", nullptr},
        {"createdAt", nullptr}, {"updatedAt", nullptr}},
       {}},
      {"tables_list", args({{"database", "ORCLPDB1"}}),
       [] {
         answer("FROM all_tables t", {{"HR", "EMP", "N"}});
         answer("FROM all_views v", {});
       },
       Json::array({{{"name", "EMP"}, {"schema", "HR"}, {"type", "table"}, {"rowCount", nullptr}, {"size", nullptr},
                     {"createdAt", nullptr}, {"updatedAt", nullptr}, {"comment", nullptr}, {"isSystem", false},
                     {"signature", nullptr}}}),
       {{"SELECT t.owner, t.table_name, u.oracle_maintained FROM all_tables t JOIN all_users u ON u.username = "
         "t.owner WHERE 1 = 1 AND u.oracle_maintained = 'N' ORDER BY t.owner, t.table_name",
         {}},
        {"SELECT v.owner, v.view_name, u.oracle_maintained FROM all_views v JOIN all_users u ON u.username = "
         "v.owner WHERE 1 = 1 AND u.oracle_maintained = 'N' ORDER BY v.owner, v.view_name",
         {}}}},
      {"tables_get_info", args({{"table", "T"}, {"schema", "HR"}}), [] {},
       {{"name", "T"}, {"schema", "HR"}, {"type", "TABLE"}, {"rowCount", nullptr}, {"size", nullptr},
        {"createdAt", nullptr}, {"updatedAt", nullptr}, {"comment", nullptr}, {"isSystem", false},
        {"signature", nullptr}},
       {}},
      {"tables_get_estimated_count", args({{"table", "T"}, {"schema", "hr"}}), [] { answer("num_rows", {{"42"}}, 1); },
       42, {{"SELECT num_rows FROM all_tables WHERE owner = :1 AND table_name = :2", kHrT}}},
      {"tables_get_estimated_count", args({{"table", "T"}}), [] { answer("num_rows", {{std::nullopt}}, 1); }, nullptr,
       {{kCurrentSchema, {}}, {"SELECT num_rows FROM all_tables WHERE owner = :1 AND table_name = :2", kHrT}}},
      {"tables_get_schema", args({{"databaseName", "ORCLPDB1"}, {"table", "HR.T"}}),
       [] {
         answer("FROM all_tab_columns WHERE owner = 'HR' AND table_name = 'T'",
                {{"ID", "NUMBER", "N", std::nullopt}, {"A", "VARCHAR2", "Y", "'x'"}}, 4);
       },
       {{"columns",
         {{{"name", "ID"}, {"type", "NUMBER"}, {"kind", {{"group", "primitive"}, {"kind", "string"}}},
           {"editability", "native"}, {"nullable", false}, {"primaryKey", false}, {"unique", false},
           {"autoIncrement", false}},
          {{"name", "A"}, {"type", "VARCHAR2"}, {"kind", {{"group", "primitive"}, {"kind", "string"}}},
           {"editability", "native"}, {"nullable", true}, {"primaryKey", false}, {"unique", false},
           {"autoIncrement", false}}}},
        {"indexes", Json::array()},
        {"primaryKey", nullptr},
        {"foreignKeys", Json::array()}},
       // The statement path's own metadata reads of the dictionary view follow it.
       {{"SELECT column_name, data_type, nullable, data_default FROM all_tab_columns WHERE owner = 'HR' AND "
         "table_name = 'T' ORDER BY column_id",
         {}}},
       false},
      {"structures_get_ddl", args({{"databaseName", "ORCLPDB1"}, {"table", "T"}}),
       [] { answer("GET_DDL", {{"CREATE TABLE \"HR\".\"T\" (\"ID\" NUMBER)"}}, 1); },
       "CREATE TABLE \"HR\".\"T\" (\"ID\" NUMBER)",
       {{kCurrentSchema, {}},
        {"SELECT DBMS_METADATA.GET_DDL('TABLE', :1, :2) FROM DUAL", {std::string("T"), std::string("HR")}}}},
      {"structures_get_routine_ddl",
       args({{"databaseName", "ORCLPDB1"}, {"routineName", "SALES.PKG"}, {"routineType", "package"}}),
       [] { answer("GET_DDL", {{"CREATE PACKAGE \"SALES\".\"PKG\" AS END;"}}, 1); },
       "CREATE PACKAGE \"SALES\".\"PKG\" AS END;",
       {{"SELECT DBMS_METADATA.GET_DDL('PACKAGE', :1, :2) FROM DUAL", {std::string("PKG"), std::string("SALES")}}}},
      {"databases_get_overview", args({}),
       [] {
         answer("FROM user_segments", {{"65536"}}, 1);
         answer("FROM user_tables", {{"12"}}, 1);
         answer("FROM v$version", {{"Oracle Database 23ai"}}, 1);
         answer("COALESCE(NULLIF(", {{"ORCLPDB1"}}, 1);
         answer("nls_database_parameters", {{"AL32UTF8"}}, 1);
       },
       {{"database_size", "65536"}, {"table_count", "12"}, {"version", "Oracle Database 23ai"},
        {"database_name", "ORCLPDB1"}, {"encoding", "AL32UTF8"}},
       // Through the statement path, which pages them and reads a single table's key.
       {{paged("SELECT NVL(SUM(bytes), 0) AS size_bytes FROM user_segments"), {}},
        {paged("SELECT COUNT(*) AS count FROM user_tables"), {}},
        {paged("SELECT banner FROM v$version WHERE ROWNUM = 1"), {}},
        {paged("SELECT COALESCE(NULLIF(SYS_CONTEXT('USERENV','CON_NAME'), ''), SYS_CONTEXT('USERENV','DB_NAME')) "
               "FROM DUAL"),
         {}},
        {paged("SELECT value FROM nls_database_parameters WHERE parameter = 'NLS_CHARACTERSET'"), {}}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    c.arrange();
    // Comes after `arrange` and right before the command, so that the log holds only what this
    // command sent.
    fake::server().clear_log();
    Json got = ipc.ok(c.cmd, c.args);
    EXPECT_EQ(got, c.expected) << got.dump();
    const Statements run = received();
    // Lists every statement received, since a count alone would not tell which one was missing or
    // extra.
    auto listing = [&] {
      std::string all;
      for (const auto& r : run) all += r.first + "\n";
      return all;
    };
    if (c.only_these) {
      // Stops the whole test, not just this case, because the comparison below means little once
      // the numbers differ.
      ASSERT_EQ(run.size(), c.statements.size()) << listing();
    }
    // The statements listed arrive in order (a text given shorter than the one sent is its
    // beginning); with only_these false others may come between them.
    std::size_t next = 0;
    // `next` points at the statement awaited and moves on only when text and binds both match.
    // With A and B listed and A, X, B received it goes 1, 1, 2 and the case passes, unless
    // `only_these` is set, when X is reported. Statements after the last match are ignored.
    for (const auto& [sql, binds] : run) {
      if (next == c.statements.size()) break;
      const auto& want = c.statements[next];
      if (sql.substr(0, want.first.size()) == want.first && binds == want.second) ++next;
      else if (c.only_these) ADD_FAILURE() << "unexpected " << sql;
    }
    // Falling short here means that a listed statement never came, came out of order or had other
    // binds.
    EXPECT_EQ(next, c.statements.size()) << listing();
  }
}

TEST_F(OracleCatalogueIpcTest, RefusalsOfTheOneContainer) {
  struct Case {
    const char* cmd;
    Json args;
    std::string message;
  };
  // The connection is tied to the container it was opened on. Switching is refused only for
  // another name, while creating and dropping are refused outright, even for the current
  // container.
  const std::vector<Case> cases = {
      {"connections_switch_database", args({{"databaseName", "CDB$ROOT"}}),
       "Oracle: cannot switch to database 'CDB$ROOT' - reconnect to that PDB/service instead"},
      {"databases_create", args({{"databaseName", "NEWPDB"}}),
       "Oracle: a database (PDB) cannot be created from a PDB session"},
      {"databases_drop", args({{"databaseName", "ORCLPDB1"}}),
       "Oracle: a database (PDB) cannot be dropped from a PDB session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    Json e = ipc.err(c.cmd, c.args);
    EXPECT_EQ(e["code"], "RES_003");
    EXPECT_EQ(e["message"], c.message);
  }
}

TEST_F(OracleCatalogueIpcTest, TablesAndViewsWithSystemSchemas) {
  // The third column is `oracle_maintained`, which becomes `isSystem`: the Y of SYS.OBJ$ gives
  // true.
  answer("FROM all_tables t", {{"HR", "EMP", "N"}, {"SYS", "OBJ$", "Y"}});
  answer("FROM all_views v", {{"HR", "EMP_V", "N"}});
  fake::server().clear_log();
  Json all = ipc.ok("tables_list", args({{"database", "ORCLPDB1"}, {"includeSystemSchemas", true}}));
  ASSERT_EQ(all.size(), 3u);
  // Tables come before views, so the two tables take places 0 and 1 and the view place 2.
  EXPECT_EQ(all[1]["name"], "OBJ$");
  EXPECT_EQ(all[1]["isSystem"], true);
  EXPECT_EQ(all[2]["type"], "view");
  // Asking for system schemas drops the `oracle_maintained = 'N'` condition. `WHERE 1 = 1` stays
  // and keeps the statement valid with no condition after it.
  EXPECT_EQ(received().front().first,
            "SELECT t.owner, t.table_name, u.oracle_maintained FROM all_tables t JOIN all_users u ON u.username = "
            "t.owner WHERE 1 = 1 ORDER BY t.owner, t.table_name");
}

TEST_F(OracleCatalogueIpcTest, StructureWithIndexesKeysTriggersAndChecks) {
  // Several reads go to the same dictionary views, so each fragment must be long enough to fit
  // just one of them. In the first column C is a check, P a primary key and R a foreign key; the
  // check names no column and brings its expression instead.
  answer("c.search_condition_vc FROM all_constraints",
         {{"C", "CK_AMT", std::nullopt, "amount > 0"}, {"P", "PK_T", "ID", std::nullopt},
          {"R", "FK_T", "DEPT_ID", std::nullopt}},
         4);
  answer("FROM all_ind_columns WHERE table_owner", {{"ID"}}, 1);
  // The default of DEPT_ID is given with a trailing blank, which must be gone in the answer: "0 "
  // becomes "0".
  answer("FROM all_tab_columns WHERE owner = :1",
         {{"ID", "NUMBER", "N", std::nullopt, "1"}, {"DEPT_ID", "NUMBER", "Y", "0 ", "2"}}, 5);
  answer("index_name IS NOT NULL", {{"PK_T"}}, 1);
  answer("FROM all_indexes i JOIN", {{"PK_T", "UNIQUE", "NORMAL", "ID"}}, 4);
  answer("rc.owner FROM all_constraints c", {{"FK_T", "DEPT_ID", "DEPT", "ID", "SET NULL", "HR"}}, 6);
  answer("FROM all_triggers", {{"TRG_T", "INSERT OR UPDATE", "BEFORE EACH ROW", "ENABLED"}}, 4);
  answer("num_rows", {{"7"}}, 1);
  fake::server().clear_log();
  Json st = ipc.ok("structures_get_table", args({{"databaseName", "ORCLPDB1"}, {"table", "HR.T"}}));
  EXPECT_EQ(st["type"], "Relational");
  const Json& d = st["data"];
  ASSERT_EQ(d["columns"].size(), 2u) << st.dump();
  EXPECT_EQ(d["columns"][0]["name"], "ID");
  // The flags of a column are put together from other reads: the P row names ID and the R row
  // names DEPT_ID.
  EXPECT_EQ(d["columns"][0]["isPrimaryKey"], true);
  EXPECT_EQ(d["columns"][0]["isIndexed"], true);
  EXPECT_EQ(d["columns"][1]["isForeignKey"], true);
  EXPECT_EQ(d["columns"][1]["defaultValue"], "0");
  // No kind is claimed for a default whose kind is not known.
  EXPECT_TRUE(d["columns"][1]["defaultKind"].is_null());
  EXPECT_EQ(d["indexes"], Json::parse(R"([{"name":"PK_T","columns":["ID"],"isUnique":true,"isPrimary":true,)"
                                      R"("indexType":"NORMAL","condition":null,"cardinality":null,)"
                                      R"("definition":null,"plainlyInlineable":true}])"))
      << d["indexes"].dump();
  EXPECT_EQ(d["foreignKeys"][0]["referencedTable"], "DEPT");
  EXPECT_EQ(d["foreignKeys"][0]["referencedColumns"], Json::array({"ID"}));
  EXPECT_EQ(d["foreignKeys"][0]["onDelete"], "SET NULL");
  // The trigger read returns name, event, timing and status but no body, so `definition` is an
  // empty string and ENABLED becomes true.
  EXPECT_EQ(d["triggers"][0], Json({{"name", "TRG_T"}, {"event", "INSERT OR UPDATE"}, {"timing", "BEFORE EACH ROW"},
                                    {"definition", ""}, {"enabled", true}}));
  EXPECT_EQ(d["checkConstraints"][0]["expression"], "amount > 0");
  EXPECT_EQ(d["tableProperties"]["rowCount"], 7);
  // Every dictionary read is bound to the owner and the table named.
  for (const auto& [sql, binds] : received()) EXPECT_EQ(binds, kHrT) << sql;
}

TEST_F(OracleCatalogueIpcTest, TheThreePrimaryKeyAnswersMetByACellEdit) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Shows which column identifies the row: ID when the key is known, CODE when only a unique
    // index can serve.
    std::optional<std::string> update;  // the statement run, or none when refused
    const char* code;
  };
  // The key lookup has more than one way to come back without a key. An error such as ORA-01031,
  // insufficient privileges, leaves the key undetermined, and a unique index is tried. A row of
  // NULLs means that the table exists without a key; with no unique index either, the edit is
  // refused as VALID_001. No row at all means that there is no such table, RES_001.
  const std::vector<Case> cases = {
      {"a key", [] { answer("all_objects o", {{"ID", "NO"}}, 2); },
       "UPDATE \"HR\".\"T\" SET \"NAME\" = :1 WHERE \"ID\" = :2", nullptr},
      {"undetermined, a unique index instead",
       [] {
         fail("all_objects o", "ORA-01031");
         answer("FROM all_indexes i JOIN", {{"UQ_CODE", "UNIQUE", "NORMAL", "CODE"}}, 4);
       },
       "UPDATE \"HR\".\"T\" SET \"NAME\" = :1 WHERE \"CODE\" = :2", nullptr},
      {"no key and no unique index", [] { answer("all_objects o", {{std::nullopt, std::nullopt}}, 2); }, std::nullopt,
       "VALID_001"},
      {"no such table", [] { answer("all_objects o", {}, 2); }, std::nullopt, "RES_001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules left from the case before would spoil this one: the unique index on CODE would give
    // the third case a column to use. Clearing also removes the two answers from `SetUp`, so they
    // are installed again.
    fake::server().clear_rules();
    answer("'CURRENT_SCHEMA'", {{"HR"}}, 1);
    answer("'CON_NAME'", {{"ORCLPDB1"}}, 1);
    c.arrange();
    fake::server().clear_log();
    const Json a = args({{"table", "HR.T"}, {"rowId", 7}, {"column", "NAME"}, {"newValue", "Cy"}, {"databaseType", "oracle"}});
    if (c.code) {
      Json e = ipc.err("rows_update_cell", a);
      EXPECT_EQ(e["code"], c.code) << e.dump();
    } else {
      // The answer is the number of rows changed.
      EXPECT_EQ(ipc.ok("rows_update_cell", a), 1);
    }
    // Stays empty when no UPDATE was sent, which is what a refused case expects: the refusal must
    // come before anything is written. Dictionary reads in the log are passed over, as only a
    // statement that begins with UPDATE counts.
    std::optional<std::string> update;
    for (const auto& [sql, binds] : received()) {
      if (sql.rfind("UPDATE", 0) == 0) update = sql;
    }
    EXPECT_EQ(update, c.update);
  }
}

TEST_F(OracleCatalogueIpcTest, SchemaSnapshotInFiveDictionaryStatements) {
  answer("FROM all_tables t", {{"HR", "EMP", "N"}, {"HR", "DEPT", "N"}});
  answer("FROM all_views v", {});
  // One result holds the columns of both tables, so each row carries its owner and table name, by
  // which it is sorted to its table.
  answer("data_default, column_id FROM all_tab_columns WHERE owner IN",
         {{"HR", "EMP", "ID", "NUMBER", "N", std::nullopt, "1"}, {"HR", "EMP", "DEPT_ID", "NUMBER", "Y", std::nullopt, "2"},
          {"HR", "DEPT", "ID", "NUMBER", "N", std::nullopt, "1"}},
         7);
  answer("cc.column_name, c.constraint_name FROM all_constraints c",
         {{"P", "HR", "EMP", "ID", "PK_EMP"}, {"P", "HR", "DEPT", "ID", "PK_DEPT"}, {"R", "HR", "EMP", "DEPT_ID", "FK_D"}},
         5);
  // Two reads go to `all_constraints`; the end of the select list tells this one from the read of
  // constraint columns above.
  answer("rc.owner FROM all_constraints c JOIN", {{"HR", "EMP", "FK_D", "DEPT_ID", "DEPT", "ID", "HR"}}, 7);
  fake::server().clear_log();
  Json schema = ipc.ok("schemas_get", args({{"database", "ORCLPDB1"}}));
  // One statement each for tables, views, columns, constraints and foreign keys. With two tables a
  // read made for each table would push the number above five, so this guards the cost on large
  // schemas.
  EXPECT_EQ(received().size(), 5u);
  EXPECT_EQ(schema["databaseName"], "ORCLPDB1");
  EXPECT_EQ(schema["connectionId"], id);
  ASSERT_EQ(schema["tables"].size(), 2u) << schema.dump();
  const Json& emp = schema["tables"][0];
  EXPECT_EQ(emp["name"], "EMP");
  EXPECT_EQ(emp["schema"], "HR");
  // `isUnique` is true although no unique constraint is scripted: the primary key row alone makes
  // ID unique. The position arrives as the text "1" and leaves as a number.
  EXPECT_EQ(emp["columns"][0],
            Json({{"name", "ID"}, {"type", "NUMBER"}, {"nullable", false}, {"isPrimaryKey", true},
                  {"isForeignKey", false}, {"isUnique", true}, {"position", 1}}));
  EXPECT_EQ(emp["columns"][1]["isForeignKey"], true);
  EXPECT_EQ(emp["foreignKeys"], Json::parse(R"([{"columns":["DEPT_ID"],"referencedTable":"DEPT",)"
                                            R"("referencedColumns":["ID"],"name":"FK_D"}])"));
  // A table without foreign keys leaves the member out instead of giving an empty array, so a
  // reader must test for it first.
  EXPECT_FALSE(schema["tables"][1].contains("foreignKeys"));
  // Served from the cache the second time.
  fake::server().clear_log();
  ipc.ok("schemas_get", args({{"database", "ORCLPDB1"}}));
  // The answers are still installed, so a second read would succeed unnoticed; only the empty log
  // shows that the cache was used.
  EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace qv::ora::test
