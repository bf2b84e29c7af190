// What results on PostgreSQL say, through the dispatcher against the test server: every value
// table is checked against what psql -At prints for the same rows (a non-NULL value never reads
// as null), empty results carry their columns, editor results get the column registry's
// metadata for the one table they read, estimates survive a query id, filters on missing columns
// are refused, and another database's tables and table count are read in that database.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

// Sends the same SQL down two paths, through the dispatcher's commands and through psql as a child
// process, and uses psql's output as the reference for the JSON that comes back. The fixture gives
// each test a schema with an enum type in it and drops both afterwards. Objects that must lie
// outside the schema are noted in two lists before they are created, so that teardown finds them
// even if the test fails halfway. Small helpers build filter conditions and search the JSON
// replies.
Json cond(const std::string& column, const std::string& op, Json value = nullptr) {
  // The value stays null for operators that take no operand, such as IS NULL.
  return Json{{"column", column}, {"operator", op}, {"value", std::move(value)}};
}

bool lists(const Json& tables, const std::string& name) {
  for (const Json& t : tables) {
    if (t["name"] == name) return true;
  }
  return false;
}

// Keeps the order of the result's columns. An empty list means that no column is marked as key,
// which is what the results without a usable key are checked for.
std::vector<std::string> key_columns(const Json& columns) {
  std::vector<std::string> out;
  for (const Json& c : columns) {
    if (c["primaryKey"] == true) out.push_back(c["name"]);
  }
  return out;
}

class PgResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // form and database are members here because tests reuse them: the form as the template for a
    // second connection, the name for psql and for commands that ask for a database. psql connects
    // outside the app, so it also needs host, port, user and password one by one.
    QV_REQUIRE_PG_FORM(form, database);
    QV_REQUIRE_SERVER(host, "QV_TEST_PG_HOST");
    QV_REQUIRE_SERVER(port, "QV_TEST_PG_PORT");
    QV_REQUIRE_SERVER(user, "QV_TEST_PG_USER");
    QV_REQUIRE_SERVER(password, "QV_TEST_PG_PASSWORD");
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    suffix = std::to_string(::getpid()) + "_" + std::to_string(++counter);
    // Lowercase letters, digits and underscores alone, so the name can stand unquoted in SQL.
    schema = "qv_res_" + suffix;
    exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    exec("CREATE SCHEMA " + schema);
    exec("CREATE TYPE " + schema + ".mood AS ENUM ('sad', 'happy')");
  }
  void TearDown() override {
    if (id.empty()) return;
    // CASCADE removes the schema's tables and the enum. A table in public that uses the enum loses
    // that column but stays, so such tables are dropped by name next.
    ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "DROP SCHEMA IF EXISTS " + schema + " CASCADE"}});
    for (const std::string& table : public_tables) {
      ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "DROP TABLE IF EXISTS " + table}});
    }
    // PostgreSQL refuses to drop a database that still has sessions. FORCE ends them, for instance
    // when a test failed before it disconnected its second connection.
    for (const std::string& other : other_databases) {
      ipc.call("db_queries_execute",
               {{"connectionId", id}, {"query", "DROP DATABASE IF EXISTS " + other + " WITH (FORCE)"}});
    }
  }
  // The default options turn the automatic limit off. A caller that passes its own options
  // replaces them whole, so Json::object() brings the limit back.
  Json exec(const std::string& sql, Json options = {{"autoLimit", {{"mode", "disabled"}}}}) {
    return exec_sql(ipc, id, sql, options);
  }
  // The rows psql -At prints, fields split at 0x1f and rows at 0x1e, NULL as <NULL>, in UTC.
  std::vector<std::vector<std::string>> psql_rows(const std::string& sql, const std::string& db = "") {
    // The SQL goes to psql in a file, so quotes, backslashes and dollar signs in it need no shell
    // escaping. The time zone is fixed because psql prints timestamptz values in the session's
    // zone.
    const auto script = files.path() / "query.sql";
    { std::ofstream(script) << "SET TIME ZONE 'UTC';\n" << sql << ";\n"; }
    ::setenv("PGPASSWORD", password.c_str(), 1);
    // -X ignores a psqlrc, -q silences the answer to SET, and -At prints bare values without
    // headers or padding. Octal 037 and 036 are 0x1f and 0x1e, control characters that the tested
    // values do not contain, unlike commas, bars or newlines. The null marker tells NULL from an
    // empty string.
    const std::string command = "psql -X -q -At -P null='<NULL>' -F \"$(printf '\\037')\" -R \"$(printf '\\036')\" -h '" +
                                host + "' -p '" + port + "' -U '" + user + "' -d '" + (db.empty() ? database : db) +
                                "' -f '" + script.string() + "'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      ::pclose(pipe);
    }
    // psql closes the last row with a newline whatever the row separator is. One is removed, so a
    // newline that belongs to the last value would stay.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    std::vector<std::vector<std::string>> rows;
    std::size_t start = 0;
    // Text of the form a 0x1f b 0x1e c 0x1f d becomes {{a, b}, {c, d}}. Empty output gives no rows
    // at all.
    while (start < out.size()) {
      std::size_t end = out.find('\x1e', start);
      // The last row has no separator after it and runs to the end of the output.
      if (end == std::string::npos) end = out.size();
      std::vector<std::string> row;
      std::string_view line(out.data() + start, end - start);
      std::size_t f = 0;
      while (true) {
        std::size_t sep = line.find('\x1f', f);
        // The field is stored before the loop tests for the end, so a row ending in a separator
        // still gets its empty last field. The copy is needed because line only views out, which
        // is gone after the return.
        row.emplace_back(line.substr(f, sep == std::string_view::npos ? std::string_view::npos : sep - f));
        if (sep == std::string_view::npos) break;
        f = sep + 1;
      }
      rows.push_back(std::move(row));
      // Steps over the separator; after the last row this lands past the end and stops the loop.
      start = end + 1;
    }
    return rows;
  }

  // Shared by the tests of one process, since each of them gets a new fixture object.
  static inline int counter = 0;
  IpcHarness ipc;
  TempDir files;
  Json form;
  std::string database, host, port, user, password;
  std::string id;
  std::string suffix;
  std::string schema;
  // Unqualified names of tables a test puts in public. Add a name before creating its table.
  std::vector<std::string> public_tables;
  // Databases a test creates, dropped last and by name, since dropping the schema does not touch
  // them.
  std::vector<std::string> other_databases;
};

