// The rows_ commands through the dispatcher against the MariaDB test server (kind mariadb), on a
// database of their own: the paging and editing tables of the PostgreSQL run, replayed.
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

Json sort_key(const std::string& column, const std::string& direction) {
  return Json{{"column", column}, {"direction", direction}};
}
// Without a value the condition carries null, which suits IS NULL and also lets a test send "="
// with nothing to compare.
Json cond(const std::string& column, const std::string& op, Json value = nullptr) {
  return Json{{"column", column}, {"operator", op}, {"value", std::move(value)}};
}

// SetUp builds a fresh database for each test, with four tables that differ in their keys: people
// has a single-column key, pairs a composite one, accounts a key and a unique column, and loose
// none. Commands go through args(), while exec() and count() ask the server directly to check the
// results.
class MariaDbRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url;
    QV_REQUIRE_SERVER(url, "QV_TEST_MYSQL_URL");
    // Unset variables fall back to empty strings, and the port to "0", because std::stoi throws on
    // an empty string.
    Json config = {{"type", "mariadb"},
                   {"host", server_var("QV_TEST_MYSQL_HOST").value_or("")},
                   {"port", std::stoi(server_var("QV_TEST_MYSQL_PORT").value_or("0"))},
                   {"database", server_var("QV_TEST_MYSQL_DATABASE").value_or("")},
                   {"auth",
                    {{"type", "password"},
                     {"username", server_var("QV_TEST_MYSQL_USER").value_or("")},
                     {"password", server_var("QV_TEST_MYSQL_PASSWORD").value_or("")}}}};
    id = ipc.ok("connections_create", {{"data", {{"name", "maria"}, {"type", "mariadb"}, {"config", config}}}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // The process id separates runs and the counter separates tests within one run, as in
    // qv_rows_123_1 and qv_rows_123_2.
    database = "qv_rows_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    exec("DROP DATABASE IF EXISTS " + database);
    exec("CREATE DATABASE " + database);
    // A doubled backtick inside backticks stands for one, so the last column is named we`ird and
    // tests how identifiers are quoted.
    exec("CREATE TABLE " + database + ".people (id int PRIMARY KEY, name varchar(40), age int, tag varchar(10), "
         "`we``ird` varchar(10))");
    // seq_1_to_300 is a virtual table of MariaDB's Sequence engine. Row 7 becomes Name7, age 20 +
    // 7 = 27, tag t3. Ages run from 20 to 69, and every third row has no tag, which leaves 200
    // tagged rows.
    exec("INSERT INTO " + database + ".people SELECT seq, CONCAT('Name', seq), 20 + seq % 50, "
         "CASE WHEN seq % 3 = 0 THEN NULL ELSE CONCAT('t', seq % 4) END, 'w' FROM seq_1_to_300");
    exec("CREATE TABLE " + database + ".pairs (a int, b varchar(5), v int, PRIMARY KEY (a, b))");
    exec("INSERT INTO " + database + ".pairs VALUES (1, 'x', 0), (1, 'y', 0), (2, 'x', 0)");
    // Here id is an ordinary column that holds 1 twice, while uid and email each identify one row.
    exec("CREATE TABLE " + database + ".accounts (uid int PRIMARY KEY, id int, email varchar(20) UNIQUE, note text)");
    exec("INSERT INTO " + database + ".accounts VALUES (1, 1, 'a@x', ''), (2, 1, 'b@x', ''), (3, 2, 'c@x', '')");
    // Two identical rows without any key, so no condition can tell them apart.
    exec("CREATE TABLE " + database + ".loose (id int, note text)");
    exec("INSERT INTO " + database + ".loose VALUES (1, ''), (1, '')");
  }
  void TearDown() override {
    // A direct call whose result is ignored, so a failed drop does not turn a finished test into a
    // failure.
    if (!id.empty()) ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "DROP DATABASE IF EXISTS " + database}});
  }
  Json exec(const std::string& sql) {
    return exec_sql(ipc, id, sql, no_auto_limit());
  }
  // The text starts with the table name and may go on with a condition, as in "people WHERE id =
  // 7"; the database name is put in front of it.
  std::int64_t count(const std::string& from_where) {
    return as_int(exec("SELECT count(*) FROM " + database + "." + from_where)["rows"][0][0]);
  }
  // Fields in extra are written last, so they replace a common field of the same name.
  Json args(const std::string& table, Json extra) {
    Json a = {{"connectionId", id}, {"databaseName", database}, {"table", table}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }

  static inline int counter = 0;
  IpcHarness ipc;
  std::string id;
  std::string database;
};

