// The rows_ commands through the dispatcher against the PostgreSQL test server, on uniquely
// named tables: pages with filters and sorts in a non-default schema, edits and deletes by
// primary, composite and unique keys, and the rollback of a keyed change that reached more rows
// than its key names (an inherited table does not share its parent's primary key).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/client_text.hpp"
#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

Json sort_key(const std::string& column, const std::string& direction) {
  return Json{{"column", column}, {"direction", direction}};
}
Json cond(const std::string& column, const std::string& op, Json value = nullptr) {
  return Json{{"column", column}, {"operator", op}, {"value", std::move(value)}};
}

class PgRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json form;
    QV_REQUIRE_PG_FORM(form, database);
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    schema = "qv_rows_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    exec("CREATE SCHEMA " + schema);
    exec("CREATE TABLE " + schema + ".people (id int PRIMARY KEY, name text, age int, tag text, \"we\"\"ird\" text)");
    exec("INSERT INTO " + schema +
         ".people SELECT g, 'Name' || g, 20 + g % 50, CASE WHEN g % 3 = 0 THEN NULL ELSE 't' || g % 4 END, 'w' "
         "FROM generate_series(1, 300) g");
    exec("CREATE TABLE " + schema + ".pairs (a int, b text, v int, PRIMARY KEY (a, b))");
    exec("INSERT INTO " + schema + ".pairs VALUES (1, 'x', 0), (1, 'y', 0), (2, 'x', 0)");
    exec("CREATE TABLE " + schema + ".accounts (uid int PRIMARY KEY, id int, email text UNIQUE, note text)");
    exec("INSERT INTO " + schema + ".accounts VALUES (1, 1, 'a@x', ''), (2, 1, 'b@x', ''), (3, 2, 'c@x', '')");
    exec("CREATE TABLE " + schema + ".loose (id int, note text)");
    exec("INSERT INTO " + schema + ".loose VALUES (1, ''), (1, '')");
    exec("CREATE TABLE " + schema + ".parent (id int PRIMARY KEY, note text)");
    exec("CREATE TABLE " + schema + ".child () INHERITS (" + schema + ".parent)");
    exec("INSERT INTO " + schema + ".parent VALUES (1, 'p'), (2, 'p')");
    exec("INSERT INTO " + schema + ".child VALUES (1, 'c')");
  }
  void TearDown() override {
    if (!id.empty()) {
      ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "DROP SCHEMA IF EXISTS " + schema + " CASCADE"}});
    }
  }
  Json exec(const std::string& sql) {
    return exec_sql(ipc, id, sql, no_auto_limit());
  }
  std::int64_t count(const std::string& from_where) {
    return as_int(exec("SELECT count(*) FROM " + schema + "." + from_where)["rows"][0][0]);
  }
  Json args(const std::string& table, Json extra) {
    Json a = {{"connectionId", id}, {"databaseName", database}, {"table", schema + "." + table}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }

  static inline int counter = 0;
  IpcHarness ipc;
  std::string id;
  std::string schema;
  std::string database;
};