// One SQL expression with its two expected readings. They differ where the app converts a value:
// the bytea element is printed in hex by psql but carried as base64, and a timestamptz offset
// printed as +00 is carried as +00:00.
struct ValueCase {
  std::string expression;  // {s} stands for the test's schema
  std::string printed;     // what psql -At prints for it
  Json cell;               // what the result carries
};

std::string with_schema(std::string text, const std::string& schema) {
  // Searches from the start after every replacement, so the schema's name must not contain {s}
  // itself or the loop would not end. The text is taken by value, which leaves the caller's case
  // unchanged.
  for (std::size_t at = text.find("{s}"); at != std::string::npos; at = text.find("{s}")) text.replace(at, 3, schema);
  return text;
}

TEST_F(PgResultsTest, ValuesAreWhatPsqlPrintsAndNeverNullWhenTheyHoldOne) {
  // jsonb stores numbers as numeric and prints 1e400 in full, a 1 and 400 zeros. That is beyond
  // the largest double, about 1.8e308, so reading it as a number would lose it.
  const std::string big_jsonb = "1" + std::string(400, '0');
  // Cells are JSON numbers where those hold the value exactly and strings elsewhere.
  // 9007199254740993 is 2^53 + 1, which a double cannot represent, so it is expected as a string,
  // as numeric values are, and NaN and the infinities have no JSON number at all.
  const std::vector<ValueCase> cases = {
      // Arrays of every element type, shape and bound.
      {"ARRAY['a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid, NULL]", "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11,NULL}",
       Json::parse(R"(["a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", null])")},
      {"ARRAY['2024-01-02'::date, 'infinity']", "{2024-01-02,infinity}", Json::parse(R"(["2024-01-02", "infinity"])")},
      {"ARRAY[12.5, 'NaN', 'Infinity']::numeric[]", "{12.5,NaN,Infinity}",
       Json::parse(R"(["12.5", "NaN", "Infinity"])")},
      {"ARRAY['2024-01-01 12:30:45+02'::timestamptz, '-infinity']", R"({"2024-01-01 10:30:45+00",-infinity})",
       Json::parse(R"(["2024-01-01 10:30:45+00:00", "-infinity"])")},
      {"ARRAY['2024-01-01 12:30:45.5'::timestamp]", R"({"2024-01-01 12:30:45.5"})",
       Json::parse(R"(["2024-01-01 12:30:45.500"])")},
      // Arrays of documents a list would change stay the server's text: a jsonb null element
      // (quoted "null", beside SQL NULL's bare NULL), an array document (a dimension).
      {"ARRAY['{\"b\": [true]}'::jsonb, 'null', NULL]", R"({"{\"b\": [true]}","null",NULL})",
       Json(R"({"{\"b\": [true]}","null",NULL})")},
      {"ARRAY['{\"a\": 1}'::json, '[1e400]']", R"({"{\"a\": 1}",[1e400]})", Json(R"({"{\"a\": 1}",[1e400]})")},
      {"ARRAY['{\"b\": [true]}'::jsonb, NULL, '\"s\"']", R"({"{\"b\": [true]}",NULL,"\"s\""})",
       Json::parse(R"([{"b": [true]}, null, "s"])")},
      {"ARRAY[[1, 2], [3, 4]]", "{{1,2},{3,4}}", Json::parse("[[1, 2], [3, 4]]")},
      {"ARRAY[[['a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid]]]", "{{{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}}}",
       Json::parse(R"([[["a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"]]])")},
      // A lower bound other than 1: the server's bounded text, which a list would lose.
      {"'[0:2]={7,8,9}'::int[]", "[0:2]={7,8,9}", Json("[0:2]={7,8,9}")},
      {"'[1:2][0:1]={{1,2},{3,NULL}}'::int[]", "[1:2][0:1]={{1,2},{3,NULL}}", Json("[1:2][0:1]={{1,2},{3,NULL}}")},
      {"'{}'::int[]", "{}", Json::array()},
      {"ARRAY['NaN', 'Infinity', '-Infinity', 1.5]::float8[]", "{NaN,Infinity,-Infinity,1.5}",
       Json::parse(R"(["NaN", "Infinity", "-Infinity", 1.5])")},
      {"ARRAY['NaN'::real, 0.5]", "{NaN,0.5}", Json::parse(R"(["NaN", 0.5])")},
      {"ARRAY['\\x48656c6c6f'::bytea]", R"({"\\x48656c6c6f"})", Json::parse(R"(["SGVsbG8="])")},
      {"ARRAY['1 day'::interval, NULL]", R"({"1 day",NULL})", Json::parse(R"(["1 day", null])")},
      {"ARRAY['12:30:45.25'::time]", "{12:30:45.25}", Json::parse(R"(["12:30:45.250"])")},
      {"ARRAY['01:02:03+05'::timetz]", "{01:02:03+05}", Json::parse(R"(["01:02:03+05:00"])")},
      {"ARRAY['10.0.0.1'::inet]", "{10.0.0.1}", Json::parse(R"(["10.0.0.1"])")},
      // Boxes are separated by semicolons, which the array literals written back do not use.
      {"ARRAY['(1,1),(0,0)'::box, '(2,2),(1,1)'::box]", "{(1,1),(0,0);(2,2),(1,1)}",
       Json("{(1,1),(0,0);(2,2),(1,1)}")},
      {"ARRAY[true, NULL, false]", "{t,NULL,f}", Json::parse("[true, null, false]")},
      {"ARRAY['x y', 'NULL', '\"q\"']::text[]", R"({"x y","NULL","\"q\""})", Json::parse(R"(["x y", "NULL", "\"q\""])")},
      {"ARRAY[9007199254740993]::int8[]", "{9007199254740993}", Json::parse(R"(["9007199254740993"])")},
      {"ARRAY['happy', 'sad']::{s}.mood[]", "{happy,sad}", Json::parse(R"(["happy", "sad"])")},
      {"ARRAY['[1,5)'::int4range]", R"x({"[1,5)"})x", Json::parse(R"x(["[1,5)"])x")},
      // Special numbers and infinite dates and times.
      {"'NaN'::numeric", "NaN", "NaN"},
      {"'Infinity'::numeric", "Infinity", "Infinity"},
      {"'-Infinity'::numeric", "-Infinity", "-Infinity"},
      {"'NaN'::real", "NaN", "NaN"},
      {"'Infinity'::real", "Infinity", "Infinity"},
      {"'-Infinity'::float8", "-Infinity", "-Infinity"},
      {"'infinity'::date", "infinity", "infinity"},
      {"'-infinity'::date", "-infinity", "-infinity"},
      {"'infinity'::timestamp", "infinity", "infinity"},
      {"'-infinity'::timestamptz", "-infinity", "-infinity"},
      // A document whose value would not be written back as the same text is that text: numbers
      // beyond a double, a number's scale, a json document's spacing; string and null documents.
      {"'{\"n\": 1e400, \"m\": 12345678901234567890123, \"f\": 0.1, \"i\": -7}'::json",
       R"({"n": 1e400, "m": 12345678901234567890123, "f": 0.1, "i": -7})",
       R"({"n": 1e400, "m": 12345678901234567890123, "f": 0.1, "i": -7})"},
      {"'{\"n\": 1e400}'::jsonb", "{\"n\": " + big_jsonb + "}", "{\"n\": " + big_jsonb + "}"},
      {"'[1.10, 2, 3.14159265358979323846]'::jsonb", "[1.10, 2, 3.14159265358979323846]",
       "[1.10, 2, 3.14159265358979323846]"},
      {"'\"s\"'::jsonb", "\"s\"", "\"s\""},
      {"'null'::jsonb", "null", "null"},
      {"'{\"b\": [1, 2.5, null], \"a\": {}}'::jsonb", R"({"a": {}, "b": [1, 2.5, null]})",
       Json::parse(R"({"a": {}, "b": [1, 2.5, null]})")},
      {"'{\"k\":1}'::json", R"({"k":1})", Json::parse(R"({"k":1})")},
      // The plain forms stay as they were.
      {"12.5::numeric", "12.5", "12.5"},
      {"'2024-01-01 12:30:45+02'::timestamptz", "2024-01-01 10:30:45+00", "2024-01-01 10:30:45+00:00"},
      {"'happy'::{s}.mood", "happy", "happy"},
      {"NULL::int", "<NULL>", nullptr},
  };
  // Puts all cases into one SELECT as columns c0, c1 and so on, so column i belongs to case i on
  // both paths and a single row answers them all.
  std::string select = "SELECT ";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    select += (i ? ", " : "") + with_schema(cases[i].expression, schema) + " AS c" + std::to_string(i);
  }
  Json r = exec(select);
  auto printed = psql_rows(select);
  ASSERT_EQ(r["rows"].size(), 1u);
  ASSERT_EQ(printed.size(), 1u);
  // The loop below indexes the printed row by case, so a wrong field count has to stop the test
  // first.
  ASSERT_EQ(printed[0].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].expression);
    // Checks the table's own claim about psql first, so a wrong expectation is told apart from a
    // wrong cell.
    EXPECT_EQ(printed[0][i], cases[i].printed);
    EXPECT_EQ(r["rows"][0][i], cases[i].cell);
    // Independent of the expected cell: whatever psql prints as a value must not arrive as null,
    // even if a case was written down wrongly.
    if (printed[0][i] != "<NULL>") {
      EXPECT_FALSE(r["rows"][0][i].is_null());
    }
  }
  // The same values in a table, read a page at a time and streamed.
  const std::string table = schema + ".v";
  // Stores the same values under the same column types, so the paged and streamed reads can be
  // compared with the direct SELECT as a whole row.
  exec("CREATE TABLE " + table + " AS " + select);
  Json page = ipc.ok("rows_list", {{"connectionId", id}, {"databaseName", database}, {"table", table}});
  EXPECT_EQ(page["rows"][0], r["rows"][0]);
  ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                       {"query", "SELECT * FROM " + table + " LIMIT 5"},
                                       {"options", {{"queryId", "values"}}},
                                       {"onEvent", 1}});
  auto messages = ipc.host->channel_messages(1);
  ASSERT_GE(messages.size(), 3u);
  // Index 0 is the meta message, so index 1 is the first rows event, and the table has a single
  // row.
  EXPECT_EQ(messages[1]["data"]["rows"][0], r["rows"][0]);
}

