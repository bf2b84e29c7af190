// The rows_ commands through the dispatcher against the PostgreSQL test server, on uniquely
// named tables: pages with filters and sorts in a non-default schema, edits and deletes by
// primary, composite and unique keys, and the rollback of a keyed change that reached more rows
// than its key names (an inherited table does not share its parent's primary key); and every type
// the server's catalogue lists, written back by each edit and carried by each export and import.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/client_text.hpp"
#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

// The direction goes through as given, so callers can mix cases: the paging test sends "DESC"
// together with "asc" and expects both to be understood.
Json sort_key(const std::string& column, const std::string& direction) {
  return Json{{"column", column}, {"direction", direction}};
}
// The value is JSON null unless given, which serves two sorts of case: IS NULL, which needs no
// operand, and an "=" left without one, which the paging test expects to filter nothing.
Json cond(const std::string& column, const std::string& op, Json value = nullptr) {
  return Json{{"column", column}, {"operator", op}, {"value", std::move(value)}};
}

// Gives each test a connection and a schema of its own, filled with small tables that differ in
// how their rows can be keyed. A test may change rows freely, since the next one starts from a new
// schema.
class PgRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json form;
    // Fills both the form and the fixture's database name; args() sends that name with its calls,
    // so this has to come before any of them.
    QV_REQUIRE_PG_FORM(form, database);
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // The process id keeps two runs on the same server apart and the counter keeps the tests of
    // one process apart. The drop that follows clears a schema left behind by an earlier process
    // that had the same id.
    schema = "qv_rows_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    exec("CREATE SCHEMA " + schema);
    exec("CREATE TABLE " + schema + ".people (id int PRIMARY KEY, name text, age int, tag text, \"we\"\"ird\" text)");
    // Ages run from 20 to 69 and repeat every 50 rows; every third tag is NULL, the others are t0
    // to t3. Row 7 gets age 27 and tag t3, row 9 gets age 29 and no tag. That leaves 200 rows with
    // a tag, and 300 rows in all is more than the 100 that an unsized page returns.
    exec("INSERT INTO " + schema +
         ".people SELECT g, 'Name' || g, 20 + g % 50, CASE WHEN g % 3 = 0 THEN NULL ELSE 't' || g % 4 END, 'w' "
         "FROM generate_series(1, 300) g");
    // Neither column is unique alone: a = 1 occurs twice and so does b = 'x'. A change keyed on
    // half of the key would therefore reach more than one row.
    exec("CREATE TABLE " + schema + ".pairs (a int, b text, v int, PRIMARY KEY (a, b))");
    exec("INSERT INTO " + schema + ".pairs VALUES (1, 'x', 0), (1, 'y', 0), (2, 'x', 0)");
    // The column named id is not a key here: rows uid 1 and uid 2 both hold id 1. Code that took a
    // key by its name instead of from the table's constraints would touch the wrong rows.
    exec("CREATE TABLE " + schema + ".accounts (uid int PRIMARY KEY, id int, email text UNIQUE, note text)");
    exec("INSERT INTO " + schema + ".accounts VALUES (1, 1, 'a@x', ''), (2, 1, 'b@x', ''), (3, 2, 'c@x', '')");
    // No key at all, and two identical rows, so no set of column values can name one of them.
    exec("CREATE TABLE " + schema + ".loose (id int, note text)");
    exec("INSERT INTO " + schema + ".loose VALUES (1, ''), (1, '')");
    exec("CREATE TABLE " + schema + ".parent (id int PRIMARY KEY, note text)");
    // A child table does not inherit the primary key, so it can hold an id 1 next to the parent's.
    // Statements on parent also reach child's rows: parent shows three rows, two of them with id
    // 1.
    exec("CREATE TABLE " + schema + ".child () INHERITS (" + schema + ".parent)");
    exec("INSERT INTO " + schema + ".parent VALUES (1, 'p'), (2, 'p')");
    exec("INSERT INTO " + schema + ".child VALUES (1, 'c')");
  }
  // GoogleTest also calls this when SetUp stopped early; an empty id means that no connection was
  // made and there is nothing to drop. The answer of the drop is not looked at.
  void TearDown() override {
    if (!id.empty()) {
      ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "DROP SCHEMA IF EXISTS " + schema + " CASCADE"}});
    }
  }
  Json exec(const std::string& sql) {
    return exec_sql(ipc, id, sql, no_auto_limit());
  }
  // The argument starts with the bare table name, to which the schema is prefixed, and may go on
  // with a condition, as in "people WHERE id = 301".
  std::int64_t count(const std::string& from_where) {
    return as_int(exec("SELECT count(*) FROM " + schema + "." + from_where)["rows"][0][0]);
  }
  // The table is sent qualified by its schema, which is not the default one. The extra members are
  // written last, so one with the same name replaces the common value.
  Json args(const std::string& table, Json extra) {
    Json a = {{"connectionId", id}, {"databaseName", database}, {"table", schema + "." + table}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }

  // Shared by the tests of the process and raised in SetUp, so that two fixtures never build the
  // same schema name.
  static inline int counter = 0;
  IpcHarness ipc;
  std::string id;
  std::string schema;
  std::string database;
};

