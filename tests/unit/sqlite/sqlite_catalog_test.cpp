/*
 * Checks how the provider describes and changes a SQLite schema: lists of tables, columns, keys
 * and structure, database files beside the connection's own, DDL text and generated statements.
 * Tests mostly create objects through the fixture's connection, ask the provider about them and
 * compare exact names, texts and errors. Several use names with quotes, dots or SQL fragments,
 * which go to the provider unquoted so that the quoting is its job. One test calls the text
 * parsers without a database, and the last loads a sample script and goes through reading,
 * explaining and streaming on it.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include "providers/database/sqlite/provider/schema.hpp"
#include "support/sql/split/splitter.hpp"
#include "sqlite_fixture.hpp"

namespace qv::testing {
namespace {

// Sorts the names so that comparisons don't depend on the order in which the provider lists
// tables.
std::vector<std::string> names(const std::vector<TableInfo>& tables) {
  std::vector<std::string> out;
  for (const auto& t : tables) out.push_back(t.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SqliteTest, ListTablesWithAndWithoutSystemObjects) {
  exec("CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, a)");
  exec("INSERT INTO orders (a) VALUES (1)");
  // In a LIKE pattern an underscore matches any character, so an unescaped 'sqlite_%' would take
  // sqliteX1 for a system table. It has to stay in the user list.
  exec("CREATE TABLE sqliteX1 (a)");
  exec("CREATE VIEW v AS SELECT a FROM orders");
  // ANALYZE creates sqlite_stat1, and the AUTOINCREMENT key above creates sqlite_sequence; these
  // are the two system tables expected below.
  exec("ANALYZE");
  EXPECT_EQ(names(provider.list_tables("main", false)), (std::vector<std::string>{"orders", "sqliteX1", "v"}));
  auto all = provider.list_tables("main", true);
  EXPECT_EQ(names(all), (std::vector<std::string>{"orders", "sqliteX1", "sqlite_sequence", "sqlite_stat1", "v"}));
  for (const TableInfo& t : all) {
    // rfind with position 0 can match only at the start, so this is a prefix test: true for
    // sqlite_stat1, false for sqliteX1.
    EXPECT_EQ(t.is_system, t.name.rfind("sqlite_", 0) == 0) << t.name;
    EXPECT_EQ(t.type, t.name == "v" ? "VIEW" : "TABLE") << t.name;
  }
  EXPECT_EQ(names(provider.list_tables_tracked("q", "main", false)).size(), 3u);
}

TEST_F(SqliteTest, ColumnsKeysAndCountsOfOddlyNamedTables) {
  exec("CREATE TABLE \"it's\" (a varchar(20) NOT NULL DEFAULT 'abc', b, c INTEGER DEFAULT 0, "
       "PRIMARY KEY (c, a))");
  exec("CREATE TABLE \"a.b\" (x)");
  exec("CREATE TABLE \"q\"\"t\" (y)");
  exec("INSERT INTO \"q\"\"t\" VALUES (1), (2)");
  auto columns = provider.table_columns("main", "", "it's");
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].name, "a");
  // The declared varchar(20) is expected in upper case.
  EXPECT_EQ(columns[0].type, "VARCHAR(20)");
  EXPECT_FALSE(columns[0].nullable);
  // A default is returned as its SQL text, quotes included, so the string abc appears as 'abc'.
  EXPECT_EQ(columns[0].default_value, "'abc'");
  EXPECT_TRUE(columns[0].is_primary_key);
  // Column b has neither type nor default: the type is an empty string, while the default is an
  // absent value.
  EXPECT_EQ(columns[1].type, "");
  EXPECT_FALSE(columns[1].default_value);
  // Key columns in column order, not key order.
  EXPECT_EQ(provider.primary_key_columns("main", "it's").items, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(provider.table_columns("main", "", "a.b")[0].name, "x");
  EXPECT_TRUE(provider.table_columns("main", "", "missing").empty());
  // A missing table gives an empty column list above, but the primary-key lookup treats it as an
  // error.
  expect_error([&] { provider.primary_key_columns("main", "missing"); }, ErrorCode::RES_001,
               "primary-key lookup: no columns for missing in main");
  // The raw name q"t has to be quoted by the provider; the two inserted rows give 2.
  EXPECT_EQ(provider.estimated_row_count("", "q\"t"), 2);
  expect_error([&] { provider.estimated_row_count("", "missing"); }, ErrorCode::QUERY_001,
               "Failed to get estimated count: no such table: missing");
  EXPECT_FALSE(provider.table_size("", "q\"t"));
  // No database of this name exists: the name is echoed and the numbers are zero, so callers can't
  // use this to test for existence.
  DatabaseInfo info = provider.database_info("anything");
  EXPECT_EQ(info.name, "anything");
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(info.table_count, 0);
}

TEST_F(SqliteTest, DetailedListAndSchemaObjects) {
  exec("CREATE TABLE b (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x')");
  exec("CREATE VIEW a AS SELECT name FROM b");
  auto detailed = provider.list_tables_detailed("main");
  ASSERT_EQ(detailed.size(), 2u);
  // Comparing the dumped text also fixes the key order and shows which keys are left out: this
  // column has no defaultValue or isPrimaryKey. The view a comes first although it was created
  // after b.
  EXPECT_EQ(detailed[0].dump(), R"({"name":"a","type":"view","columns":[{"name":"name","type":"TEXT","nullable":true,"position":0}],"foreignKeys":[]})");
  // The key column was declared without NOT NULL, so it is reported as nullable even though it is
  // the primary key.
  EXPECT_EQ(detailed[1]["columns"][0].dump(), R"({"name":"id","type":"INTEGER","nullable":true,"isPrimaryKey":true,"position":0})");
  EXPECT_EQ(detailed[1]["columns"][1].dump(), R"({"name":"name","type":"TEXT","nullable":false,"defaultValue":"'x'","position":1})");
  EXPECT_EQ(provider.list_schema_objects("main").tables.size(), 2u);
}

TEST_F(SqliteTest, AttachedSchemaColumnsResolveByTheSchemaPart) {
  std::string other = (dir.path() / "aux.db").string();
  {
    // The inner scope ends this provider before the file is attached to the fixture's connection.
    SqliteProvider p(default_provider_options());
    p.connect(other);
    p.execute_write("CREATE TABLE t (only_here)", {});
  }
  exec("CREATE TABLE t (mine)");
  exec("ATTACH DATABASE '" + other + "' AS aux");
  // The schema in front of the dot wins over the "main" argument, and its case doesn't matter:
  // AUX.t finds the table in aux, whose column is only_here.
  EXPECT_EQ(provider.table_columns("main", "", "AUX.t")[0].name, "only_here");
  EXPECT_EQ(provider.table_columns("main", "", "main.t")[0].name, "mine");
  EXPECT_EQ(provider.table_columns("main", "aux", "t")[0].name, "only_here");
}

TEST_F(SqliteTest, CreateDatabasePlacesFilesBesideTheConnectionFileOnly) {
  provider.create_database("sales", {});
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "sales.db"));
  std::string quoted = (dir.path() / "it's.sqlite").string();
  // An explicit path decides where the file goes, so the name x plays no part in it. The quote in
  // the path must survive being placed in SQL.
  provider.create_database("x", {{"path", quoted}});
  EXPECT_TRUE(std::filesystem::exists(quoted));
  for (const char* bad : {"../escape", "a/b", "a\\b", "..", ""}) {
    expect_error([&] { provider.create_database(bad, {}); }, ErrorCode::VALID_001, "Invalid database name", true);
  }
  expect_error([&] { provider.create_database("y", {{"path", "relative.db"}}); }, ErrorCode::VALID_001,
               "The database path must be an absolute file path");
  // Had "../escape" been joined to the folder unchecked, the file would have appeared one level
  // up.
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.db"));
  // Nothing stays attached.
  EXPECT_EQ(rows("PRAGMA database_list").size(), 1u);

  SqliteProvider memory(default_provider_options());
  memory.connect(":memory:");
  expect_error([&] { memory.create_database("z", {}); }, ErrorCode::VALID_001, "This connection has no database file", true);
}

TEST_F(SqliteTest, SwitchDatabaseKeepsMainAndAttachesOnlyExistingNeighbours) {
  provider.switch_database("main");
  // "main" and the connection's own file name both mean the database already open, so nothing is
  // attached and the list keeps its single entry.
  provider.switch_database("test.db");
  EXPECT_EQ(rows("PRAGMA database_list").size(), 1u);
  expect_error([&] { provider.switch_database("nothere"); }, ErrorCode::SCHEMA_004,
               "Failed to attach database 'nothere': no such database file beside the connection's file");
  expect_error([&] { provider.switch_database("../test"); }, ErrorCode::VALID_001, "Invalid database name", true);
  // SQLite's ATTACH normally creates a missing file, so its absence shows that existence was
  // checked before attaching.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nothere"));
  provider.create_database("sales", {});
  provider.switch_database("sales");
  // The switch attaches the file under the fixed name attached_db. The main database stays
  // current, so objects in the other file need this prefix.
  exec("CREATE TABLE attached_db.s (a)");
  EXPECT_EQ(provider.current_database(), path);
  EXPECT_EQ(provider.list_databases(), std::vector<std::string>{"main"});
  // The fixed name can be used once per connection, so a second switch fails even for the same
  // file.
  expect_error([&] { provider.switch_database("sales"); }, ErrorCode::SCHEMA_004,
               "Failed to attach database 'sales': database attached_db is already in use");
  expect_error([&] { provider.drop_database("main"); }, ErrorCode::RES_003,
               "SQLite does not support dropping databases. Delete the database file directly.");
}

TEST_F(SqliteTest, StructureOfColumnsIndexesChecksAndForeignKeys) {
  exec("CREATE TABLE p (x TEXT, y TEXT, PRIMARY KEY (x, y))");
  exec("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x' UNIQUE, c REAL CHECK (c > 0), "
       "px TEXT, py TEXT, name TEXT CHECK (name <> 'a)b' AND (length(name) > 1)), "
       "CONSTRAINT pos CHECK (b <> ''), UNIQUE (px, py), FOREIGN KEY (px, py) REFERENCES p (x, y) ON DELETE CASCADE)");
  // An index over an expression has no plain column to name, hence the empty columns array
  // expected for i.
  exec("CREATE INDEX i ON t (lower(b)) WHERE c > 0");
  exec("CREATE INDEX j ON t (c)\nWHERE c > 1");
  exec("CREATE TRIGGER trg_after_insert BEFORE UPDATE ON t BEGIN SELECT 1; END");
  Json s = to_json(provider.table_structure("main", "t"));
  EXPECT_EQ(s["type"], "Relational");
  const Json& d = s["data"];
  const Json& cols = d["columns"];
  ASSERT_EQ(cols.size(), 6u);
  EXPECT_EQ(cols[0]["name"], "a");
  EXPECT_TRUE(cols[0]["isPrimaryKey"].get<bool>());
  // An INTEGER PRIMARY KEY is the rowid itself, and SQLite builds no separate index for it. Both
  // index flags are therefore false although the column is the key.
  EXPECT_FALSE(cols[0]["isIndexed"].get<bool>());
  EXPECT_FALSE(cols[0]["isUnique"].get<bool>());
  EXPECT_EQ(cols[1]["defaultValue"], "'x'");
  EXPECT_FALSE(cols[1]["nullable"].get<bool>());
  EXPECT_TRUE(cols[1]["isUnique"].get<bool>());
  EXPECT_TRUE(cols[1]["isIndexed"].get<bool>());
  // px is unique only together with py, yet the flag is set for a member of a composite UNIQUE.
  EXPECT_TRUE(cols[3]["isUnique"].get<bool>());
  EXPECT_TRUE(cols[4]["isForeignKey"].get<bool>());
  EXPECT_EQ(cols[2]["dataType"], "REAL");
  EXPECT_TRUE(cols[2]["defaultKind"].is_null());
  std::map<std::string, Json> indexes;
  for (const Json& i : d["indexes"]) indexes[i["name"].get<std::string>()] = i;
  // Two are i and j; SQLite adds one for UNIQUE on b and one for UNIQUE (px, py). The map makes
  // the checks independent of their order.
  ASSERT_EQ(indexes.size(), 4u);
  EXPECT_EQ(indexes["i"]["columns"], Json::array());
  EXPECT_EQ(indexes["i"]["condition"], "c > 0");
  EXPECT_TRUE(indexes["j"]["condition"].is_null());
  EXPECT_EQ(indexes["j"]["indexType"], "BTREE");
  const Json checks = d["checkConstraints"];
  ASSERT_EQ(checks.size(), 3u);
  // Checks without a name are numbered in the order of the table's text, while a CONSTRAINT name
  // such as pos is kept.
  EXPECT_EQ(checks[0]["name"], "check_1");
  EXPECT_EQ(checks[0]["expression"], "c > 0");
  EXPECT_EQ(checks[1]["name"], "check_2");
  // The parenthesis inside 'a)b' must not end the expression, and the nested pair around
  // length(name) > 1 must be balanced before the outer one closes.
  EXPECT_EQ(checks[1]["expression"], "name <> 'a)b' AND (length(name) > 1)");
  EXPECT_EQ(checks[2]["name"], "pos");
  EXPECT_EQ(checks[2]["expression"], "b <> ''");
  ASSERT_EQ(d["foreignKeys"].size(), 1u);
  const Json& fk = d["foreignKeys"][0];
  // The key was declared without a name, so one is built from the table name and a number.
  EXPECT_EQ(fk["name"], "fk_t_0");
  // Local and referenced columns pair up by position: px with x, py with y.
  EXPECT_EQ(fk["columns"], Json::array({"px", "py"}));
  EXPECT_EQ(fk["referencedColumns"], Json::array({"x", "y"}));
  EXPECT_EQ(fk["referencedTable"], "p");
  EXPECT_EQ(fk["onDelete"], "CASCADE");
  // ON UPDATE was not written in the table, and NO ACTION is SQLite's default.
  EXPECT_EQ(fk["onUpdate"], "NO ACTION");
  ASSERT_EQ(d["triggers"].size(), 1u);
  EXPECT_EQ(d["triggers"][0]["timing"], "BEFORE");
  EXPECT_EQ(d["triggers"][0]["event"], "INSERT");  // the name holds INSERT
  EXPECT_TRUE(d["tableProperties"].is_null());
  EXPECT_TRUE(d["isEditable"].get<bool>());

  Json p = to_json(provider.table_structure("main", "p"))["data"];
  // Unlike the integer key of t, a composite text key is backed by an automatic index, which is
  // reported as the primary one.
  ASSERT_EQ(p["indexes"].size(), 1u);
  EXPECT_TRUE(p["indexes"][0]["isPrimary"].get<bool>());
  EXPECT_EQ(p["indexes"][0]["indexType"], "PRIMARY");
  EXPECT_EQ(p["indexes"][0]["columns"], Json::array({"x", "y"}));
  for (const Json& c : p["columns"]) {
    EXPECT_TRUE(c["isPrimaryKey"].get<bool>() && c["isUnique"].get<bool>() && c["isIndexed"].get<bool>());
  }

  // The whole text "main.t" is taken as a table name here, unlike in table_columns, which splits
  // at the dot. The unknown table gives empty lists and no error.
  Json missing = to_json(provider.table_structure("main", "main.t"))["data"];
  EXPECT_TRUE(missing["columns"].empty());
  EXPECT_TRUE(missing["indexes"].empty());
}

TEST(SqliteStructureText, ChecksTriggersAndIndexConditions) {
  // The third CHECK never closes its parenthesis and is dropped, leaving two. The second covers a
  // missing space after CHECK, a parenthesis inside a quoted name and a doubled quote inside a
  // string.
  auto checks = sqlite::sqlite_check_constraints("CREATE TABLE t (a CHECK (a > 0), b CHECK(\"x)\" <> 'it''s)'), c CHECK (");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[1].expression, "\"x)\" <> 'it''s)'");
  EXPECT_EQ(sqlite::classify_trigger("create trigger x instead of delete on v begin select 1; end").timing, "INSTEAD OF");
  EXPECT_EQ(sqlite::classify_trigger("create trigger x instead of delete on v begin select 1; end").event, "DELETE");
  EXPECT_EQ(sqlite::classify_trigger("create trigger x on v").event, "UNKNOWN");
  // The keyword is found in lower case, and the spaces around the condition are trimmed.
  EXPECT_EQ(sqlite::index_condition(std::string("CREATE INDEX i ON t (a) where  a > 1 ")), "a > 1");
  EXPECT_FALSE(sqlite::index_condition(std::nullopt));
}

TEST_F(SqliteTest, DdlAndRefusals) {
  exec("CREATE TABLE t (a INTEGER)");
  exec("CREATE VIEW v AS SELECT a FROM t");
  // The stored text has no semicolon; the provider adds it.
  EXPECT_EQ(provider.table_ddl("main", "t"), "CREATE TABLE t (a INTEGER);");
  expect_error([&] { provider.table_ddl("main", "v"); }, ErrorCode::QUERY_001, "Failed to get DDL for table 'v': ", true);
  expect_error([&] { provider.routine_ddl("main", "f", "function", std::nullopt); }, ErrorCode::RES_003,
               "SQLite: routine DDL generation not supported");
  EXPECT_FALSE(provider.table_properties("main", "t"));
  DescribeStatement describe = provider.describe_table_statement("main", "t");
  EXPECT_EQ(describe.sql, "SHOW FULL COLUMNS, INDEXES, FOREIGN KEYS FROM `main`.`t`");
  EXPECT_EQ(describe.header, "-- TABLE INFO: t");
}

TEST_F(SqliteTest, StatementBuildersQuoteNamesAndValues) {
  EXPECT_EQ(provider.rename_table_statement("main", "orders", "orders_2024"),
            "ALTER TABLE \"orders\" RENAME TO \"orders_2024\"");
  EXPECT_EQ(provider.rename_table_statement("main", "a\"b", "c"), "ALTER TABLE \"a\"\"b\" RENAME TO \"c\"");
  // The column name tries to end its quoted identifier early. Doubling the quote keeps all of it
  // inside the name, so the WHERE clause still applies, and the values travel as two parameters.
  StatementWithParams cell = provider.update_cell_statement("t\"x", Json(7), "col\" = 1 --", Json("v"));
  EXPECT_EQ(cell.sql, "UPDATE \"t\"\"x\" SET \"col\"\" = 1 --\" = ? WHERE id = ?");
  EXPECT_EQ(cell.params.size(), 2u);
  expect_error([&] { provider.drop_object_statement(DropObjectKind::Function, "f", std::nullopt); },
               ErrorCode::VALID_001, "SQLite can only drop tables and views, not 'function'");
  expect_error([&] { provider.drop_object_statement(DropObjectKind::MaterializedView, "f", std::nullopt); },
               ErrorCode::VALID_001, "SQLite can only drop tables and views, not 'materialized_view'");
  EXPECT_EQ(provider.drop_object_statement(DropObjectKind::View, "v\"1", std::nullopt), "DROP VIEW IF EXISTS \"v\"\"1\"");
  TruncateOptions cascade{true, true, true};
  // SQLite has no TRUNCATE, so a plain DELETE stands in, and setting all three options adds
  // nothing to it.
  EXPECT_EQ(provider.truncate_statements("t", cascade), std::vector<std::string>{"DELETE FROM \"t\""});

  // The built statements run and keep hostile values as data.
  exec("CREATE TABLE \"imp\"\"t\" (a, b, c)");
  const InsertStatement insert = provider.insert_rows_statement(
      "imp\"t", {"a", "b", "c"},
      {{Json("x'); DROP TABLE t; --"), Json(3), Json(nullptr)}, {Json(true), Json(2.5), Json("ü")}}, nullptr);
  EXPECT_EQ(provider.execute_write(insert.sql, insert.params), 2u);
  // Integers are read back as text, so 3 is expected as "3", while 2.5 stays a double. The boolean
  // is stored as the text true.
  EXPECT_EQ(rows("SELECT a, b, c FROM \"imp\"\"t\" ORDER BY rowid"),
            (std::vector<ResultRow>{{"x'); DROP TABLE t; --", "3", nullptr}, {"true", 2.5, "ü"}}));  // untyped numbers stay numbers
  // The filter value is written into the statement itself, as this call returns no parameters. Its
  // quote must be escaped for the query to run and find the one row.
  std::string select = provider.export_select_statement("imp\"t", std::vector<std::string>{"a"},
                                                        {FilterCondition{"a", "=", Json("x'); DROP TABLE t; --")}});
  EXPECT_EQ(rows(select).size(), 1u);
  EXPECT_EQ(provider.export_select_statement("t", std::nullopt, {}), "SELECT * FROM \"t\"");
}

TEST_F(SqliteTest, SampleDatabaseEndToEnd) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/resources/sample/sample.sql");
  if (!in) GTEST_SKIP() << "the sample database script is not in this tree";
  std::stringstream text;
  text << in.rdbuf();
  // One statement per run, as the provider runs only the first statement of a text.
  for (const std::string& statement : split_sql_script(text.str(), SqlDialect::Sqlite)) exec(statement);
  auto tables = names(provider.list_tables("main", false));
  EXPECT_NE(std::find(tables.begin(), tables.end(), "books"), tables.end());
  EXPECT_NE(std::find(tables.begin(), tables.end(), "book_sales"), tables.end());
  QueryResult books = provider.execute_read("SELECT id, title FROM books ORDER BY id LIMIT 3", {});
  EXPECT_EQ(books.rows.size(), 3u);
  EXPECT_TRUE(books.columns[0].primary_key);
  Json structure = to_json(provider.table_structure("main", "books"))["data"];
  EXPECT_FALSE(structure["foreignKeys"].empty());
  EXPECT_FALSE(structure["checkConstraints"].empty());
  EXPECT_NE(provider.table_ddl("main", "books").find("CREATE TABLE books"), std::string::npos);
  ExplainResult plan = provider.explain("SELECT * FROM books WHERE author_id = 1");
  EXPECT_NE(plan.raw.find("idx_books_author"), std::string::npos) << plan.raw;
  // The delete is refused because other rows still refer to genres, which also shows that the
  // script's foreign keys are active.
  expect_error([&] { provider.execute_write("DELETE FROM genres", {}); }, ErrorCode::QUERY_004,
               "Failed to execute update: FOREIGN KEY constraint failed");
  std::size_t streamed = 0;
  provider.execute_read_streaming("SELECT * FROM book_sales", {}, 50, [&](QueryResult b) { streamed += b.rows.size(); }, std::nullopt);
  // Batch sizes are summed and compared with the count, which arrives as text, so a lost or
  // repeated row at a batch border would show.
  EXPECT_EQ(std::to_string(streamed), rows("SELECT count(*) FROM book_sales")[0][0]);
}

}  // namespace
}  // namespace qv::testing
