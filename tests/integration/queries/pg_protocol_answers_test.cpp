// What the PostgreSQL server answers that is not a plain result, and what SQL in the session
// leaves for the program's own statements, through the query and session commands on a pool
// of one connection against the PostgreSQL test server.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/pg_admin.hpp"
#include "support/query_exec.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

class PgProtocolAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json form;
    QV_REQUIRE_PG_LOGIN(login);
    QV_REQUIRE_PG_FORM(form, database);
    form["config"]["connectionPooling"] = {{"minConnections", 1}, {"maxConnections", 1}};
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    admin = std::make_unique<AdminSession>(login, database);
    table = "qv_pa_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    admin->exec("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table + " (a int); INSERT INTO " + table +
                " SELECT g FROM generate_series(1, 3) g");
  }
  void TearDown() override {
    if (admin) admin->exec_quietly("DROP TABLE IF EXISTS " + table + "; DROP VIEW IF EXISTS " + table + "_v");
  }

  // The backend of the pool's one connection, as the server reports it.
  std::string backend() { return exec_sql(ipc, id, "SELECT pg_backend_pid()::text")["rows"][0][0]; }
  // What the backend runs seen from outside: "gone", or its state and the start of its last statement.
  std::string activity_of(const std::string& pid) {
    return admin->value("SELECT coalesce((SELECT state || ' ' || left(query, 4) FROM pg_stat_activity WHERE pid = " +
                        pid + "), 'gone')");
  }
  // The error a command answered, through its answer or as its stream's last event; empty on success.
  std::string error_of(const IpcAnswer& a, int channel = -1) {
    if (!a.ok) return a.value["code"].get<std::string>() + " " + a.value["message"].get<std::string>();
    if (channel < 0) return {};
    const auto messages = ipc.host->channel_messages(channel);
    if (messages.empty() || messages.back()["type"] != "error") return {};
    return messages.back()["data"]["code"].get<std::string>() + " " +
           messages.back()["data"]["message"].get<std::string>();
  }
  IpcAnswer stream(const std::string& sql, int channel) {
    return ipc.call("db_queries_execute_stream", {{"connectionId", id},
                                                 {"query", sql},
                                                 {"options", {{"queryId", "s" + std::to_string(channel)}}},
                                                 {"onEvent", channel}});
  }

  static inline int counter = 0;
  PgLogin login;
  std::string database;
  IpcHarness ipc;
  std::string id;
  std::unique_ptr<AdminSession> admin;
  std::string table;
};

// A COPY to or from the client fails at once on every path, and the same connection answers the
// next statement; a copy from the client stores nothing.
TEST_F(PgProtocolAnswersTest, ACopyToOrFromTheClientFailsAtOnceAndLeavesTheConnectionUsable) {
  const std::string pid = backend();
  ipc.ok("sessions_create", {{"sessionId", "c"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "c"}, {"connectionId", id}});
  const std::string texts[] = {
      "COPY " + table + " TO STDOUT",
      "COPY (SELECT g, repeat('x', 100) FROM generate_series(1, 2000000) g) TO STDOUT",
      "COPY " + table + " FROM STDIN",
  };
  int channel = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string outcomes[] = {
        error_of(execute_sql(ipc, id, text)),
        error_of(ipc.call("sessions_execute_query", {{"sessionId", "c"}, {"query", text}})),
    };
    for (const std::string& e : outcomes) {
      EXPECT_EQ(e.rfind("QUERY_004 ", 0), 0u) << e;
      EXPECT_NE(e.find("COPY to or from the client (STDOUT, STDIN) is not run here"), std::string::npos) << e;
      EXPECT_EQ(backend(), pid);
      EXPECT_NE(activity_of(pid), "active COPY");
      EXPECT_NE(activity_of(pid), "gone");
    }
    // A stream takes no write.
    ++channel;
    EXPECT_EQ(error_of(stream(text, channel), channel).rfind("RES_003 ", 0), 0u);
    EXPECT_EQ(backend(), pid);
  }
  // Inside a session's transaction the refusal fails the transaction, whose connection goes on.
  ipc.ok("sessions_begin_transaction", {{"sessionId", "c"}});
  IpcAnswer inside =
      ipc.call("sessions_execute_query_transactional", {{"sessionId", "c"}, {"query", "COPY " + table + " FROM STDIN"}});
  EXPECT_NE(error_of(inside).find("COPY to or from the client"), std::string::npos) << inside.value.dump();
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "c"}});
  Json after = ipc.ok("sessions_execute_query", {{"sessionId", "c"}, {"query", "SELECT count(*) FROM " + table}});
  EXPECT_EQ(after["rows"][0][0], 3);
  ipc.ok("sessions_close", {{"sessionId", "c"}});
  EXPECT_EQ(admin->value("SELECT count(*) FROM " + table), "3");
  EXPECT_EQ(backend(), pid);
}

}  // namespace
}  // namespace qv::test
