/*
 * Checks which migrations get applied and printed, what a failed batch leaves behind, how the
 * database file is protected, and how long a connection waits for a lock. The runner tests feed
 * small hand-made lists to run_migrations on an in-memory connection and read schema_migrations
 * back through versions(). The store test goes through open_app_database and so meets the real
 * list. The last test needs two connections on one file and a second thread, because one side has
 * to wait while the other holds the lock.
 */
#include "repositories/store/app_database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"

namespace qv {
namespace {

std::unique_ptr<SqliteConnection> open_memory() {
  return std::make_unique<SqliteConnection>(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

std::vector<std::int64_t> versions(SqliteConnection& c) {
  std::vector<std::int64_t> out;
  auto st = c.prepare("SELECT version FROM schema_migrations ORDER BY version");
  while (st.step()) out.push_back(st.column_int(0));
  return out;
}

// The jump from 2 to 5 lets the tests show that a gap in the numbers is accepted. Passing a prefix
// of this list through std::span stages a store that is only part way.
const Migration kList[] = {
    {"one", "CREATE TABLE a (x INTEGER); INSERT INTO a VALUES (1);", 1},
    {"two", "CREATE TABLE b (y INTEGER);", 2},
    {"five", "CREATE TABLE c (z INTEGER);", 5},
};

TEST(MigrationRunnerTest, AppliesPendingAndPrintsLines) {
  auto c = open_memory();
  std::ostringstream out;
  run_migrations(*c, std::span(kList, 2), out);
  EXPECT_EQ(out.str(),
            "Applying migration: one (v1)\n\u2713 Migration applied successfully: one\n"
            "Applying migration: two (v2)\n\u2713 Migration applied successfully: two\n");
  std::ostringstream again;
  run_migrations(*c, kList, again);  // only the gap-skipping v5 is pending
  EXPECT_EQ(again.str(), "Applying migration: five (v5)\n\u2713 Migration applied successfully: five\n");
  EXPECT_EQ(versions(*c), (std::vector<std::int64_t>{1, 2, 5}));
  std::ostringstream up;
  run_migrations(*c, kList, up);
  EXPECT_EQ(up.str(), "Database schema is up to date (version 5)\n");
}

TEST(MigrationRunnerTest, RecordedVersionAboveTheListChangesNothing) {
  auto c = open_memory();
  std::ostringstream out;
  run_migrations(*c, std::span(kList, 1), out);
  // Version 31 becomes the maximum while 2 and 5 have no row. The single line expected below shows
  // that the runner goes by the highest recorded version and doesn't fill in lower ones. The
  // insert names no columns, so it depends on schema_migrations having exactly three.
  c->exec("INSERT INTO schema_migrations VALUES (31, 'future', datetime('now'))");
  std::ostringstream later;
  run_migrations(*c, kList, later);
  EXPECT_EQ(later.str(), "Database schema is up to date (version 31)\n");
}

TEST(MigrationRunnerTest, FailedMigrationLeavesNothingBehind) {
  auto c = open_memory();
  // Creating d and inserting into a both succeed before the third statement fails, so the batch
  // has real changes to undo. Migration 1 is a separate batch and stays recorded.
  const Migration broken[] = {
      {"one", "CREATE TABLE a (x INTEGER);", 1},
      {"bad", "CREATE TABLE d (x INTEGER); INSERT INTO a VALUES (1); INSERT INTO nope VALUES (1);", 2},
  };
  std::ostringstream out;
  try {
    run_migrations(*c, broken, out);
    FAIL() << "expected a failure";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_003");
    EXPECT_EQ(e.message(), "Failed to run migration bad: no such table: nope");
  }
  EXPECT_EQ(versions(*c), (std::vector<std::int64_t>{1}));
  // The first two statements of the failed batch were rolled back with it.
  auto st = c->prepare("SELECT count(*) FROM sqlite_master WHERE name = 'd'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int(0), 0);
  auto rows = c->prepare("SELECT count(*) FROM a");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.column_int(0), 0);
  // A transaction left open would make the next BEGIN on this connection fail.
  EXPECT_FALSE(c->in_transaction());
}

TEST(MigrationRunnerTest, UnreadableVersionStopsInsteadOfRerunning) {
  auto c = open_memory();
  // A schema_migrations that exists but cannot answer MAX(version) as the runner asks.
  c->exec("CREATE VIEW schema_migrations AS SELECT 1 AS n");
  std::ostringstream out;
  try {
    run_migrations(*c, kList, out);
    FAIL() << "expected a failure";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_003");
    EXPECT_EQ(e.message(), "Failed to read schema version: no such column: version");
  }
  EXPECT_EQ(out.str(), "");
}

TEST(MigrationRunnerTest, TableRebuildWithForeignKeysKeepsRows) {
  auto c = open_memory();
  c->exec("PRAGMA foreign_keys = ON");
  const Migration list[] = {
      {"base", "CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE ch (id INTEGER, p INTEGER REFERENCES p(id) ON DELETE CASCADE);"
               "INSERT INTO p VALUES (1); INSERT INTO ch VALUES (10, 1);", 1},
      {"rebuild", "PRAGMA foreign_keys = OFF; CREATE TABLE p_new (id INTEGER PRIMARY KEY, extra TEXT);"
                  "INSERT INTO p_new (id) SELECT id FROM p; DROP TABLE p; ALTER TABLE p_new RENAME TO p;"
                  "PRAGMA foreign_keys = ON;", 2},
  };
  std::ostringstream out;
  run_migrations(*c, list, out);
  auto st = c->prepare("SELECT count(*) FROM ch");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int(0), 1);  // the drop of the parent did not cascade into the child
  auto fk = c->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk.step());
  EXPECT_EQ(fk.column_int(0), 1);
}

TEST(AppDatabaseTest, OpenSecuresTheFileAndRollsBackFailedTransactions) {
  test::TempDir dir;
  auto path = dir.path() / "nested" / "quorvanta.db";
  std::ostringstream out;
  auto db = open_app_database(path, out);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_NE(out.str().find("Applying migration: "), std::string::npos);

  EXPECT_THROW(db->transaction([](SqliteConnection& c) {
    c.exec("INSERT INTO user_settings (key, value) VALUES ('t.x', '1')");
    c.exec("INSERT INTO no_such_table VALUES (1)");
  }),
               AppError);
  auto count = db->with_connection([](SqliteConnection& c) {
    auto q = c.prepare("SELECT count(*) FROM user_settings WHERE key = 't.x'");
    q.step();
    return q.column_int(0);
  });
  EXPECT_EQ(count, 0);

  ::chmod(path.c_str(), 0644);
  // The mode was widened to 0644 above, so finding 0600 after the reopening shows that an existing
  // file is tightened too, not just a new one.
  db.reset();
  std::ostringstream second;
  db = open_app_database(path, second);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The number is the last version in migrations(), so it moves with each migration appended
  // there.
  EXPECT_EQ(second.str(), "Database schema is up to date (version 30)\n");
}

// A store locked by another process: the wait goes on while that process goes on writing (as one
// applying migrations does), and ends at its bound while the lock is held with nothing written.
TEST(StoreLockWaitTest, AWriterThatGoesOnIsWaitedOutAndAnIdleLockIsNot) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  const std::string path = (dir.path() / "store.db").string();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  SqliteConnection holder(path, flags);
  holder.exec("CREATE TABLE t (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
              "INSERT INTO t SELECT randomblob(1000) FROM n");
  SqliteConnection waiter(path, flags);

