/*
 * Runs SQL through the provider's read, write, typed and paged calls on the fixture's fresh
 * database and compares the results, change counts or exact error texts. Most tests build their
 * tables with `exec`, which is itself the write path, so a broken write fails the set-up before
 * the point under test. State builds up within a test, and expected counts follow from the
 * statements run before them. Errors show which path was taken: a failing read carries QUERY_001
 * and a failing write QUERY_004, while an unsupported parameter kind gives RES_002 on both.
 */
#include <cmath>
#include <limits>

#include "sqlite_fixture.hpp"

namespace qv::testing {
namespace {

TEST_F(SqliteTest, RowValuesFollowTheStorageClassNotTheDeclaredType) {
  exec("CREATE TABLE v (i INTEGER, r REAL, t TEXT, b BLOB, n, x)");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that integers travel as
  // text while reals such as 1.5 stay numbers. The blob X'616263' is the bytes of "abc", shown in
  // Base64 as "YWJj".
  exec("INSERT INTO v VALUES (9007199254740993, 1.5, 'héllo', X'616263', NULL, 'text in int')");
  exec("INSERT INTO v VALUES (-42, NULL, '', X'', 0, 7)");
  // SQLite answers a division by zero with NULL, so the `nan` column is expected as nullptr in
  // both rows.
  QueryResult r = provider.execute_read("SELECT i, r, t, b, n, x, 0.0/0.0 AS nan FROM v", {});
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0], (ResultRow{"9007199254740993", 1.5, "héllo", "YWJj", nullptr, "text in int", nullptr}));
  EXPECT_EQ(r.rows[1], (ResultRow{"-42", nullptr, "", "", "0", "7", nullptr}));
  // A read without paging reports its own row count as both the total and the page size.
  EXPECT_EQ(r.total_rows, 2u);
  EXPECT_EQ(r.page_size, 2u);
  EXPECT_EQ(r.page, 0u);
  EXPECT_EQ(r.rows_in_page, 0u);
  // The table has no primary key, so the row keys are the positions in the result, counted from
  // "0".
  EXPECT_EQ(r.row_keys, (std::vector<std::string>{"0", "1"}));
}

// A text whose bytes are not UTF-8 is shown in their Base64, as a blob is: never rewritten.
TEST_F(SqliteTest, InvalidUtf8TextIsShownAsItsBytesNotFatal) {
  exec("CREATE TABLE u (t TEXT)");
  exec("INSERT INTO u VALUES (CAST(X'61FF62' AS TEXT))");
  QueryResult r = provider.execute_read("SELECT t FROM u", {});
  // The bytes 61 FF 62 split into the six-bit groups 24, 31, 61 and 34, which Base64 writes as
  // "Yf9i".
  EXPECT_EQ(r.rows[0][0], "Yf9i");
  EXPECT_NO_THROW(Json(r.rows).dump());
}

// Names never make a key: the table has no primary key, so no column of the result is one.
TEST_F(SqliteTest, ColumnDescriptorsFromDeclaredTypesNotNames) {
  exec("CREATE TABLE d (id INTEGER, user_ID varchar(255), id3 BIGINT, amount DECIMAL(10,2), "
       "flag boolean, f FLOAT, ts DATETIME, big UNSIGNED BIG INT, _id TEXT)");
  QueryResult r = provider.execute_read("SELECT id, user_ID, id3, amount, flag, f, ts, big, _id, 1 + 1 AS e FROM d", {});
  struct Expect {
    std::string type;
    PrimitiveKind kind;
    bool key;
  };
  // Entries stand in the order of the SELECT list, as the loop compares them by index. The last
  // one is `1 + 1 AS e`: an expression has no declared type, so it is reported as VARIANT.
  const Expect expected[] = {
      {"INTEGER", PrimitiveKind::Int64, false},   {"varchar(255)", PrimitiveKind::String, false},
      {"BIGINT", PrimitiveKind::Int64, false},    {"DECIMAL(10,2)", PrimitiveKind::Decimal, false},
      {"boolean", PrimitiveKind::Bool, false},    {"FLOAT", PrimitiveKind::Float32, false},
      {"DATETIME", PrimitiveKind::String, false}, {"UNSIGNED BIG INT", PrimitiveKind::String, false},
      {"TEXT", PrimitiveKind::String, false},     {"VARIANT", PrimitiveKind::String, false},
  };
  // An ASSERT, because the loop below would index past `expected` if the result had more columns.
  ASSERT_EQ(r.columns.size(), std::size(expected));
  for (std::size_t i = 0; i < r.columns.size(); ++i) {
    EXPECT_EQ(r.columns[i].type, expected[i].type) << i;
    EXPECT_EQ(r.columns[i].kind, (ColumnType{false, expected[i].kind})) << i;
    EXPECT_EQ(r.columns[i].primary_key, expected[i].key) << i;
    EXPECT_TRUE(r.columns[i].nullable);
    EXPECT_EQ(r.columns[i].editability, Editability::Native);
  }
}

