// A PostgreSQL server that goes away and comes back, through the dispatcher: the test's own TCP
// proxy stands between the connection and the test server, and stopping it is the server going
// away. Also sessions ended on a live server, streams queued behind a running statement, and
// commands beside another session's open transaction.
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/tcp_proxy.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool contains(const Json& text, std::string_view part) {
  return text.is_string() && text.get<std::string>().find(part) != std::string::npos;
}

class PgReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PG_FORM(direct_form, database);
    QV_REQUIRE_SERVER(password, "QV_TEST_PG_PASSWORD");
    proxy = std::make_unique<TcpProxy>(direct_form["config"]["host"].get<std::string>(),
                                       static_cast<std::uint16_t>(direct_form["config"]["port"].get<int>()));
    proxy->start();
    form = direct_form;
    form["name"] = "through proxy";
    form["config"]["port"] = proxy->port();
    id = ipc.ok("connections_create", {{"data", form}})["id"];
  }
  void TearDown() override {
    if (proxy) proxy->start();
  }

  IpcAnswer exec(const std::string& sql, const std::string& on = "") {
    return execute_sql(ipc, on.empty() ? id : on, sql);
  }
  bool healthy() { return ipc.ok("connections_is_healthy", {{"connectionId", id}}).get<bool>(); }
  // The state of the last status event of the connection.
  std::string last_state() {
    std::string state;
    for (const auto& e : ipc.host->events()) {
      if (e.name == "conn://status" && e.payload["connectionId"] == id) state = e.payload["state"];
    }
    return state;
  }
  // Streams the statement; answers the stream's last message.
  Json stream(const std::string& sql, const std::string& query_id, int channel) {
    ipc.call("db_queries_execute_stream",
             {{"connectionId", id}, {"query", sql}, {"options", {{"queryId", query_id}}}, {"onEvent", channel}});
    auto messages = ipc.host->channel_messages(channel);
    return messages.empty() ? Json() : messages.back();
  }
  std::string direct_connection() {
    Json other = direct_form;
    other["name"] = "direct";
    std::string other_id = ipc.ok("connections_create", {{"data", other}})["id"];
    ipc.ok("connections_connect", {{"id", other_id}});
    return other_id;
  }

  IpcHarness ipc;
  Json direct_form;
  Json form;
  std::string database;
  std::string password;
  std::unique_ptr<TcpProxy> proxy;
  std::string id;
};

TEST_F(PgReconnectTest, ServerThatGoesAwayAnswersTheCauseAndComesBackOnUse) {
  ipc.ok("connections_connect", {{"id", id}});
  ASSERT_TRUE(exec("SELECT 1").ok);
  ASSERT_TRUE(healthy());

  proxy->stop();
  // The first statement finds the server gone: the connection is lost at once, not at the
  // heartbeat's third miss.
  IpcAnswer lost = exec("SELECT 1");
  ASSERT_FALSE(lost.ok);
  EXPECT_EQ(lost.value["code"], "CONN_011") << lost.value.dump();
  EXPECT_FALSE(healthy());
  EXPECT_EQ(last_state(), "error");

  // Every later command answers the cause of the failed rebuild, never "Connection not found";
  // the driver's text carries no password.
  struct Call {
    const char* cmd;
    Json args;
  };
  const std::vector<Call> calls = {
      {"db_queries_execute", {{"connectionId", id}, {"query", "SELECT 1"}}},
      {"databases_list", {{"connectionId", id}}},
      {"tables_list", {{"connectionId", id}, {"databaseName", database}}},
  };
  for (const Call& c : calls) {
    IpcAnswer answer = ipc.call(c.cmd, c.args);
    ASSERT_FALSE(answer.ok) << c.cmd;
    EXPECT_TRUE(contains(answer.value["code"], "CONN_011") || contains(answer.value["message"], "CONN_011"))
        << c.cmd << ": " << answer.value.dump();
    EXPECT_FALSE(contains(answer.value["message"], "not found")) << c.cmd << ": " << answer.value.dump();
    EXPECT_FALSE(contains(answer.value["message"], password)) << c.cmd;
  }
  IpcAnswer rebuilt_failure = exec("SELECT 1");
  EXPECT_TRUE(contains(rebuilt_failure.value["message"], "127.0.0.1")) << rebuilt_failure.value.dump();
  // A stream answers as every other command does.
  Json end = stream("SELECT 1 LIMIT 1", "lost-stream", 7);
  EXPECT_EQ(end["type"], "error") << end.dump();
  EXPECT_EQ(end["data"]["code"], "CONN_011") << end.dump();

  proxy->start();
  IpcAnswer back = exec("SELECT 1");
  ASSERT_TRUE(back.ok) << back.value.dump();
  EXPECT_TRUE(healthy());
  EXPECT_EQ(last_state(), "connected");
  EXPECT_EQ(stream("SELECT 1 LIMIT 1", "back-stream", 8)["type"], "done");
}