TEST_F(PgResultsTest, EmptyResultsCarryTheirColumns) {
  // WHERE false yields no rows, yet the server still describes the columns, and that description
  // is the one source left for their names and types.
  const std::string sql = "SELECT 1::int4 AS a, ARRAY['x']::text[] AS b, 'happy'::" + schema + ".mood AS c WHERE false";
  Json r = exec(sql);
  EXPECT_TRUE(r["rows"].empty());
  ASSERT_EQ(r["columns"].size(), 3u);
  EXPECT_EQ(r["columns"][0]["name"], "a");
  EXPECT_EQ(r["columns"][0]["type"], "INT4");
  EXPECT_EQ(r["columns"][1]["type"], "TEXT[]");
  // The enum's type name comes without its schema and in upper case, like the built-in ones.
  EXPECT_EQ(r["columns"][2]["type"], "MOOD");
  EXPECT_TRUE(psql_rows(sql).empty());
  ipc.ok("db_queries_execute_stream",
         {{"connectionId", id}, {"query", sql + " LIMIT 5"}, {"options", {{"queryId", "empty"}}}, {"onEvent", 2}});
  auto messages = ipc.host->channel_messages(2);
  // Meta and one more message: an empty result sends no rows event.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["type"], "meta");
  EXPECT_EQ(messages[0]["data"]["columns"].size(), 3u);
}