TEST_F(SqliteTest, ParametersBindByKindAndUnsupportedKindsFailFirst) {
  QueryResult r = provider.execute_read(
      "SELECT ?, ?, ?, ?, ?, ?, ?, typeof(?), ?, ?",
      {BindValue(), BindValue(true), BindValue(std::int32_t{7}), BindValue(std::int64_t{1} << 60),
       BindValue(2.5f), BindValue(std::string("s")), BindValue(BindDecimal{"12.50"}),
       BindValue(BindBytes{{1, 2}}), BindValue(BindUuid{"6f1c1d5e-8c0e-4c1e-9f8e-1d2c3b4a5f6e"}),
       BindValue(BindJson{Json{{"a", 1}}})});
  // `typeof(?)` proves that bytes are bound as a blob, not as text. The decimal keeps its trailing
  // zero, "12.50", which binding it as a number would lose; 2^60 comes back digit for digit.
  EXPECT_EQ(r.rows[0], (ResultRow{nullptr, "1", "7", "1152921504606846976", 2.5, "s", "12.50", "blob",
                                  "6f1c1d5e-8c0e-4c1e-9f8e-1d2c3b4a5f6e", "{\"a\":1}"}));
  // Refused before anything runs, also without a table.
  expect_error([&] { provider.execute_read("SELECT ?", {BindValue(BindDate{"2024-01-01"})}); },
               ErrorCode::RES_002, "SQLite does not support param kind Date");
  // The code is RES_002 here too, not the write path's QUERY_004.
  expect_error([&] { provider.execute_write("SELECT ?", {BindValue(BindInet{"::1"})}); },
               ErrorCode::RES_002, "SQLite does not support param kind Inet");
}

TEST_F(SqliteTest, ParameterCountMustMatch) {
  expect_error([&] { provider.execute_read("SELECT ?", {}); }, ErrorCode::QUERY_001,
               "Failed to execute query: Wrong number of parameters passed to query. Got 0, needed 1");
  // Surplus parameters are an error as well, not ignored.
  expect_error([&] { provider.execute_read("SELECT 1", {BindValue(1)}); }, ErrorCode::QUERY_001,
               "Failed to execute query: Wrong number of parameters passed to query. Got 1, needed 0");
  expect_error([&] { provider.execute_write("SELECT ?, ?", {BindValue(1)}); }, ErrorCode::QUERY_004,
               "Failed to execute update: Wrong number of parameters passed to query. Got 1, needed 2");
  // The refused calls above must leave the connection usable.
  EXPECT_EQ(rows("SELECT 1").size(), 1u);
}

