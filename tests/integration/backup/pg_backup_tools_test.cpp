// Against the PostgreSQL 15 test server: the server major read for tool lookup leaves the
// connection as it was, and Debian's real pg_dump and psql run through the process runner with
// the progress tracker, the password handed over in the environment only.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "domain/backup_restore/job_model.hpp"
#include "providers/backup_restore/tools/cli_manager.hpp"
#include "providers/backup_restore/tools/progress_tracker.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "runtime/process_runner.hpp"
#include "services/app_services.hpp"
#include "services/backup_restore/backup_restore_service.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

class PgBackupToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PG_FORM(form, database);
    QV_REQUIRE_SERVER(host, "QV_TEST_PG_HOST");
    QV_REQUIRE_SERVER(port, "QV_TEST_PG_PORT");
    QV_REQUIRE_SERVER(user, "QV_TEST_PG_USER");
    QV_REQUIRE_SERVER(password, "QV_TEST_PG_PASSWORD");
    id = ipc.ok("connections_create", {{"data", form}})["id"];
  }
  bool connected() { return ipc.app().services()->pool->is_connected(id); }

  IpcHarness ipc;
  Json form;
  std::string database, host, port, user, password, id;
};

TEST_F(PgBackupToolsTest, ServerMajorIsReadAndTheConnectionIsLeftAsItWas) {
  BackupRestoreService& service = *ipc.app().services()->backup_restore;
  ASSERT_FALSE(connected());
  EXPECT_EQ(service.resolve_server_major(id), 15u);
  EXPECT_FALSE(connected());
  ipc.ok("connections_connect", {{"id", id}});
  EXPECT_EQ(service.resolve_server_major(id), 15u);
  EXPECT_TRUE(connected());
  EXPECT_FALSE(service.resolve_server_major("no-such-connection"));
}

TEST_F(PgBackupToolsTest, RealPgDumpAndPsqlThroughTheRunner) {
  TempDir dir;
  CliManager cli(dir.path());
  const fs::path pg_dump = find_cli_tool(cli, "postgresql", "pg_dump", 15u);
  const fs::path psql = find_cli_tool(cli, "postgresql", "psql", 15u);
  EXPECT_EQ(get_cli_tool_version(pg_dump, "pg_dump").value_or("").rfind("15.", 0), 0u);
  const std::vector<std::string> target{"--host=" + host, "--port=" + port, "--username=" + user,
                                        "--dbname=" + database, "--no-password"};
  const std::string table = "qv_backup_probe_" + std::to_string(::getpid());
  CliProcessRequest setup{.program = psql.string(),
                          .arguments = target,
                          .environment = {{"PGPASSWORD", password}},
                          .input = "CREATE TABLE " + table + " (id int); INSERT INTO " + table +
                                   " SELECT generate_series(1, 100);\n"};
  setup.arguments.push_back("--set=ON_ERROR_STOP=1");
  CliProcessOutput made = run_cli_process(setup);
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;

  const fs::path out = dir.path() / "db.dump";
  ProgressTracker tracker;
  tracker.marker = "dumping contents of table";
  tracker.output_path = out.string();
  std::vector<BackupProgressEvent> events;
  CliProcessRequest dump{.program = pg_dump.string(),
                         .arguments = target,
                         .environment = {{"PGPASSWORD", password}},
                         .on_line = [&](const std::string& line) { events.push_back(progress_from_output_line(tracker, line)); }};
  dump.arguments.insert(dump.arguments.end(), {"-Fc", "--verbose", "--table=" + table, "--file=" + out.string()});
  CliProcessOutput done = run_cli_process(dump);
  EXPECT_EQ(done.exit_code, 0) << done.stderr_text;
  EXPECT_GT(fs::file_size(out), 0u);
  // The tool's own file follows the program's umask: the runner changes none (backups stage
  // owner-only files themselves).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<unsigned>(fs::status(out).permissions() & fs::perms::all), 0666u & ~static_cast<unsigned>(mask));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(tracker.marker_count.load(), 1u);
  EXPECT_GT(events.back().percent, 20.0f);
  EXPECT_EQ(done.stderr_text.find(password), std::string::npos);

  CliProcessRequest drop{.program = psql.string(),
                         .arguments = target,
                         .environment = {{"PGPASSWORD", password}},
                         .input = "DROP TABLE " + table + ";\n"};
  EXPECT_EQ(run_cli_process(drop).exit_code, 0);

  // A wrong password: the tool would prompt, but its input is /dev/null, so it fails at once.
  CliProcessRequest wrong{.program = psql.string(), .arguments = target, .environment = {{"PGPASSWORD", "wrong"}}};
  wrong.arguments.back() = "--password";
  CliProcessOutput refused = run_cli_process(wrong);
  EXPECT_NE(refused.exit_code, 0);
}

}  // namespace
}  // namespace qv::test
