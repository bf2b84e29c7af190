// The exit closes its doors first: an MCP tool call that arrives after the signal is refused (or
// finds no listener) and runs nothing on the server, and a download waiting on a manifest server
// that accepted and never answers ends as cancelled, not by its fetch's time-out. Each program
// then exits normally. The time each exit takes is printed (a benchmark figure, not asserted).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"
#include "support/mcp_client.hpp"
#include "support/pg_admin.hpp"
#include "support/silent_peer.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

TEST(ExitDoorTest, WorkThatArrivesOrWaitsAtTheExitIsStoppedAndTheProgramEnds) {
  PgLogin login;
  QV_REQUIRE_PG_LOGIN(login);
  AdminSession admin(login, login.database);
  ASSERT_TRUE(admin.alive());
  for (const std::string work : {"mcp call after the signal", "tool download", "driver download"}) {
    SCOPED_TRACE(work);
    SilentPeer manifests;
    TempDir dir;
    IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt", std::nullopt,
                   {"--cli-tools-url", manifests.url(), "--drivers-url", manifests.url()});
    const std::string marker = "i86_door_" + std::to_string(::getpid());
    const std::string running = "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%" + marker +
                                "%' AND query NOT LIKE '%pg_stat_activity%'";
    HttpReply late_reply;
    // Joined when the case ends, whatever it asserted.
    std::jthread early, late;
    std::chrono::steady_clock::time_point signalled;
    if (work == "mcp call after the signal") {
      Json form = pg_connection_form(login.host, login.port, login.user, login.password, login.database);
      form["config"]["mcpExposed"] = true;
      const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
      ipc.ok("connections_connect", {{"id", id}});
      const std::uint16_t port = free_loopback_port();
      ipc.ok("mcp_set_port", {{"port", port}});
      ipc.ok("mcp_set_enabled", {{"enabled", true}});
      const std::string token = ipc.ok("mcp_get_token", Json::object()).get<std::string>();
      const auto statement = [&](const std::string& name) {
        return "SELECT count(*) AS " + marker + name + " FROM generate_series(1, 20000000000) g";
      };
      // A call that runs when the signal comes keeps the exit busy while the late one arrives.
      // The threads outlive this block: what they use of it is copied in.
      early = std::jthread([port, token, id, statement] {
        mcp_call(port, token, "tools/call",
                 {{"name", "execute_statement"}, {"arguments", {{"connection", id}, {"statement", statement("_early")}}}});
      });
      const std::string early_running = "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%" + marker +
                                        "_early%' AND query NOT LIKE '%pg_stat_activity%'";
      for (int i = 0; i < 3000 && admin.value(early_running) == "0"; ++i) std::this_thread::sleep_for(10ms);
      if (admin.value(early_running) != "1") {
        ADD_FAILURE() << "the early call never ran";
        continue;
      }
      EXPECT_EQ(::kill(ipc.pid(), SIGTERM), 0);
      signalled = std::chrono::steady_clock::now();
      // The exit is under way once it has stopped the early statement: the late call comes then,
      // while the listener may still answer.
      const std::string early_active = early_running + " AND state = 'active'";
      for (int i = 0; i < 6000 && admin.value(early_active) != "0"; ++i) std::this_thread::sleep_for(10ms);
      if (admin.value(early_active) != "0") {
        ADD_FAILURE() << "the exit never stopped the early call";
        continue;
      }
      auto replied = std::make_shared<std::atomic<bool>>(false);
      late = std::jthread([&late_reply, replied, port, token, id, statement] {
        late_reply = mcp_call(port, token, "tools/call",
                              {{"name", "execute_statement"}, {"arguments", {{"connection", id}, {"statement", statement("_late")}}}});
        replied->store(true);
      });
      // Either its answer comes, or its statement runs on the server: that one is stopped here,
      // so that the exit does not wait out its time limit.
      const std::string late_active = "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%" + marker +
                                      "_late%' AND query NOT LIKE '%pg_stat_activity%' AND state = 'active'";
      bool late_ran = false;
      for (int i = 0; i < 6000 && !replied->load() && !(late_ran = admin.value(late_active) != "0"); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      if (late_ran) {
        ADD_FAILURE() << "the call that came after the signal ran on the server";
        admin.exec_quietly("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE '%" + marker +
                           "_late%' AND query NOT LIKE '%pg_stat_activity%'");
      }
    } else {
      if (work == "tool download") {
        ipc.send({{"id", 7}, {"cmd", "cli_tools_download"}, {"args", {{"databaseType", "postgresql"}}}});
      } else {
        ipc.send({{"id", 7}, {"cmd", "download_driver"}, {"args", {{"databaseType", "oracle"}}}});
      }
      // The fetch waits on the manifest server.
      for (int i = 0; i < 2000 && manifests.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
      if (manifests.accepted() == 0) {
        ADD_FAILURE() << "the fetch never reached the manifest server";
        continue;
      }
      EXPECT_EQ(::kill(ipc.pid(), SIGTERM), 0);
      signalled = std::chrono::steady_clock::now();
      const Json answer = ipc.answer(7, 60s);
      EXPECT_TRUE(answer.contains("err")) << answer.dump();
      // Stopped by the exit, not by the fetch's own time-out.
      EXPECT_NE(answer.dump().find("cancelled"), std::string::npos) << answer.dump();
    }
    while (ipc.line(60s)) {
    }
    EXPECT_EQ(ipc.finish(), 0);
    std::cout << "[ exit ] " << work << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count()
              << " ms\n";
    if (early.joinable()) early.join();
    if (late.joinable()) {
      late.join();
      // Refused at the door, or by a listener that is going, or no listener any more: it never
      // started (a statement cancelled by the exit, or lost with its connection, is a failure).
      if (late_reply.status == 200) {
        EXPECT_NE(late_reply.body.find("The application is closing"), std::string::npos) << late_reply.body;
      }
      EXPECT_EQ(admin.value(running), "0");
    }
  }
}

}  // namespace
}  // namespace qv::test
