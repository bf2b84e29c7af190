// A backup's tool never outlives the program: killed with it (its parallel workers too), and
// cancelled when the program's input ends (the run then answers cancelled and is recorded so). What
// a killed program left (its staged output, its temporary folder) is gone after the next start.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/process_runner.hpp"
#include "support/process_table.hpp"
#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"
#include "support/pg_admin.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// A ceiling for every wait here, not a delay: a passing check returns as soon as its condition
// holds, and only a hang costs the full 120 seconds.
constexpr auto kHang = std::chrono::seconds(120);

// The process's own temporary folder: the "quorvanta-" folder it holds open (and locked).
std::string own_temporary_folder(pid_t pid) {
  std::error_code ec;
  // With the error_code form, a process that is gone or unreadable gives an empty range, so the
  // answer is then an empty string.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor can close between the listing and this read, so a failed read skips that entry
    // instead of ending the search.
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.filename().string().rfind("quorvanta-", 0) == 0) return target.string();
  }
  return {};
}

template <typename F>
bool eventually(F&& check) {
  // The steady clock keeps the deadline fixed when the system time is changed. The check runs
  // before each 50 ms sleep, so a condition that already holds costs no wait.
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Each test gets a database of its own with one table, t, which a separate session keeps locked. A
// backup started on it blocks there, so its tool stays alive long enough to be found, killed or
// cancelled. The lock lasts as long as holder does.
class ToolLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string database;
    QV_REQUIRE_PG_FORM(form, database);
    const Json& c = form["config"];
    login = PgLogin{c["host"], std::to_string(c["port"].get<int>()), c["auth"]["username"], c["auth"]["password"], database};
    // The process id and the test name keep runs and tests apart. PostgreSQL cuts identifiers at
    // 63 bytes: the longest test name here has 45 characters, so with a seven-digit process id the
    // result is 9 + 7 + 1 + 45 = 62. A longer test name could be cut.
    own = "e57_life_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : own) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    AdminSession admin(login, database);
    admin.exec("CREATE DATABASE \"" + own + "\"");
    AdminSession setup(login, own);
    setup.exec("CREATE TABLE t (id int)");
    holder = std::make_unique<AdminSession>(login, own);
    // The transaction is left open on purpose, since its end would release the lock. ACCESS
    // EXCLUSIVE conflicts even with the ACCESS SHARE lock pg_dump takes on a table it dumps.
    holder->exec("BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE");
  }
  void TearDown() override {
    // Closing this session first ends its transaction and frees the lock. FORCE then ends sessions
    // still connected to the database, such as those of a killed tool.
    holder.reset();
    // The name is still empty when SetUp stopped before building it, and then there is nothing to
    // drop.
    if (own.empty()) return;
    AdminSession admin(login, login.database);
    admin.exec_quietly("DROP DATABASE IF EXISTS \"" + own + "\" WITH (FORCE)");
  }

  // Starts a backup that waits on the table lock; the tool it runs (its size query's psql, or
  // pg_dump, whichever the lock holds).
  pid_t start_backup(IpcProcess& ipc) {
    const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
    // The request is sent without waiting for its answer, which cannot come while the lock holds
    // the backup. EndOfInputCancelsTheRunningBackup later looks for the answer by this id, 1.
    ipc.send({{"id", 1}, {"cmd", "backups_start"},
              {"args", {{"config", {{"connectionId", id}, {"database", own},
                                    {"outputPath", (dir.path() / "x.dump").string()}}}}}});
    std::vector<pid_t> tools;
    // ASSERT macros need a void function, so a timeout is recorded here and reported to the caller
    // as -1, which each caller checks with ASSERT_GT. The list is rebuilt at every poll, pg_dump
    // first.
    EXPECT_TRUE(eventually([&] {
      tools = children_named(ipc.pid(), "pg_dump");
      for (pid_t p : children_named(ipc.pid(), "psql")) tools.push_back(p);
      return !tools.empty();
    }));
    return tools.empty() ? -1 : tools.front();
  }

  Json form;
  PgLogin login;
  std::string own;
  std::unique_ptr<AdminSession> holder;
  TempDir dir;
};

