// SIGTERM and SIGINT end qv-ipc as the end of its input does, the running work cancelled first:
// a tracked statement, one sent without an id, an export, an MCP tool's statement and an
// assistant tool's statement running when the signal comes each leave pg_stat_activity, the
// process exits normally with its input still open, and the export leaves no file behind.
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

}  // namespace
}  // namespace qv::test