TEST_F(PgResultsTest, EditorResultsGetTheRegistrysColumnsForTheTableTheyRead) {
  const std::string table = schema + ".t";
  const std::string plain = "qv_res_t_" + suffix;
  public_tables.push_back(plain);
  // The same table exists twice, in the test's schema and in public, so that qualified and
  // unqualified names are both covered.
  for (const std::string& name : {table, plain}) {
    exec("CREATE TABLE " + name + " (id int PRIMARY KEY, m " + schema + ".mood, note text)");
    exec("INSERT INTO " + name + " VALUES (1, 'sad', 'a'), (2, 'happy', 'b'), (3, NULL, 'c')");
  }
  // The ids start at 1 on purpose for the comparison: key values give "1", "2", "3", while results
  // without a key fall back to row positions "0", "1", "2". The two cannot be mistaken for each
  // other.
  auto check_keyed = [&](const Json& r) {
    EXPECT_EQ(key_columns(r["columns"]), std::vector<std::string>{"id"});
    EXPECT_EQ(r["rowKeys"], Json::parse(R"(["1", "2", "3"])"));
    const Json* m = find_named(r["columns"], "m");
    // Guards the dereferences below. Inside a lambda, ASSERT leaves the lambda and not the test.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ((*m)["editability"], "native");
    // Labels come in the order the type declares them, including those that no row needs.
    EXPECT_EQ((*m)["enumValues"], Json::parse(R"(["sad", "happy"])"));
    EXPECT_EQ((*m)["nativeTypeName"], "mood");
  };
  struct Case {
    std::string sql;
    bool keyed;  // the result holds the key and comes from the table alone
  };
  // The last three are unkeyed for different reasons: the key column is not selected, the rows
  // come from a join, and m is a cast expression instead of the column itself.
  const std::vector<Case> cases = {
      {"select * from " + table + " order by id", true},
      {"SELECT id, m, note FROM " + table + " ORDER BY id", true},
      {"SELECT t.* FROM " + table + " t ORDER BY t.id", true},
      {"select * from " + plain + " order by id", true},
      {"select * from public." + plain + " order by id", true},
      {"select m, note from " + table + " order by id", false},
      {"select x.id, x.m from " + table + " x join " + table + " y using (id) order by x.id", false},
      {"select id, m::text as m from " + table + " order by id", false},
  };
  // Once before the table was opened (the statement fetches the metadata itself), once after.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      // Uses the default options, so the statement runs without the automatic limit and without a
      // query id.
      Json r = exec(c.sql);
      if (c.keyed) {
        check_keyed(r);
      } else {
        EXPECT_TRUE(key_columns(r["columns"]).empty());
        EXPECT_EQ(r["rowKeys"], Json::parse(R"(["0", "1", "2"])"));
      }
      // With the automatic limit and a query id the statement runs rewritten; the columns are
      // completed all the same.
      Json limited = exec(c.sql, {{"queryId", "q-" + std::to_string(round)}});
      EXPECT_EQ(limited["columns"], r["columns"]);
    }
    // Opening the table here is what makes the second round differ from the first. The copy in
    // public is not opened in either round.
    Json opened = ipc.ok("rows_list", {{"connectionId", id}, {"databaseName", database}, {"table", table}});
    EXPECT_EQ(key_columns(opened["columns"]), std::vector<std::string>{"id"});
  }
}