TEST_F(PgReconnectTest, StreamOnALostServerAnswersConnectionLost) {
  ipc.ok("connections_connect", {{"id", id}});
  ASSERT_TRUE(exec("SELECT 1").ok);
  proxy->stop();
  // The stream is the first to meet the lost server.
  Json end = stream("SELECT g FROM generate_series(1, 10) g LIMIT 5", "first-stream", 3);
  EXPECT_EQ(end["type"], "error") << end.dump();
  EXPECT_EQ(end["data"]["code"], "CONN_011") << end.dump();
  EXPECT_FALSE(healthy());
}

// Statements run under a query id (tracked reads and writes) meet the lost server like the rest.
TEST_F(PgReconnectTest, TrackedStatementsOnALostServerAnswerConnectionLost) {
  for (const std::string sql : {"SELECT 1", "CREATE TEMP TABLE qv_lost_t (a int)"}) {
    SCOPED_TRACE(sql);
    ipc.ok("connections_connect", {{"id", id}});
    ASSERT_TRUE(exec("SELECT 1").ok);
    proxy->stop();
    IpcAnswer lost = ipc.call("db_queries_execute", {{"connectionId", id}, {"query", sql}, {"queryId", "tracked-" + sql}});
    ASSERT_FALSE(lost.ok);
    EXPECT_EQ(lost.value["code"], "CONN_011") << lost.value.dump();
    EXPECT_FALSE(healthy());
    proxy->start();
    ASSERT_TRUE(exec("SELECT 1").ok);
  }
}

TEST_F(PgReconnectTest, ConnectThatCouldNotReachTheServerIsRetriedOnUse) {
  proxy->stop();
  IpcAnswer failed = ipc.call("connections_connect", {{"id", id}});
  ASSERT_FALSE(failed.ok);
  EXPECT_FALSE(contains(failed.value["message"], password));
  IpcAnswer still = exec("SELECT 1");
  ASSERT_FALSE(still.ok);
  EXPECT_EQ(still.value["code"], "CONN_011") << still.value.dump();

  proxy->start();
  IpcAnswer used = exec("SELECT 41 + 1");
  ASSERT_TRUE(used.ok) << used.value.dump();
  EXPECT_EQ(as_int(used.value["rows"][0][0]), 42);
  EXPECT_TRUE(healthy());
}

TEST_F(PgReconnectTest, DisconnectByTheUserStaysADisconnect) {
  ipc.ok("connections_connect", {{"id", id}});
  ASSERT_TRUE(exec("SELECT 1").ok);
  ipc.ok("connections_disconnect", {{"id", id}});
  IpcAnswer after = exec("SELECT 1");
  ASSERT_FALSE(after.ok);
  EXPECT_EQ(after.value["code"], "CONN_002");
  EXPECT_FALSE(healthy());
  EXPECT_EQ(last_state(), "disconnected");
}

TEST_F(PgReconnectTest, EndedSessionOnALiveServerIsReplaced) {
  ipc.ok("connections_connect", {{"id", id}});
  ASSERT_TRUE(exec("SELECT 1").ok);
  // Every session the connection opened goes through the proxy; end them all from elsewhere.
  const std::string other = direct_connection();
  std::string ports;
  for (std::uint16_t port : proxy->upstream_ports()) ports += (ports.empty() ? "" : ",") + std::to_string(port);
  ASSERT_FALSE(ports.empty());
  IpcAnswer killed = exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE client_port IN (" + ports +
                              ") AND pid <> pg_backend_pid()",
                          other);
  ASSERT_TRUE(killed.ok) << killed.value.dump();
  ASSERT_GE(as_int(killed.value["rows"][0][0]), 1);

  // The statement on the ended session fails with the server's own words; the connection stays
  // connected and the next statement runs on a fresh session.
  bool failed_once = false;
  bool ran = false;
  for (int i = 0; i < 12 && !ran; ++i) {
    IpcAnswer answer = exec("SELECT 7");
    if (answer.ok) {
      ran = true;
      break;
    }
    failed_once = true;
    EXPECT_NE(answer.value["code"], "CONN_011") << answer.value.dump();
    EXPECT_TRUE(contains(answer.value["message"], "terminat") || contains(answer.value["message"], "closed"))
        << answer.value.dump();
  }
  EXPECT_TRUE(failed_once);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(healthy());
  EXPECT_EQ(last_state(), "connected");
}