TEST_F(MariaDbRowsTest, PagesWithEveryOperatorAndSorts) {
  struct Case {
    Json filters;
    std::string where;
  };
  // Each filter is paired with a hand-written condition that must select as many rows. LIKE
  // without a wildcard finds the text anywhere and in either case, a comparison with null filters
  // nothing, and IS NOT NULL ignores its value. The last two values contain a quote and a trailing
  // backslash, which must stay plain text and match no row.
  const std::vector<Case> cases = {
      {Json::array(), "true"},
      {Json::array({cond("id", "=", 7)}), "id = 7"},
      {Json::array({cond("id", "!=", 7)}), "id != 7"},
      {Json::array({cond("age", ">", 60)}), "age > 60"},
      {Json::array({cond("age", "<", 25)}), "age < 25"},
      {Json::array({cond("age", ">=", 60)}), "age >= 60"},
      {Json::array({cond("age", "<=", 21)}), "age <= 21"},
      {Json::array({cond("name", "LIKE", "NAME1")}), "LOWER(name) LIKE '%name1%'"},
      {Json::array({cond("name", "NOT LIKE", "Name2%")}), "name NOT LIKE 'Name2%'"},
      {Json::array({cond("id", "IN", Json::array({1, 2, 3, 400}))}), "id IN (1, 2, 3)"},
      {Json::array({cond("tag", "IN", "t1, t2")}), "tag IN ('t1', 't2')"},
      {Json::array({cond("tag", "NOT IN", Json::array({"t1"}))}), "tag NOT IN ('t1')"},
      {Json::array({cond("tag", "IS NULL")}), "tag IS NULL"},
      {Json::array({cond("tag", "IS NOT NULL", 5)}), "tag IS NOT NULL"},
      {Json::array({cond("tag", "=")}), "true"},
      {Json::array({cond("we`ird", "=", "w"), cond("tag", "=", "t1"), cond("age", ">", 30)}),
       "`we``ird` = 'w' AND tag = 't1' AND age > 30"},
      {Json::array({cond("name", "=", "x' OR '1'='1")}), "false"},
      {Json::array({cond("name", "=", "Name1\\")}), "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters.dump());
    // A page of 1000 is larger than the 300 rows, so one page holds every match.
    Json page = ipc.ok("rows_list", args("people", {{"filters", c.filters}, {"pageSize", 1000}}));
    EXPECT_EQ(static_cast<std::int64_t>(page["rows"].size()), count("people WHERE " + c.where));
  }
  // Page 4 of 9 rows skips (4 - 1) * 9 = 27. Four tagged rows share each age, so the page starts
  // inside a tie, and only the second sort key, id, makes the order certain. The directions are
  // given in upper and lower case.
  Json page = ipc.ok("rows_list", args("people", {{"page", 4},
                                                  {"pageSize", 9},
                                                  {"filters", Json::array({cond("tag", "IS NOT NULL")})},
                                                  {"sorts", Json::array({sort_key("age", "DESC"), sort_key("id", "asc")})}}));
  Json expected =
      exec("SELECT * FROM " + database + ".people WHERE tag IS NOT NULL ORDER BY age DESC, id ASC LIMIT 9 OFFSET 27");
  EXPECT_EQ(page["rows"], expected["rows"]);
  ASSERT_EQ(page["rows"].size(), 9u);
  // Each row of a keyed table carries its key, a composite one too; a table without one gives
  // the rows' places.
  ASSERT_EQ(page["rowKeys"].size(), 9u);
  // id is the first column, so a row's key is that number as text.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(page["rowKeys"][i], page["rows"][i][0].dump()) << i;
  Json pairs = ipc.ok("rows_list", args("pairs", {{"sorts", Json::array({sort_key("a", "ASC"), sort_key("b", "ASC")})}}));
  ASSERT_EQ(pairs["rowKeys"].size(), 3u);
  // The first two rows both have a = 1, so their keys differ only if b is part of them.
  EXPECT_NE(pairs["rowKeys"][0], pairs["rowKeys"][1]);
  EXPECT_NE(pairs["rowKeys"][0].get<std::string>().find("x"), std::string::npos);
  EXPECT_EQ(ipc.ok("rows_list", args("loose", Json::object()))["rowKeys"], Json::array({"0", "1"}));
  // Only the failure is checked, without tying the test to an error code.
  EXPECT_FALSE(ipc.call("rows_list", args("qv_rows_no_such_table", Json::object())).ok);
  // Pages count from 1, so 0 is refused rather than read as the first page.
  EXPECT_EQ(ipc.err("rows_list", args("people", {{"page", 0}}))["code"], "VALID_002");
}

TEST_F(MariaDbRowsTest, EditsAndDeletesByKeys) {
  // An insert answers with an object holding rowsAffected, while update and delete answer with the
  // bare number.
  EXPECT_EQ(ipc.ok("rows_insert", args("people", {{"data", {{"id", 301}, {"name", "Ann"}, {"age", 30}}}}))["rowsAffected"], 1);
  EXPECT_EQ(ipc.ok("rows_update", args("people", {{"primaryKey", {{"id", 301}}}, {"data", {{"name", "Bo"}, {"age", 31}}}})), 1);
  EXPECT_EQ(count("people WHERE id = 301 AND name = 'Bo' AND age = 31"), 1);
  EXPECT_EQ(ipc.ok("rows_delete", args("people", {{"primaryKey", {{"id", 301}}}})), 1);
  // Deleting a row that is already gone is no error; it just affects 0 rows.
  EXPECT_EQ(ipc.ok("rows_delete", args("people", {{"primaryKey", {{"id", 301}}}})), 0);

  // The key columns are written in the reverse of their order in the table, so they must be
  // matched by name.
  EXPECT_EQ(ipc.ok("rows_update", args("pairs", {{"primaryKey", {{"b", "y"}, {"a", 1}}}, {"data", {{"v", 5}}}})), 1);
  EXPECT_EQ(count("pairs WHERE v = 5"), 1);
  EXPECT_EQ(ipc.ok("rows_delete", args("pairs", {{"primaryKey", {{"a", 2}, {"b", "x"}}}})), 1);
  // A unique column serves as a key too, although the table's primary key is uid.
  EXPECT_EQ(ipc.ok("rows_update", args("accounts", {{"primaryKey", {{"email", "b@x"}}}, {"data", {{"note", "e"}}}})), 1);
  EXPECT_EQ(count("accounts WHERE uid = 2 AND note = 'e'"), 1);

  struct Refusal {
    std::string command;
    Json args;
    std::string code;
  };
  // Each key here fails to identify a single row: accounts.id = 1 fits two rows, a = 1 is half of
  // a composite key, loose has no key at all, and the last key is null.
  for (const Refusal& r : std::vector<Refusal>{
           {"rows_delete", args("accounts", {{"primaryKey", {{"id", 1}}}}), "VALID_001"},
           {"rows_update", args("pairs", {{"primaryKey", {{"a", 1}}}, {"data", {{"v", 9}}}}), "VALID_001"},
           {"rows_delete", args("loose", {{"primaryKey", {{"id", 1}}}}), "VALID_001"},
           {"rows_delete", args("people", {{"primaryKey", {{"id", nullptr}}}}), "VALID_001"},
       }) {
    EXPECT_EQ(ipc.err(r.command, r.args)["code"], r.code) << r.command << " " << r.args.dump();
  }
  // The refused commands must not have changed anything, so the counts are checked against the
  // tables themselves.
  EXPECT_EQ(count("accounts"), 3);
  EXPECT_EQ(count("pairs WHERE v = 9"), 0);
  EXPECT_EQ(count("loose"), 2);
}

TEST_F(MariaDbRowsTest, CatalogueCommands) {
  Json dbs = ipc.ok("databases_list", {{"connectionId", id}});
  // Searching the dumped text checks that the name is there without fixing the shape of the
  // answer.
  EXPECT_NE(dbs.dump().find(database), std::string::npos);
  Json tables = ipc.ok("tables_list", {{"connectionId", id}, {"database", database}});
  // The quotes around the name make this match a whole JSON string, not part of a longer one.
  EXPECT_NE(tables.dump().find("\"accounts\""), std::string::npos) << tables.dump();
  Json schema = ipc.ok("tables_get_schema", {{"connectionId", id}, {"databaseName", database}, {"table", "pairs"}});
  EXPECT_NE(schema.dump().find("\"b\""), std::string::npos) << schema.dump();
}

}  // namespace
}  // namespace qv::test