  // Written all along: one more page into the journal every 20 ms, for three times the bound.
  constexpr auto kBound = 1500ms;
  ASSERT_EQ(waiter.set_busy_timeout_while_written(static_cast<int>(kBound.count())).code, SQLITE_OK);
  holder.exec("BEGIN IMMEDIATE");
  const auto start = std::chrono::steady_clock::now();
  auto waited = std::async(std::launch::async, [&] { return waiter.try_exec("BEGIN IMMEDIATE"); });
  // About four 1000-byte rows fit in a 4096-byte page, so stepping by 4 touches a fresh page each
  // time. The loop lasts 4500 ms, at most some 225 steps of 20 ms, which keeps rowid near 900 and
  // inside the 1000 rows.
  for (int row = 1; std::chrono::steady_clock::now() - start < 3 * kBound; row += 4) {
    auto st = holder.prepare("UPDATE t SET x = randomblob(1000) WHERE rowid = ?1");
    st.bind(1, static_cast<std::int64_t>(row));
    st.run();
    std::this_thread::sleep_for(20ms);
  }
  // Still pending after three times the bound means the waiter neither got the lock nor gave up; a
  // plain 1500 ms busy timeout would have returned an error by now.
  ASSERT_EQ(waited.wait_for(0s), std::future_status::timeout) << "the lock was taken while still held";
  holder.exec("COMMIT");
  const std::optional<std::string> error = waited.get();
  EXPECT_FALSE(error.has_value()) << *error;
  // Frees the write lock the waiter has just won, or holder's next BEGIN IMMEDIATE would be
  // refused.
  waiter.exec("ROLLBACK");

  // Held with nothing written: given up at the bound.
  ASSERT_EQ(waiter.set_busy_timeout_while_written(300).code, SQLITE_OK);
  holder.exec("BEGIN IMMEDIATE");
  auto refused = std::async(std::launch::async, [&] { return waiter.try_exec("BEGIN IMMEDIATE"); });
  ASSERT_EQ(refused.wait_for(60s), std::future_status::ready);
  const std::optional<std::string> locked = refused.get();
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(*locked, "database is locked");
  holder.exec("ROLLBACK");
}

}  // namespace
}  // namespace qv
