// A provider of a connection marked read-only: the file is opened read-only and never created,
// statements that would write are refused before they run on every execution path, PRAGMAs
// cannot change the connection's settings, and reads, plans, catalogue reads and transactions
// work as before.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "domain/database/table_structure.hpp"
#include "sqlite_fixture.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sorted, because a directory is listed in no fixed order and two listings are compared for
// equality.
std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Two providers use one file in turn: the inherited `provider` fills it and disconnects, then `ro`
// opens it read-only. Tests act on `ro` and compare the folder with the state recorded in `SetUp`.
class SqliteReadOnlyConnectionTest : public SqliteTest {
 protected:
  void SetUp() override {
    SqliteTest::SetUp();
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a)");
    exec("INSERT INTO t (a) VALUES (1), (2), (3)");
    // The writing connection must be closed before the snapshot, or its own work on the file could
    // later pass for a change made by `ro`.
    provider.disconnect();
    ProviderOptions options = default_provider_options();
    options.read_only = true;
    ro.connect_with_config(path, options);
    // Taken after `ro` has connected, so the baseline describes the folder as it is with the
    // connection open.
    before = file_bytes(path);
    names = folder_names(dir.path());
  }
  // The bytes reveal a change to the database itself, the names a new file beside it, such as a
  // journal or the target of VACUUM INTO.
  void expect_unchanged(const std::string& what) {
    EXPECT_EQ(file_bytes(path), before) << what;
    EXPECT_EQ(folder_names(dir.path()), names) << what;
  }

  // Built with default options; the read-only mode comes from the options given to
  // `connect_with_config`.
  SqliteProvider ro{default_provider_options()};
  std::string before;
  std::vector<std::string> names;
};

TEST_F(SqliteReadOnlyConnectionTest, StatementsThatWouldWriteAreRefusedOnEveryPath) {
  const std::string copy = (dir.path() / "copy.db").string();
  // Some of these leave the main file's tables alone: a TEMP table lives elsewhere and VACUUM INTO
  // writes a second file. They count as writes all the same.
  const std::string refused[] = {
      "DELETE FROM t",
      "INSERT INTO t (a) VALUES (9) RETURNING id",
      "UPDATE t SET a = 0",
      "CREATE TEMP TABLE x (a)",
      "VACUUM INTO '" + copy + "'",
      "VACUUM",
      "ANALYZE",
  };
  const std::string message = "The connection is in read-only mode; the statement would write and was not run";
  for (const std::string& sql : refused) {
    expect_error([&] { ro.execute_write(sql, {}); }, ErrorCode::QUERY_010, message);
    // The refusal keeps its own code, QUERY_010, on reads as well, where other failures give
    // QUERY_001.
    expect_error([&] { ro.execute_read(sql, {}); }, ErrorCode::QUERY_010, message);
    expect_error([&] { ro.execute_write_tracked("q", sql, {}); }, ErrorCode::QUERY_010, message);
    expect_error([&] { ro.execute_read_tracked("q", sql, {}); }, ErrorCode::QUERY_010, message);
    expect_error([&] { ro.execute_read_streaming(sql, {}, 10, [](QueryResult) {}, std::nullopt); },
                 ErrorCode::QUERY_010, message);
    expect_unchanged(sql);
  }
}

TEST_F(SqliteReadOnlyConnectionTest, SettingsCannotBeChangedAndReadsStillWork) {
  for (const char* sql : {"PRAGMA query_only = 0", "PRAGMA main.writable_schema = 1", "PRAGMA foreign_keys = OFF",
                          "PRAGMA journal_mode = WAL", "PRAGMA user_version = 7"}) {
    expect_error([&] { ro.execute_read(sql, {}); }, ErrorCode::QUERY_001, "Failed to prepare query: not authorized",
                 true);
    expect_unchanged(sql);
  }
  EXPECT_EQ(ro.execute_read("PRAGMA foreign_keys", {}).rows, (std::vector<ResultRow>{{"1"}}));
  EXPECT_EQ(ro.execute_read("SELECT a FROM t ORDER BY a", {}).rows, (std::vector<ResultRow>{{"1"}, {"2"}, {"3"}}));
  EXPECT_EQ(ro.execute_read("PRAGMA table_info('t')", {}).rows.size(), 2u);
  EXPECT_EQ(ro.execute_read_only("SELECT a FROM t", 2, 5000ms).rows.size(), 2u);
  // Planning a DELETE does not run it, so it is allowed. No index covers `a`, hence the plain
  // scan.
  EXPECT_EQ(ro.explain("DELETE FROM t WHERE a = 1").raw, "SCAN t");
  EXPECT_EQ(ro.list_tables("main", false).size(), 1u);
  EXPECT_EQ(to_json(ro.table_structure("main", "t"))["data"]["columns"].size(), 2u);
  // Beginning and committing a transaction writes nothing by itself and must not be refused.
  ro.begin_transaction();
  EXPECT_EQ(ro.execute_read("SELECT count(*) FROM t", {}).rows[0][0], "3");
  ro.commit_transaction();
  // The read-only run switches no query_only mode of its own on this connection, and leaves the
  // connection as read-only as it found it.
  expect_error([&] { ro.execute_write("DELETE FROM t", {}); }, ErrorCode::QUERY_010, "The connection is in", true);
  expect_unchanged("reads");
}

TEST_F(SqliteReadOnlyConnectionTest, AMissingFileIsNotCreated) {
  ProviderOptions options = default_provider_options();
  options.read_only = true;
  SqliteProvider missing{options};
  const auto target = dir.path() / "missing.db";
  expect_error([&] { missing.connect_with_config(target.string(), options); }, ErrorCode::CONN_001,
               "Failed to connect to SQLite: ", true);
  EXPECT_FALSE(std::filesystem::exists(target));
  // A URI cannot ask for more than read-only either.
  expect_error([&] { missing.connect_with_config("file:" + target.string() + "?mode=rwc", options); },
               ErrorCode::CONN_001, "Failed to connect to SQLite: ", true);
  // In a SQLite URI `mode=rwc` asks to read, write and create. The read-only option wins, so there
  // is still no file.
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace qv::testing