TEST_F(ToolLifetime, KillingTheProgramEndsItsTool) {
  IpcProcess ipc(dir.path() / "data", dir.path() / "errors.log");
  const pid_t dump = start_backup(ipc);
  ASSERT_GT(dump, 0);
  // SIGKILL cannot be caught, so the program has no chance to stop its tool at this point.
  ASSERT_EQ(::kill(ipc.pid(), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !process_runs(dump); })) << "pg_dump " << dump << " outlived the program";
}

TEST_F(ToolLifetime, WhatAKilledProgramLeftIsGoneAfterTheNextStart) {
  std::string staged;
  std::string own_folder;
  {
    IpcProcess ipc(dir.path() / "data", dir.path() / "errors.log");
    const pid_t dump = start_backup(ipc);
    ASSERT_GT(dump, 0);
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      // The staged output sits in the target's folder under a hidden name built from the target's:
      // x.dump gives a name starting with ".x.dump.".
      if (entry.path().filename().string().rfind(".x.dump.", 0) == 0) staged = entry.path().string();
    }
    ASSERT_FALSE(staged.empty()) << "no staged output beside the target";
    // This has to be read before the kill, because the /proc entry goes away with the process.
    own_folder = own_temporary_folder(ipc.pid());
    ASSERT_FALSE(own_folder.empty());
    ASSERT_EQ(::kill(ipc.pid(), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !process_runs(dump); }));
  }
  // The staged file must survive the kill, or its absence below would say nothing about the next
  // start.
  EXPECT_TRUE(fs::exists(staged));
  IpcProcess again(dir.path() / "data", dir.path() / "errors.log");
  // Both checks come after this answer, so the leftovers must be gone by the time the first
  // command is answered. The second program uses the same data folder as the first.
  again.ok("backups_history_list", Json::object());
  EXPECT_FALSE(fs::exists(staged)) << staged;
  EXPECT_FALSE(fs::exists(own_folder)) << own_folder;
}

