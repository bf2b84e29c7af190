// The exit stops a tool status lookup that waits on a silent manifest server: the lookup answers
// its fallback, and the program ends, while the server still holds the connection unanswered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Accepts one connection and says nothing; its wait ends after `hold` (then it closes), or when
// the test lets it go.
class HoldingPeer {
 public:
  explicit HoldingPeer(std::chrono::milliseconds hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, hold] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      accepted_ = true;
      {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, hold, [this] { return released_; });
      }
      ended_ = true;
      ::close(client);
    });
  }
  ~HoldingPeer() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  HoldingPeer(const HoldingPeer&) = delete;
  HoldingPeer& operator=(const HoldingPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool accepted() const { return accepted_; }
  // The peer's wait is over: it closed the connection without a word.
  bool ended() const { return ended_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> ended_{false};
};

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
