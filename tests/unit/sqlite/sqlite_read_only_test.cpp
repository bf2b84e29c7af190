/*
 * Exercises the read-only runs and query plans of a provider whose connection is itself writable.
 * A run has to refuse whatever would change data, settings or the transaction, and then leave the
 * connection as it found it, so tests follow refusals and timeouts with an ordinary write and a
 * look at `query_only`. The last two tests need no database: they give hand-made results and JSON
 * values to the helpers that build the plan tree and turn values into text.
 */
#include <filesystem>

#include "providers/database/sqlite/provider/helpers.hpp"
#include "sqlite_fixture.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

class SqliteReadOnlyTest : public SqliteTest {
 protected:
  void SetUp() override {
    SqliteTest::SetUp();
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a)");
    exec("INSERT INTO t (a) VALUES (1), (2), (3), (4), (5)");
  }
  // A refused write throws out of `exec` and fails the test, so reaching the return is the proof.
  // The row added is deleted again, which keeps the count of 5 that other checks use.
  bool writable() {
    exec("INSERT INTO t (a) VALUES (99)");
    exec("DELETE FROM t WHERE a = 99");
    return true;
  }
};

TEST_F(SqliteReadOnlyTest, ReadsAreLimitedAndCut) {
  QueryResult r = provider.execute_read_only("SELECT a FROM t ORDER BY a", 3, 5000ms);
  EXPECT_EQ(r.rows, (std::vector<ResultRow>{{"1"}, {"2"}, {"3"}}));
  // The total counts the rows handed out after the cut, 3, not the 5 in the table.
  EXPECT_EQ(r.total_rows, 3u);
  EXPECT_EQ(provider.execute_read_only_unlimited("SELECT a FROM t", std::nullopt).rows.size(), 5u);
  // A pragma is left unwrapped and cut afterwards.
  EXPECT_EQ(provider.execute_read_only("PRAGMA table_info(t)", 1, std::nullopt).rows.size(), 1u);
}

TEST_F(SqliteReadOnlyTest, EverythingThatWouldChangeStateIsRefusedAndTheConnectionStaysWritable) {
  const char* refused[] = {
      "INSERT INTO t (a) VALUES (7)",
      "UPDATE t SET a = 0",
      "CREATE TABLE x (a)",
      "ATTACH DATABASE ':memory:' AS other",
      "COMMIT",
      "BEGIN",
      "SAVEPOINT s",
      "SELECT 1; DELETE FROM t",
      "VACUUM INTO 'copy.db'",
      "PRAGMA foreign_keys = OFF",
      "PRAGMA main.recursive_triggers = 1",
  };
  for (const char* sql : refused) {
    // Only the start of the message is compared, as the statements can fail at different stages.
    expect_error([&] { provider.execute_read_only(sql, 10, std::nullopt); }, ErrorCode::QUERY_001, "Failed to ", true);
    EXPECT_EQ(rows("SELECT count(*) FROM t")[0][0], "5") << sql;
  }
  // VACUUM INTO was given a relative name, which would have put the copy in the working directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "copy.db"));
  expect_error([&] { provider.execute_read_only("DELETE FROM t", 10, std::nullopt); }, ErrorCode::QUERY_001,
               "Failed to prepare query: a read-only run refuses statements that write");
  provider.begin_transaction();
  // ROLLBACK would succeed here if it were let through, because a transaction is open.
  expect_error([&] { provider.execute_read_only("ROLLBACK", 10, std::nullopt); }, ErrorCode::QUERY_001, "Failed to ", true);
  EXPECT_TRUE(provider.in_transaction());  // the user's transaction survives
  provider.rollback_transaction();
  EXPECT_TRUE(writable());
  // The run must not leave `query_only` switched on, or the user's next write would fail.
  EXPECT_EQ(rows("PRAGMA query_only")[0][0], "0");
  EXPECT_EQ(rows("PRAGMA foreign_keys")[0][0], "1");
  // Lookups stay allowed.
  EXPECT_EQ(provider.execute_read_only("PRAGMA foreign_keys", 10, std::nullopt).rows[0][0], "1");
  // The table's INTEGER PRIMARY KEY is the rowid itself and has no index of its own, so the list
  // is empty.
  EXPECT_EQ(provider.execute_read_only("PRAGMA index_list('t')", 10, std::nullopt).rows.size(), 0u);
}

TEST_F(SqliteReadOnlyTest, ParametersAndTimeouts) {
  // A read-only run has no argument for parameters, so a placeholder in its text ends in the count
  // mismatch.
  expect_error([&] { provider.execute_read_only("SELECT a FROM t WHERE a = ?", 10, std::nullopt); },
               ErrorCode::QUERY_001, "Failed to execute query: Wrong number of parameters passed to query. Got 0, needed 1");
  // The query counts an endless sequence and so yields no row; the row limit cannot stop it, only
  // the 100 ms timeout can.
  expect_error([&] { provider.execute_read_only(kEndlessQuery, 10, 100ms); }, ErrorCode::QUERY_006,
               "Query execution timed out");
  // The mode has to be restored after an interrupted run too, not just after one that ends by
  // itself.
  EXPECT_EQ(rows("PRAGMA query_only")[0][0], "0");
  EXPECT_TRUE(writable());
}

