// The exit stops a connection test or connect that waits on a silent server (PostgreSQL plain and
// TLS, Redis): the program ends while the server still holds the connection, long before the
// connect time-out.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "support/holding_peer.hpp"
#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

Json silent_server_form(std::uint16_t port, const std::string& sslmode) {
  if (sslmode == "redis") {
    return {{"name", "silent-i95b"},
            {"type", "redis"},
            {"config", {{"type", "redis"}, {"host", "127.0.0.1"}, {"port", port}, {"auth", {{"type", "password"}, {"password", "p"}}}}}};
  }
  const std::string url = "postgresql://u:p@127.0.0.1:" + std::to_string(port) + "/db?sslmode=" + sslmode +
                          "&connect_timeout=60";
  return {{"name", "silent-i95b"},
          {"type", "postgresql"},
          {"config",
           {{"type", "postgresql"},
            {"host", "127.0.0.1"},
            {"port", port},
            {"database", "db"},
            {"auth", {{"type", "password"}, {"username", "u"}, {"password", "p"}}},
            {"ssl", {{"mode", sslmode}}},
            {"connectionString", url}}}};
}

TEST(ConnectExitTest, TheExitStopsAConnectWaitingOnASilentServer) {
  // "redis": a Redis server (its connect time-out is 10 s), else PostgreSQL's sslmode (60 s).
  struct Case {
    const char* cmd;
    const char* sslmode;
    std::chrono::seconds hold;
  };
  for (const Case& c : {Case{"connections_test", "disable", 20s}, Case{"connections_test", "require", 20s},
                        Case{"connections_connect", "disable", 20s}, Case{"connections_connect", "require", 20s},
                        Case{"connections_test", "redis", 8s}, Case{"connections_connect", "redis", 8s}}) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.sslmode);
    // The server's wait is far longer than an exit takes, and shorter than the connect time-out:
    // a connect the exit does not stop ends only when the server lets go.
    HoldingPeer server(c.hold);
    ASSERT_NE(server.port(), 0);
    TempDir dir;
    IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt");
    const Json form = silent_server_form(server.port(), c.sslmode);
    if (std::string(c.cmd) == "connections_test") {
      ipc.send({{"id", 7}, {"cmd", "connections_test"}, {"args", {{"request", form}}}});
    } else {
      const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
      ipc.send({{"id", 7}, {"cmd", "connections_connect"}, {"args", {{"id", id}}}});
    }
    for (int i = 0; i < 6000 && !server.accepted(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server.accepted());
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(ipc.pid(), SIGTERM), 0);
    while (ipc.line(120s)) {
    }
    EXPECT_EQ(ipc.finish(), 0);
    EXPECT_FALSE(server.ended()) << "the program ended only after the server let go";
    std::cout << "[ exit ] " << c.cmd << " sslmode=" << c.sslmode << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count()
              << " ms\n";
  }
}

}  // namespace
}  // namespace qv::test