TEST_F(PgRowsTest, PagesWithEveryOperatorAndSorts) {
  // One filter list as the command receives it, beside the condition written by hand that must
  // select the same number of rows.
  struct Case {
    Json filters;
    std::string where;
  };
  // The less obvious pairs: a LIKE text without a wildcard is searched for anywhere and in any
  // letter case, so NAME1 finds Name1, Name10 to Name19 and Name100 to Name199, 111 rows; a text
  // with its own % is used as it stands. IN takes an array or a comma-separated text, and the id
  // 400 matches no row. IS NOT NULL ignores the 5 sent with it. The column name with a quote in it
  // must be quoted by the program, and several conditions are joined with AND.
  const std::vector<Case> cases = {
      {Json::array(), "true"},
      {Json::array({cond("id", "=", 7)}), "id = 7"},
      {Json::array({cond("id", "!=", 7)}), "id != 7"},
      {Json::array({cond("age", ">", 60)}), "age > 60"},
      {Json::array({cond("age", "<", 25)}), "age < 25"},
      {Json::array({cond("age", ">=", 60)}), "age >= 60"},
      {Json::array({cond("age", "<=", 21)}), "age <= 21"},
      {Json::array({cond("name", "LIKE", "NAME1")}), "name ILIKE '%name1%'"},
      {Json::array({cond("name", "NOT LIKE", "Name2%")}), "name NOT ILIKE 'Name2%'"},
      {Json::array({cond("id", "IN", Json::array({1, 2, 3, 400}))}), "id IN (1, 2, 3)"},
      {Json::array({cond("tag", "IN", "t1, t2")}), "tag IN ('t1', 't2')"},
      {Json::array({cond("tag", "NOT IN", Json::array({"t1"}))}), "tag NOT IN ('t1')"},
      {Json::array({cond("tag", "IS NULL")}), "tag IS NULL"},
      {Json::array({cond("tag", "IS NOT NULL", 5)}), "tag IS NOT NULL"},
      {Json::array({cond("tag", "=")}), "true"},
      {Json::array({cond("we\"ird", "=", "w"), cond("tag", "=", "t1"), cond("age", ">", 30)}),
       "\"we\"\"ird\" = 'w' AND tag = 't1' AND age > 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters.dump());
    // The page size is above the 300 rows of the table, so one page holds all matches and its
    // length can be compared with a count.
    Json page = ipc.ok("rows_list", args("people", {{"filters", c.filters}, {"pageSize", 1000}}));
    EXPECT_EQ(static_cast<std::int64_t>(page["rows"].size()), count("people WHERE " + c.where));
  }
  // Sorted pages are the rows the hand-written query gives.
  Json page = ipc.ok("rows_list", args("people", {{"page", 4},
                                                  {"pageSize", 9},
                                                  {"filters", Json::array({cond("tag", "IS NOT NULL")})},
                                                  {"sorts", Json::array({sort_key("age", "DESC"), sort_key("id", "asc")})}}));
  // Page 4 of 9 rows skips (4 - 1) * 9 = 27 rows. Six rows share each age, so the sort on id is
  // needed: without it the server could order equal ages differently in the two queries.
  Json expected = exec("SELECT * FROM " + schema + ".people WHERE tag IS NOT NULL ORDER BY age DESC, id ASC LIMIT 9 OFFSET 27");
  EXPECT_EQ(page["rows"], expected["rows"]);
  // Two empty results would also be equal, so the length is checked too. With 200 tagged rows,
  // page 4 must be full.
  ASSERT_EQ(page["rows"].size(), 9u);
  // No database name reads the connection's own; a named database that does not exist is not read
  // in its place.
  EXPECT_EQ(ipc.ok("rows_list", {{"connectionId", id}, {"databaseName", ""}, {"table", schema + ".people"}})["rows"].size(), 100u);
  EXPECT_FALSE(ipc.call("rows_list", {{"connectionId", id}, {"databaseName", "qv_rows_no_such_database"},
                                      {"table", schema + ".people"}}).ok);
  EXPECT_FALSE(ipc.call("rows_list", {{"connectionId", id}, {"databaseName", ""}, {"table", "qv_rows_no_such_table"}}).ok);
  // Pages are counted from 1, so 0 is refused as an invalid value and not read as the first page.
  EXPECT_EQ(ipc.err("rows_list", args("people", {{"page", 0}}))["code"], "VALID_002");
  // The server knows ILIKE, but it is not an operator name the command accepts; the operator has
  // to be refused and not passed on into the SQL.
  EXPECT_EQ(ipc.err("rows_list", args("people", {{"filters", Json::array({cond("id", "ilike", "1")})}}))["code"], "VALID_002");
}

TEST_F(PgRowsTest, EditsAndDeletesByKeys) {
  // The whole answer is compared: insertId is present and null even though the row was given its
  // id.
  EXPECT_EQ(ipc.ok("rows_insert", args("people", {{"data", {{"id", 301}, {"name", "Ann"}, {"age", 30}}}})),
            (Json{{"rowsAffected", 1}, {"insertId", nullptr}}));
  // The update answers with the number of rows it changed. The count after it then tests all three
  // values in one condition, so a wrong value in any of them gives 0.
  EXPECT_EQ(ipc.ok("rows_update", args("people", {{"primaryKey", {{"id", 301}}}, {"data", {{"name", "Bo"}, {"age", 31}}}})), 1);
  EXPECT_EQ(count("people WHERE id = 301 AND name = 'Bo' AND age = 31"), 1);
  // This command takes a single rowId in place of a key object. The databaseType "x" names no
  // database, and the edit is still expected to work, as it does with "postgresql" further down.
  EXPECT_EQ(ipc.ok("rows_update_cell", {{"connectionId", id}, {"table", schema + ".people"}, {"rowId", 301}, {"column", "tag"},
                                        {"newValue", "cell"}, {"databaseType", "x"}}),
            1);
  EXPECT_EQ(count("people WHERE tag = 'cell'"), 1);
  EXPECT_EQ(ipc.ok("rows_delete", args("people", {{"primaryKey", {{"id", 301}}}})), 1);
  // Deleting the same row again is not an error: it answers 0, for no row matched.
  EXPECT_EQ(ipc.ok("rows_delete", args("people", {{"primaryKey", {{"id", 301}}}})), 0);

  // JSON null binds NULL, also for typed columns; arrays and objects are bound as their text.
  exec("CREATE TABLE " + schema + ".typed (id int PRIMARY KEY, d date, j jsonb, t text)");
  EXPECT_EQ(ipc.ok("rows_insert", args("typed", {{"data", {{"id", 1}, {"d", "2024-05-06"}, {"j", {{"k", 1}}}, {"t", Json::array({1, 2})}}}}))["rowsAffected"],
            1);
  // The jsonb comparison is by value, so the spacing of the document does not matter there. The
  // text column does show the exact form in which an array is bound: "[1,2]", without spaces.
  EXPECT_EQ(count("typed WHERE d = date '2024-05-06' AND j = '{\"k\": 1}'::jsonb AND t = '[1,2]'"), 1);
  // NULL has to fit a date and a jsonb column alike; an empty text in its place would be refused
  // by both types.
  EXPECT_EQ(ipc.ok("rows_update", args("typed", {{"primaryKey", {{"id", 1}}}, {"data", {{"d", nullptr}, {"j", nullptr}}}})), 1);
  EXPECT_EQ(count("typed WHERE d IS NULL AND j IS NULL"), 1);

  // Composite key; the unique email beside a primary key named otherwise; the cell edit keys on
  // uid, not on the column named id that two rows share.
  EXPECT_EQ(ipc.ok("rows_update", args("pairs", {{"primaryKey", {{"b", "y"}, {"a", 1}}}, {"data", {{"v", 5}}}})), 1);
  EXPECT_EQ(count("pairs WHERE v = 5"), 1);
  EXPECT_EQ(ipc.ok("rows_delete", args("pairs", {{"primaryKey", {{"a", 2}, {"b", "x"}}}})), 1);
  // The table's primary key is uid, yet the unique email is accepted as a key because it too names
  // at most one row.
  EXPECT_EQ(ipc.ok("rows_update", args("accounts", {{"primaryKey", {{"email", "b@x"}}}, {"data", {{"note", "e"}}}})), 1);
  EXPECT_EQ(ipc.ok("rows_update_cell", {{"connectionId", id}, {"table", schema + ".accounts"}, {"rowId", 1}, {"column", "note"},
                                        {"newValue", "u"}, {"databaseType", "postgresql"}}),
            1);
  // Two counts are needed: this one shows that a single row was changed, the next that it was the
  // row with uid 1. Keyed on the column id, the edit would have reached uid 2 as well.
  EXPECT_EQ(count("accounts WHERE note = 'u'"), 1);
  EXPECT_EQ(count("accounts WHERE uid = 1 AND note = 'u'"), 1);

  // A command that must be refused, with its arguments and the error code expected for it.
  struct Refusal {
    std::string command;
    Json args;
    std::string code;
  };
  // In order: a column that is not unique, half of a composite key, a table without keys, a null
  // key value, a single rowId for a table with a two-column key, and a table that does not exist.
  // The first five are faults of the key and share a code; the missing table has its own.
  for (const Refusal& r : std::vector<Refusal>{
           {"rows_delete", args("accounts", {{"primaryKey", {{"id", 1}}}}), "VALID_001"},
           {"rows_update", args("pairs", {{"primaryKey", {{"a", 1}}}, {"data", {{"v", 9}}}}), "VALID_001"},
           {"rows_delete", args("loose", {{"primaryKey", {{"id", 1}}}}), "VALID_001"},
           {"rows_delete", args("people", {{"primaryKey", {{"id", nullptr}}}}), "VALID_001"},
           {"rows_update_cell",
            {{"connectionId", id}, {"table", schema + ".pairs"}, {"rowId", 1}, {"column", "v"}, {"newValue", 9}, {"databaseType", "x"}},
            "VALID_001"},
           {"rows_delete", args("missing_table", {{"primaryKey", {{"id", 1}}}}), "RES_001"},
       }) {
    EXPECT_EQ(ipc.err(r.command, r.args)["code"], r.code) << r.command << " " << r.args.dump();
  }
  // An error code alone does not show that nothing was changed, so the tables are counted again: 3
  // accounts and 2 loose rows as they were created, and no pair with the 9 that two of the refused
  // edits carried.
  EXPECT_EQ(count("accounts"), 3);
  EXPECT_EQ(count("pairs WHERE v = 9"), 0);
  EXPECT_EQ(count("loose"), 2);
}

// Every value as rows_list shows it, written back through rows_insert (a new row) and rows_update
// (over an empty row), prints in psql as the row it came from.
TEST_F(PgRowsTest, ShownValuesWriteBackAsTheyWereRead) {
  // Seventeen columns beside the id, which makes the 18 fields that the checks below expect of a
  // printed row. A column added here must also go into the SELECT of printed(), and the number 18
  // must follow.
  const std::string columns =
      "by bytea, f8 float8, f4 float4, nu numeric, i8 int8, ia int[], ta text[], b bool, tm time, tt timestamptz, "
      "ts timestamp(6), d date, j jsonb, js json, u uuid, iv interval, t text";
  exec("CREATE TABLE " + schema + ".vals (id int PRIMARY KEY, " + columns + ")");
  // Rows 1 and 2 hold extremes and empty values; rows 3 to 7 hold what is easily lost on the way
  // through JSON: numerics with more digits than a double keeps, a json text with odd spacing and
  // a repeated key, and the document null beside SQL NULL. The -0 without quotes in row 3 is the
  // integer 0; it is the quoted '-0' in row 4 that stores a negative zero.
  exec("INSERT INTO " + schema + ".vals VALUES "
       "(1, '\\x00ff80fe', 1.7976931348623157e308, 3.4028235e38, 'NaN', 9223372036854775807, '{}', '{a,NULL,\"b c\"}', "
       "true, '23:59:59.999999', '2024-01-02 03:04:05.123456+00', '9999-12-31 23:59:59.999999', '0001-01-01', "
       "'{\"a\": [1, 2.5, null]}', '{\"k\":1}', 'ffffffff-ffff-ffff-ffff-ffffffffffff', '1 day 02:03:04.5', 'ünï'), "
       "(2, '\\x', 'NaN', '-Infinity', '-5', -9223372036854775808, '{0,NULL}', '{}', "
       "false, '00:00:00', '1970-01-01 00:00:00+00', '2000-02-29 12:00:00.000001', '2024-02-29', '{}', '[]', "
       "'00000000-0000-0000-0000-000000000000', '-1 mon', ''), "
       "(3, '\\x0a', 5e-324, -0, 'Infinity', 0, '{{1,2},{3,4}}', '{\"\\\\\"}', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
       "(4, NULL, '-0', 'Infinity', '123456789012345678901234567890.000000000001', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
       "(5, NULL, NULL, NULL, '-0.001', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
       "'{\"n\": 12345678901234567890123456789012345678901, \"f\": 1.10, \"x\": 1e-30}', "
       "'{\"b\":1,  \"a\": [2 ,3], \"a\": 1e400}', NULL, NULL, NULL), "
       "(6, NULL, NULL, NULL, '1e-30', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '\"s\"', ' null ', NULL, NULL, 's'), "
       "(7, NULL, NULL, NULL, '-1234567890123456789012345678901234567890.50', NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
       "NULL, 'null', '\"s\"', NULL, NULL, 'null')");
  // The rows are printed by psql and not through the program, so that a mistake made the same way
  // in reading and in writing cannot hide itself. The output is split at '|' and at line ends, so
  // no value of the table may contain either.
  auto printed = [&](int row) {
    const std::string sql = "SELECT id, encode(by, 'hex'), f8, f4, nu, i8, ia, ta, b, tm, tt, ts, d, j, js, u, iv, t FROM " +
                            schema + ".vals WHERE id = " + std::to_string(row);
    ::setenv("PGPASSWORD", server_var("QV_TEST_PG_PASSWORD").value_or("").c_str(), 1);
    // PGTZ fixes the zone in which timestamptz values print, and extra_float_digits makes the
    // floats print with enough digits to tell neighbouring values apart. Both -c commands run in
    // one session, so the setting holds for the query. The password travels in the environment
    // variable that psql reads.
    const std::string command = "PGTZ=UTC psql -X -A -t -F '|' -h '" + server_var("QV_TEST_PG_HOST").value_or("") + "' -p '" +
                                server_var("QV_TEST_PG_PORT").value_or("") + "' -U '" +
                                server_var("QV_TEST_PG_USER").value_or("") + "' -d '" + database +
                                "' -c \"SET extra_float_digits = 3\" -c \"" + sql + "\"";
    auto rows = split_rows(command_output(command), '|', '\n');
    if (!rows.empty() && rows[0].size() == 1) rows.erase(rows.begin());  // the SET's answer
    // Anything but exactly one row becomes an empty list, which the size checks in the loop
    // report.
    return rows.size() == 1 ? rows[0] : std::vector<std::string>{};
  };
  Json page = ipc.ok("rows_list", args("vals", {{"pageSize", 100}, {"orderBy", Json::array({sort_key("id", "ASC")})}}));
  ASSERT_EQ(page["rows"].size(), 7u) << page.dump();
  // Turns one row of the page into the object the edit commands take, keyed by column name. Column
  // 0 is the id, left out so that the caller can choose another.
  auto row_data = [&](std::size_t r) {
    Json data = Json::object();
    for (std::size_t c = 1; c < page["columns"].size(); ++c) data[page["columns"][c]["name"].get<std::string>()] = page["rows"][r][c];
    return data;
  };
  // Each source row is written three times under new ids: source 3 becomes 103 by insert, 203 by
  // update and 303 by cell edits.
  for (std::size_t r = 0; r < 7; ++r) {
    const int source = static_cast<int>(r) + 1;
    const auto want = printed(source);
    // This must stop the test and not just record a failure, because the loops below index the
    // fields up to 17 without looking at the size again.
    ASSERT_EQ(want.size(), 18u) << "psql printed nothing for row " << source;
    Json data = row_data(r);
    data["id"] = 100 + source;
    EXPECT_EQ(ipc.ok("rows_insert", args("vals", {{"data", data}}))["rowsAffected"], 1) << source;
    auto got = printed(100 + source);
    ASSERT_EQ(got.size(), 18u) << "rows_insert of row " << source;
    for (std::size_t c = 1; c < 18; ++c) EXPECT_EQ(got[c], want[c]) << "rows_insert of row " << source << " column " << c;

    // A row with nothing but its id: all other columns start as NULL, so a column the update left
    // out would show as a difference wherever the source has a visible value.
    exec("INSERT INTO " + schema + ".vals (id) VALUES (" + std::to_string(200 + source) + ")");
    EXPECT_EQ(ipc.ok("rows_update", args("vals", {{"primaryKey", {{"id", 200 + source}}}, {"data", row_data(r)}})), 1);
    got = printed(200 + source);
    ASSERT_EQ(got.size(), 18u) << "rows_update with row " << source;
    for (std::size_t c = 1; c < 18; ++c) EXPECT_EQ(got[c], want[c]) << "rows_update with row " << source << " column " << c;

    // The same values one cell at a time, as the grid's cell edit writes them.
    exec("INSERT INTO " + schema + ".vals (id) VALUES (" + std::to_string(300 + source) + ")");
    // The object needs a name: items() refers to the object it is called on, and a temporary
    // inside the loop header would be gone before the first step.
    const Json shown = row_data(r);
    for (const auto& [column, value] : shown.items()) {
      Json cell = {{"connectionId", id}, {"table", schema + ".vals"}, {"rowId", 300 + source}, {"column", column},
                   {"newValue", value}, {"databaseType", "postgresql"}};
      EXPECT_EQ(ipc.ok("rows_update_cell", cell), 1) << "rows_update_cell of row " << source << " column " << column;
    }
    got = printed(300 + source);
    ASSERT_EQ(got.size(), 18u) << "rows_update_cell with row " << source;
    for (std::size_t c = 1; c < 18; ++c) EXPECT_EQ(got[c], want[c]) << "rows_update_cell with row " << source << " column " << c;
  }
  // Bytes that are not Base64 are refused, not stored as their letters.
  EXPECT_EQ(ipc.err("rows_update", args("vals", {{"primaryKey", {{"id", 1}}}, {"data", {{"by", "not base64"}}}}))["code"],
            "VALID_001");
}

// Cells whose shown form is not their column's own (arrays of bytes and of documents, json
// scalars, a domain over jsonb, arrays whose lower bound is not 1) go back through rows_insert
// and rows_update as the values they were read from; a text holding a NUL, which the server's
// texts cannot hold, is refused naming its column, and by the one-cell edit too.
TEST_F(PgRowsTest, ArraysAndDocumentsWriteBackAsTheyWereRead) {
  // The server reports a domain as a type of its own, so a jsonb document in such a column has to
  // be recognised through the type underneath.
  exec("CREATE DOMAIN " + schema + ".doc AS jsonb");
  const std::string t = schema + ".docs";
  exec("CREATE TABLE " + t + " (id int PRIMARY KEY, ba bytea[], j jsonb, js json, d " + schema +
       ".doc, ja jsonb[], lb int[], lt text[], t text)");
  // The backslashes pass through two readers. The source text \\\\x00ff reaches the server as
  // \\x00ff inside an array literal, whose parser turns it into \x00ff, the two bytes 00 and ff. A
  // prefix such as [0:1]= sets the lower bound of an array, which has to survive the trip as well.
  exec("INSERT INTO " + t + " VALUES "
       "(1, '{\"\\\\x00ff\",NULL}', '5', 'true', '1.5', '{\"{\\\"a\\\": 1}\",5,\"\\\"s\\\"\"}', "
       "'[0:1]={1,2}', '[-2:-1]={a,NULL}', 'x'), "
       "(2, '{}', 'true', '-1.25', 'false', '{}', '[2:2][1:2]={{1,2}}', '{}', ''), "
       "(3, '{{\"\\\\x\"},{\"\\\\x0a\"}}', '12345678901234567890', '0', '7', '{NULL,true,\"{}\"}', '{1,2}', "
       "NULL, NULL)");
  // quote_nullable prints a missing value as a bare NULL and the text NULL in quotes, so the two
  // stay apart. It never returns null itself, and that matters because concat_ws skips nulls:
  // without it the later columns would move up a place.
  const std::string columns = "quote_nullable(ba), quote_nullable(j), quote_nullable(js), quote_nullable(d), "
                              "quote_nullable(ja), quote_nullable(lb), quote_nullable(lt), quote_nullable(t)";
  auto printed = [&](int row) {
    Json answer = exec("SELECT concat_ws('|', " + columns + ") FROM " + t + " WHERE id = " + std::to_string(row));
    return answer["rows"].size() == 1 ? answer["rows"][0][0].dump() : std::string("no row");
  };
  Json page = ipc.ok("rows_list", args("docs", {{"pageSize", 10}, {"orderBy", Json::array({sort_key("id", "ASC")})}}));
  ASSERT_EQ(page["rows"].size(), 3u) << page.dump();
  for (std::size_t r = 0; r < 3; ++r) {
    const int source = static_cast<int>(r) + 1;
    SCOPED_TRACE(page["rows"][r].dump());
    Json data = Json::object();
    for (std::size_t c = 1; c < page["columns"].size(); ++c) {
      data[page["columns"][c]["name"].get<std::string>()] = page["rows"][r][c];
    }
    const std::string want = printed(source);
    // The id is added to a copy, since the update below sends the same data and must not change
    // the key of its row.
    Json inserted = data;
    inserted["id"] = 100 + source;
    EXPECT_EQ(ipc.ok("rows_insert", args("docs", {{"data", inserted}}))["rowsAffected"], 1);
    EXPECT_EQ(printed(100 + source), want) << "rows_insert";
    exec("INSERT INTO " + t + " (id) VALUES (" + std::to_string(200 + source) + ")");
    EXPECT_EQ(ipc.ok("rows_update", args("docs", {{"primaryKey", {{"id", 200 + source}}}, {"data", data}})), 1);
    EXPECT_EQ(printed(200 + source), want) << "rows_update";
  }
  // The NUL is built with its length given; inside a plain literal it would end the text after the
  // "a".
  const Json nul = "a" + std::string(1, '\0') + "b";
  const std::vector<IpcAnswer> refused = {
      ipc.call("rows_insert", args("docs", {{"data", {{"id", 9}, {"t", nul}}}})),
      ipc.call("rows_update", args("docs", {{"primaryKey", {{"id", 1}}}, {"data", {{"t", nul}}}})),
  };
  for (const IpcAnswer& answer : refused) {
    ASSERT_FALSE(answer.ok) << answer.value.dump();
    EXPECT_NE(answer.value.dump().find("column 't'"), std::string::npos) << answer.value.dump();
  }
  // The one-cell edit binds without the column's type: refused all the same, never cut.
  EXPECT_EQ(ipc.err("rows_update_cell", {{"connectionId", id}, {"table", t}, {"rowId", 1}, {"column", "t"},
                                         {"newValue", nul}, {"databaseType", "postgres"}})["code"],
            "VALID_001");
  // Checks what was stored after the refusals: no row 9, and row 1 still holds its 'x'. A text cut
  // at the NUL would have left an "a" there.
  EXPECT_EQ(count("docs WHERE id = 9"), 0);
  EXPECT_EQ(exec("SELECT t FROM " + t + " WHERE id = 1")["rows"][0][0], "x");
}

TEST_F(PgRowsTest, KeyedChangesReachingMoreRowsAreRolledBack) {
  // The parent's key names one parent row, but the statement reaches the child's copy too.
  Json e = ipc.err("rows_delete", args("parent", {{"primaryKey", {{"id", 1}}}}));
  // The primary key is known to be unique, so the request passes the check of the key; it is the
  // number of rows the statement reached that gives it away. The two rows are id 1 in parent and
  // id 1 in child.
  EXPECT_EQ(e["code"], "QUERY_004");
  EXPECT_NE(e["message"].get<std::string>().find("matched 2 rows"), std::string::npos) << e.dump();
  // All three rows, the child's included, are still there, so the delete was undone and not merely
  // reported.
  EXPECT_EQ(count("parent"), 3);
  e = ipc.err("rows_update", args("parent", {{"primaryKey", {{"id", 1}}}, {"data", {{"note", "z"}}}}));
  EXPECT_EQ(e["code"], "QUERY_004");
  e = ipc.err("rows_update_cell", {{"connectionId", id}, {"table", schema + ".parent"}, {"rowId", 1}, {"column", "note"},
                                   {"newValue", "z"}, {"databaseType", "x"}});
  EXPECT_EQ(e["code"], "QUERY_004");
  // One count covers both the update and the cell edit, since both tried to write 'z'.
  EXPECT_EQ(count("parent WHERE note = 'z'"), 0);
  // One-row changes on the same table still commit, and the connection is free afterwards.
  EXPECT_EQ(ipc.ok("rows_delete", args("parent", {{"primaryKey", {{"id", 2}}}})), 1);
  // Id 2 exists in parent alone, so its delete reached one row and was kept. The two rows with id
  // 1 remain.
  EXPECT_EQ(count("parent"), 2);
  // The session can begin its transaction on this connection, so the rolled back changes left none
  // open. While the session's transaction runs, a keyed delete on the same connection is refused
  // even though its key is valid, and the row is still there after the rollback.
  ipc.ok("sessions_create", {{"sessionId", "s"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "s"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "s"}});
  EXPECT_EQ(ipc.err("rows_delete", args("people", {{"primaryKey", {{"id", 1}}}}))["code"], "TX_001");
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "s"}});
  EXPECT_EQ(count("people WHERE id = 1"), 1);
}

