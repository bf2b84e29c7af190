// Hostile MySQL servers of our own on loopback: silent after the TCP accept, a greeting dripped
// byte by byte, a login that succeeds and a session set-up that is never answered. Each open
// fails within the connection time-out with the connection error, and the caller is free again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "providers/database/mysql/my_client.hpp"
#include "providers/database/mysql/mysql_provider.hpp"

namespace qv::my {
namespace {

using namespace std::chrono_literals;

enum class Stall : std::uint8_t { Silent, DrippedGreeting, SetupUnanswered };

std::string packet(std::uint8_t seq, const std::string& body) {
  std::string out;
  out += static_cast<char>(body.size() & 0xff);
  out += static_cast<char>((body.size() >> 8) & 0xff);
  out += static_cast<char>((body.size() >> 16) & 0xff);
  out += static_cast<char>(seq);
  return out + body;
}

// A protocol-10 greeting offering mysql_native_password and no TLS.
std::string greeting() {
  const std::uint32_t caps = 0x81bff7ffu;
  std::string b;
  b += '\x0a';
  b += std::string("5.7.0") + '\0';
  b += std::string("\x01\x00\x00\x00", 4);  // connection id
  b += std::string("abcdefgh") + '\0';
  b += static_cast<char>(caps & 0xff);
  b += static_cast<char>((caps >> 8) & 0xff);
  b += '\x21';                          // character set
  b += std::string("\x02\x00", 2);      // status: autocommit
  b += static_cast<char>((caps >> 16) & 0xff);
  b += static_cast<char>((caps >> 24) & 0xff);
  b += '\x15';                          // length of the scramble
  b += std::string(10, '\0');
  b += std::string("ijklmnopqrst") + '\0';
  b += std::string("mysql_native_password") + '\0';
  return packet(0, b);
}

class StallingServer {
 public:
  explicit StallingServer(Stall how) : how_(how) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~StallingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : peers_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 // Bytes of the greeting sent so far (DrippedGreeting), and the greeting's whole size.
  std::size_t dripped() const { return dripped_; }
  static std::size_t greeting_size() { return greeting().size(); }

 private:
  void accept_loop() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      peers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    auto pause = [&](std::chrono::milliseconds d) {
      for (auto until = std::chrono::steady_clock::now() + d; !stop_ && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
      }
    };
    const std::string hello = greeting();
    if (how_ == Stall::DrippedGreeting) {
      // Each byte well inside the connector's own read time-out.
      for (char ch : hello) {
        if (stop_ || ::send(c, &ch, 1, MSG_NOSIGNAL) != 1) break;
        ++dripped_;
        pause(200ms);
      }
    } else if (how_ == Stall::SetupUnanswered) {
      ::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
      char buf[4096];
      if (::recv(c, buf, sizeof buf, 0) > 0) {
        const std::string ok = packet(2, std::string("\x00\x00\x00\x02\x00\x00\x00", 7));
        ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
      }
    }
    while (!stop_) pause(50ms);
    ::close(c);
  }

  Stall how_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> dripped_{0};
  std::thread acceptor_;
  std::vector<std::thread> peers_;
};

TEST(MySqlLoginDeadline, AStalledLoginFailsWithinTheConnectionTimeout) {
  for (Stall how : {Stall::Silent, Stall::DrippedGreeting, Stall::SetupUnanswered}) {
    SCOPED_TRACE(static_cast<int>(how));
    StallingServer server(how);
    ConnectParams p;
    p.host = "127.0.0.1";
    p.port = server.port();
    p.user = "u";
    p.password = "p";
    p.tls = TlsMode::Disabled;
    p.connect_timeout = 1s;
    try {
      MyConnection::open(p);
      ADD_FAILURE() << "the login succeeded";
    } catch (const MyError& e) {
      EXPECT_EQ(e.kind(), MyErrorKind::Io) << e.text();
    }
    // Each dripped byte keeps a per-read time-out at bay: only a deadline for the whole login ends
    // the attempt while the greeting is still arriving.
    if (how == Stall::DrippedGreeting) {
      EXPECT_LT(server.dripped(), StallingServer::greeting_size());
    }
  }
}

TEST(MySqlLoginDeadline, TheProviderReportsItsConnectionError) {
  StallingServer server(Stall::SetupUnanswered);
  ProviderOptions o = default_provider_options();
  o.connect_timeout = 1s;
  auto provider = new_mysql_provider(o);
  try {
    provider->connect_with_config("mysql://u:secret@127.0.0.1:" + std::to_string(server.port()) + "/db?sslmode=disabled", o);
    ADD_FAILURE() << "connected";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CONN_001");
    EXPECT_EQ(e.message(),
              "Failed to create connection pool: Connection timed out: the server did not finish the login within 1 s");
  }
  EXPECT_FALSE(provider->is_connected());
}

}  // namespace
}  // namespace qv::my
