// A cancelled PostgreSQL restore finds its tool's sessions on the server by the tool's own
// connections, whatever name the restored file gives its session: nothing the file had sent
// commits after the "cancelled" answer.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"
#include "support/pg_admin.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

TEST(ToolCancelIdentity, ARestoreThatRenamesItsSessionIsStillEndedOnTheServer) {
  Json form;
  std::string database;
  QV_REQUIRE_PG_FORM(form, database);
  const PgLogin login = pg_login_of(form, database);
  AdminSession admin(login, database);
  ASSERT_TRUE(admin.alive());
  const std::string names[] = {"i93 elsewhere", "quorvanta-restore-00000000-0000-4000-8000-000000000000"};
  int n = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string own = "i93_ident_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
    admin.exec_quietly("DROP DATABASE IF EXISTS \"" + own + "\" WITH (FORCE)");
    admin.exec("CREATE DATABASE \"" + own + "\"");
    {
      AdminSession setup(login, own);
      setup.exec("CREATE TABLE r (n int)");
    }
    TempDir dir;
    const auto file = dir.path() / "restore.sql";
    // Its own transactions: psql runs each statement as it comes, so a statement left running on
    // the server commits by itself when it ends.
    std::ofstream(file) << "BEGIN;\nCOMMIT;\nSET application_name = '" << name
                        << "';\nINSERT INTO r SELECT 42 FROM pg_sleep(20);\n";
    IpcProcess ipc(dir.path() / "data", dir.path() / "errors.log");
    const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
    const Json config = {{"connectionId", id}, {"database", own}, {"inputPath", file.string()}};
    ipc.send({{"id", 1}, {"cmd", "restores_start"}, {"args", {{"config", config}}}});
    const std::string running = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + own +
                                "' AND state = 'active' AND query LIKE 'INSERT INTO r%'";
    ASSERT_TRUE(eventually([&] { return admin.value(running) == "1"; })) << "the statement never ran";
    ipc.send({{"id", 2}, {"cmd", "backups_cancel"}, {"args", Json::object()}});
    const Json answer = ipc.answer(1, 60s);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"].value("cancelled", false), true) << answer.dump();
    // Whatever the answer, the statement ends on the server; it must not have committed.
    EXPECT_TRUE(eventually([&] { return admin.value(running) == "0"; }));
    {
      AdminSession check(login, own);
      EXPECT_EQ(check.value("SELECT count(*) FROM r"), "0");
    }
    EXPECT_EQ(ipc.finish(), 0);
    admin.exec_quietly("DROP DATABASE IF EXISTS \"" + own + "\" WITH (FORCE)");
  }
}

}  // namespace
}  // namespace qv::test
