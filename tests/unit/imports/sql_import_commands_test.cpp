// imports_from_sql (and the format dispatcher) through the dispatcher against SQLite files: the
// counts and progress events of a run, the roll-back at a failing statement, the preflight and
// splitter refusals, the skipErrors argument, and a script far larger than one read chunk.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/ipc_harness.hpp"
#include "support/sqlite/sqlite.hpp"

namespace qv {
namespace {

// Gives each test a fresh SQLite file with an empty table t, opened through the command layer as
// conn. Imports go through ipc, while results are read back over a separate connection.
class SqlImportCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path = (files.path() / "target.db").string();
    SqliteConnection(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).exec("CREATE TABLE t (id INTEGER, v TEXT)");
    conn = ipc.connect_sqlite("target", db_path);
  }
  // Opens its own connection, so it sees what the import committed and not what is still pending.
  // Returns the first column of each row; an SQL NULL and the text 'NULL' look the same here.
  std::vector<std::string> rows(const std::string& query) {
    SqliteConnection c(db_path, SQLITE_OPEN_READWRITE);
    auto st = c.prepare(query);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.column_opt_text(0).value_or("NULL"));
    return out;
  }
  std::string file(const std::string& name, const std::string& bytes) {
    auto path = (files.path() / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Keys in extra replace the default arguments at the top level; nested objects such as options
  // are set whole, not merged.
  test::IpcAnswer import(const std::string& path, Json extra = Json::object()) {
    Json args = {{"connectionId", conn}, {"filePath", path}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return ipc.call("imports_from_sql", args);
  }
  std::vector<Json> progress_events() {
    std::vector<Json> out;
    for (auto& e : ipc.host->events()) {
      if (e.name == "import://progress") out.push_back(e.payload);
    }
    return out;
  }

  // Declared before ipc and so destroyed after it: the harness goes before the directory that
  // holds its database.
  test::TempDir files;
  test::IpcHarness ipc;
  std::string db_path;
  std::string conn;
};

// The semicolons inside the literal and the comment must not split statements, and the last
// statement counts although it has no closing semicolon.
TEST_F(SqlImportCommandsTest, FiveStatementsCountsAndEvents) {
  auto path = file("five.sql",
                   "INSERT INTO t VALUES (1, 'a;b');\n-- a comment; with a semicolon\n"
                   "INSERT INTO t VALUES (2, 'it''s'), (3, NULL);\nUPDATE t SET v = 'x' WHERE id = 9;\n"
                   "CREATE TABLE u (k TEXT);\nINSERT INTO u SELECT v FROM t WHERE v IS NOT NULL");
  // skipErrors given as the string "true" does not trigger the refusal that the boolean true does,
  // and the extra database argument leaves the run unaffected.
  auto answer = import(path, {{"options", {{"skipErrors", "true"}}}, {"database", "ignored"}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const Json& result = answer.value;
  // Comparing vectors pins the order of the keys as well as their names.
  EXPECT_EQ(test::keys_of(result), (std::vector<std::string>{"success", "rowsImported", "rowsSkipped", "errors",
                                                             "duration", "wasCancelled"}));
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["rowsImported"], 5);
  EXPECT_EQ(result["rowsSkipped"], 0);
  EXPECT_EQ(result["wasCancelled"], false);
  EXPECT_EQ(rows("SELECT group_concat(k, ',') FROM u"), (std::vector<std::string>{"a;b,it's"}));

  const auto events = progress_events();
  // One event follows each of the five statements, and a closing one repeats the final figures.
  // The assertion also keeps the loop below inside the bounds of imported.
  ASSERT_EQ(events.size(), 6u);
  // Running row totals: 1, then 2 more make 3; the UPDATE matches no row and CREATE TABLE adds
  // none; the last INSERT copies the 2 non-NULL values, making 5.
  const std::int64_t imported[] = {1, 3, 3, 3, 5, 5};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(test::keys_of(events[i]),
              (std::vector<std::string>{"rowsImported", "rowsFailed", "totalRows", "statementsExecuted"}));
    EXPECT_EQ(events[i]["rowsImported"], imported[i]) << i;
    EXPECT_EQ(events[i]["rowsFailed"], 0);
    // The total is already 5 in the first event, so it is known before the run has got through the
    // script.
    EXPECT_EQ(events[i]["totalRows"], 5);
    EXPECT_EQ(events[i]["statementsExecuted"], std::min<std::size_t>(i + 1, 5));
  }
}

TEST_F(SqlImportCommandsTest, FailingStatementRollsBackAndNamesItsPosition) {
  auto path = file("fail.sql",
                   "INSERT INTO t VALUES (1, 'a');\nCREATE TABLE made (x);\nINSERT INTO nowhere VALUES (1);\n"
                   "INSERT INTO t VALUES (2, 'b');\n");
  auto answer = import(path);
  // A failing statement still gives a successful call; the failure is reported inside the result,
  // unlike the refusals, which fail the call itself.
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const Json& result = answer.value;
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["rowsImported"], 0);
  EXPECT_EQ(result["rowsSkipped"], 1);
  ASSERT_EQ(result["errors"].size(), 1u);
  // The row field carries the statement's position counted from 1, not a table row.
  EXPECT_EQ(result["errors"][0]["row"], 3);
  const std::string message = result["errors"][0]["error"];
  // rfind from position 0 tests for a prefix, so the database's own wording after the bracket
  // stays open.
  EXPECT_EQ(message.rfind("Atomic import failed at statement 3 - nothing imported (rolled back): [", 0), 0u) << message;
  // The two statements that succeeded sent events before the roll-back; the failing one sent none,
  // and no closing event follows.
  EXPECT_EQ(progress_events().size(), 2u);
  EXPECT_EQ(rows("SELECT count(*) FROM t"), (std::vector<std::string>{"0"}));
  // SQLite rolls back schema changes too, so the table created by the second statement must be
  // gone.
  EXPECT_EQ(rows("SELECT count(*) FROM sqlite_master WHERE name = 'made'"), (std::vector<std::string>{"0"}));
}

TEST_F(SqlImportCommandsTest, RefusalsBeforeAnythingRuns) {
  struct Case {
    std::string script;
    std::string message;
  };
  // Several scripts start with a valid INSERT, which would leave a row in t if statements ran
  // before the whole script was checked. In the UTF-8 cases the first line with its break takes 31
  // bytes and "SELECT '" 8 more, so the bad sequence starts at index 39.
  const Case cases[] = {
      {"INSERT INTO t VALUES (1, 'a');\nBEGIN TRANSACTION;\nCOMMIT;",
       "transaction-control statement 'BEGIN' is not allowed in a SQL Dump import - the import owns the transaction"},
      {"INSERT INTO t VALUES (1, 'a');\nCREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;",
       "unsupported script construct 'CREATE TRIGGER' - split the file into single statements and re-import"},
      {"", "No valid SQL statements found in file"},
      {"  \n-- nothing\n;;\n", "No valid SQL statements found in file"},
      {"INSERT INTO t VALUES (1, 'a');\nSELECT '\xe2\x82';", "SQL file is not valid UTF-8 after decoding: invalid utf-8 "
                                                           "sequence of 2 bytes from index 39"},
      {"INSERT INTO t VALUES (1, 'a');\nSELECT '\xe2\x82", "SQL file is not valid UTF-8 after decoding: incomplete "
                                                         "utf-8 byte sequence from index 39"},
  };
  for (const auto& c : cases) {
    auto answer = import(file("r.sql", c.script));
    ASSERT_FALSE(answer.ok) << c.script;
    EXPECT_EQ(answer.value["message"], c.message) << c.script;
  }
  // The file does not exist, yet the message is about the option: skipErrors is checked before the
  // file is opened. With options as an array, the next call gets past that check and fails on the
  // file.
  auto skip = import((files.path() / "missing.sql").string(), {{"options", {{"skipErrors", true}}}});
  EXPECT_EQ(skip.value["message"], "Skip-errors is not supported for SQL Dump import - it runs atomically");
  auto missing = import((files.path() / "missing.sql").string(), {{"options", Json::array()}});
  EXPECT_EQ(missing.value["code"], "IMPORT_002");
  // Checked after all the cases, so a row or event left by any one of them fails the test.
  EXPECT_EQ(rows("SELECT count(*) FROM t"), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(progress_events().empty());
}

// Reaches the SQL import through the command that picks by format, with the arguments nested under
// config; this path sends no progress events.
TEST_F(SqlImportCommandsTest, FormatDispatcherRunsSqlWithoutEvents) {
  auto path = file("d.sql", "INSERT INTO t VALUES (7, 'seven');");
  Json config = {{"connectionId", conn}, {"tableName", ""}, {"filePath", path}, {"format", "sql"}, {"options", Json::object()}};
  auto result = ipc.ok("imports_from_excel", {{"config", config}});
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["rowsImported"], 1);
  EXPECT_TRUE(progress_events().empty());
}

TEST_F(SqlImportCommandsTest, ScriptsLargerThanOneReadChunk) {
  std::string script;
  const std::string long_text(200000, 'q');
  // This one statement is longer than a 64 KiB read, so it has to be put together from several;
  // the short ones after it have a semicolon inside their literals.
  script += "INSERT INTO t VALUES (0, '" + long_text + "');\n";
  for (int i = 1; i <= 30000; ++i) script += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'v;" + std::to_string(i) + "');\n";
  auto answer = import(file("big.sql", script));
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["success"], true);
  EXPECT_EQ(answer.value["rowsImported"], 30001);
  // Each short value is "v;" plus its number: 30000 * 2 characters, and 9 + 180 + 2700 + 36000 +
  // 100005 = 138894 digits for 1 to 30000. A lost or cut value changes the sum even if the row
  // count holds.
  EXPECT_EQ(rows("SELECT count(*) || ':' || sum(length(v)) FROM t"),
            (std::vector<std::string>{"30001:" + std::to_string(200000 + 30000 * 2 + 138894)}));
}

}  // namespace
}  // namespace qv
