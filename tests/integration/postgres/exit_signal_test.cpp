// SIGTERM and SIGINT end qv-ipc as the end of its input does, the running work cancelled first:
// a tracked statement, one sent without an id, an export, an MCP tool's statement and an
// assistant tool's statement running when the signal comes each leave pg_stat_activity, the
// process exits normally with its input still open, and the export leaves no file behind. A
// statement sent without an id on each engine is stopped on its own server (its process list, an
// attention to the SQL Server peer) before the program ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "../../unit/assistant/assistant_support.hpp"
#include "support/ai_fake.hpp"
#include "support/ipc_harness.hpp"
#include "support/mcp_client.hpp"
#include "support/ipc_process.hpp"
#include "support/pg_admin.hpp"
#include "support/tds_fake.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

TEST(ExitSignalTest, ASignalCancelsTheRunningStatementAndEndsTheProgram) {
  PgLogin login;
  QV_REQUIRE_PG_LOGIN(login);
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

TEST(ExitSignalTest, ASignalEndsEveryKindOfRunningWorkOnTheServer) {
  PgLogin login;
  QV_REQUIRE_PG_LOGIN(login);
  AdminSession admin(login, login.database);
  ASSERT_TRUE(admin.alive());
  for (const std::string work : {"untracked", "export", "mcp", "assistant"}) {
    SCOPED_TRACE(work);
    const std::string marker = "qv_exit_" + work + "_" + std::to_string(::getpid());
    // The export reads through a cursor (its backend shows FETCH): the statement names its session
    // instead; the others show their own text.
    const std::string running =
        work == "export" ? "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND application_name = '" +
                               marker + "'"
                         : "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" + marker +
                               "%' AND query NOT LIKE '%pg_stat_activity%'";
    const std::string sleep = "SELECT pg_sleep(30) AS " + marker;
    // Agents' statements may not call pg_sleep: a count that runs for minutes.
    const std::string slow = "SELECT count(*) AS " + marker + " FROM generate_series(1, 20000000000) g";
    AiFake fake;
    TempDir dir;
    const std::filesystem::path out_dir = dir.path() / "out";
    std::filesystem::create_directories(out_dir);
    IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt", std::nullopt, {"--ai-url", fake.url()});
    Json form = pg_connection_form(login.host, login.port, login.user, login.password, login.database);
    form["config"]["mcpExposed"] = true;
    const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    std::thread mcp;
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } join{mcp};
    if (work == "untracked") {
      ipc.send({{"id", 7}, {"cmd", "db_queries_execute"}, {"args", {{"connectionId", id}, {"query", sleep}}}});
    } else if (work == "export") {
      const std::string rows = "SELECT g, set_config('application_name', '" + marker +
                               "', false) AS tag, repeat('x', 100) || coalesce(pg_sleep(0.0002)::text, '') AS pad "
                               "FROM generate_series(1, 100000000) g";
      ipc.send({{"id", 7},
                {"cmd", "exports_query"},
                {"args", {{"connectionId", id}, {"databaseName", login.database}, {"query", rows}, {"format", "csv"},
                          {"options", {{"filePath", (out_dir / "rows.csv").string()}}}}}});
    } else if (work == "mcp") {
      const std::uint16_t port = free_loopback_port();
      ipc.ok("mcp_set_port", {{"port", port}});
      ipc.ok("mcp_set_enabled", {{"enabled", true}});
      const std::string token = ipc.ok("mcp_get_token", Json::object()).get<std::string>();
      mcp = std::thread([port, token, id, slow] {
        mcp_call(port, token, "tools/call", {{"name", "execute_statement"}, {"arguments", {{"connection", id}, {"statement", slow}}}});
      });
    } else {
      fake.on("GET", "/v1/models", AiFake::Script{200, "application/json", AiFake::whole("{}"), {}});
      fake.on("POST", "/v1/chat/completions",
              std::vector{sse_script({tool_chunk(0, "s0", "execute_statement", Json{{"statement", slow}}.dump()),
                                      finish_chunk("tool_calls")}),
                          sse_script({text_chunk("done"), finish_chunk("stop")})});
      ipc.ok("assistant_provider_configs_create", {{"data", {{"provider_type", "openai"}, {"api_key", "sk-test-k"}}}});
      ipc.send({{"id", 7},
                {"cmd", "assistant_chat_send"},
                {"args", {{"request", {{"stream_id", "t"}, {"provider_type", "openai"}, {"model", "m"},
                                       {"message", "run it"}, {"connection_id", id}}}}}});
    }
    // The work is running on the server before the signal.
    for (int i = 0; i < 3000 && admin.value(running) == "0"; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(admin.value(running), "1") << ipc.lines.size();
    ASSERT_EQ(::kill(ipc.pid(), SIGTERM), 0);
    // Every answer comes, then the output ends.
    while (ipc.line(20s)) {
    }
    if (mcp.joinable()) mcp.join();
    // Gone from the server: polled, never timed.
    for (int i = 0; i < 2000 && admin.value(running) != "0"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(admin.value(running), "0");
    EXPECT_EQ(ipc.finish(), 0);
    // No export file and no staged file is left.
    EXPECT_TRUE(std::filesystem::is_empty(out_dir));
  }
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The first cell of a statement's answer, through a connection of its own.
std::string first_cell(IpcProcess& ipc, const std::string& id, const std::string& sql) {
  Json r = ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", sql}});
  return text_of(r["rows"][0][0]);
}

Json server_form(const std::string& engine, std::uint16_t tds_port) {
  if (engine != "mssql") return test_server_form(engine);
  return {{"name", "ms"},
          {"type", "mssql"},
          {"config",
           {{"type", "mssql"},
            {"host", "127.0.0.1"},
            {"port", tds_port},
            {"database", "master"},
            {"auth", {{"type", "password"}, {"username", "sa"}, {"password", "secret"}}},
            {"ssl", {{"mode", "disable"}}}}}};
}

// The SQL Server peer: a WAITFOR answers nothing until an attention comes (acknowledged then).
void waiting_peer(const tds::Request& req, tds::Session& session) {
  tds::Reply r;
  if (req.sql.find("WAITFOR") != std::string::npos) {
    session.wait_attention(120s);
    return;
  }
  if (req.sql == "SELECT 1" || req.sql.empty()) {
    r.columns({{"", tds::ColType::Int, 4}}).row({tds::Cell::int_value(1, 4)}).done(1);
  } else {
    r.done(0, false, false);
  }
  session.finish(r);
}

TEST(ExitSignalTest, AnUntrackedStatementOfEveryEngineIsStoppedOnItsServerBeforeTheExit) {
  struct Case {
    std::string engine;
    const char* host_var;  // none: a peer of the test's own or a file
    std::string statement;
    // Counts the statement among the server's running ones (none: the peer or the file tells).
    std::string running;
    // A piece of the statement's answer: the server's (or the client's) word that it was stopped.
    std::string stopped;
  };
  const std::string m = "qv_exit_engine_" + std::to_string(::getpid());
  const std::vector<Case> cases{
      {"postgres", "QV_TEST_PG_HOST", "SELECT pg_sleep(60) AS " + m,
       "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" + m +
           "%' AND query NOT LIKE '%pg_stat_activity%'",
       "canceling statement"},
      {"mariadb", "QV_TEST_MYSQL_HOST", "SELECT SUM(a.seq * b.seq) AS " + m + " FROM seq_1_to_200000 a, seq_1_to_200000 b",
       "SELECT count(*) FROM information_schema.processlist WHERE info LIKE '%" + m +
           "%' AND info NOT LIKE '%processlist%'",
       "interrupted"},
      {"clickhouse", "QV_TEST_CLICKHOUSE_HOST", "SELECT sum(sipHash64(number)) AS " + m + " FROM numbers(100000000000000)",
       "SELECT count() FROM system.processes WHERE query LIKE '%" + m + "%' AND query NOT LIKE '%system.processes%'",
       ""},
      {"sqlite", nullptr,
       "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g) SELECT count(*) AS " + m + " FROM g", "",
       "interrupted"},
      {"mssql", nullptr, "WAITFOR DELAY '00:10:00'", "", "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    if (c.host_var != nullptr) {
      std::string host;
      QV_REQUIRE_SERVER(host, c.host_var);
    }
    tds::Server peer{waiting_peer};
    TempDir dir;
    IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt");
    std::string id;
    if (c.engine == "sqlite") {
      id = ipc.connect_sqlite(dir.path() / "rows.db");
    } else {
      id = ipc.ok("connections_create", {{"data", server_form(c.engine, peer.port())}})["id"];
      ipc.ok("connections_connect", {{"id", id}});
    }
    ASSERT_FALSE(id.empty());
    // The server's process list, read through a program of its own.
    std::optional<IpcProcess> observer;
    std::string observer_id;
    if (!c.running.empty()) {
      observer.emplace(dir.path() / "observer", dir.path() / "observer-stderr.txt");
      observer_id = observer->ok("connections_create", {{"data", server_form(c.engine, 0)}})["id"];
      observer->ok("connections_connect", {{"id", observer_id}});
    }
    ipc.send({{"id", 7}, {"cmd", "db_queries_execute"}, {"args", {{"connectionId", id}, {"query", c.statement}}}});
    // The statement runs before the signal: on the server's list, at the peer, or (SQLite) on the
    // connection, which answers nothing else meanwhile.
    if (observer) {
      for (int i = 0; i < 3000 && first_cell(*observer, observer_id, c.running) == "0"; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(first_cell(*observer, observer_id, c.running), "1");
    } else if (c.engine == "mssql") {
      bool seen = false;
      for (int i = 0; i < 3000 && !seen; ++i) {
        for (const auto& r : peer.requests()) seen = seen || r.sql.find("WAITFOR") != std::string::npos;
        if (!seen) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(seen);
    } else {
      std::this_thread::sleep_for(300ms);
      ASSERT_FALSE(ipc.answer(7, 0ms).is_object());
    }
    ASSERT_EQ(::kill(ipc.pid(), SIGTERM), 0);
    // The statement's answer comes, an error that says it was stopped, then the output ends.
    Json answer = ipc.answer(7, 20s);
    EXPECT_TRUE(answer.is_object() && answer.contains("err")) << answer.dump().substr(0, 300);
    if (!c.stopped.empty()) {
      EXPECT_NE(answer.dump().find(c.stopped), std::string::npos) << answer.dump().substr(0, 300);
    }
    while (ipc.line(20s)) {
    }
    EXPECT_EQ(ipc.finish(), 0);
    // Gone from the server once the program has ended: polled, never timed. The statements run
    // for minutes, and neither MariaDB nor this ClickHouse stops one whose client went away.
    if (observer) {
      for (int i = 0; i < 500 && first_cell(*observer, observer_id, c.running) != "0"; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(first_cell(*observer, observer_id, c.running), "0");
      EXPECT_EQ(observer->finish(), 0);
    }
    if (c.engine == "mssql") {
      EXPECT_GE(peer.attentions(), 1);
    }
  }
}

}  // namespace
}  // namespace qv::test