TEST_F(SqliteReadOnlyTest, PlansComeAsPlanRowsWithATree) {
  exec("CREATE INDEX ia ON t (a)");
  for (bool read_only : {false, true}) {
    ExplainResult plan = read_only ? provider.explain_read_only("EXPLAIN SELECT * FROM t ORDER BY id", 5000ms)
                                   : provider.explain("EXPLAIN SELECT * FROM t ORDER BY id");
    // The text comes back as given. Its own EXPLAIN must be allowed for when the plan is asked
    // for, as SQLite does not accept the keyword twice.
    EXPECT_EQ(plan.query, "EXPLAIN SELECT * FROM t ORDER BY id");
    EXPECT_EQ(plan.format, "planRows");
    ASSERT_TRUE(plan.tree);
    EXPECT_EQ(plan.tree->label, "QUERY PLAN");
    ASSERT_FALSE(plan.tree->children.empty());
    // SQLite may name an index after the table, so `SCAN t` and `SCAN t USING COVERING INDEX ia`
    // both pass.
    EXPECT_EQ(plan.tree->children[0].label.rfind("SCAN t", 0), 0u) << plan.tree->children[0].label;
    EXPECT_EQ(plan.raw.rfind("SCAN t", 0), 0u) << plan.raw;
  }
  expect_error([&] { provider.explain("SELECT * FROM missing"); }, ErrorCode::QUERY_001,
               "Failed to prepare query: no such table: missing", true);
}

// Builds a result with just column names and rows, the parts these plan tests vary.
QueryResult plan_result(std::vector<std::string> names, std::vector<ResultRow> rows) {
  QueryResult r;
  for (auto& n : names) {
    ColumnDescriptor d;
    d.name = n;
    r.columns.push_back(d);
  }
  r.rows = std::move(rows);
  return r;
}

TEST(SqlitePlanTree, BuildsTheTreeFromIdsAndParents) {
  // Row 5 names row 2 as its parent and hangs below it; parent 0 is the root. The id "x" is not a
  // number, so that row appears in the raw text but not in the tree.
  QueryResult r = plan_result({"id", "parent", "notused", "detail"},
                              {{"2", "0", "0", "SCAN t"}, {"5", "2", "0", "USE TEMP B-TREE FOR ORDER BY"}, {"x", "0", "0", "skipped"}});
  ExplainResult plan = sqlite::sqlite_plan_tree("SELECT 1", r);
  EXPECT_EQ(plan.raw, "SCAN t\nUSE TEMP B-TREE FOR ORDER BY\nskipped");
  ASSERT_TRUE(plan.tree);
  ASSERT_EQ(plan.tree->children.size(), 1u);
  EXPECT_EQ(plan.tree->children[0].label, "SCAN t");
  ASSERT_EQ(plan.tree->children[0].children.size(), 1u);
  EXPECT_EQ(plan.tree->children[0].children[0].label, "USE TEMP B-TREE FOR ORDER BY");

  // Without the three columns: raw text from the last column, no tree.
  ExplainResult no_tree = sqlite::sqlite_plan_tree("q", plan_result({"a", "b"}, {{"1", "x"}, {"2", "y"}}));
  EXPECT_EQ(no_tree.raw, "x\ny");
  EXPECT_FALSE(no_tree.tree);

  // Rows that name themselves or each other as parents cannot loop.
  ExplainResult cyclic = sqlite::sqlite_plan_tree(
      "q", plan_result({"ID", "Parent", "Detail"}, {{"1", "0", "a"}, {"2", "3", "b"}, {"3", "2", "c"}, {"4", "4", "d"}}));
  ASSERT_TRUE(cyclic.tree);
  // Only "a" is reachable from the root: 2 and 3 point at each other and 4 at itself. The tree
  // also shows that the column names match in any letter case.
  EXPECT_EQ(cyclic.tree->children.size(), 1u);
}

TEST(SqliteValueToText, Forms) {
  // Null becomes empty text and a string loses its quotes; the other values are written as compact
  // JSON.
  EXPECT_EQ(sqlite::value_to_text(Json(nullptr)), "");
  EXPECT_EQ(sqlite::value_to_text(Json("abc")), "abc");
  EXPECT_EQ(sqlite::value_to_text(Json(5)), "5");
  EXPECT_EQ(sqlite::value_to_text(Json(true)), "true");
  EXPECT_EQ(sqlite::value_to_text(Json::array({1, "a"})), "[1,\"a\"]");
}

}  // namespace
}  // namespace qv::testing
