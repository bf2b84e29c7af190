// The Oracle catalogue over scripted dictionary rows: the one container, the current schema,
// switching and the refusals, tables and views with and without system schemas, estimated
// counts, and the statements the application runs itself.
#include <gtest/gtest.h>

#include "providers/database/oracle/oracle_provider.hpp"
#include "unit/oracle/oracle_fake_support.hpp"

namespace qv::ora::test {
namespace {

// Runs the real provider against the process-wide fake server, whose rules pick a reply by
// searching each statement for a marker. A test first adds rules with answer or fail, then calls
// the provider, then checks either the returned value or the SQL and binds left in the server's
// log. SetUp connects and adds the current-schema rule, so a test that clears the rules has to add
// that one again before it relies on the HR fallback. The log keeps growing through a test unless
// it is cleared, which is why some checks look at its last entries and others count statements.
class OracleCatalogueTest : public FakeOracleTest {
 protected:
  void SetUp() override {
    // The base step comes first because it installs the fake library and fills client_dir, which
    // the provider's client selection reads below.
    FakeOracleTest::SetUp();
    auto made = new_oracle_provider(default_provider_options(), OracleClientSelection{client_dir, 23, false}, tmp.path());
    // Ownership moves from made to p, so one pointer deletes the object. The cast gives the tests
    // the concrete class, and it is unchecked, so the factory has to return an OracleProvider
    // here.
    p.reset(static_cast<OracleProvider*>(made.release()));
    p->connect("oracle://hr:pw@db/ORCLPDB1");
    // The rule is added after connect, so connecting itself runs without it. The final 1 is the
    // column count and has to match the single cell in the row, as the helper defaults to three.
    answer("'CURRENT_SCHEMA'", {{"HR"}}, 1);
  }
  // Counts statements that contain the marker, not occurrences of it: each comparison adds 0 or 1.
  // The count covers the log since it was last cleared.
  std::size_t count_of(const std::string& marker) {
    std::size_t n = 0;
    for (const auto& s : fake::server().log()) n += s.sql.find(marker) != std::string::npos;
    return n;
  }
  std::unique_ptr<OracleProvider> p;
};

TEST_F(OracleCatalogueTest, TheOneContainerAndItsRefusals) {
  answer("'CON_NAME'", {{"ORCLPDB1"}}, 1);
  EXPECT_EQ(p->current_database(), "ORCLPDB1");
  EXPECT_EQ(p->list_databases(), std::vector<std::string>{"ORCLPDB1"});
  EXPECT_EQ(count_of("'CON_NAME'"), 1u);  // cached after the first lookup
  // Naming the container already in use is accepted whatever the letter case, so orclpdb1 matches
  // ORCLPDB1.
  EXPECT_NO_THROW(p->switch_database("orclpdb1"));
  struct Refusal {
    std::function<void()> run;
    std::string message;
  };
  // Each refusal pairs a call with its exact message. They share one error code, so the message is
  // what tells them apart.
  const std::vector<Refusal> refusals = {
      {[&] { p->switch_database("CDB$ROOT"); },
       "Oracle: cannot switch to database 'CDB$ROOT' - reconnect to that PDB/service instead"},
      {[&] { p->create_database("X", {}); }, "Oracle: a database (PDB) cannot be created from a PDB session"},
      {[&] { p->drop_database("X"); }, "Oracle: a database (PDB) cannot be dropped from a PDB session"},
  };
  for (const auto& r : refusals) {
    try {
      r.run();
      // Reached when the call returns normally. The loop then goes on, so one missing refusal does
      // not hide the others.
      ADD_FAILURE() << r.message;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "RES_003");
      EXPECT_EQ(e.message(), r.message);
    }
  }
  EXPECT_EQ(p->current_schema(), "HR");
  // The name passed in comes back unchanged even though it is not the container's, and the table
  // count stays at zero.
  DatabaseInfo info = p->database_info("ANY");
  EXPECT_EQ(info.name, "ANY");
  EXPECT_EQ(info.table_count, 0);
  // A reconnect looks the name up again.
  p->connect("oracle://hr:pw@db/ORCLPDB1");
  // The result is dropped because the call is made for its log entry: one lookup before the
  // reconnect plus one after it gives the 2 expected below.
  p->current_database();
  EXPECT_EQ(count_of("'CON_NAME'"), 2u);
}

TEST_F(OracleCatalogueTest, ContainerNameFallsBackToDbName) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> expected;
  };
  // The cases differ in how CON_NAME fails to give a name: a NULL cell, a raised error, or no row
  // at all. The first two go on to DB_NAME and take its value; in the last neither lookup yields a
  // name, so the answer is an empty optional.
  const std::vector<Case> cases = {
      {"empty CON_NAME", [] { answer("'CON_NAME'", {{std::nullopt}}, 1); answer("'DB_NAME'", {{"ORCL"}}, 1); }, "ORCL"},
      {"server before 12c", [] { fail("'CON_NAME'", "ORA-02003"); answer("'DB_NAME'", {{"XE"}}, 1); }, "XE"},
      {"neither", [] { answer("'CON_NAME'", {}, 1); answer("'DB_NAME'", {{""}}, 1); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's rules, which would otherwise stay beside the new ones and could
    // answer in their place.
    fake::server().clear_rules();
    c.arrange();
    // The container name is cached per connection, so each case connects again to force a new
    // lookup.
    p->connect("oracle://hr:pw@db/ORCLPDB1");
    EXPECT_EQ(p->current_database(), c.expected);
    // The list follows the name: one entry when it is known and an empty list, not an error, when
    // it is not.
    EXPECT_EQ(p->list_databases().size(), c.expected ? 1u : 0u);
  }
  EXPECT_NO_THROW(p->switch_database(""));
  // This runs in the state the last case left, with no container name known. Switching to a named
  // database is still refused then.
  EXPECT_THROW(p->switch_database("X"), AppError);
}

TEST_F(OracleCatalogueTest, TablesAndViewsWithAndWithoutSystemSchemas) {
  // The third cell is the oracle_maintained flag. Y on OBJ$ is what turns into is_system below.
  answer("FROM all_tables t", {{"HR", "EMP", "N"}, {"SYS", "OBJ$", "Y"}});
  answer("FROM all_views v", {{"HR", "EMP_V", "N"}});
  auto all = p->list_tables("ORCLPDB1", true);
  // Two tables and one view make 3. Tables come before views, so index 1 is OBJ$ and index 2 is
  // EMP_V.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].name, "OBJ$");
  EXPECT_TRUE(all[1].is_system);
  EXPECT_EQ(all[2].type, "VIEW");
  EXPECT_EQ(all[2].schema, "HR");
  // The fake returns the same rows whatever the WHERE clause says, so the result proves nothing
  // about filtering. The statement text is checked instead.
  p->list_tables("ORCLPDB1", false);
  const auto log = fake::server().log();
  // A listing runs the table statement and then the view statement, so the table one is second
  // from the end. The filter on oracle_maintained sits in the SQL, not in code that drops rows
  // afterwards.
  EXPECT_EQ(log[log.size() - 2].sql,
            "SELECT t.owner, t.table_name, u.oracle_maintained FROM all_tables t JOIN all_users u ON u.username = "
            "t.owner WHERE 1 = 1 AND u.oracle_maintained = 'N' ORDER BY t.owner, t.table_name");
  // The earlier answer for this marker is still installed, so the test depends on the newer rule
  // taking effect first. A failed view query has to fail the whole listing, not return the tables
  // alone.
  fail("FROM all_views v", "ORA-00942");
  EXPECT_THROW(p->list_tables("ORCLPDB1", false), AppError);
}

TEST_F(OracleCatalogueTest, EstimatedCountsBindOwnerAndTable) {
  answer("num_rows", {{" 42 "}}, 1);
  // The count arrives as text and its surrounding blanks are ignored, so \" 42 \" reads as 42. The
  // owner is upper-cased but keeps its leading blank, giving \" HR\", while the table name is
  // bound exactly as typed.
  EXPECT_EQ(p->estimated_row_count(" hr", "emp"), 42);
  const auto last = fake::server().log().back();
  EXPECT_EQ(last.sql, "SELECT num_rows FROM all_tables WHERE owner = :1 AND table_name = :2");
  EXPECT_EQ(last.binds, (std::vector<Bind>{std::string(" HR"), std::string("emp")}));
  // Clearing drops the 42 reply and also the schema rule from SetUp, so the schema rule is added
  // back before the next call needs it.
  fake::server().clear_rules();
  answer("'CURRENT_SCHEMA'", {{"HR"}}, 1);
  answer("num_rows", {{std::nullopt}}, 1);
  // A NULL num_rows means no estimate exists, which is reported as an empty optional and not as
  // zero. The owner bound for this call is HR, taken from the current-schema rule.
  EXPECT_EQ(p->estimated_row_count("", "T"), std::nullopt);
  EXPECT_EQ(fake::server().log().back().binds, (std::vector<Bind>{std::string("HR"), std::string("T")}));
}

TEST_F(OracleCatalogueTest, StatementsTheApplicationRuns) {
  struct Case {
    const char* table;
    const char* sql;
  };
  // The owner is upper-cased and the table keeps its case, so hr.Emp becomes 'HR' and 'Emp'. With
  // no owner, or with the owner user, the SQL uses the keyword USER and not a quoted name. Names
  // are written into the text as literals, so a quote has to be doubled: O'X becomes 'O''X'.
  for (const Case& c : {Case{"hr.Emp", "SELECT column_name, data_type, nullable, data_default FROM all_tab_columns WHERE "
                                       "owner = 'HR' AND table_name = 'Emp' ORDER BY column_id"},
                        Case{"EMP", "SELECT column_name, data_type, nullable, data_default FROM all_tab_columns WHERE "
                                    "owner = USER AND table_name = 'EMP' ORDER BY column_id"},
                        Case{"user.EMP", "SELECT column_name, data_type, nullable, data_default FROM all_tab_columns "
                                         "WHERE owner = USER AND table_name = 'EMP' ORDER BY column_id"},
                        Case{"O'X.T", "SELECT column_name, data_type, nullable, data_default FROM all_tab_columns WHERE "
                                      "owner = 'O''X' AND table_name = 'T' ORDER BY column_id"}}) {
    // The first argument is a database name, and it leaves no trace in the statement.
    EXPECT_EQ(p->columns_query("ignored", c.table), c.sql);
  }
  // Each row holds name, type, nullable flag and default. N maps to false and Y to true, and a
  // JSON null is accepted as the default.
  auto cols = p->normalize_columns({{"ID", "NUMBER", "N", "1"}, {"NAME", "VARCHAR2", "Y", nullptr}});
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_FALSE(cols[0].nullable);
  EXPECT_TRUE(cols[1].nullable);
  // NVL turns the NULL that SUM gives over no segments into 0, so a schema without segments still
  // yields a number.
  EXPECT_EQ(p->overview_queries().size_sql, "SELECT NVL(SUM(bytes), 0) AS size_bytes FROM user_segments");
  // The result is a SQL comment line, and the table name in it is not upper-cased.
  EXPECT_EQ(p->describe_table_statement("d", "hr.t").sql, "-- STRUCTURE: hr.t");
}

TEST_F(OracleCatalogueTest, StatementBuilders) {
  struct Case {
    std::string built;
    std::string expected;
  };
  // The names are split at the first dot: A.B.C gives \"A\" and \"B.C\". A new name in a rename is
  // not split, so U.V is quoted whole. Truncate options leave the statement unchanged. One row
  // gives a plain INSERT, two rows give INSERT ALL closed by a SELECT from DUAL, and no rows give
  // an empty text. The value 18446744073709551615 is the largest unsigned 64-bit integer, which
  // would lose digits if it passed through a double.
  const std::vector<Case> cases = {
      {p->truncate_statements("HR.EMPLOYEES", {true, true, true})[0], "TRUNCATE TABLE \"HR\".\"EMPLOYEES\""},
      {p->truncate_statements(".T", {})[0], "TRUNCATE TABLE \"T\""},
      {p->truncate_statements("A.B.C", {})[0], "TRUNCATE TABLE \"A\".\"B.C\""},
      {p->drop_object_statement(DropObjectKind::MaterializedView, "HR.MV", std::nullopt), "DROP MATERIALIZED VIEW \"HR\".\"MV\""},
      {p->rename_table_statement("d", "HR.T", "U.V"), "ALTER TABLE \"HR\".\"T\" RENAME TO \"U.V\""},
      {p->insert_rows_statement("HR.T", {"A", "B"}, {{1, "O'Brien"}}, nullptr).sql, "INSERT INTO \"HR\".\"T\" (\"A\", \"B\") VALUES (1, 'O''Brien')"},
      {p->insert_rows_statement("T", {"A"}, {{Json(18446744073709551615ull)}, {nullptr}}, nullptr).sql,
       "INSERT ALL INTO \"T\" (\"A\") VALUES (18446744073709551615) INTO \"T\" (\"A\") VALUES (NULL) SELECT 1 FROM DUAL"},
      {p->insert_rows_statement("T", {"A"}, {}, nullptr).sql, ""},
      {p->export_select_statement("HR.T", std::vector<std::string>{"A"}, {}), "SELECT \"A\" FROM \"HR\".\"T\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
  // An object kind the provider has no DROP form for raises an error instead of producing a
  // statement.
  EXPECT_THROW(p->drop_object_statement(DropObjectKind::Collection, "x", std::nullopt), AppError);
  // No cell update is built from a bare row value, since nothing in these arguments names the key
  // column.
  EXPECT_THROW(p->update_cell_statement("T", 1, "A", 2), AppError);
}

}  // namespace
}  // namespace qv::ora::test

namespace qv::ora::test {
namespace {

TEST_F(OracleCatalogueTest, ColumnsMarkUniqueOnlyForConstraintsOfOneColumn) {
  // Cells are constraint type, column and constraint name. UQ_AB has two rows, so neither A nor B
  // is unique by itself, while UQ_CODE has one row and marks CODE. The foreign key row on ID must
  // not affect uniqueness.
  answer("FROM all_cons_columns cc JOIN", {{"P", "ID", "PK_T"},
                                          {"U", "A", "UQ_AB"}, {"U", "B", "UQ_AB"},
                                          {"U", "CODE", "UQ_CODE"},
                                          {"R", "ID", "FK_T"}}, 3);
  // Cells are name, type, nullable flag, default and position. The defaults cover three forms:
  // NULL, text with blanks and a line break around it, and blanks alone.
  answer("FROM all_tab_columns WHERE owner = :1", {{"ID", "NUMBER", "N", std::nullopt, "1"},
                                                   {"A", "VARCHAR2", "Y", " 'x' \n", "2"},
                                                   {"B", "VARCHAR2", "Y", "  ", "3"},
                                                   {"CODE", "CHAR", "N", std::nullopt, "4"}}, 5);
  auto cols = p->table_columns("db", "", "hr.T");
  ASSERT_EQ(cols.size(), 4u);
  EXPECT_TRUE(cols[0].is_primary_key);
  // ID has no unique constraint of its own; it counts as unique because it is the whole primary
  // key.
  EXPECT_TRUE(cols[0].is_unique);
  EXPECT_FALSE(cols[1].is_unique);  // one of two columns of a composite unique constraint
  EXPECT_FALSE(cols[2].is_unique);
  EXPECT_TRUE(cols[3].is_unique);
  EXPECT_EQ(cols[1].default_value, "'x'");
  // Trimming a blank default leaves an empty text, which stays distinct from the empty optional
  // that a NULL default gives.
  EXPECT_EQ(cols[2].default_value, "");
  EXPECT_EQ(cols[0].default_value, std::nullopt);
  // The owner comes from the hr prefix of the table name, upper-cased, and the table is bound
  // without that prefix.
  EXPECT_EQ(fake::server().log().back().binds, (std::vector<Bind>{std::string("HR"), std::string("T")}));
}

// The three answers are a list of key columns, an empty list for a table without a key, and
// Unavailable when the dictionary cannot be read. Callers can then tell \"no key\" from \"not
// known\".
TEST_F(OracleCatalogueTest, PrimaryKeysTheirThreeAnswersAndRefusals) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::optional<std::string> failure;  // ORA code raised
    MetadataForm form;
    std::vector<std::string> keys;
    const char* error;  // expected error code
  };
  // One row of NULLs means the table exists without a key, whereas no rows means there is no such
  // object and gives RES_001. A hidden column empties the whole key, because the visible part A
  // alone would not identify a row. ORA-01031 and ORA-00942 become Unavailable; another ORA error,
  // or a flag that cannot be read, becomes QUERY_001.
  const std::vector<Case> cases = {
      {"two columns", {{"A", "NO"}, {"B", "NO"}}, std::nullopt, MetadataForm::List, {"A", "B"}, nullptr},
      {"no key", {{std::nullopt, std::nullopt}}, std::nullopt, MetadataForm::List, {}, nullptr},
      {"hidden key column", {{"A", "NO"}, {"SYS_C1", "YES"}}, std::nullopt, MetadataForm::List, {}, nullptr},
      {"refused", {}, "ORA-01031", MetadataForm::Unavailable, {}, nullptr},
      {"invisible", {}, "ORA-00942", MetadataForm::Unavailable, {}, nullptr},
      {"missing", {}, std::nullopt, MetadataForm::List, {}, "RES_001"},
      {"bad flag", {{"A", "MAYBE"}}, std::nullopt, MetadataForm::List, {}, "QUERY_001"},
      {"other failure", {}, "ORA-00600", MetadataForm::List, {}, "QUERY_001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::server().clear_rules();
    if (c.failure) fail("all_objects o", *c.failure);
    else answer("all_objects o", c.rows, 2);
    try {
      // This local variable hides the helper function answer until the end of the try block, so no
      // rule can be added with it in there.
      auto answer = p->primary_key_columns("db", "hr.EMP");
      // Fails when a case that expects an error gets a normal answer instead.
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(answer.form, c.form);
      EXPECT_EQ(answer.items, c.keys);
    } catch (const AppError& e) {
      // An assertion that stops the test is needed here, because the std::string built from
      // c.error below must not receive a null pointer.
      ASSERT_NE(c.error, nullptr) << e.message();
      EXPECT_EQ(e.code(), c.error);
      if (std::string(c.error) == "RES_001") {
        EXPECT_EQ(e.message(), "primary-key lookup: no table or view HR.EMP");
      }
      if (std::string(c.name) == "bad flag") {
        EXPECT_EQ(e.message(), "primary-key lookup failed for HR.EMP: undecodable hidden flag: Some(\"MAYBE\")");
      }
    }
  }
  fake::server().clear_rules();
  answer("all_objects o", {{"ID", "NO"}}, 2);
  // An owner made of a blank is bound as NULL, not replaced by the current schema.
  p->primary_key_columns("db", " .EMP");
  EXPECT_EQ(fake::server().log().back().binds, (std::vector<Bind>{BindNull{}, std::string("EMP")}));
}

TEST_F(OracleCatalogueTest, TableAndRoutineDdlAndProperties) {
  answer("GET_DDL", {{"CREATE TABLE \"HR\".\"EMP\" (...)"}}, 1);
  EXPECT_EQ(p->table_ddl("db", "hr.EMP"), "CREATE TABLE \"HR\".\"EMP\" (...)");
  auto last = fake::server().log().back();
  EXPECT_EQ(last.sql, "SELECT DBMS_METADATA.GET_DDL('TABLE', :1, :2) FROM DUAL");
  // GET_DDL takes the object name before the owner, the reverse of the dictionary queries that
  // bind owner first.
  EXPECT_EQ(last.binds, (std::vector<Bind>{std::string("EMP"), std::string("HR")}));
  // The routine type is upper-cased into the SQL text and is not bound. With no owner given, the
  // current schema HR is bound.
  p->routine_ddl("db", "P1", "package body", std::nullopt);
  last = fake::server().log().back();
  EXPECT_EQ(last.sql, "SELECT DBMS_METADATA.GET_DDL('PACKAGE BODY', :1, :2) FROM DUAL");
  EXPECT_EQ(last.binds, (std::vector<Bind>{std::string("P1"), std::string("HR")}));
  // The type is part of the statement text, so a type outside the supported ones is refused
  // instead of being passed on.
  try {
    p->routine_ddl("db", "V", "view", std::nullopt);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Unsupported Oracle routine type for DDL: view");
  }
  fake::server().clear_rules();
  answer("'CURRENT_SCHEMA'", {{"HR"}}, 1);
  // A row whose cell is NULL counts as no DDL and raises an error, so the caller does not receive
  // an empty definition.
  answer("GET_DDL", {{std::nullopt}}, 1);
  try {
    p->table_ddl("db", "T");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "No DDL returned for T");
  }
  // Row counts are optional in the properties: this failure leaves row_count empty while the owner
  // is still reported.
  fail("num_rows", "ORA-00942");
  auto props = p->table_properties("db", "T");
  ASSERT_TRUE(props);
  EXPECT_EQ(props->owner, "HR");
  EXPECT_EQ(props->row_count, std::nullopt);
}

TEST_F(OracleCatalogueTest, StructureWithIndexesKeysTriggersAndChecks) {
  // Cells are type, constraint name, column and check condition. A check row has a condition and
  // no column, and the other types have the reverse.
  answer("c.search_condition_vc FROM all_constraints", {{"C", "CK_AMT", std::nullopt, "amount > 0"},
                                                          {"P", "PK_T", "ID", std::nullopt},
                                                          {"U", "UQ_AB", "A", std::nullopt},
                                                          {"U", "UQ_AB", "B", std::nullopt},
                                                          {"R", "FK_T", "A", std::nullopt}}, 4);
  answer("FROM all_ind_columns WHERE table_owner", {{"ID"}}, 1);
  // The position of B is the text x, which is not a number. It must become 0 without failing the
  // whole structure.
  answer("FROM all_tab_columns WHERE owner = :1", {{"ID", "NUMBER", "N", std::nullopt, "1"},
                                                   {"A", "NUMBER", "Y", " 0 ", "2"},
                                                   {"B", "NUMBER", "Y", std::nullopt, "x"}}, 5);
  // The name here matches the first index listed below, which is then reported as primary.
  answer("index_name IS NOT NULL", {{"PK_T"}}, 1);
  // There is one row per indexed column, so the two IX_AB rows have to merge into one index with
  // columns A and B in row order. Three rows give 2 indexes.
  answer("FROM all_indexes i JOIN", {{"PK_T", "UNIQUE", "NORMAL", "ID"}, {"IX_AB", "NONUNIQUE", "NORMAL", "A"},
                                     {"IX_AB", "NONUNIQUE", "NORMAL", "B"}}, 4);
  // The last cell is the owner of the referenced table. SALES differs from HR, so the reference is
  // written SALES.PARENT.
  answer("rc.owner FROM all_constraints c", {{"FK_T", "A", "PARENT", "PID", "CASCADE", "SALES"}}, 6);
  answer("FROM all_triggers", {{"TRG", "INSERT", "BEFORE EACH ROW", "DISABLED"}}, 4);
  TableStructure st = p->table_structure("db", "hr.T");
  // The checks read the JSON form, so they cover the field names as well as the values.
  const Json j = to_json(st);
  const Json& d = j["data"];
  ASSERT_EQ(d["columns"].size(), 3u);
  EXPECT_TRUE(d["columns"][0]["isPrimaryKey"].get<bool>());
  EXPECT_TRUE(d["columns"][0]["isIndexed"].get<bool>());
  EXPECT_FALSE(d["columns"][1]["isUnique"].get<bool>());  // part of a two-column unique constraint
  EXPECT_TRUE(d["columns"][1]["isForeignKey"].get<bool>());
  EXPECT_EQ(d["columns"][1]["defaultValue"], "0");
  // The default text is known but its kind is not determined, so the field is null.
  EXPECT_TRUE(d["columns"][1]["defaultKind"].is_null());
  EXPECT_EQ(d["columns"][2]["ordinalPosition"], 0);
  ASSERT_EQ(d["indexes"].size(), 2u);
  EXPECT_TRUE(d["indexes"][0]["isPrimary"].get<bool>());
  EXPECT_EQ(d["indexes"][1]["columns"], Json::array({"A", "B"}));
  EXPECT_EQ(d["foreignKeys"][0]["referencedTable"], "SALES.PARENT");
  EXPECT_EQ(d["foreignKeys"][0]["onDelete"], "CASCADE");
  EXPECT_FALSE(d["triggers"][0]["enabled"].get<bool>());
  EXPECT_EQ(d["checkConstraints"][0]["expression"], "amount > 0");
  EXPECT_TRUE(d["isEditable"].get<bool>());
}

TEST_F(OracleCatalogueTest, DetailedListingInFiveDictionaryStatements) {
  answer("FROM all_tables t", {{"HR", "EMP", "N"}, {"HR", "DEPT", "N"}});
  answer("FROM all_views v", {{"HR", "EMP_V", "N"}});
  // GONE is in neither listing, so its column row has to be dropped without creating a fourth
  // entry.
  answer("data_default, column_id FROM all_tab_columns WHERE owner IN", {{"HR", "EMP", "ID", "NUMBER", "N", std::nullopt, "1"},
                                                                          {"HR", "EMP", "A", "NUMBER", "Y", " 1 ", "2"},
                                                                          {"HR", "EMP", "B", "NUMBER", "Y", std::nullopt, "3"},
                                                                          {"HR", "EMP_V", "ID", "NUMBER", "Y", std::nullopt, "1"},
                                                                          {"HR", "GONE", "X", "NUMBER", "Y", std::nullopt, "1"}}, 7);
  answer("cc.column_name, c.constraint_name FROM all_constraints c", {{"P", "HR", "EMP", "ID", "PK"},
                                                                     {"U", "HR", "EMP", "A", "UQ_AB"},
                                                                     {"U", "HR", "EMP", "B", "UQ_AB"},
                                                                     {"R", "HR", "EMP", "A", "FK1"}}, 5);
  // FK1 points into the table's own schema and is shown as DEPT. FK2 points to another owner, so
  // it is shown as GEO.REGIONS.
  answer("rc.owner FROM all_constraints c JOIN", {{"HR", "EMP", "FK1", "A", "DEPT", "ID", "HR"},
                                                 {"HR", "EMP", "FK2", "B", "REGIONS", "ID", "GEO"}}, 7);
  // Clears what connecting logged, so the size below counts this call alone.
  fake::server().clear_log();
  auto tables = p->list_tables_detailed("ORCLPDB1");
  // Tables, views, columns, constraints and foreign keys take one statement each. A query per
  // table would raise the number as tables are added.
  EXPECT_EQ(fake::server().log().size(), 5u);
  ASSERT_EQ(tables.size(), 3u);
  const Json& emp = tables[0];
  EXPECT_TRUE(emp["columns"][0]["isPrimaryKey"].get<bool>());
  EXPECT_TRUE(emp["columns"][0]["isUnique"].get<bool>());
  EXPECT_FALSE(emp["columns"][1]["isUnique"].get<bool>());  // one of a two-column unique constraint
  EXPECT_TRUE(emp["columns"][1]["isForeignKey"].get<bool>());
  EXPECT_EQ(emp["columns"][1]["defaultValue"], "1");
  EXPECT_EQ(emp["foreignKeys"][0]["referencedTable"], "DEPT");
  EXPECT_EQ(emp["foreignKeys"][1]["referencedTable"], "GEO.REGIONS");
  // DEPT has no column rows in the reply, yet it keeps its place with an empty list.
  EXPECT_TRUE(tables[1]["columns"].empty());
  // The detailed listing writes the type in lower case, unlike the VIEW that list_tables returns.
  EXPECT_EQ(tables[2]["type"], "view");
  // An empty listing runs nothing more.
  fake::server().clear_rules();
  answer("'CURRENT_SCHEMA'", {{"HR"}}, 1);
  answer("FROM all_tables t", {});
  answer("FROM all_views v", {});
  fake::server().clear_log();
  EXPECT_TRUE(p->list_schema_objects("X").tables.empty());
  // Just the table and view listings ran; with no objects found, the column and constraint queries
  // are skipped.
  EXPECT_EQ(fake::server().log().size(), 2u);
}

}  // namespace
}  // namespace qv::ora::test
