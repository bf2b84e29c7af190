// SIGTERM and SIGINT end qv-ipc as the end of its input does, the running statements cancelled
// first: a pg_sleep(30) running when the signal comes leaves pg_stat_activity, and the process
// exits normally with its input still open.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"
#include "support/pg_admin.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

TEST(ExitSignalTest, ASignalCancelsTheRunningStatementAndEndsTheProgram) {
  PgLogin login;
  QV_REQUIRE_SERVER(login.host, "QV_TEST_PG_HOST");
  QV_REQUIRE_SERVER(login.port, "QV_TEST_PG_PORT");
  QV_REQUIRE_SERVER(login.user, "QV_TEST_PG_USER");
  QV_REQUIRE_SERVER(login.password, "QV_TEST_PG_PASSWORD");
  QV_REQUIRE_SERVER(login.database, "QV_TEST_PG_DATABASE");
  AdminSession admin(login, login.database);
  ASSERT_TRUE(admin.alive());
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
    const std::string marker = "qv_exit_" + std::to_string(::getpid()) + "_" + std::to_string(signal_number);
    const std::string count = "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%" + marker +
                              "%' AND query NOT LIKE '%pg_stat_activity%'";
    TempDir dir;
    IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt");
    const std::string id =
        ipc.ok("connections_create",
               {{"data", pg_connection_form(login.host, login.port, login.user, login.password, login.database)}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    ipc.send({{"id", 7},
              {"cmd", "db_queries_execute"},
              {"args", {{"connectionId", id}, {"query", "SELECT pg_sleep(30) AS " + marker}, {"options", {{"queryId", marker}}}}}});
    // The statement is running on the server before the signal.
    for (int i = 0; i < 2000 && admin.value(count) == "0"; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(admin.value(count), "1");
    ASSERT_EQ(::kill(ipc.pid(), signal_number), 0);
    // The statement's own answer comes (cancelled), then the output ends.
    Json answer = ipc.answer(7, 20s);
    ASSERT_TRUE(answer.contains("err")) << answer.dump().substr(0, 300);
    while (ipc.line(20s)) {
    }
    // Gone from the server: polled, never timed.
    for (int i = 0; i < 2000 && admin.value(count) != "0"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(admin.value(count), "0");
    EXPECT_EQ(ipc.finish(), 0);
  }
}

}  // namespace
}  // namespace qv::test
