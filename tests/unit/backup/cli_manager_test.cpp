// Tool lookup order, the cache, the overrides, the search path, and reading tool versions (fakes and
// Debian's real tools).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "providers/backup_restore/tools/cli_manager.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"
#include "unit/backup/fake_tools.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::write_tool;

TEST(CliManagerTest, BundlesAreChosenByMajorThenHighestAndTheToolsFolderComesBeforeThePath) {
  test::TempDir dir;
  CliManager cli(dir.path());
  const fs::path tools = cli.tools_dir();
  auto p14 = write_tool(tools / "postgresql-14", "pg_dump", "echo 14");
  auto p16 = write_tool(tools / "postgresql-16", "pg_dump", "echo 16");
  fs::create_directories(tools / "postgresql-17");  // lacks the tool
  fs::create_directories(tools / "postgresql-latest");
  fs::create_directories(tools / "postgresql-");
  fs::create_directories(tools / "postgresql--1");
  write_tool(tools / "postgresql-+18", "other", "");
  EXPECT_EQ(find_cli_tool(cli, "postgresql", "pg_dump", std::nullopt), p16);
  EXPECT_EQ(find_cli_tool(cli, "postgresql", "pg_dump", 14u), p14);
  // No bundle for 15: the tool in the tools folder, never another bundle.
  auto flat = write_tool(tools, "pg_dump", "echo flat");
  EXPECT_EQ(find_cli_tool(cli, "postgresql", "pg_dump", 15u), flat);
  // A "+" counts; the cache keeps a hit even after the file went.
  auto p19 = write_tool(tools / "postgresql-+19", "pg_restore", "");
  EXPECT_EQ(find_cli_tool(cli, "postgresql", "pg_restore", std::nullopt), p19);
  fs::remove(p19);
  EXPECT_EQ(find_cli_tool(cli, "postgresql", "pg_restore", std::nullopt), p19);
  cli.clear_cache();
  EXPECT_EQ(find_cli_tool(cli, "postgresql", "pg_restore", std::nullopt), "/usr/bin/pg_restore");
}

TEST(CliManagerTest, AnOverrideWinsWhileItsPathExistsAndTheSearchPathAndSystemFoldersFollow) {
  test::TempDir dir;
  CliManager cli(dir.path());
  auto custom = write_tool(dir.path() / "custom", "mysqldump", "");
  cli.set_path_override("mysql:mysqldump", (dir.path() / "missing").string());
  // The missing override is passed over: the search path finds Debian's tool.
  EXPECT_EQ(find_cli_tool(cli, "mysql", "mysqldump", std::nullopt), "/usr/bin/mysqldump");
  cli.set_path_override("mysql:mysqldump", custom.string());
  cli.forget_tool("mysql", "mysqldump");
  EXPECT_EQ(find_cli_tool(cli, "mysql", "mysqldump", std::nullopt), custom);
  // With and without a major: two cache keys.
  EXPECT_EQ(CliManager::cache_key("postgresql", "pg_dump", 16u), "postgresql:16:pg_dump");
  EXPECT_EQ(CliManager::cache_key("mysql", "mysqldump", std::nullopt), "mysql:mysqldump");
  try {
    find_cli_tool(cli, "mongodb", "mongodump-not-here", std::nullopt);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_003");
    EXPECT_EQ(e.message(), "CLI tool 'mongodump-not-here' not found for mongodb");
  }
}

// The search path is read in order without a process: a file that cannot be run is passed over.
TEST(CliManagerTest, TheSearchPathGivesTheFirstToolThatCanRun) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "a");
  std::ofstream(dir.path() / "a" / "tool") << "not a program";
  const fs::path second = write_tool(dir.path() / "b", "tool", "");
  write_tool(dir.path() / "c", "tool", "");
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", ((dir.path() / "a").string() + ":" + (dir.path() / "b").string() + ":" +
                    (dir.path() / "c").string() + ":" + old_path).c_str(), 1);
  CliManager cli(dir.path());
  const fs::path found = find_cli_tool(cli, "x", "tool", std::nullopt);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(found, second);
}

TEST(CliManagerTest, VersionsAreReadFromTheQualifyingLine) {
  struct Case {
    const char* output;
    const char* tool;
    std::optional<std::string> version;
  } cases[] = {
      {"pg_dump (PostgreSQL) 16.2\n", "pg_dump", "16.2"},
      {"psql (PostgreSQL) 15.4\n", "psql", "15.4"},
      {"mysqldump  Ver 10.19 Distrib 10.6.12-MariaDB\n", "mysqldump", "10.19"},
      {"mongodump version: 100.9.5\ngit version: abc\n", "mongodump", "100.9.5"},
      {"header 9.9\npg_restore (PostgreSQL) 14.1\r\n", "pg_restore", "14.1"},
      {"build 1.2.3.4", "foo", "1.2.3"},
      {"no digits here", "foo", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_tool_version(c.output, c.tool), c.version) << c.output;
}

TEST(CliManagerTest, RealDebianToolsReportTheirVersions) {
  EXPECT_EQ(get_cli_tool_version("/usr/bin/pg_dump", "pg_dump").value_or("").rfind("15.", 0), 0u);
  EXPECT_TRUE(get_cli_tool_version("/usr/bin/mariadb-dump", "mariadb-dump").has_value());
  EXPECT_FALSE(get_cli_tool_version("/nonexistent/pg_dump", "pg_dump").has_value());
  test::TempDir dir;
  CliManager cli(dir.path());
  CliToolStatus status = locate_tool_status(cli, "postgresql", {"pg_dump", "pg_restore", "psql"}, 15u);
  EXPECT_EQ(status.status, CliToolInstallStatus::Found);
  EXPECT_EQ(status.path, "/usr/bin/pg_dump");
  EXPECT_EQ(to_json(status).dump(),
            R"({"databaseType":"postgresql","toolName":"pg_dump","path":"/usr/bin/pg_dump","version":")" +
                *status.version + R"(","status":"found","requiredTools":["pg_dump","pg_restore","psql"]})");
}

}  // namespace
}  // namespace qv
