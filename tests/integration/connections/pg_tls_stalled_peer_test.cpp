// A PostgreSQL peer that accepts TLS and then stalls the handshake, silent or sending its first
// record a byte at a time: the connection test and the connect answer an error once the connect
// time-out has passed, instead of waiting for the handshake for ever.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"

namespace qv::test {
namespace {

// Answers the TLS request with 'S', then says nothing or drips a handshake record's first bytes,
// one every `drip_every`, until the client goes.
class StalledTlsPeer {
 public:
  explicit StalledTlsPeer(bool drip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, drip] {
      while (!stop_) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        serve(client, drip);
        ::close(client);
      }
    });
  }
  ~StalledTlsPeer() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  StalledTlsPeer(const StalledTlsPeer&) = delete;
  StalledTlsPeer& operator=(const StalledTlsPeer&) = delete;

  int port() const { return port_; }
  // Clients whose TLS request was accepted.
  int handshakes() const { return handshakes_; }

 private:
  void serve(int client, bool drip) {
    unsigned char request[8];
    std::size_t got = 0;
    while (got < sizeof request) {
      const ssize_t n = ::read(client, request + got, sizeof request - got);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    if (::write(client, "S", 1) != 1) return;
    ++handshakes_;
    // A handshake record that announces 16 KiB and never completes.
    const std::vector<unsigned char> record = {0x16, 0x03, 0x03, 0x40, 0x00, 0x02, 0x00, 0x3f, 0xfc, 0x03, 0x03};
    std::size_t sent = 0;
    while (!stop_) {
      // The client's close (or anything it sends) ends the wait; otherwise a byte a second.
      pollfd p{client, POLLIN, 0};
      const int n = ::poll(&p, 1, 1000);
      if (n > 0) {
        char sink[512];
        if (::read(client, sink, sizeof sink) <= 0) return;
        continue;
      }
      if (drip && sent < record.size()) {
        if (::write(client, &record[sent], 1) != 1) return;
        ++sent;
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

TEST(PgTlsStalledPeerTest, AStalledHandshakeEndsAtTheConnectTimeOut) {
  IpcHarness ipc;
  int n = 0;
  for (const bool drip : {false, true}) {
    SCOPED_TRACE(drip ? "dripping" : "silent");
    StalledTlsPeer peer(drip);
    ASSERT_NE(peer.port(), 0);
    const std::string url = "postgresql://u:p@127.0.0.1:" + std::to_string(peer.port()) +
                            "/db?sslmode=require&connect_timeout=2";
    const Json form = {{"name", "tls" + std::to_string(++n)},
                       {"type", "postgresql"},
                       {"config",
                        {{"type", "postgresql"},
                         {"host", "127.0.0.1"},
                         {"port", peer.port()},
                         {"database", "db"},
                         {"auth", {{"type", "password"}, {"username", "u"}, {"password", "p"}}},
                         {"ssl", {{"mode", "require"}}},
                         {"connectionString", url}}}};
    const IpcAnswer tested = ipc.call("connections_test", {{"request", form}});
    ASSERT_FALSE(tested.ok) << tested.value.dump();
    EXPECT_EQ(tested.value["code"].get<std::string>().rfind("CONN_", 0), 0u) << tested.value.dump();
    const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
    const IpcAnswer connected = ipc.call("connections_connect", {{"id", id}});
    ASSERT_FALSE(connected.ok) << connected.value.dump();
    EXPECT_EQ(connected.value["code"].get<std::string>().rfind("CONN_", 0), 0u) << connected.value.dump();
    EXPECT_GE(peer.handshakes(), 2);
  }
}

}  // namespace
}  // namespace qv::test