// pg_dump and pg_restore with four workers each: the workers are no children of the program, yet
// none is left once it is killed, and the restore stops short of loading all the rows.
TEST_F(ToolLifetime, KillingTheProgramEndsParallelWorkers) {
  // The workers must really copy rows here, so the table lock is released and large tables keep
  // the tools busy instead.
  holder.reset();
  constexpr int kTables = 4;
  constexpr int kRows = 400000;
  {
    AdminSession setup(login, own);
    for (int i = 0; i < kTables; ++i) {
      setup.exec("CREATE TABLE big" + std::to_string(i) + " AS SELECT g AS id, md5(g::text) || md5((g + 1)::text) AS v "
                 "FROM generate_series(1, " + std::to_string(kRows) + ") g");
    }
  }
  // Starts the command, waits for the tool's processes, kills the program and waits for each of
  // them to end. The process ids are saved before the kill, because afterwards the processes can
  // no longer be found as descendants of the program. An ASSERT in here leaves only the lambda,
  // not the test.
  const auto kill_when_workers_run = [&](IpcProcess& ipc, const std::string& tool, const Json& request,
                                         const std::string& command) {
    ipc.send({{"id", 7}, {"cmd", command}, {"args", {{"config", request}}}});
    std::vector<pid_t> tools;
    // The leader and at least two workers below it.
    EXPECT_TRUE(eventually([&] { return (tools = descendants_named(ipc.pid(), tool)).size() >= 3; })) << tool;
    ASSERT_EQ(::kill(ipc.pid(), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] {
      for (pid_t p : tools) {
        if (process_runs(p)) return false;
      }
      return true;
    })) << tool << " outlived the program";
  };
  const std::string folder = (dir.path() / "parallel").string();
  {
    IpcProcess ipc(dir.path() / "data", dir.path() / "errors.log");
    const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
    kill_when_workers_run(ipc, "pg_dump",
                          {{"connectionId", id}, {"database", own}, {"outputPath", folder},
                           {"postgres", {{"format", "directory"}, {"parallelJobs", 4}}}},
                          "backups_start");
  }
  // A complete dump to restore, made by the tool itself.
  CliProcessRequest dump{.program = "pg_dump",
                         .arguments = {"-Fd", "-j", "4", "-f", folder, "-h", login.host, "-p", login.port, "-U",
                                       login.user, own},
                         .environment = {{"PGPASSWORD", login.password}}};
  // pg_dump refuses a directory that already holds files, so success also shows that the killed
  // backup left nothing at its target.
  ASSERT_EQ(run_cli_process(dump).exit_code, 0);
  const std::string target = own + "_r";
  {
    AdminSession admin(login, login.database);
    admin.exec("CREATE DATABASE \"" + target + "\"");
  }
  {
    // A data folder of its own keeps the restore apart from what the killed backup recorded.
    IpcProcess ipc(dir.path() / "restore-data", dir.path() / "errors.log");
    const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
    kill_when_workers_run(ipc, "pg_restore",
                          {{"connectionId", id}, {"database", target}, {"inputPath", folder},
                           {"postgres", {{"parallelJobs", 4}, {"noOwner", true}}}},
                          "restores_start");
  }
  {
    AdminSession check(login, target);
    std::uint64_t rows = 0;
    for (int i = 0; i < kTables; ++i) {
      const std::string table = "big" + std::to_string(i);
      // The kill may come before a table was created or committed, and counting a missing table
      // would be an error, so it adds nothing.
      if (check.value("SELECT count(*) FROM pg_class WHERE relname = '" + table + "' AND relkind = 'r'") == "0") continue;
      rows += std::stoull(check.value("SELECT count(*) FROM " + table));
    }
    // All four tables in full would give 4 * 400000 = 1600000 rows, so even one missing row is
    // enough to pass.
    EXPECT_LT(rows, static_cast<std::uint64_t>(kTables) * kRows) << "the workers loaded every row after the kill";
  }
  AdminSession admin(login, login.database);
  // TearDown knows only the fixture's own database, so the restore target is dropped here.
  admin.exec_quietly("DROP DATABASE IF EXISTS \"" + target + "\" WITH (FORCE)");
}

TEST_F(ToolLifetime, EndOfInputCancelsTheRunningBackup) {
  {
    IpcProcess ipc(dir.path() / "data", dir.path() / "errors.log");
    const pid_t dump = start_backup(ipc);
    ASSERT_GT(dump, 0);
    auto finished = std::async(std::launch::async, [&] { return ipc.finish(); });
    // finish() blocks, so it runs on another thread to allow a time limit. On a timeout the kill
    // lets it return; otherwise the destructor of the std::async future would wait for it forever.
    if (finished.wait_for(kHang) != std::future_status::ready) {
      ::kill(ipc.pid(), SIGKILL);
      FAIL() << "qv-ipc did not end after its input closed";
    }
    EXPECT_EQ(finished.get(), 0);
    // There is no polling here: the tool must already be gone when the program has exited.
    EXPECT_FALSE(process_runs(dump));
    bool answered = false;
    for (const std::string& line : ipc.lines) {
      // Without exceptions, a line that is not JSON parses to a discarded value, which is no
      // object and is skipped, as are messages without id 1.
      const Json v = Json::parse(line, nullptr, false);
      if (!v.is_object() || v.value("id", Json()) != 1) continue;
      answered = true;
      EXPECT_TRUE(v["ok"]["cancelled"]) << line;
    }
    EXPECT_TRUE(answered);
  }
  // A new process reads the history from the same data folder, so the cancelled status must have
  // been stored, not just answered.
  const auto history = run_qv_ipc({}, {{{"id", 2}, {"cmd", "backups_history_list"}, {"args", Json::object()}}}, dir.path() / "data");
  ASSERT_EQ(history.size(), 1u);
  ASSERT_EQ(history[0]["ok"].size(), 1u);
  EXPECT_EQ(history[0]["ok"][0]["status"], "cancelled");
}

}  // namespace
}  // namespace qv::test
