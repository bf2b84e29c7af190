// A MariaDB server that goes away and comes back, through the dispatcher, once as kind mariadb
// and once as kind mysql: the test's own TCP proxy stands between the connection and the test
// server, and stopping it is the server going away. Also sessions killed on a live server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/tcp_proxy.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

// Puts a TCP proxy in front of a live server and checks what commands answer, which status events
// appear and what the health check says while the route is cut and after it returns. The fixture
// keeps two ways in: `id` is a connection through the proxy, `direct_form` describes one around
// it. SetUp only creates the connection, so a case that needs it open calls connections_connect
// first. Cases act through exec and stream, then observe the result through healthy and
// last_state.
bool contains(const Json& text, std::string_view part) {
  return text.is_string() && text.get<std::string>().find(part) != std::string::npos;
}

class MariaDbReconnectTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string host, port, user, database;
    QV_REQUIRE_SERVER(host, "QV_TEST_MYSQL_HOST");
    QV_REQUIRE_SERVER(port, "QV_TEST_MYSQL_PORT");
    QV_REQUIRE_SERVER(user, "QV_TEST_MYSQL_USER");
    // The password is a member, unlike the other settings, because cases search error messages for
    // it.
    QV_REQUIRE_SERVER(password, "QV_TEST_MYSQL_PASSWORD");
    QV_REQUIRE_SERVER(database, "QV_TEST_MYSQL_DATABASE");
    const std::string kind = GetParam();
    direct_form = Json{{"name", "direct"},
                       {"type", kind},
                       {"config",
                        {{"type", kind},
                         {"host", host},
                         {"port", std::stoi(port)},
                         {"database", database},
                         {"auth", {{"type", "password"}, {"username", user}, {"password", password}}}}}};
    // The proxied form takes its port from proxy->port() after start(), and all else except the
    // name stays as in direct_form.
    proxy = std::make_unique<TcpProxy>(host, static_cast<std::uint16_t>(std::stoi(port)));
    proxy->start();
    Json form = direct_form;
    form["name"] = "through proxy";
    form["config"]["port"] = proxy->port();
    id = ipc.ok("connections_create", {{"data", form}})["id"];
  }
  // GoogleTest runs TearDown even when SetUp ended early, and then proxy is still null. Otherwise
  // start() may meet a proxy that is already running, so it has to tolerate a second call.
  void TearDown() override {
    if (proxy) proxy->start();
  }

  // An empty `on` means the proxied connection.
  IpcAnswer exec(const std::string& sql, const std::string& on = "") {
    return execute_sql(ipc, on.empty() ? id : on, sql);
  }
  bool healthy() { return ipc.ok("connections_is_healthy", {{"connectionId", id}}).get<bool>(); }
  // Walks all recorded events and keeps the last match, so older states are overwritten; the
  // result is empty if this connection has had no status event.
  std::string last_state() {
    std::string state;
    for (const auto& e : ipc.host->events()) {
      if (e.name == "conn://status" && e.payload["connectionId"] == id) state = e.payload["state"];
    }
    return state;
  }
  // Reads the channel as soon as the call returns, so the closing message must have arrived by
  // then. Each stream within a case needs its own channel number, or back() could return an
  // earlier stream's message.
  Json stream(const std::string& sql, const std::string& query_id, int channel) {
    ipc.call("db_queries_execute_stream",
             {{"connectionId", id}, {"query", sql}, {"options", {{"queryId", query_id}}}, {"onEvent", channel}});
    auto messages = ipc.host->channel_messages(channel);
    return messages.empty() ? Json() : messages.back();
  }
  // Its session does not pass the proxy, so it is missing from upstream_ports() and survives the
  // kills it issues.
  std::string direct_connection() {
    std::string other_id = ipc.ok("connections_create", {{"data", direct_form}})["id"];
    ipc.ok("connections_connect", {{"id", other_id}});
    return other_id;
  }

  IpcHarness ipc;
  Json direct_form;
  std::string password;
  std::unique_ptr<TcpProxy> proxy;
  std::string id;
};