TEST_F(PgRowsTest, PagesWithEveryOperatorAndSorts) {
  struct Case {
    Json filters;
    std::string where;
  };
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
    Json page = ipc.ok("rows_list", args("people", {{"filters", c.filters}, {"pageSize", 1000}}));
    EXPECT_EQ(static_cast<std::int64_t>(page["rows"].size()), count("people WHERE " + c.where));
  }
  // Sorted pages are the rows the hand-written query gives.
  Json page = ipc.ok("rows_list", args("people", {{"page", 4},
                                                  {"pageSize", 9},
                                                  {"filters", Json::array({cond("tag", "IS NOT NULL")})},
                                                  {"sorts", Json::array({sort_key("age", "DESC"), sort_key("id", "asc")})}}));
  Json expected = exec("SELECT * FROM " + schema + ".people WHERE tag IS NOT NULL ORDER BY age DESC, id ASC LIMIT 9 OFFSET 27");
  EXPECT_EQ(page["rows"], expected["rows"]);
  ASSERT_EQ(page["rows"].size(), 9u);
  // No database name reads the connection's own; a named database that does not exist is not read
  // in its place.
  EXPECT_EQ(ipc.ok("rows_list", {{"connectionId", id}, {"databaseName", ""}, {"table", schema + ".people"}})["rows"].size(), 100u);
  EXPECT_FALSE(ipc.call("rows_list", {{"connectionId", id}, {"databaseName", "qv_rows_no_such_database"},
                                      {"table", schema + ".people"}}).ok);
  EXPECT_FALSE(ipc.call("rows_list", {{"connectionId", id}, {"databaseName", ""}, {"table", "qv_rows_no_such_table"}}).ok);
  EXPECT_EQ(ipc.err("rows_list", args("people", {{"page", 0}}))["code"], "VALID_002");
  EXPECT_EQ(ipc.err("rows_list", args("people", {{"filters", Json::array({cond("id", "ilike", "1")})}}))["code"], "VALID_002");
}

TEST_F(PgRowsTest, EditsAndDeletesByKeys) {
  EXPECT_EQ(ipc.ok("rows_insert", args("people", {{"data", {{"id", 301}, {"name", "Ann"}, {"age", 30}}}})),
            (Json{{"rowsAffected", 1}, {"insertId", nullptr}}));
  EXPECT_EQ(ipc.ok("rows_update", args("people", {{"primaryKey", {{"id", 301}}}, {"data", {{"name", "Bo"}, {"age", 31}}}})), 1);
  EXPECT_EQ(count("people WHERE id = 301 AND name = 'Bo' AND age = 31"), 1);
  EXPECT_EQ(ipc.ok("rows_update_cell", {{"connectionId", id}, {"table", schema + ".people"}, {"rowId", 301}, {"column", "tag"},
                                        {"newValue", "cell"}, {"databaseType", "x"}}),
            1);
  EXPECT_EQ(count("people WHERE tag = 'cell'"), 1);
  EXPECT_EQ(ipc.ok("rows_delete", args("people", {{"primaryKey", {{"id", 301}}}})), 1);
  EXPECT_EQ(ipc.ok("rows_delete", args("people", {{"primaryKey", {{"id", 301}}}})), 0);

  // JSON null binds NULL, also for typed columns; arrays and objects are bound as their text.
  exec("CREATE TABLE " + schema + ".typed (id int PRIMARY KEY, d date, j jsonb, t text)");
  EXPECT_EQ(ipc.ok("rows_insert", args("typed", {{"data", {{"id", 1}, {"d", "2024-05-06"}, {"j", {{"k", 1}}}, {"t", Json::array({1, 2})}}}}))["rowsAffected"],
            1);
  EXPECT_EQ(count("typed WHERE d = date '2024-05-06' AND j = '{\"k\": 1}'::jsonb AND t = '[1,2]'"), 1);
  EXPECT_EQ(ipc.ok("rows_update", args("typed", {{"primaryKey", {{"id", 1}}}, {"data", {{"d", nullptr}, {"j", nullptr}}}})), 1);
  EXPECT_EQ(count("typed WHERE d IS NULL AND j IS NULL"), 1);

  // Composite key; the unique email beside a primary key named otherwise; the cell edit keys on
  // uid, not on the column named id that two rows share.
  EXPECT_EQ(ipc.ok("rows_update", args("pairs", {{"primaryKey", {{"b", "y"}, {"a", 1}}}, {"data", {{"v", 5}}}})), 1);
  EXPECT_EQ(count("pairs WHERE v = 5"), 1);
  EXPECT_EQ(ipc.ok("rows_delete", args("pairs", {{"primaryKey", {{"a", 2}, {"b", "x"}}}})), 1);
  EXPECT_EQ(ipc.ok("rows_update", args("accounts", {{"primaryKey", {{"email", "b@x"}}}, {"data", {{"note", "e"}}}})), 1);
  EXPECT_EQ(ipc.ok("rows_update_cell", {{"connectionId", id}, {"table", schema + ".accounts"}, {"rowId", 1}, {"column", "note"},
                                        {"newValue", "u"}, {"databaseType", "postgresql"}}),
            1);
  EXPECT_EQ(count("accounts WHERE note = 'u'"), 1);
  EXPECT_EQ(count("accounts WHERE uid = 1 AND note = 'u'"), 1);

  struct Refusal {
    std::string command;
    Json args;
    std::string code;
  };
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
  EXPECT_EQ(count("accounts"), 3);
  EXPECT_EQ(count("pairs WHERE v = 9"), 0);
  EXPECT_EQ(count("loose"), 2);
}