TEST_F(PgReconnectTest, PoolSizeOfTheConnectionReachesTheProvider) {
  // Sessions are counted where the server sees them: at the proxy.
  auto concurrent_sleeps = [&](const std::string& on, int calls) {
    std::vector<std::future<IpcAnswer>> reads;
    for (int i = 0; i < calls; ++i) {
      reads.push_back(std::async(std::launch::async, [&, on] { return exec("SELECT pg_sleep(0.5)", on); }));
    }
    for (auto& r : reads) EXPECT_TRUE(r.get().ok);
  };
  form["name"] = "one session";
  form["config"]["connectionPooling"] = {{"maxConnections", 1}};
  std::string single = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", single}});
  concurrent_sleeps(single, 3);
  EXPECT_EQ(proxy->upstream_ports().size(), 1u);
  // Without the setting the default pool opens ten sessions for ten reads at once.
  ipc.ok("connections_connect", {{"id", id}});
  concurrent_sleeps(id, 10);
  EXPECT_GE(proxy->upstream_ports().size(), 11u);
}

TEST_F(PgReconnectTest, QueuedStreamAnswersAtOnceWhenCancelled) {
  ipc.ok("connections_connect", {{"id", id}});
  const std::string table = "qv_rc_" + std::to_string(::getpid());
  ASSERT_TRUE(exec("DROP TABLE IF EXISTS " + table).ok);
  ASSERT_TRUE(exec("CREATE TABLE " + table + " (id int PRIMARY KEY, name text)").ok);
  ASSERT_TRUE(exec("INSERT INTO " + table + " VALUES (1, 'a')").ok);
  // A write holds the connection for a while; the stream queues behind it.
  auto first = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute",
                    {{"connectionId", id},
                     {"query", "UPDATE " + table + " SET name = 'w' WHERE id = 1 AND pg_sleep(600) IS NOT NULL"},
                     {"options", {{"queryId", "holder"}}}});
  });
  std::this_thread::sleep_for(400ms);
  auto queued = std::async(std::launch::async, [&] { return stream("SELECT * FROM " + table + " LIMIT 5", "qs", 5); });
  std::this_thread::sleep_for(400ms);
  ipc.ok("db_queries_cancel", {{"queryId", "qs"}});
  // The write sleeps for ten minutes: the stream's end arrives while it still runs.
  ASSERT_EQ(queued.wait_for(120s), std::future_status::ready) << "the cancelled stream waited for the running write";
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the write ended before the stream's answer";
  Json end = queued.get();
  EXPECT_EQ(end["type"], "error") << end.dump();
  EXPECT_EQ(end["data"]["code"], "QUERY_002") << end.dump();
  ipc.ok("db_queries_cancel", {{"queryId", "holder"}});
  EXPECT_EQ(first.get().value["code"], "QUERY_002");
  exec("DROP TABLE IF EXISTS " + table);
}

TEST_F(PgReconnectTest, OtherSessionsTransactionLeavesRowEditsAndOverviewAlone) {
  ipc.ok("connections_connect", {{"id", id}});
  const std::string table = "qv_rt_" + std::to_string(::getpid());
  ASSERT_TRUE(exec("DROP TABLE IF EXISTS " + table).ok);
  ASSERT_TRUE(exec("CREATE TABLE " + table + " (id int PRIMARY KEY, name text)").ok);
  ipc.ok("sessions_create", {{"sessionId", "a"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ipc.ok("sessions_execute_query_transactional",
         {{"sessionId", "a"}, {"query", "INSERT INTO " + table + " VALUES (1, 'in session')"}});

  Json inserted = ipc.ok("rows_insert", {{"connectionId", id},
                                         {"databaseName", database},
                                         {"table", table},
                                         {"data", {{"id", 2}, {"name", "outside"}}}});
  EXPECT_EQ(inserted["rowsAffected"], 1);
  Json overview = ipc.ok("databases_get_overview", {{"connectionId", id}});
  for (const char* key : {"database_size", "table_count", "version", "database_name", "encoding"}) {
    EXPECT_FALSE(overview[key].is_null()) << key << ": " << overview.dump();
  }
  Json rows = ipc.ok("rows_list", {{"connectionId", id}, {"databaseName", database}, {"table", table}});
  ASSERT_EQ(rows["rows"].size(), 1u) << rows.dump();
  EXPECT_EQ(as_int(rows["rows"][0][0]), 2);

  ipc.ok("sessions_commit_transaction", {{"sessionId", "a"}});
  EXPECT_EQ(as_int(ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "SELECT count(*) FROM " + table}})["rows"][0][0]),
            2);
  exec("DROP TABLE IF EXISTS " + table);
}

}  // namespace
}  // namespace qv::test
