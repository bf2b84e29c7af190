// A restore reads all of the file it checked, as it was checked, or fails and says so: a file cut
// short (at a line end) or rewritten in place while the client tool is fed it ends the run with
// what was restored named. The tool's statement waits on a lock the test holds while the file is
// changed.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/process_runner.hpp"
#include "support/eventually.hpp"
#include "support/ipc_harness.hpp"
#include "support/mariadb_cli.hpp"
#include "support/pg_admin.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `head` (its statements, the last of them waiting on the lock), comment lines enough that the
// file is far from read when the tool waits, and a last statement. Answers the length of `head`.
std::size_t write_restore_file(const fs::path& path, const std::string& head, const std::string& last) {
  std::string text = head;
  const std::string padding = "-- " + std::string(76, 'p') + "\n";
  while (text.size() < (4u << 20)) text += padding;
  text += last;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return head.size();
}

// Cuts the file after `keep` bytes, or rewrites its last line in place (same length).
void change(const fs::path& path, const std::string& how, std::size_t keep) {
  if (how == "cut") {
    fs::resize_file(path, keep);
    return;
  }
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(-static_cast<std::streamoff>(std::string("last (id int);\n").size()), std::ios::end);
  f << "lost (id int);\n";
}

const char* expected_text(const std::string& how) {
  return how == "cut" ? "cut short while it was read" : "changed while it was read";
}

TEST(RestoreCheckedInput, PsqlStopsBeforeItsTransactionCommits) {
  Json form;
  std::string database;
  QV_REQUIRE_PG_FORM(form, database);
  const PgLogin login = pg_login_of(form, database);
  IpcHarness ipc;
  TempDir dir;
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  AdminSession admin(login, database);
  for (const std::string how : {"cut", "rewrite"}) {
    SCOPED_TRACE(how);
    const std::string own = "i93_checked_" + std::to_string(::getpid()) + "_" + how;
    admin.exec_quietly("DROP DATABASE IF EXISTS \"" + own + "\" WITH (FORCE)");
    admin.exec("CREATE DATABASE \"" + own + "\"");
    const int key = 93000 + (how == "cut" ? 1 : 2);
    const fs::path input = dir.path() / (how + ".sql");
    const std::size_t head = write_restore_file(
        input, "CREATE TABLE first (id int);\nSELECT pg_advisory_lock(" + std::to_string(key) + ");\n",
        "CREATE TABLE last (id int);\n");
    auto holder = std::make_unique<AdminSession>(login, own);
    holder->exec("SELECT pg_advisory_lock(" + std::to_string(key) + ")");
    auto run = std::async(std::launch::async, [&] {
      return ipc.call("restores_start", {{"config", {{"connectionId", id}, {"database", own}, {"inputPath", input.string()}}}});
    });
    ASSERT_TRUE(eventually([&] {
      return admin.value("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + own +
                         "' AND wait_event_type = 'Lock' AND query LIKE 'SELECT pg_advisory_lock%'") == "1";
    })) << "the restore's statement never waited";
    change(input, how, head);
    holder.reset();
    ASSERT_EQ(run.wait_for(120s), std::future_status::ready);
    const IpcAnswer a = run.get();
    EXPECT_FALSE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value.value("code", ""), "BACKUP_002") << a.value.dump();
    EXPECT_NE(a.value.dump().find(expected_text(how)), std::string::npos) << a.value.dump();
    EXPECT_NE(a.value.dump().find("nothing of the file was restored"), std::string::npos) << a.value.dump();
    {
      AdminSession check(login, own);
      EXPECT_EQ(check.value("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
    }
    admin.exec_quietly("DROP DATABASE IF EXISTS \"" + own + "\" WITH (FORCE)");
  }
}

TEST(RestoreCheckedInput, MariadbStopsAndSaysWhatStays) {
  std::string host, port, user, password;
  QV_REQUIRE_SERVER(host, "QV_TEST_MYSQL_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_MYSQL_PORT");
  QV_REQUIRE_SERVER(user, "QV_TEST_MYSQL_USER");
  QV_REQUIRE_SERVER(password, "QV_TEST_MYSQL_PASSWORD");
  const MariadbCli mariadb{host, port, user, password};
  const auto client = [&](const std::string& text) { return mariadb.request(text); };
  const auto sql = [&](const std::string& text) { return mariadb.value(text); };
  IpcHarness ipc;
  TempDir dir;
  const std::string id = ipc.ok("connections_create", {{"data", test_server_form("mariadb")}})["id"];
  for (const std::string how : {"cut", "rewrite"}) {
    SCOPED_TRACE(how);
    const std::string own = "i93_checked_" + std::to_string(::getpid()) + "_" + how;
    const std::string lock = own + "_lock";
    sql("DROP DATABASE IF EXISTS `" + own + "`");
    sql("CREATE DATABASE `" + own + "`");
    const fs::path input = dir.path() / (how + ".sql");
    const std::size_t head = write_restore_file(
        input, "CREATE TABLE first (id int);\nSELECT GET_LOCK('" + lock + "', 600);\n", "CREATE TABLE last (id int);\n");
    // The lock, held by a client session of the test's until `release`.
    std::atomic<bool> release{false};
    auto holder = std::async(std::launch::async, [&] {
      CliProcessRequest hold = client("SELECT GET_LOCK('" + lock + "', 0); SELECT SLEEP(600)");
      hold.cancelled = [&] { return release.load(); };
      try {
        run_cli_process(hold);
      } catch (const ProcessError&) {
      }
    });
    ASSERT_TRUE(eventually([&] { return sql("SELECT IS_USED_LOCK('" + lock + "') IS NOT NULL") == "1"; }));
    auto run = std::async(std::launch::async, [&] {
      return ipc.call("restores_start", {{"config", {{"connectionId", id}, {"database", own}, {"inputPath", input.string()}}}});
    });
    ASSERT_TRUE(eventually([&] {
      return sql("SELECT count(*) FROM information_schema.PROCESSLIST WHERE DB = '" + own +
                 "' AND INFO LIKE 'SELECT GET_LOCK%'") == "1";
    })) << "the restore's statement never waited";
    change(input, how, head);
    release = true;
    holder.wait();
    ASSERT_EQ(run.wait_for(120s), std::future_status::ready);
    const IpcAnswer a = run.get();
    EXPECT_FALSE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value.value("code", ""), "BACKUP_002") << a.value.dump();
    EXPECT_NE(a.value.dump().find(expected_text(how)), std::string::npos) << a.value.dump();
    EXPECT_NE(a.value.dump().find("partially restored"), std::string::npos) << a.value.dump();
    // What ran before stays, as the answer says; the file's last statement never ran.
    EXPECT_EQ(sql("SELECT GROUP_CONCAT(TABLE_NAME) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + own + "'"),
              "first");
    sql("DROP DATABASE IF EXISTS `" + own + "`");
  }
}

}  // namespace
}  // namespace qv::test