// Every value as rows_list shows it, written back through rows_insert (a new row) and rows_update
// (over an empty row), prints in psql as the row it came from.
TEST_F(PgRowsTest, ShownValuesWriteBackAsTheyWereRead) {
  const std::string columns =
      "by bytea, f8 float8, f4 float4, nu numeric, i8 int8, ia int[], ta text[], b bool, tm time, tt timestamptz, "
      "ts timestamp(6), d date, j jsonb, js json, u uuid, iv interval, t text";
  exec("CREATE TABLE " + schema + ".vals (id int PRIMARY KEY, " + columns + ")");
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
  auto printed = [&](int row) {
    const std::string sql = "SELECT id, encode(by, 'hex'), f8, f4, nu, i8, ia, ta, b, tm, tt, ts, d, j, js, u, iv, t FROM " +
                            schema + ".vals WHERE id = " + std::to_string(row);
    ::setenv("PGPASSWORD", server_var("QV_TEST_PG_PASSWORD").value_or("").c_str(), 1);
    const std::string command = "PGTZ=UTC psql -X -A -t -F '|' -h '" + server_var("QV_TEST_PG_HOST").value_or("") + "' -p '" +
                                server_var("QV_TEST_PG_PORT").value_or("") + "' -U '" +
                                server_var("QV_TEST_PG_USER").value_or("") + "' -d '" + database +
                                "' -c \"SET extra_float_digits = 3\" -c \"" + sql + "\"";
    auto rows = split_rows(command_output(command), '|', '\n');
    if (!rows.empty() && rows[0].size() == 1) rows.erase(rows.begin());  // the SET's answer
    return rows.size() == 1 ? rows[0] : std::vector<std::string>{};
  };
  Json page = ipc.ok("rows_list", args("vals", {{"pageSize", 100}, {"orderBy", Json::array({sort_key("id", "ASC")})}}));
  ASSERT_EQ(page["rows"].size(), 7u) << page.dump();
  auto row_data = [&](std::size_t r) {
    Json data = Json::object();
    for (std::size_t c = 1; c < page["columns"].size(); ++c) data[page["columns"][c]["name"].get<std::string>()] = page["rows"][r][c];
    return data;
  };
  for (std::size_t r = 0; r < 7; ++r) {
    const int source = static_cast<int>(r) + 1;
    const auto want = printed(source);
    ASSERT_EQ(want.size(), 18u) << "psql printed nothing for row " << source;
    Json data = row_data(r);
    data["id"] = 100 + source;
    EXPECT_EQ(ipc.ok("rows_insert", args("vals", {{"data", data}}))["rowsAffected"], 1) << source;
    auto got = printed(100 + source);
    ASSERT_EQ(got.size(), 18u) << "rows_insert of row " << source;
    for (std::size_t c = 1; c < 18; ++c) EXPECT_EQ(got[c], want[c]) << "rows_insert of row " << source << " column " << c;

    exec("INSERT INTO " + schema + ".vals (id) VALUES (" + std::to_string(200 + source) + ")");
    EXPECT_EQ(ipc.ok("rows_update", args("vals", {{"primaryKey", {{"id", 200 + source}}}, {"data", row_data(r)}})), 1);
    got = printed(200 + source);
    ASSERT_EQ(got.size(), 18u) << "rows_update with row " << source;
    for (std::size_t c = 1; c < 18; ++c) EXPECT_EQ(got[c], want[c]) << "rows_update with row " << source << " column " << c;

    // The same values one cell at a time, as the grid's cell edit writes them.
    exec("INSERT INTO " + schema + ".vals (id) VALUES (" + std::to_string(300 + source) + ")");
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
  exec("CREATE DOMAIN " + schema + ".doc AS jsonb");
  const std::string t = schema + ".docs";
  exec("CREATE TABLE " + t + " (id int PRIMARY KEY, ba bytea[], j jsonb, js json, d " + schema +
       ".doc, ja jsonb[], lb int[], lt text[], t text)");
  exec("INSERT INTO " + t + " VALUES "
       "(1, '{\"\\\\x00ff\",NULL}', '5', 'true', '1.5', '{\"{\\\"a\\\": 1}\",5,\"\\\"s\\\"\"}', "
       "'[0:1]={1,2}', '[-2:-1]={a,NULL}', 'x'), "
       "(2, '{}', 'true', '-1.25', 'false', '{}', '[2:2][1:2]={{1,2}}', '{}', ''), "
       "(3, '{{\"\\\\x\"},{\"\\\\x0a\"}}', '12345678901234567890', '0', '7', '{NULL,true,\"{}\"}', '{1,2}', "
       "NULL, NULL)");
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
    Json inserted = data;
    inserted["id"] = 100 + source;
    EXPECT_EQ(ipc.ok("rows_insert", args("docs", {{"data", inserted}}))["rowsAffected"], 1);
    EXPECT_EQ(printed(100 + source), want) << "rows_insert";
    exec("INSERT INTO " + t + " (id) VALUES (" + std::to_string(200 + source) + ")");
    EXPECT_EQ(ipc.ok("rows_update", args("docs", {{"primaryKey", {{"id", 200 + source}}}, {"data", data}})), 1);
    EXPECT_EQ(printed(200 + source), want) << "rows_update";
  }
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
  EXPECT_EQ(count("docs WHERE id = 9"), 0);
  EXPECT_EQ(exec("SELECT t FROM " + t + " WHERE id = 1")["rows"][0][0], "x");
}

