/*
 * Checks that the bundled sample database is copied into the data folder once and then left to the
 * user. The first test goes through the IPC command and reads the copy with SQLite directly; the
 * second calls ensure_sample_db on temporary folders to reach an occupied target and a missing
 * source.
 */
#include <sqlite3.h>

#include <fstream>

#include "services/connections/sample_database.hpp"
#include "unit/catalogue/catalogue_fixture.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Answers the first column of the first row. Each failure has its own negative number: -1 for
// opening, -2 for preparing, -3 for no row, so a failed check shows which step broke.
std::int64_t count_rows(const fs::path& db, const std::string& query) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> handle(raw, &sqlite3_close);  // set even on failure
  if (rc != SQLITE_OK) return -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(raw, query.c_str(), -1, &st, nullptr) != SQLITE_OK) return -2;
  std::int64_t value = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -3;
  // The statement has to go before the handle closes, as sqlite3_close refuses a connection that
  // still has one.
  sqlite3_finalize(st);
  return value;
}

using SampleDbTest = CatalogueTest;

TEST_F(SampleDbTest, CopiesOnceAndAnswersQueries) {
  Json path = ipc.ok("connections_ensure_sample_db");
  const fs::path target = ipc.data_dir() / "samples" / "quorvanta-sample.db";
  EXPECT_EQ(path, target.string());
  ASSERT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(count_rows(target, "SELECT COUNT(*) FROM books"), 600);
  EXPECT_GT(count_rows(target, "SELECT COUNT(*) FROM order_items"), 1000);
  EXPECT_EQ(count_rows(target, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'view'"), 1);
  EXPECT_GT(count_rows(target, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"), 3);
  EXPECT_EQ(count_rows(target, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_GT(count_rows(target, "SELECT SUM(copies_sold) FROM book_sales"), 0);
  // Nothing but the copy is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}), 1);

  // The user's copy is theirs: later calls leave it alone.
  { std::ofstream(target, std::ios::trunc) << "changed"; }
  // Taken after the overwrite, so an equal time later means that the second call did not write.
  const auto stamp = fs::last_write_time(target);
  EXPECT_EQ(ipc.ok("connections_ensure_sample_db"), path);
  EXPECT_EQ(fs::last_write_time(target), stamp);
  // The 7 bytes are the word "changed": the file is no longer a database, and still it is not
  // replaced.
  EXPECT_EQ(fs::file_size(target), 7u);

  // The sample can be opened as a connection of its own.
  Json conn = ipc.ok("connections_create", {{"data", sqlite_form("Sample", path.get<std::string>())}});
  EXPECT_EQ(conn["config"]["filePath"], path);
}

TEST_F(SampleDbTest, ExistingEntryAndMissingResource) {
  TempDir data;
  TempDir empty_resources;
  // Any entry at the target counts as a copy, even a directory.
  fs::create_directories(data.path() / "samples" / "quorvanta-sample.db");
  // The resource folder is empty, so any attempt to copy would throw; a plain answer shows that
  // none was made.
  EXPECT_EQ(ensure_sample_db(empty_resources.path(), data.path()),
            (data.path() / "samples" / "quorvanta-sample.db").string());

  TempDir fresh;
  try {
    ensure_sample_db(empty_resources.path(), fresh.path());
    FAIL() << "expected a copy failure";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_001");
    EXPECT_EQ(e.message(), "Could not copy sample database: No such file or directory");
  }
  EXPECT_TRUE(fs::is_directory(fresh.path() / "samples"));
  // The folder is created before the copy is tried and stays, but no partial file is left in it.
  // Such a file would count as the user's copy on the next call.
  EXPECT_TRUE(fs::is_empty(fresh.path() / "samples"));
}

}  // namespace
}  // namespace qv::test