TEST_F(PgResultsTest, EstimatesSurviveAQueryIdUnderTheAutomaticLimit) {
  const std::string table = schema + ".many";
  exec("CREATE TABLE " + table + " (id int PRIMARY KEY)");
  exec("INSERT INTO " + table + " SELECT g FROM generate_series(1, 2000) g");
  // The estimate comes from the server's statistics, which ANALYZE refreshes. A table this small
  // is read whole at the default settings, so the estimate can be compared exactly.
  exec("ANALYZE " + table);
  const std::string sql = "SELECT * FROM " + table;
  // An empty object replaces the default options, so the automatic limit applies. The second run
  // differs from this one by its query id alone.
  Json plain = exec(sql, Json::object());
  Json tracked = exec(sql, {{"queryId", "estimate"}});
  // Both runs return 500 rows and must still report the table's 2000, which shows that the
  // estimate is not taken from the rows received.
  for (const Json& r : {plain, tracked}) {
    EXPECT_EQ(r["autoLimitApplied"], 500) << r.dump().substr(0, 200);
    EXPECT_EQ(r["rows"].size(), 500u);
    EXPECT_EQ(r["estimatedCount"], 2000);
    EXPECT_TRUE(r["executionTime"].is_number_integer());
  }
}

TEST_F(PgResultsTest, FiltersOnMissingColumnsAreRefused) {
  const std::string table = schema + ".f";
  exec("CREATE TABLE " + table + " (id int PRIMARY KEY, name text)");
  exec("INSERT INTO " + table + " VALUES (1, 'a'), (2, 'b')");
  struct Case {
    // Just the part of the request that is wrong; the loop adds it to arguments shared by the
    // cases.
    Json request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"filters", Json::array({cond("nosuch", "=", 1)})}}, "Filter column 'nosuch' does not exist in table " + table},
      // Quoted names are exact on PostgreSQL.
      {{{"filters", Json::array({cond("NAME", "LIKE", "a")})}}, "Filter column 'NAME' does not exist in table " + table},
      {{{"sorts", Json::array({Json{{"column", "nosuch"}, {"direction", "DESC"}}})}},
       "Sort column 'nosuch' does not exist in table " + table},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    Json args = {{"connectionId", id}, {"databaseName", database}, {"table", table}};
    // Copies filters or sorts next to the connection, database and table, giving one complete
    // rows_list request.
    for (auto& [k, v] : c.request.items()) args[k] = v;
    Json e = ipc.err("rows_list", args);
    EXPECT_EQ(e["code"], "VALID_002");
    // The message repeats the table as the request named it, schema included.
    EXPECT_EQ(e["message"], c.message);
  }
  Json page = ipc.ok("rows_list", {{"connectionId", id},
                                   {"databaseName", database},
                                   {"table", table},
                                   {"filters", Json::array({cond("name", "=", "b")})}});
  // A filter on a column that exists still works and finds the one row named b.
  EXPECT_EQ(page["rows"].size(), 1u);
  // A column another client added after the descriptors were cached is found all the same.
  psql_rows("ALTER TABLE " + table + " ADD COLUMN extra int");
  page = ipc.ok("rows_list", {{"connectionId", id},
                              {"databaseName", database},
                              {"table", table},
                              {"filters", Json::array({cond("extra", "IS NULL")})}});
  // The new column has no default, so it is NULL in both existing rows and IS NULL matches the
  // two.
  EXPECT_EQ(page["rows"].size(), 2u);
}