TEST_F(PgRowsTest, KeyedChangesReachingMoreRowsAreRolledBack) {
  // The parent's key names one parent row, but the statement reaches the child's copy too.
  Json e = ipc.err("rows_delete", args("parent", {{"primaryKey", {{"id", 1}}}}));
  EXPECT_EQ(e["code"], "QUERY_004");
  EXPECT_NE(e["message"].get<std::string>().find("matched 2 rows"), std::string::npos) << e.dump();
  EXPECT_EQ(count("parent"), 3);
  e = ipc.err("rows_update", args("parent", {{"primaryKey", {{"id", 1}}}, {"data", {{"note", "z"}}}}));
  EXPECT_EQ(e["code"], "QUERY_004");
  e = ipc.err("rows_update_cell", {{"connectionId", id}, {"table", schema + ".parent"}, {"rowId", 1}, {"column", "note"},
                                   {"newValue", "z"}, {"databaseType", "x"}});
  EXPECT_EQ(e["code"], "QUERY_004");
  EXPECT_EQ(count("parent WHERE note = 'z'"), 0);
  // One-row changes on the same table still commit, and the connection is free afterwards.
  EXPECT_EQ(ipc.ok("rows_delete", args("parent", {{"primaryKey", {{"id", 2}}}})), 1);
  EXPECT_EQ(count("parent"), 2);
  ipc.ok("sessions_create", {{"sessionId", "s"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "s"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "s"}});
  EXPECT_EQ(ipc.err("rows_delete", args("people", {{"primaryKey", {{"id", 1}}}}))["code"], "TX_001");
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "s"}});
  EXPECT_EQ(count("people WHERE id = 1"), 1);
}

}  // namespace
}  // namespace qv::test
