// A cancel on a PostgreSQL connection with one pooled connection reaches the server while the
// statement holds that connection, and answers "confirmed" only once the server shows the statement
// gone and its work undone: a plain execution, a session's statement, a stream and an export, each
// checked on the server right after the answer.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/pg_admin.hpp"
#include "support/query_exec.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

TEST(PgPoolOfOneCancelTest, TheCancelIsConfirmedOnlyOnceTheServerHasLetGoOfTheStatement) {
  PgLogin login;
  QV_REQUIRE_PG_LOGIN(login);
  AdminSession admin(login, login.database);
  ASSERT_TRUE(admin.alive());
  const std::string table = "qv_i95b_cancel_" + std::to_string(::getpid());
  admin.exec("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table + " (a int, tag text)");
  struct DropTable {
    AdminSession& admin;
    std::string table;
    ~DropTable() { admin.exec_quietly("DROP TABLE IF EXISTS " + table); }
  } drop_table{admin, table};
  struct Case {
    const char* name;
    bool writes;  // the statement stores rows unless it is stopped
  };
  for (const Case& c : {Case{"execute", true}, Case{"session", true}, Case{"stream", false}, Case{"export", false}}) {
    SCOPED_TRACE(c.name);
    const std::string marker = std::string("qv_i95b_") + c.name + "_" + std::to_string(::getpid());
    TempDir dir;
    IpcHarness ipc;
    Json form = pg_connection_form(login.host, login.port, login.user, login.password, login.database);
    form["config"]["connectionPooling"] = {{"minConnections", 1}, {"maxConnections", 1}};
    const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    const std::string pid = exec_sql(ipc, id, "SELECT pg_backend_pid()::text")["rows"][0][0];
    // The statement (a cursor's FETCH for the reads) running on the pool's one backend.
    const std::string running = "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND (pid = " + pid +
                                " OR query LIKE '%" + marker + "%') AND (query LIKE '%" + marker +
                                "%' OR query LIKE 'FETCH%') AND query NOT LIKE '%pg_stat_activity%'";
    // A transaction the statement left open on the backend.
    const std::string open_transaction =
        "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid + " AND state LIKE 'idle in transaction%'";
    // Runs for a minute unless stopped; the reads materialize their rows before the first fetch answers.
    const std::string write = "INSERT INTO " + table + " SELECT g, '" + marker +
                              "' FROM generate_series(1, 3) g, pg_sleep(60)";
    const std::string read = "SELECT g AS " + marker + " FROM generate_series(1, 3) g CROSS JOIN pg_sleep(60) ORDER BY g";
    const std::string query_id = marker;
    std::future<IpcAnswer> work;
    if (std::string(c.name) == "execute") {
      work = std::async(std::launch::async, [&] {
        return ipc.call("db_queries_execute",
                        {{"connectionId", id}, {"query", write}, {"options", {{"queryId", query_id}}}});
      });
    } else if (std::string(c.name) == "session") {
      ipc.ok("sessions_create", {{"sessionId", marker}});
      ipc.ok("sessions_set_connection", {{"sessionId", marker}, {"connectionId", id}});
      work = std::async(std::launch::async, [&] {
        return ipc.call("sessions_execute_query", {{"sessionId", marker}, {"query", write}});
      });
    } else if (std::string(c.name) == "stream") {
      work = std::async(std::launch::async, [&] {
        return ipc.call("db_queries_execute_stream", {{"connectionId", id},
                                                     {"query", read},
                                                     {"options", {{"queryId", query_id}}},
                                                     {"onEvent", 1}});
      });
    } else {
      work = std::async(std::launch::async, [&] {
        return ipc.call("exports_query",
                        {{"connectionId", id},
                         {"databaseName", login.database},
                         {"query", read},
                         {"format", "csv"},
                         {"options", {{"filePath", (dir.path() / "rows.csv").string()}, {"exportId", marker}}}});
      });
    }
    // Running on the server before the cancel: polled, never timed.
    for (int i = 0; i < 3000 && admin.value(running) == "0"; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(admin.value(running), "1") << (work.wait_for(0s) == std::future_status::ready
                                                  ? "the call ended first: " + work.get().value.dump()
                                                  : std::string("the call still waits"));
    std::string cancel_id = query_id;
    if (std::string(c.name) == "session") {
      cancel_id.clear();
      for (const auto& q : ipc.ok("db_queries_list_active")) {
        if (q.get<std::string>().rfind("session-", 0) == 0) cancel_id = q.get<std::string>();
      }
      ASSERT_FALSE(cancel_id.empty());
    }
    const Json cancel = std::string(c.name) == "export" ? ipc.ok("exports_cancel", {{"exportId", marker}})
                                                        : ipc.ok("db_queries_cancel", {{"queryId", cancel_id}});
    // The server's view right after the answer.
    const std::string still_running = admin.value(running);
    const std::string left_open = admin.value(open_transaction);
    const std::string stored = admin.value("SELECT count(*) FROM " + table + " WHERE tag = '" + marker + "'");
    EXPECT_EQ(cancel["outcome"], "confirmed") << cancel.dump();
    EXPECT_EQ(cancel["partialExecutionPossible"], false) << cancel.dump();
    EXPECT_EQ(still_running, "0") << "confirmed while the server still ran the statement";
    EXPECT_EQ(left_open, "0") << "confirmed while the statement's transaction was open";
    EXPECT_EQ(stored, "0");
    const IpcAnswer answer = work.get();
    if (std::string(c.name) == "stream") {
      const auto messages = ipc.host->channel_messages(1);
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back()["type"], "error") << messages.back().dump();
    } else {
      ASSERT_FALSE(answer.ok) << answer.value.dump();
      EXPECT_EQ(answer.value["code"], "QUERY_002") << answer.value.dump();
    }
    // The one connection goes on.
    EXPECT_EQ(exec_sql(ipc, id, "SELECT 1")["rows"][0][0], 1);
    if (c.writes) {
      EXPECT_EQ(admin.value("SELECT count(*) FROM " + table + " WHERE tag = '" + marker + "'"), "0");
    }
  }
}

}  // namespace
}  // namespace qv::test