// A SQL literal of the text.
std::string literal(const std::string& text) {
  // Doubles the single quotes, so that it's becomes 'it''s'. Backslashes are left alone, which is
  // right as long as the server reads them as ordinary characters in plain literals, its default.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The texts tried as values of a base type of each catalogue category; a type keeps those its
// input function takes, as the server prints them (the first of each print).
const std::map<char, std::vector<std::string>>& candidate_literals() {
  // Built once, on first use. The lists are generous on purpose: a text need not suit all types of
  // its category, since the ones the server refuses are dropped later. "1e400", for example, is a
  // value for numeric but out of range for the float types.
  static const std::map<char, std::vector<std::string>> lists = [] {
    // Names first (the reg* types take numbers too), then the extremes.
    const std::vector<std::string> numbers = {
        "-", "pg_catalog.pg_class", "integer", "character varying(3)[]", "english", "simple", "pg_catalog", "now",
        "abs(integer)", "+(integer,integer)", "||/", "\"C\"", "default", "postgres", "NaN", "Infinity", "-Infinity",
        "-0", "0", "1e400", "-1e-400", "123456789012345678901234567890.000000000001",
        "-1234567890123456789012345678901234567890.50", "1.7976931348623157e308", "-1.7976931348623157e308",
        "5e-324", "3.4028235e38", "1.4e-45", "9223372036854775807", "-9223372036854775808", "18446744073709551615",
        "4294967295", "2147483647", "-2147483648", "32767", "-32768", "92233720368547758.07",
        "-92233720368547758.08", "1.5", "-0.001", "1e-30"};
    // Dates, timestamps and times of day stand together because they share a category; a text such
    // as "24:00:00" is kept by the types that can read it and refused by the others.
    const std::vector<std::string> times = {
        "4713-01-01 BC", "0001-12-31 BC", "0001-01-01", "2024-02-29", "5874897-12-31", "infinity", "-infinity",
        "4713-01-01 00:00:00 BC", "0001-12-31 23:59:59.5 BC", "1970-01-01 00:00:00", "2000-02-29 12:00:00.000001",
        "294276-12-31 23:59:59.999999", "0044-03-15 12:00:00+00 BC", "2024-01-02 03:04:05.123456+05:30",
        "294276-12-30 23:59:59+00", "00:00:00", "23:59:59.999999", "24:00:00", "12:00:00+05:30",
        "00:00:00+15:59", "24:00:00-15:59"};
    const std::vector<std::string> spans = {"00:00:00", "1 day 02:03:04.5", "-1 mon", "178000000 years",
                                            "-178000000 years", "1 mon -1 day 00:00:00.000001",
                                            "P1Y2M3DT4H5M6.5S", "2562047788 hours", "-2562047788 hours",
                                            "infinity"};
    // Mostly texts that a file format or an array could mistake for something else: the words for
    // null, the \N of the COPY text format, quotes, separators, both kinds of line end, and blanks
    // at the end.
    const std::vector<std::string> texts = {
        "", " ", "x", "NULL", "null", "\\N", "\"", "'", "\\", ",", "a,\"b\"\nc\r\nd", "\t", "trailing  ",
        "ünï", "😀", "{}", "[1, 2]", std::string(63, 'n'), std::string(2000, 'y')};
    const std::vector<std::string> geometry = {
        "(0,0)", "(1.5,-2)", "(NaN,1)", "(1e308,-1e308)", "(-0,5e-324)", "((0,0),(1,1))", "[(0,0),(1,1)]",
        "((0,0),(1,1),(2,0))", "[(0,0),(1,1),(2,0)]", "<(0,0),1>", "<(1.5,-2),0>", "{1,-1,0}", "{0,1,-5}",
        "((1e308,1e308),(-1e308,-1e308))", "((0,0),(0,0))", "[(-0,5e-324),(1.5,NaN)]", "<(1e308,-0),1e-300>",
        "((0,0),(1,0),(1,1),(0,1),(0.5,0.5))"};
    const std::vector<std::string> network = {
        "0.0.0.0/0", "255.255.255.255", "10.1.2.3/8", "10.0.0.0/8", "::", "::ffff:1.2.3.4",
        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "fe80::1/64", "2001:db8::/32"};
    const std::vector<std::string> bits = {"", "0", "1", "10000001", std::string(64, '1'), "X0F", "B101"};
    // Types of their own kind each: bytes, documents, identifiers, positions, snapshots, search
    // texts, rights.
    std::vector<std::string> own = {
        "\\x", "\\x00ff80fe", "\\x0a", "\\x5c78", "null", "5", "true", "false", "\"s\"", "-1.25", "{}", "[]",
        "{\"a\": [1, 2.5, null]}", "12345678901234567890", "{\"b\":1,  \"a\": [2 ,3], \"a\": 1e400}", "[1e400]",
        "\"\\u00e9\\n\"", "00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff",
        "00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff", "08:00:2b:01:02:03:04:05", "<a>b &amp; c</a>", "text <b/>",
        "<?xml version=\"1.0\"?><r/>", "a fat cat", "'a b':1A,2B c:3", "fat & !rat", "a:* | 'b c'",
        "$.a[*] ? (@ > 1)", "strict $", "0/0", "FFFFFFFF/FFFFFFFF", "(0,0)", "(4294967295,65535)", "0",
        "4294967295", "18446744073709551615", "10:20:10,14,15", "1:1:", "postgres=arwdDxt/postgres",
        "=r/postgres"};
    std::vector<std::string> internal = {"a", "", "\\", "é", "{}"};
    // The keys are the letters of pg_type.typcategory. A base type whose category has no entry
    // fails the test, so a category that is new to the server needs a list here.
    return std::map<char, std::vector<std::string>>{
        {'A', {"", "0 1", "32767 -32768", "4294967295 0"}},
        {'B', {"true", "false"}},
        {'D', times},
        {'G', geometry},
        {'I', network},
        {'N', numbers},
        {'S', texts},
        {'T', spans},
        {'U', own},
        {'V', bits},
        {'Z', internal},
    };
  }();
  return lists;
}

// Base types the server lists that no text gives a value of, and why.
const std::map<std::string, std::string>& types_without_values() {
  // Checked in both directions: a base type that took no value must be listed here, and a listed
  // one that did take a value fails the test.
  static const std::map<std::string, std::string> types = {
      {"gtsvector", "an index's internal form: the server has no input for it"},
      {"pg_brin_bloom_summary", "written only by the server's indexes: it refuses every input"},
      {"pg_brin_minmax_multi_summary", "written only by the server's indexes: it refuses every input"},
      {"pg_dependencies", "written only by the server's statistics: it refuses every input"},
      {"pg_mcv_list", "written only by the server's statistics: it refuses every input"},
      {"pg_ndistinct", "written only by the server's statistics: it refuses every input"},
      {"pg_node_tree", "written only by the server's catalogue: it refuses every input"},
  };
  return types;
}

// Values a format cannot carry: the copy where they differ, the types, the value as the server
// prints it (empty: any), and why.
struct Loss {
  // The name of one of the copy tables, as in the list the test makes of them.
  std::string copy;
  // Compared with SampledColumn::type, so a column over a domain needs its own "domain over ..."
  // entry.
  std::set<std::string> types;
  // Compared with what the source cell prints. A cell that is SQL NULL arrives as JSON null and
  // not as the text "null", so it does not match the entry for the null document.
  std::string value;
  std::string reason;
};
const std::vector<Loss>& losses() {
  // The second entry names no jsonb type: jsonb keeps no spacing, key order or repeated keys of
  // its own, so there is nothing of that kind to lose.
  static const std::vector<Loss> list = {
      {"json", {"json", "jsonb", "domain over json", "domain over jsonb"}, "null",
       "a JSON file writes the document null as it writes SQL NULL"},
      {"json", {"json", "domain over json"}, "",
       "a JSON file holds a json document as a JSON value in its own layout: the spacing, key order and repeated "
       "keys of the server's text are not kept"},
  };
  return list;
}

// One column of the table: its name, its declared type, the type's catalogue name and the value
// expressions the server took.
struct SampledColumn {
  std::string name;
  // The name as SQL needs it, used in CREATE TABLE and in casts; the field after it is the
  // readable name for messages and for the list of losses.
  std::string declared;
  std::string type;
  // These are SQL expressions and not values: they are pasted into the INSERT of the source table,
  // the one at index k into the row with id k + 1.
  std::vector<std::string> values;
};

// Every base type the server's own catalogue lists (and its array, domains over both, its ranges
// and multiranges), an enum and a composite, each with the edge values generated for it, written
// back through rows_insert, rows_update and rows_update_cell from the values rows_list shows, and
// exported to CSV, JSON and SQL and read back by the program's imports, psql's \copy and psql
// replaying the SQL file: the server compares every cell with the one it came from.
TEST_F(PgRowsTest, EveryCatalogueTypeGoesBackAsItCame) {
  // The two limits bound the size of the source table: no column has more than 18 values, so with
  // the row of nulls it has at most 19 rows.
  constexpr std::size_t kBaseValues = 16;
  constexpr std::size_t kValues = 18;
  const std::string s = schema;
  // Evaluates an expression given as text. One that the server refuses raises an error inside the
  // block, and the handler turns it into NULL, so that a bad candidate does not end the query that
  // tries all of them. An accepted value that prints as nothing gives an empty text, which is not
  // a refusal.
  exec("CREATE FUNCTION " + s + ".try_value(e text) RETURNS text LANGUAGE plpgsql AS $$ DECLARE r text; "
       "BEGIN EXECUTE 'SELECT format(''%s'', ' || e || ')' INTO r; RETURN coalesce(r, ''); "
       "EXCEPTION WHEN OTHERS THEN RETURN NULL; END $$");
  // The printed forms of the expressions, null where the server refused one.
  auto try_values = [&](const std::vector<std::string>& expressions) {
    std::vector<std::optional<std::string>> out(expressions.size());
    if (expressions.empty()) return out;
    std::string array = "ARRAY[";
    // The expressions are SQL themselves and are quoted once more to travel as texts: 'x'::text is
    // sent as '''x''::text'.
    for (std::size_t i = 0; i < expressions.size(); ++i) array += (i ? "," : "") + literal(expressions[i]);
    Json answer = exec("SELECT i, " + s + ".try_value(e) FROM unnest(" + array +
                       "]::text[]) WITH ORDINALITY AS u(e, i) ORDER BY i");
    for (const Json& row : answer["rows"]) {
      // WITH ORDINALITY counts from 1 and the vector from 0. A refused expression answers null and
      // leaves its place in the vector empty.
      const std::size_t i = static_cast<std::size_t>(as_int(row[0])) - 1;
      if (i < out.size() && row[1].is_string()) out[i] = row[1].get<std::string>();
    }
    return out;
  };
  // Keeps the expressions the server took, one for each printed form, at most `limit`.
  auto keep = [&](SampledColumn& column, const std::vector<std::string>& expressions,
                  const std::vector<std::optional<std::string>>& printed, std::size_t limit) {
    // Values are told apart by how they print, and the first expression of each print is kept. For
    // int4 both "-0" and "0" print 0, so the second adds nothing. The two lists must have the same
    // length, since one index serves both.
    std::set<std::string> seen;
    for (std::size_t i = 0; i < expressions.size() && column.values.size() < limit; ++i) {
      if (printed[i] && seen.insert(*printed[i]).second) column.values.push_back(expressions[i]);
    }
  };

  // Takes the base types of all schemas but leaves out those that are the array type of another,
  // since arrays are derived below. The names are qualified and quoted, so they can be used in SQL
  // as they are. The last column lists the ranges over the type as "range multirange" pairs joined
  // by commas, and is empty when there are none.
  Json catalogue = exec(
      "SELECT t.oid::int8, quote_ident(n.nspname) || '.' || quote_ident(t.typname), t.typname, t.typcategory, "
      "t.typarray <> 0, coalesce((SELECT string_agg(r.rngtypid::regtype::text || ' ' || "
      "r.rngmultitypid::regtype::text, ',' ORDER BY r.rngtypid) FROM pg_range r WHERE r.rngsubtype = t.oid), '') "
      "FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace "
      "WHERE t.typtype = 'b' AND t.typisdefined AND NOT EXISTS (SELECT 1 FROM pg_type a WHERE a.typarray = t.oid) "
      "ORDER BY t.oid");
  // A catalogue read that came back nearly empty would let the loops below pass with little to do.
  ASSERT_GT(catalogue["rows"].size(), 50u) << catalogue.dump();
  struct BaseType {
    std::string oid, declared, name;
    char category;
    bool has_array;
    std::vector<std::pair<std::string, std::string>> ranges;
  };
  std::vector<BaseType> bases;
  std::vector<std::string> first_pass;
  // The candidates of all types lie in one list so that a single query can try them. Entry t is
  // the half-open stretch that belongs to bases[t]; a type that is skipped enters neither list,
  // which keeps the two in step.
  std::vector<std::pair<std::size_t, std::size_t>> first_spans;  // each type's expressions
  const std::string role = server_var("QV_TEST_PG_USER").value_or("postgres");
  for (const Json& row : catalogue["rows"]) {
    // The answer may carry the oid as a number or as a text, and the boolean as true, "t" or
    // "true"; all of these forms are read.
    BaseType b{row[0].is_string() ? row[0].get<std::string>() : row[0].dump(), row[1], row[2],
               row[3].get<std::string>().at(0), row[4] == true || row[4] == "t" || row[4] == "true", {}};
    // For int4 the text is "int4range int4multirange", which becomes one pair: the range before
    // the space and the multirange after it.
    std::stringstream ranges(row[5].get<std::string>());
    for (std::string pair; std::getline(ranges, pair, ',');) {
      const auto space = pair.find(' ');
      b.ranges.emplace_back(pair.substr(0, space), pair.substr(space + 1));
    }
    auto list = candidate_literals().find(b.category);
    if (list == candidate_literals().end()) {
      ADD_FAILURE() << "type " << b.name << " of catalogue category " << b.category
                    << ": the test has no values to try for it";
      continue;
    }
    const std::size_t start = first_pass.size();
    for (const std::string& text : list->second) first_pass.push_back(literal(text) + "::" + b.declared);
    // The rights and role names of the test's own role.
    if (role != "postgres" && (b.category == 'N' || b.category == 'U')) {
      for (const std::string& text : {role, role + "=arwdDxt/" + role, "=r/" + role}) {
        first_pass.push_back(literal(text) + "::" + b.declared);
      }
    }
    first_spans.emplace_back(start, first_pass.size());
    bases.push_back(std::move(b));
  }
  const auto first_printed = try_values(first_pass);

  // The base columns; then each one's array, domain, ranges and multiranges, from its values.
  std::vector<SampledColumn> columns;
  std::string domains;
  std::vector<std::string> second_pass;
  // Each derived column waits here with its stretch of second_pass, because its expressions can be
  // tried only after the domains they name have been created.
  std::vector<std::pair<SampledColumn, std::pair<std::size_t, std::size_t>>> derived;
  for (std::size_t t = 0; t < bases.size(); ++t) {
    const BaseType& b = bases[t];
    // Column names are a prefix and the type's oid, so they are unique and need no quoting. For
    // int4, oid 23, they are c23 for the type, a23 for its array, d23 and da23 for the domains
    // over them, and r23_0 and m23_0 for its first range and multirange.
    SampledColumn base{"c" + b.oid, b.declared, b.name, {}};
    const auto [from, to] = first_spans[t];
    keep(base, {first_pass.begin() + from, first_pass.begin() + to},
         {first_printed.begin() + from, first_printed.begin() + to}, kBaseValues);
    const bool listed = types_without_values().count(b.name) > 0;
    if (base.values.empty()) {
      EXPECT_TRUE(listed) << "type " << b.name << ": the server took none of the values tried";
      continue;
    }
    EXPECT_FALSE(listed) << "type " << b.name << " is listed as without values but took "
                         << base.values.size();
    const std::vector<std::string>& v = base.values;
    auto add = [&](SampledColumn column, const std::vector<std::string>& expressions) {
      const std::size_t start = second_pass.size();
      second_pass.insert(second_pass.end(), expressions.begin(), expressions.end());
      derived.push_back({std::move(column), {start, second_pass.size()}});
    };
    if (b.has_array) {
      const std::string array = b.declared + "[]";
      std::vector<std::string> e;
      for (std::size_t k = 0; k < v.size(); ++k) {
        // Values at even places stand alone, those at odd places get a NULL and the first value
        // beside them. From x and y come ARRAY[x] and ARRAY[y, NULL, x].
        e.push_back(k % 2 ? "ARRAY[" + v[k] + ", NULL, " + v[0] + "]::" + array : "ARRAY[" + v[k] + "]::" + array);
      }
      e.push_back("'{}'::" + array);
      // The server prints the array and the bounds are put before that text, giving '[0:1]={...}',
      // which is cast back. This leaves the quoting of the elements to the server, whatever the
      // type. The cast to text binds tighter than ||, so it applies to the array alone.
      e.push_back("('[0:1]=' || ARRAY[" + v[0] + ", " + v.back() + "]::text)::" + array);
      e.push_back("('[-3:-2][1:1]=' || ARRAY[ARRAY[" + v.back() + "], ARRAY[NULL::" + b.declared + "]]::text)::" +
                  array);
      e.push_back("ARRAY[ARRAY[" + v[0] + ", " + v.back() + "], ARRAY[NULL, " + v[0] + "]]::" + array);
      add({"a" + b.oid, array, b.name + "[]", {}}, e);
      // And a domain over the array.
      const std::string array_domain = s + ".da" + b.oid;
      domains += "CREATE DOMAIN " + array_domain + " AS " + array + "; ";
      std::vector<std::string> over;
      for (const std::string& value : e) over.push_back("(" + value + ")::" + array_domain);
      add({"da" + b.oid, array_domain, "domain over " + b.name + "[]", {}}, over);
    }
    const std::string domain = s + ".d" + b.oid;
    domains += "CREATE DOMAIN " + domain + " AS " + b.declared + "; ";
    {
      std::vector<std::string> e;
      for (const std::string& value : v) e.push_back("(" + value + ")::" + domain);
      add({"d" + b.oid, domain, "domain over " + b.name, {}}, e);
    }
    for (std::size_t r = 0; r < b.ranges.size(); ++r) {
      const auto& [range, multirange] = b.ranges[r];
      std::vector<std::string> ranges = {"'empty'::" + range, "'(,)'::" + range};
      for (std::size_t k = 0; k < v.size(); ++k) {
        const std::string& next = v[(k + 1) % v.size()];
        ranges.push_back(range + "(" + v[k] + ", " + v[k] + ", '[]')");
        // least and greatest put the bounds in order, since a range whose lower bound is above its
        // upper one is an error. The next value wraps round, so the last one is paired with the
        // first.
        ranges.push_back(range + "(least(" + v[k] + ", " + next + "), greatest(" + v[k] + ", " + next + "), '(]')");
        // A NULL bound leaves that side open, so this range reaches from minus infinity up to the
        // value, which is itself left out.
        ranges.push_back(range + "(NULL, " + v[k] + ")");
      }
      add({"r" + b.oid + "_" + std::to_string(r), range, range, {}}, ranges);
      std::vector<std::string> multiranges = {"'{}'::" + multirange};
      // Starts behind the two fixed ranges and goes on in steps of three, the number of ranges
      // made for each value. Two values give eight ranges and the starts 2 and 5. If the loop
      // above makes more or fewer per value, this step has to change with it.
      for (std::size_t k = 2; k + 2 < ranges.size(); k += 3) {
        multiranges.push_back(multirange + "(" + ranges[k] + ")");
        multiranges.push_back(multirange + "(" + ranges[k + 1] + ", " + ranges[k + 2] + ")");
      }
      add({"m" + b.oid + "_" + std::to_string(r), multirange, multirange, {}}, multiranges);
    }
    // The move has to come last: v above refers to the values inside base and is used up to this
    // point.
    columns.push_back(std::move(base));
  }
  ASSERT_FALSE(columns.empty());
  // The domains must exist before the second pass, or each expression that casts to one would be
  // refused and its column left without values.
  exec("DO $$ BEGIN " + domains + "END $$");
  // An enum and a composite of the schema's own, and their arrays.
  exec("CREATE TYPE " + s + ".mood AS ENUM ('a', 'b c', '', 'ü', 'x\"y,z', 'NULL')");
  exec("CREATE TYPE " + s + ".pair AS (i int4, t text, b bytea, a int4[], j jsonb)");
  {
    std::vector<std::string> e;
    for (const char* label : {"a", "b c", "", "ü", "x\"y,z", "NULL"}) e.push_back(literal(label) + "::" + s + ".mood");
    // The stretch is computed from the size before the expressions are appended, so each push_back
    // into derived has to stand before its insert. The lengths 3, 4 and 2 written out below must
    // match the lists they describe.
    derived.push_back({{"enum", s + ".mood", "enum", {}}, {second_pass.size(), second_pass.size() + e.size()}});
    second_pass.insert(second_pass.end(), e.begin(), e.end());
    const std::vector<std::string> arrays = {"'{}'::" + s + ".mood[]", "ARRAY[" + e[1] + ", NULL, " + e[2] + "]",
                                             "('[0:0]=' || ARRAY[" + e[4] + "]::text)::" + s + ".mood[]"};
    derived.push_back({{"enums", s + ".mood[]", "enum[]", {}}, {second_pass.size(), second_pass.size() + 3}});
    second_pass.insert(second_pass.end(), arrays.begin(), arrays.end());
    const std::vector<std::string> pairs = {
        "ROW(NULL, NULL, NULL, NULL, NULL)::" + s + ".pair",
        "ROW(0, '', '\\x', '{}', 'null')::" + s + ".pair",
        "ROW(-1, 'a,\"b\"\\ (c)', '\\x00ff', '[0:1]={1,2}', '5')::" + s + ".pair",
        "ROW(2147483647, 'NULL', '\\x5c78', '{NULL}', '{\"k\": [\"v\"]}')::" + s + ".pair"};
    derived.push_back({{"pair", s + ".pair", "composite", {}}, {second_pass.size(), second_pass.size() + 4}});
    second_pass.insert(second_pass.end(), pairs.begin(), pairs.end());
    const std::vector<std::string> pair_arrays = {"ARRAY[" + pairs[0] + ", NULL, " + pairs[2] + "]",
                                                  "ARRAY[" + pairs[3] + "]"};
    derived.push_back({{"pairs", s + ".pair[]", "composite[]", {}}, {second_pass.size(), second_pass.size() + 2}});
    second_pass.insert(second_pass.end(), pair_arrays.begin(), pair_arrays.end());
  }
  const auto second_printed = try_values(second_pass);
  for (auto& [column, span] : derived) {
    keep(column, {second_pass.begin() + span.first, second_pass.begin() + span.second},
         {second_printed.begin() + span.first, second_printed.begin() + span.second}, kValues);
    EXPECT_FALSE(column.values.empty()) << column.type << ": the server took none of its values";
    // The column is moved away here, so its type is read for the message before this line.
    if (!column.values.empty()) columns.push_back(std::move(column));
  }

  // The source table: row k holds each column's k-th value; the last row only nulls.
  std::size_t rows = 0;
  for (const SampledColumn& c : columns) rows = std::max(rows, c.values.size());
  // One row more than the longest column has values, so that a row in which all columns are null
  // is carried through each copy too.
  ++rows;
  std::string create = "(id int PRIMARY KEY";
  for (const SampledColumn& c : columns) create += ", " + c.name + " " + c.declared;
  create += ")";
  // One table for each way back: the three edit commands, the program's CSV and JSON imports,
  // psql's \copy of the same CSV file, and the SQL export replayed by psql (sqlp) and by the
  // program's import (sqli). The names also key the refusals and the list of losses.
  const std::vector<std::string> copies = {"ins", "upd", "cell", "csv", "json", "copy", "sqlp", "sqli"};
  for (const std::string& table : copies) exec("CREATE TABLE " + s + "." + table + " " + create);
  exec("CREATE TABLE " + s + ".src " + create);
  std::string insert = "INSERT INTO " + s + ".src (id";
  for (const SampledColumn& c : columns) insert += ", " + c.name;
  insert += ") VALUES ";
  for (std::size_t k = 0; k < rows; ++k) {
    insert += (k ? ", (" : "(") + std::to_string(k + 1);
    // A column with fewer values is filled up with NULLs of its declared type.
    for (const SampledColumn& c : columns) insert += ", " + (k < c.values.size() ? c.values[k] : "NULL::" + c.declared);
    insert += ")";
  }
  exec(insert);
  // The update and cell copies start with the ids alone: these commands change rows that exist and
  // do not create any.
  exec("INSERT INTO " + s + ".upd (id) SELECT id FROM " + s + ".src");
  exec("INSERT INTO " + s + ".cell (id) SELECT id FROM " + s + ".src");
  // The one-cell edits go to a table of one column each (a cell edit reads its whole table's
  // columns), copied into the wide table afterwards.
  std::string narrow, gather;
  for (const SampledColumn& c : columns) {
    const std::string one = s + ".cell_" + c.name;
    narrow += "CREATE TABLE " + one + " (id int PRIMARY KEY, " + c.name + " " + c.declared + "); INSERT INTO " + one +
              " (id) SELECT id FROM " + s + ".src; ";
    // Brings the finished single columns together, so that the cell copy can be compared by the
    // same query as the others. It has to run after the last cell edit.
    gather += "UPDATE " + s + ".cell w SET " + c.name + " = n." + c.name + " FROM " + one + " n WHERE n.id = w.id; ";
  }
  exec("DO $$ BEGIN " + narrow + "END $$");

  // The edits, from the values as rows_list shows them.
  Json page = ipc.ok("rows_list", args("src", {{"pageSize", 1000}, {"sorts", Json::array({sort_key("id", "ASC")})}}));
  ASSERT_EQ(page["rows"].size(), rows) << page.dump().substr(0, 2000);
  // Refusals are collected and reported together further down, so one type that fails does not
  // hide the others.
  std::map<std::string, std::vector<std::string>> refused;  // by table: what the program answered
  std::vector<Json> cells;
  for (const Json& row : page["rows"]) {
    Json data = Json::object();
    for (std::size_t c = 0; c < page["columns"].size(); ++c) data[page["columns"][c]["name"].get<std::string>()] = row[c];
    const Json key = data["id"];
    IpcAnswer inserted = ipc.call("rows_insert", args("ins", {{"data", data}}));
    if (!inserted.ok) refused["ins"].push_back("row " + key.dump() + ": " + inserted.value.dump());
    Json changes = data;
    // The same object serves both commands: the insert needs the id among the data, the update
    // takes it as the key instead.
    changes.erase("id");
    IpcAnswer updated = ipc.call("rows_update", args("upd", {{"primaryKey", {{"id", key}}}, {"data", changes}}));
    if (!updated.ok) refused["upd"].push_back("row " + key.dump() + ": " + updated.value.dump());
    for (const auto& [column, value] : changes.items()) {
      // The narrow tables already hold NULL in these cells, so an edit would show nothing.
      if (value.is_null()) continue;
      cells.push_back({{"connectionId", id}, {"table", s + ".cell_" + column}, {"rowId", key}, {"column", column},
                       {"newValue", value}, {"databaseType", "postgresql"}});
    }
  }
  // The cell edits, on a few connections at once (each connection runs its edits one by one).
  constexpr std::size_t kSenders = 6;
  // Sized before the threads start, with one list for each, so that no thread writes where another
  // does and no lock is needed.
  std::vector<std::vector<std::string>> cell_refusals(kSenders);
  // The first sender uses the fixture's own connection; the other five get new ones. They are
  // opened here, before any thread runs.
  std::vector<std::string> senders_ids = {id};
  for (std::size_t t = 1; t < kSenders; ++t) {
    Json form;
    std::string name;
    QV_REQUIRE_PG_FORM(form, name);
    form["name"] = "sender " + std::to_string(t);
    senders_ids.push_back(ipc.ok("connections_create", {{"data", form}})["id"]);
    ipc.ok("connections_connect", {{"id", senders_ids.back()}});
  }
  {
    std::vector<std::thread> senders;
    for (std::size_t t = 0; t < kSenders; ++t) {
      // The number t is captured by value because the loop goes on changing it; the rest is
      // captured by reference, which holds because the threads are joined before this block ends.
      // All of them call through the one harness.
      senders.emplace_back([&, t] {
        // The edits are dealt out in turn: sender 2 takes numbers 2, 8, 14 and so on. No two edits
        // share both table and row, so the senders do not wait for each other's row locks.
        for (std::size_t i = t; i < cells.size(); i += kSenders) {
          Json cell_args = cells[i];
          cell_args["connectionId"] = senders_ids[t];
          IpcAnswer cell = ipc.call("rows_update_cell", cell_args);
          if (!cell.ok) cell_refusals[t].push_back(cells[i]["rowId"].dump() + " " + cells[i]["column"].get<std::string>() +
                                                   ": " + cell.value.dump());
        }
      });
    }
    for (std::thread& sender : senders) sender.join();
  }
  for (const auto& answers : cell_refusals) {
    for (const std::string& answer : answers) refused["cell"].push_back("row " + answer);
  }

  exec("DO $$ BEGIN " + gather + "END $$");

  // The exports, and the files read back.
  TempDir dir;
  ::setenv("PGPASSWORD", server_var("QV_TEST_PG_PASSWORD").value_or("").c_str(), 1);
  // With -q psql prints nothing when a load succeeds, so any output counts as a refusal below.
  // ON_ERROR_STOP ends a script at its first error, which keeps that error from being buried under
  // those that follow.
  const std::string psql = "psql -X -q -v ON_ERROR_STOP=1 -h '" + server_var("QV_TEST_PG_HOST").value_or("") +
                           "' -p '" + server_var("QV_TEST_PG_PORT").value_or("") + "' -U '" +
                           server_var("QV_TEST_PG_USER").value_or("") + "' -d '" + database + "' ";
  for (const std::string format : {"csv", "json"}) {
    const auto file = dir.path() / ("src." + format);
    IpcAnswer exported = ipc.call("exports_table", {{"connectionId", id}, {"databaseName", database},
                                                    {"table", s + ".src"}, {"format", format},
                                                    {"options", {{"filePath", file.string()}}}});
    ASSERT_TRUE(exported.ok) << exported.value.dump();
    Json config = {{"connectionId", id}, {"tableName", s + "." + format}, {"filePath", file.string()},
                   {"format", format}, {"options", Json::object()}};
    IpcAnswer imported = ipc.call("imports_from_" + format, {{"config", config}});
    // An import can answer without an error and still report rows it could not load, so the
    // success flag and the list of errors are looked at as well.
    if (!imported.ok || imported.value["success"] != true || !imported.value["errors"].empty()) {
      refused[format].push_back(imported.value.dump());
    }
    // The CSV file is also read by psql, which shows that its form is one the server's own COPY
    // understands and not just the program's import.
    if (std::string(format) == "csv") {
      const std::string out = command_output(psql + "-c \"\\copy " + s + ".copy FROM '" + file.string() +
                                             "' WITH (FORMAT csv, HEADER true)\" 2>&1");
      if (!out.empty()) refused["copy"].push_back(out);
    }
  }
  // The SQL file names the table it fills, so each of the two readers needs an export of its own.
  for (const std::string table : {"sqlp", "sqli"}) {
    const auto file = dir.path() / (std::string(table) + ".sql");
    IpcAnswer exported = ipc.call("exports_query", {{"connectionId", id}, {"databaseName", database},
                                                    {"query", "SELECT * FROM " + s + ".src ORDER BY id"},
                                                    {"format", "sql"},
                                                    {"options", {{"filePath", file.string()},
                                                                 {"sqlTableName", s + "." + table}}}});
    ASSERT_TRUE(exported.ok) << exported.value.dump();
    if (std::string(table) == "sqlp") {
      const std::string out = command_output(psql + "-f '" + file.string() + "' 2>&1");
      if (!out.empty()) refused["sqlp"].push_back(out);
    } else {
      IpcAnswer imported = ipc.call("imports_from_sql", {{"connectionId", id}, {"filePath", file.string()}});
      if (!imported.ok || imported.value["success"] != true) refused["sqli"].push_back(imported.value.dump());
    }
  }
  for (const auto& [table, answers] : refused) {
    for (const std::string& answer : answers) ADD_FAILURE() << table << " refused: " << answer.substr(0, 1500);
  }

  // Each copy beside the source, compared by the server: a cell differs when one side is null or
  // the two print differently.
  std::map<std::string, const SampledColumn*> by_name;
  // The map points into columns, which must not grow or be reordered from here on.
  for (const SampledColumn& c : columns) by_name[c.name] = &c;
  // Builds one expression that lists, for a pair of rows, the columns that differ as [name, source
  // print, copy print]. Equal columns yield NULL and are removed, so a faithful row answers with
  // an empty list.
  std::string differences = "to_jsonb(array_remove(ARRAY[";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& c = columns[i].name;
    auto shown = [&](const std::string& side) {
      // num_nulls is used because IS NULL is also true of a composite whose fields are all null,
      // and the first value of the pair column is just that. The CASE is needed since format
      // prints a NULL as an empty text, which would make it look like an empty value.
      return "CASE WHEN num_nulls(" + side + "." + c + ") = 1 THEN NULL ELSE format('%s', " + side + "." + c + ") END";
    };
    differences += std::string(i ? ", " : "") + "CASE WHEN " + shown("s") + " IS DISTINCT FROM " + shown("d") +
                   " THEN jsonb_build_array('" + c + "', " + shown("s") + ", " + shown("d") + ") END";
  }
  differences += "]::jsonb[], NULL))::text";
  std::vector<std::string> unexplained;
  std::set<std::size_t> met;
  for (const std::string& table : copies) {
    Json answer = exec("SELECT s.id, d.id IS NOT NULL, " + differences + " FROM " + s + ".src s LEFT JOIN " + s + "." +
                       table + " d ON d.id = s.id ORDER BY s.id");
    // The left join below it in the checks finds rows that the copy lacks; the count finds rows it
    // has too many.
    EXPECT_EQ(as_int(exec("SELECT count(*) FROM " + s + "." + table)["rows"][0][0]), static_cast<std::int64_t>(rows))
        << table;
    for (const Json& row : answer["rows"]) {
      if (row[1] != true && row[1] != "t" && row[1] != "true") {
        unexplained.push_back(table + " row " + row[0].dump() + ": missing");
        continue;
      }
      for (const Json& cell : Json::parse(row[2].get<std::string>())) {
        const SampledColumn& column = *by_name.at(cell[0].get<std::string>());
        bool listed = false;
        for (std::size_t l = 0; l < losses().size() && !listed; ++l) {
          const Loss& loss = losses()[l];
          // An entry explains a difference when the copy and the type agree and its value is empty
          // or equals the source's print. The loop stops at the first that fits, so a null
          // document in a json column counts for the first entry and not for the second.
          listed = loss.copy == table && loss.types.count(column.type) > 0 &&
                   (loss.value.empty() || Json(loss.value) == cell[1]);
          if (listed) met.insert(l);
        }
        if (listed) continue;
        unexplained.push_back(table + " " + column.type + " (" + column.name + ") row " + row[0].dump() + ": " +
                              cell[1].dump() + " came back " + cell[2].dump());
      }
    }
  }
  for (const std::string& difference : unexplained) ADD_FAILURE() << difference.substr(0, 600);
  // The list stays true: each value listed as lost is lost.
  for (std::size_t l = 0; l < losses().size(); ++l) {
    // An entry that explained nothing fails the test, so a loss that no longer happens must be
    // taken off the list.
    EXPECT_TRUE(met.count(l)) << "listed as lost in the " << losses()[l].copy << " copy, but came back: "
                              << losses()[l].reason;
  }
}

}  // namespace
}  // namespace qv::test