TEST_P(MariaDbReconnectTest, KilledSessionOnALiveServerIsReplaced) {
  ipc.ok("connections_connect", {{"id", id}});
  ASSERT_TRUE(exec("SELECT 1").ok);
  // Every session of the connection comes through the proxy; kill them all from elsewhere.
  const std::string other = direct_connection();
  std::string hosts;
  for (std::uint16_t port : proxy->upstream_ports()) {
    hosts += (hosts.empty() ? "'" : ",'") + std::string("127.0.0.1:") + std::to_string(port) + "'";
  }
  ASSERT_FALSE(hosts.empty());
  IpcAnswer sessions = exec("SELECT ID FROM information_schema.PROCESSLIST WHERE HOST IN (" + hosts + ")", other);
  ASSERT_TRUE(sessions.ok) << sessions.value.dump();
  ASSERT_FALSE(sessions.value["rows"].empty()) << sessions.value.dump();
  for (const auto& row : sessions.value["rows"]) {
    IpcAnswer killed = exec("KILL CONNECTION " + std::to_string(as_int(row[0])), other);
    ASSERT_TRUE(killed.ok) << killed.value.dump();
  }

  // A read on a killed session has lost its connection: it says so, the connection's state
  // follows, and the next statement runs on a fresh session.
  bool failed_once = false;
  bool ran = false;
  // Several sessions may have been killed, and each failing attempt can meet another one. The
  // bound of 12 turns a connection that never recovers into a failed check on `ran` instead of an
  // endless loop.
  for (int i = 0; i < 12 && !ran; ++i) {
    IpcAnswer answer = exec("SELECT 7");
    if (answer.ok) {
      ran = true;
      EXPECT_EQ(as_int(answer.value["rows"][0][0]), 7);
      break;
    }
    failed_once = true;
    EXPECT_EQ(answer.value["code"], "CONN_011") << answer.value.dump();
    EXPECT_EQ(answer.value["message"], "Connection lost - the database server is unreachable");
    EXPECT_EQ(last_state(), "error");
  }
  // At least one statement must fail: replacing the killed sessions silently would not pass.
  EXPECT_TRUE(failed_once);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(healthy());
  EXPECT_EQ(last_state(), "connected");
}

TEST_P(MariaDbReconnectTest, ServerThatGoesAwayAnswersTheCauseAndComesBackOnUse) {
  ipc.ok("connections_connect", {{"id", id}});
  ASSERT_TRUE(exec("SELECT 1").ok);
  ASSERT_TRUE(healthy());

  proxy->stop();
  IpcAnswer lost = exec("SELECT 1");
  ASSERT_FALSE(lost.ok);
  EXPECT_EQ(lost.value["code"], "CONN_011") << lost.value.dump();
  EXPECT_EQ(last_state(), "error");
  EXPECT_FALSE(healthy());
  // Later uses try the stored configuration again and answer its cause, without the password.
  IpcAnswer still = exec("SELECT 1");
  ASSERT_FALSE(still.ok);
  EXPECT_EQ(still.value["code"], "CONN_011") << still.value.dump();
  EXPECT_FALSE(contains(still.value["message"], password));
  Json end = stream("SELECT 1 LIMIT 1", "lost-stream", 7);
  EXPECT_EQ(end["type"], "error") << end.dump();
  EXPECT_EQ(end["data"]["code"], "CONN_011") << end.dump();

  proxy->start();
  // No connections_connect comes before this statement, so the statement itself has to bring the
  // connection back.
  IpcAnswer back = exec("SELECT 41 + 1");
  ASSERT_TRUE(back.ok) << back.value.dump();
  EXPECT_EQ(as_int(back.value["rows"][0][0]), 42);
  EXPECT_TRUE(healthy());
  EXPECT_EQ(last_state(), "connected");
  EXPECT_EQ(stream("SELECT 1 LIMIT 1", "back-stream", 8)["type"], "done");
}

TEST_P(MariaDbReconnectTest, StreamOnALostServerAnswersConnectionLost) {
  ipc.ok("connections_connect", {{"id", id}});
  ASSERT_TRUE(exec("SELECT 1").ok);
  proxy->stop();
  // The stream is the first to meet the lost server.
  Json end = stream("SELECT seq FROM seq_1_to_10 LIMIT 5", "first-stream", 3);
  EXPECT_EQ(end["type"], "error") << end.dump();
  EXPECT_EQ(end["data"]["code"], "CONN_011") << end.dump();
  EXPECT_FALSE(healthy());
  EXPECT_EQ(last_state(), "error");

  proxy->start();
  // The sequence table comes from MariaDB's Sequence engine, so the server behind both kinds must
  // be MariaDB. No exec runs in between, so the stream alone has to reopen the connection.
  EXPECT_EQ(stream("SELECT seq FROM seq_1_to_10 LIMIT 5", "back-stream", 4)["type"], "done");
}

TEST_P(MariaDbReconnectTest, ConnectThatCouldNotReachTheServerIsRetriedOnUse) {
  // Stopped before the first connect, so no session has ever existed for this id and the later
  // recovery can rest only on the stored configuration.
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

// The parameter becomes the end of the test name, as in Kinds/MariaDbReconnectTest.<case>/mysql,
// so a new value must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, MariaDbReconnectTest, ::testing::Values("mariadb", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qv::test
