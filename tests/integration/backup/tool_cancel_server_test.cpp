// A cancelled backup or restore leaves nothing running on the server: its tool's sessions are
// ended there before the answer, whether backups_cancel or the exit stops it, so nothing the tool
// had sent commits afterwards.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/process_runner.hpp"
#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"
#include "support/mariadb_cli.hpp"
#include "support/pg_admin.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool eventually(F&& check) {
  for (int i = 0; i < 3000; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Stops the run (SIGTERM, else backups_cancel) and answers its answer, which must be a result.
Json stop_run(IpcProcess& ipc, bool by_signal) {
  if (by_signal) {
    EXPECT_EQ(::kill(ipc.pid(), SIGTERM), 0);
  } else {
    ipc.send({{"id", 2}, {"cmd", "backups_cancel"}, {"args", Json::object()}});
  }
  const Json answer = ipc.answer(1, std::chrono::seconds(60));
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  return answer.contains("ok") ? answer["ok"] : Json::object();
}

TEST(ToolCancelOnServer, ACancelledRunLeavesNoSessionAndCommitsNothingAfterItsAnswer) {
  Json form;
  std::string database;
  QV_REQUIRE_PG_FORM(form, database);
  const PgLogin login = pg_login_of(form, database);
  struct Case {
    std::string work;  // "restore" (a file with its own COMMIT) or "backup" (waiting on a lock)
    bool by_signal;    // SIGTERM, else backups_cancel
  };
  for (const Case& k : {Case{"restore", false}, Case{"restore", true}, Case{"backup", false}, Case{"backup", true}}) {
    SCOPED_TRACE(k.work + (k.by_signal ? " / SIGTERM" : " / backups_cancel"));
    const std::string own = "i86_cancel_" + std::to_string(::getpid()) + "_" + k.work + (k.by_signal ? "_s" : "_c");
    AdminSession admin(login, database);
    ASSERT_TRUE(admin.alive());
    admin.exec_quietly("DROP DATABASE IF EXISTS \"" + own + "\" WITH (FORCE)");
    admin.exec("CREATE DATABASE \"" + own + "\"");
    struct Drop {
      AdminSession& admin;
      std::string name;
      ~Drop() { admin.exec_quietly("DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)"); }
    } drop{admin, own};
    TempDir dir;
    std::unique_ptr<AdminSession> holder;
    int holder_pid = 0;
    Json request{{"config", {{"database", own}}}};
    std::string command = "restores_start";
    std::string running;  // the tool's statement, seen on the server
    if (k.work == "restore") {
      const auto file = dir.path() / "restore.sql";
      std::ofstream(file) << "BEGIN;\nCREATE TABLE r (n int);\nCOMMIT;\nINSERT INTO r SELECT 42 FROM pg_sleep(30);\n";
      request["config"]["inputPath"] = file.string();
      running = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + own +
                "' AND state = 'active' AND query LIKE 'INSERT INTO r%'";
    } else {
      {
        AdminSession setup(login, own);
        setup.exec("CREATE TABLE t (id int)");
      }
      holder = std::make_unique<AdminSession>(login, own);
      holder->exec("BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE");
      holder_pid = holder->pid();
      command = "backups_start";
      request["config"]["outputPath"] = (dir.path() / "x.dump").string();
      running = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + own + "' AND wait_event_type = 'Lock'";
    }
    IpcProcess ipc(dir.path() / "data", dir.path() / "errors.log");
    const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
    request["config"]["connectionId"] = id;
    ipc.send({{"id", 1}, {"cmd", command}, {"args", request}});
    ASSERT_TRUE(eventually([&] { return admin.value(running) == "1"; })) << "the tool's statement never ran";
    const Json answer = stop_run(ipc, k.by_signal);
    EXPECT_EQ(answer.value("cancelled", false), true) << answer.dump();
    // At the answer the server lists no session of the tool's any more (read at once, not
    // waited for), so nothing it had sent can commit later.
    EXPECT_EQ(admin.value("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + own +
                          "' AND backend_type = 'client backend' AND pid <> " + std::to_string(holder_pid)),
              "0");
    if (k.work == "restore") {
      AdminSession check(login, own);
      // What the file committed before the cancel stays, and the answer says so.
      EXPECT_EQ(check.value("SELECT count(*) FROM r"), "0");
      EXPECT_NE(answer.value("errorMessage", "").find("committed"), std::string::npos) << answer.dump();
    }
    holder.reset();
    if (!k.by_signal) EXPECT_EQ(ipc.finish(), 0);
    else {
      while (ipc.line(20s)) {
      }
      EXPECT_EQ(ipc.finish(), 0);
    }
  }
}

// The same for MariaDB: a restore, whose tool commits each statement as it goes (the statement
// it runs when the cancel comes is killed on the server, so it never commits), and a backup whose
// dump tool waits on a table lock.
TEST(ToolCancelOnServer, ACancelledMariaDbRunLeavesNoSessionAndCommitsNothingAfterItsAnswer) {
  std::string host, port, user, password;
  QV_REQUIRE_SERVER(host, "QV_TEST_MYSQL_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_MYSQL_PORT");
  QV_REQUIRE_SERVER(user, "QV_TEST_MYSQL_USER");
  QV_REQUIRE_SERVER(password, "QV_TEST_MYSQL_PASSWORD");
  const MariadbCli mariadb{host, port, user, password};
  const auto client = [&](const std::string& text) { return mariadb.request(text); };
  const auto sql = [&](const std::string& text) { return mariadb.value(text); };
  for (const std::string work : {"restore", "backup"}) {
    for (const bool by_signal : {false, true}) {
      SCOPED_TRACE(work + (by_signal ? " / SIGTERM" : " / backups_cancel"));
      const std::string own = "i86_mcancel_" + std::to_string(::getpid()) + "_" + work + (by_signal ? "_s" : "_c");
      sql("DROP DATABASE IF EXISTS `" + own + "`");
      sql("CREATE DATABASE `" + own + "`");
      struct Drop {
        std::function<std::string(const std::string&)> sql;
        std::string name;
        ~Drop() { sql("DROP DATABASE IF EXISTS `" + name + "`"); }
      } drop{sql, own};
      TempDir dir;
      Json request{{"config", {{"database", own}}}};
      std::string command = "restores_start";
      std::string running;
      // The backup's lock: a session of the mariadb client holding the table, ended with the case.
      std::atomic<bool> release{false};
      std::jthread holder;
      if (work == "restore") {
        const auto file = dir.path() / "restore.sql";
        std::ofstream(file) << "CREATE TABLE r (n INT);\nINSERT INTO r SELECT 42 FROM (SELECT SLEEP(30)) AS s;\n";
        request["config"]["inputPath"] = file.string();
        running = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + own + "' AND INFO LIKE 'INSERT INTO r%'";
      } else {
        sql("CREATE TABLE `" + own + "`.t (id INT)");
        holder = std::jthread([&, own] {
          CliProcessRequest hold = client("LOCK TABLES `" + own + "`.t WRITE; SELECT SLEEP(60) AS i86_holder");
          hold.cancelled = [&] { return release.load(); };
          try {
            run_cli_process(hold);
          } catch (const ProcessError&) {
          }
        });
        ASSERT_TRUE(eventually([&] {
          return sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%SLEEP(60) AS i86_holder%' "
                     "AND INFO NOT LIKE '%PROCESSLIST%'") == "1";
        }));
        command = "backups_start";
        request["config"]["outputPath"] = (dir.path() / "x.sql").string();
        running = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + own +
                  "' AND STATE LIKE 'Waiting for table%'";
      }
      IpcProcess ipc(dir.path() / "data", dir.path() / "errors.log");
      request["config"]["connectionId"] = ipc.ok("connections_create", {{"data", test_server_form("mariadb")}})["id"];
      ipc.send({{"id", 1}, {"cmd", command}, {"args", request}});
      ASSERT_TRUE(eventually([&] { return sql(running) != "0"; })) << "the tool's statement never ran";
      const Json answer = stop_run(ipc, by_signal);
      EXPECT_EQ(answer.value("cancelled", false), true) << answer.dump();
      // At the answer no session of the tool's is left (read at once): nothing it sent runs on.
      EXPECT_EQ(sql(running), "0");
      if (work == "restore") {
        EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + own + "'"), "0");
        EXPECT_EQ(sql("SELECT COUNT(*) FROM `" + own + "`.r"), "0");
      }
      release = true;
      if (by_signal) {
        while (ipc.line(20s)) {
        }
      }
      EXPECT_EQ(ipc.finish(), 0);
    }
  }
}

}  // namespace
}  // namespace qv::test