TEST_F(PgResultsTest, AnotherDatabasesTablesAndTableCount) {
  const std::string other = "qv_res_db_" + suffix;
  other_databases.push_back(other);
  ipc.ok("databases_create", {{"connectionId", id}, {"databaseName", other}});
  // A copy of the form with a new name and database gives a second connection to the same server,
  // which is needed to create objects inside the new database.
  Json other_form = form;
  other_form["name"] = "other";
  other_form["config"]["database"] = other;
  const std::string other_id = ipc.ok("connections_create", {{"data", other_form}})["id"];
  ipc.ok("connections_connect", {{"id", other_id}});
  ipc.ok("db_queries_execute", {{"connectionId", other_id}, {"query", "CREATE TABLE only_here (id int)"}});
  ipc.ok("db_queries_execute", {{"connectionId", other_id}, {"query", "CREATE VIEW only_view AS SELECT 1 AS x"}});
  // Closed before the listing, so the tables below are asked for through the first connection
  // while it works on a different database.
  ipc.ok("connections_disconnect", {{"id", other_id}});

  // Runs the listing without and then with a query id; both must read the database that was asked
  // for.
  for (const Json& query_id : {Json(nullptr), Json("tables-" + suffix)}) {
    SCOPED_TRACE(query_id.dump());
    Json args = {{"connectionId", id}, {"database", other}};
    if (!query_id.is_null()) args["queryId"] = query_id;
    Json there = ipc.ok("tables_list", args);
    EXPECT_TRUE(lists(there, "only_here")) << there.dump();
    EXPECT_TRUE(lists(there, "only_view"));
    // The same arguments with the connection's own database must not show the other's table, so
    // the two lists are kept apart.
    args["database"] = database;
    EXPECT_FALSE(lists(ipc.ok("tables_list", args), "only_here"));
  }
  // Counted in that database, through a connection of its own or (for the connection working on
  // it) through the pool; the shared database's count changes under other tests, so only its
  // type is checked.
  const std::string printed_count =
      psql_rows("SELECT count(*) FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', 'information_schema', "
                "'pg_toast')",
                other)
          .at(0)
          .at(0);
  // The database holds one table and one view. pg_tables does not list views, so the count is 1
  // and a tableCount of 2 below would mean the view was counted.
  EXPECT_EQ(printed_count, "1");
  Json info = ipc.ok("databases_get_info", {{"connectionId", id}, {"databaseName", other}});
  EXPECT_EQ(info["tableCount"], std::stoll(printed_count));
  // Reopens the second connection so that the same count is asked for by a connection that works
  // on that database itself.
  ipc.ok("connections_connect", {{"id", other_id}});
  Json own = ipc.ok("databases_get_info", {{"connectionId", other_id}, {"databaseName", other}});
  EXPECT_EQ(own["tableCount"], std::stoll(printed_count));
  ipc.ok("connections_disconnect", {{"id", other_id}});
  Json here = ipc.ok("databases_get_info", {{"connectionId", id}, {"databaseName", database}});
  ASSERT_TRUE(here["tableCount"].is_number_integer()) << here.dump();
  EXPECT_GE(here["tableCount"].get<std::int64_t>(), 0);

  // A database that is not there is refused with a message that says so, never an empty list.
  Json e = ipc.err("tables_list", {{"connectionId", id}, {"database", "qv_res_missing_" + suffix}});
  EXPECT_EQ(e["code"], "SCHEMA_006");
  EXPECT_NE(e["message"].get<std::string>().find("could not connect to database 'qv_res_missing_" + suffix + "'"),
            std::string::npos)
      << e.dump();
  // The error text describes a failed connection, so it is also checked not to contain the
  // password used for it.
  EXPECT_EQ(e["message"].get<std::string>().find(password), std::string::npos);
}

}  // namespace
}  // namespace qv::test
