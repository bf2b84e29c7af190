// The exit stops a tool status lookup that waits on a silent manifest server: the lookup answers
// its fallback, and the program ends, while the server still holds the connection unanswered.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "support/holding_peer.hpp"
#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

TEST(StatusLookupExitTest, TheExitStopsAStatusLookupWaitingOnASilentManifestServer) {
  // The peer's wait is far longer than an exit takes, and shorter than the lookup's own time-out.
  HoldingPeer manifests(8s);
  TempDir dir;
  IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt", std::nullopt, {"--cli-tools-url", manifests.url()});
  ipc.send({{"id", 7}, {"cmd", "cli_tools_download_status"}, {"args", {{"databaseType", "postgresql"}, {"serverMajor", 15}}}});
  for (int i = 0; i < 2000 && !manifests.accepted(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(manifests.accepted());
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(ipc.pid(), SIGTERM), 0);
  const Json answer = ipc.answer(7, 60s);
  const bool peer_ended_first = manifests.ended();
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["downloadable"], false) << answer.dump();
  EXPECT_FALSE(peer_ended_first) << "the lookup waited for the server instead of the exit";
  while (ipc.line(60s)) {
  }
  EXPECT_EQ(ipc.finish(), 0);
  EXPECT_FALSE(manifests.ended()) << "the program ended only after the server let go";
  std::cout << "[ exit ] status lookup: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count()
            << " ms\n";
}

}  // namespace
}  // namespace qv::test