TEST_F(SqliteTest, RunErrorsCarryTheirContext) {
  expect_error([&] { provider.execute_read("SELEC 1", {}); }, ErrorCode::QUERY_001,
               "Failed to prepare query: near \"SELEC\": syntax error in SELEC 1 at offset 0");
  // Compared by prefix, since more text may follow the table's name, as " in SELEC 1 at offset 0"
  // does above.
  expect_error([&] { provider.execute_read("SELECT * FROM missing", {}); }, ErrorCode::QUERY_001,
               "Failed to prepare query: no such table: missing", true);
  // On the write path a statement that does not compile is reported under "Failed to execute
  // update", with no separate prepare wording.
  expect_error([&] { provider.execute_write("INSERT INTO missing VALUES (1)", {}); }, ErrorCode::QUERY_004,
               "Failed to execute update: no such table: missing", true);
  exec("CREATE TABLE k (a UNIQUE)");
  exec("INSERT INTO k VALUES (1)");
  // The constraint is only hit while the statement runs, after it has compiled, so the message
  // speaks of fetching a row.
  expect_error([&] { provider.execute_read("INSERT INTO k VALUES (1)", {}); }, ErrorCode::QUERY_001,
               "Failed to fetch row: UNIQUE constraint failed: k.a");
}

TEST_F(SqliteTest, ReadsRunWritesAndWritesReportOnlyTheirOwnChanges) {
  exec("CREATE TABLE t (a)");
  QueryResult inserted = provider.execute_read("INSERT INTO t VALUES (1), (2), (3), (4), (5)", {});
  EXPECT_TRUE(inserted.rows.empty());
  EXPECT_TRUE(inserted.columns.empty());
  struct Case {
    std::string sql;
    std::uint64_t changed;
  };
  // The cases run in this order on one table. The first update turns 1..5 into 2..6, so the later
  // delete of a = 2 finds exactly one row.
  const Case cases[] = {
      {"UPDATE t SET a = a + 1", 5},
      {"CREATE TABLE other (b)", 0},  // not the previous statement's count
      {"UPDATE t SET a = a WHERE a > 100", 0},
      {"DELETE FROM t WHERE a = 2", 1},
      {"SELECT * FROM t", 0},
      {"DROP TABLE other", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(provider.execute_write(c.sql, {}), c.changed) << c.sql;
}

TEST_F(SqliteTest, WritesThatReturnRowsRunToTheEndAndCountTheirChanges) {
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a)");
  // The returned ids are dropped and the caller gets the number of inserted rows, 3. The count
  // that follows confirms that the whole insert took effect.
  EXPECT_EQ(provider.execute_write("INSERT INTO t (a) VALUES (1), (2), (3) RETURNING id", {}), 3u);
  EXPECT_EQ(rows("SELECT count(*) FROM t")[0][0], "3");
  EXPECT_EQ(provider.execute_write("DELETE FROM t WHERE a >= 2 RETURNING *", {}), 2u);
  EXPECT_EQ(rows("SELECT count(*) FROM t")[0][0], "1");
  EXPECT_EQ(provider.execute_write("PRAGMA user_version = 3", {}), 0u);
  // The same kind of statement on the read path hands its rows over. Only the row with a = 1 is
  // left, so one row with "10" comes back.
  QueryResult returned = provider.execute_read("UPDATE t SET a = 10 RETURNING a", {});
  EXPECT_EQ(returned.rows, (std::vector<ResultRow>{{"10"}}));
}

TEST_F(SqliteTest, OnlyTheFirstStatementOfATextRuns) {
  exec("CREATE TABLE t (a)");
  exec("INSERT INTO t VALUES (1)");
  exec("INSERT INTO t VALUES (2)");
  // Whatever follows the first statement is never run, on either path.
  EXPECT_EQ(provider.execute_write("UPDATE t SET a = a + 10; DELETE FROM t WHERE a = 12; -- done", {}), 2u);
  // The update makes 11 and 12 of 1 and 2. That 12 is still there shows that the DELETE after the
  // semicolon did not run.
  EXPECT_EQ(rows("SELECT a FROM t ORDER BY a"), (std::vector<ResultRow>{{"11"}, {"12"}}));
  QueryResult r = provider.execute_read("SELECT a FROM t ORDER BY a; DELETE FROM t; SELECT 'x'", {});
  EXPECT_EQ(r.rows, (std::vector<ResultRow>{{"11"}, {"12"}}));
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{"Only the first statement of the text was run; the text after it was not run"}));
  // A closing semicolon, comments, blanks and empty statements are not text that was left out, so
  // they bring no warning.
  EXPECT_EQ(provider.execute_read("SELECT 1;", {}).warnings, std::vector<std::string>{});
  EXPECT_EQ(provider.execute_read("SELECT 1; -- c\n ;; /* d */", {}).warnings, std::vector<std::string>{});
  // Two statements whose second would fail: the first runs, the second is not even compiled.
  EXPECT_EQ(provider.execute_write("INSERT INTO t VALUES (9); INSERT INTO missing VALUES (1)", {}), 1u);
  // The two rows from before plus the 9.
  EXPECT_EQ(rows("SELECT count(*) FROM t")[0][0], "3");
  // Parameters bind to the first statement.
  EXPECT_EQ(provider.execute_write("INSERT INTO t VALUES (?); INSERT INTO t VALUES (?)", {BindValue(5)}), 1u);
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE a = 5")[0][0], "1");
  // Read as a whole text, two inserts count the row the first one added.
  QueryResult two = provider.execute_read("INSERT INTO t VALUES (6); INSERT INTO t VALUES (7)", {});
  // One row is counted although an INSERT returns none: the total here is the number of rows
  // changed.
  EXPECT_EQ(two.total_rows, 1u);
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE a IN (6, 7)")[0][0], "1");
  // Brings the table back to four rows, 11, 12, 9 and 5, which the counts below rely on.
  exec("DELETE FROM t WHERE a = 6");
  // A text without any statement is no error; it changes 0 rows.
  EXPECT_EQ(provider.execute_write("  -- nothing\n ; ", {}), 0u);
  // Nothing after a NUL byte is dropped unseen: the whole text is refused.
  expect_error([&] { exec(std::string("DELETE FROM t WHERE a = 9\0DROP TABLE t", 38)); }, ErrorCode::QUERY_004,
               "Failed to execute update: the statement text holds a NUL byte");
  // The 9 is still among the four rows, so the DELETE before the NUL did not run either. The
  // explicit length of 38 carries the bytes after the NUL into the string.
  EXPECT_EQ(rows("SELECT count(*) FROM t")[0][0], "4");
  // The plan of a text of two statements is the plan of the first; the second never runs.
  provider.explain("SELECT * FROM t; DELETE FROM t");
  EXPECT_EQ(rows("SELECT count(*) FROM t")[0][0], "4");
}

TEST_F(SqliteTest, PaginationWrapsTheQuery) {
  exec("CREATE TABLE t (a)");
  exec("INSERT INTO t VALUES (1), (2), (3), (4), (5)");
  // The arguments are a limit of 2 and an offset of 1, counted in rows, not pages: of 1..5 this
  // yields 2 and 3. The closing semicolon must not break the query once it is wrapped.
  QueryResult page = provider.execute_read_with_pagination("SELECT a FROM t ORDER BY a;", {}, 2, 1);
  EXPECT_EQ(page.rows, (std::vector<ResultRow>{{"2"}, {"3"}}));
  QueryResult tracked = provider.execute_read_with_pagination_tracked("q", "SELECT a FROM t WHERE a > ?", {BindValue(3)}, 10, 0);
  EXPECT_EQ(tracked.rows.size(), 2u);
  // Removes the 1, which leaves four rows for the typed read below.
  EXPECT_EQ(provider.execute_write_typed("DELETE FROM t WHERE a = ?", {BindValue(1)}, {std::nullopt}), 1u);
  EXPECT_EQ(provider.execute_read_typed("SELECT a FROM t", {}, {}).rows.size(), 4u);
}

}  // namespace
}  // namespace qv::testing
