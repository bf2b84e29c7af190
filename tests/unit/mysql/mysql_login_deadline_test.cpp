// Hostile MySQL servers of our own on loopback: silent after the TCP accept, a greeting dripped
// byte by byte, a login that succeeds and a session set-up that is never answered, and the same
// over TLS at each step. Each open fails within the connection time-out with the connection
// error, and the caller is free again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "providers/database/mysql/my_client.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "support/ipc_harness.hpp"
#include "support/test_certs.hpp"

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

// A protocol-10 greeting offering mysql_native_password, and TLS when asked.
std::string greeting(bool tls = false) {
  std::uint32_t caps = 0x81bff7ffu;
  if (tls) caps |= 0x800u;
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

// A loopback listener that serves each accepted connection on a thread of its own until it is
// destroyed (stopping() then turns true and every thread is joined). Declared last in a server,
// so that it goes first.
class LoopbackPeers {
 public:
  explicit LoopbackPeers(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      while (!stop_) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        peers_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  ~LoopbackPeers() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : peers_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  bool stopping() const { return stop_; }
  // Sleeps for d, or less once stopping.
  void pause(std::chrono::milliseconds d) const {
    for (auto until = std::chrono::steady_clock::now() + d; !stop_ && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> peers_;
};

class StallingServer {
 public:
  explicit StallingServer(Stall how) : how_(how), peers_([this](int c) { serve(c); }) {}
  std::uint16_t port() const { return peers_.port(); }

 // Bytes of the greeting sent so far (DrippedGreeting), and the greeting's whole size.
  std::size_t dripped() const { return dripped_; }
  static std::size_t greeting_size() { return greeting().size(); }

 private:
  void serve(int c) {
    auto pause = [&](std::chrono::milliseconds d) { peers_.pause(d); };
    const std::string hello = greeting();
    if (how_ == Stall::DrippedGreeting) {
      // Each byte well inside the connector's own read time-out.
      for (char ch : hello) {
        if (peers_.stopping() || ::send(c, &ch, 1, MSG_NOSIGNAL) != 1) break;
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
    while (!peers_.stopping()) pause(50ms);
    ::close(c);
  }

  Stall how_;
  std::atomic<std::size_t> dripped_{0};
  LoopbackPeers peers_;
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


// ---- TLS ----
// The same server starting TLS and then stalling at one step of the login: the TLS handshake
// unanswered or dripped a byte at a time, the login unanswered, the session set-up unanswered or
// its answer dripped (the last two in plain text too). Each open fails with the connection error
// once the connection time-out has passed, before the peer has said all it would, and
// connections_test_config and connections_connect answer the same way.

// Where the peer stops answering; Dripped steps send their bytes one at a time, far apart.
enum class TlsStall : std::uint8_t { HandshakeSilent, HandshakeDripped, LoginSilent, SetupSilent, SetupDripped };

const char* name_of(TlsStall s) {
  switch (s) {
    case TlsStall::HandshakeSilent: return "TLS handshake unanswered";
    case TlsStall::HandshakeDripped: return "TLS handshake dripped";
    case TlsStall::LoginSilent: return "login unanswered";
    case TlsStall::SetupSilent: return "session set-up unanswered";
    case TlsStall::SetupDripped: return "session set-up answer dripped";
  }
  return "";
}

std::string ok_packet(std::uint8_t seq) { return packet(seq, std::string("\x00\x00\x00\x02\x00\x00\x00", 7)); }

class StallingTlsServer {
 public:
  StallingTlsServer(TlsStall how, bool tls)
      : how_(how), tls_(tls), ctx_(server_context(certs_)), peers_([this](int c) { serve(c); }) {}
  std::uint16_t port() const { return peers_.port(); }
  // Dripped steps: the bytes sent so far and the bytes the step would send in all (the largest
  // such step seen).
  std::size_t dripped() const { return dripped_; }
  std::size_t drip_size() const { return drip_size_; }
  // The peer reached the step it stalls at.
  bool stalled() const { return stalled_; }

 private:
  // One peer's wire, in plain text or through TLS over memory buffers, so that the records can be
  // sent whole or a byte at a time.
  struct Wire {
    int fd;
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
  };

  struct ContextFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  using Context = std::unique_ptr<SSL_CTX, ContextFree>;
  static Context server_context(const test::TestCertificates& certs) {
    Context ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), certs.server_cert_file().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), certs.server_key_file().c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("TLS context");
    }
    return ctx;
  }
  bool stopping() const { return peers_.stopping(); }
  void pause(std::chrono::milliseconds d) const { peers_.pause(d); }
  bool send_raw(Wire& w, const std::string& bytes, bool drip) {
    if (!drip) return ::send(w.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    drip_size_ = std::max<std::size_t>(drip_size_, bytes.size());
    dripped_ = 0;
    for (char ch : bytes) {
      if (stopping() || ::send(w.fd, &ch, 1, MSG_NOSIGNAL) != 1) return false;
      ++dripped_;
      pause(300ms);
    }
    return true;
  }
  bool flush(Wire& w, bool drip) {
    std::string flight;
    char buf[4096];
    for (int n; (n = BIO_read(w.out, buf, sizeof buf)) > 0;) flight.append(buf, static_cast<std::size_t>(n));
    return flight.empty() || send_raw(w, flight, drip);
  }
  // Raw bytes from the socket into the TLS input; false when the client has gone.
  bool pull(Wire& w) {
    char buf[4096];
    const ssize_t n = ::recv(w.fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    BIO_write(w.in, buf, static_cast<int>(n));
    return true;
  }
  bool handshake(Wire& w, bool drip) {
    w.ssl = SSL_new(ctx_.get());
    w.in = BIO_new(BIO_s_mem());
    w.out = BIO_new(BIO_s_mem());
    SSL_set_bio(w.ssl, w.in, w.out);
    SSL_set_accept_state(w.ssl);
    while (!stopping()) {
      const int rc = SSL_do_handshake(w.ssl);
      if (!flush(w, drip)) return false;
      if (rc == 1) return true;
      if (SSL_get_error(w.ssl, rc) != SSL_ERROR_WANT_READ || !pull(w)) return false;
    }
    return false;
  }
  // One client packet (its header and body), plain or through TLS.
  bool read_packet(Wire& w) {
    std::string got;
    auto want = [&](std::size_t n) {
      while (got.size() < n) {
        char buf[4096];
        if (w.ssl == nullptr) {
          const ssize_t r = ::recv(w.fd, buf, sizeof buf, 0);
          if (r <= 0) return false;
          got.append(buf, static_cast<std::size_t>(r));
          continue;
        }
        const int r = SSL_read(w.ssl, buf, sizeof buf);
        if (r > 0) {
          got.append(buf, static_cast<std::size_t>(r));
        } else if (SSL_get_error(w.ssl, r) != SSL_ERROR_WANT_READ || !flush(w, false) || !pull(w)) {
          return false;
        }
      }
      return true;
    };
    if (!want(4)) return false;
    const std::size_t size = static_cast<unsigned char>(got[0]) | (static_cast<unsigned char>(got[1]) << 8) |
                             (static_cast<unsigned char>(got[2]) << 16);
    return want(4 + size);
  }
  bool write_packet(Wire& w, const std::string& bytes, bool drip) {
    if (w.ssl == nullptr) return send_raw(w, bytes, drip);
    SSL_write(w.ssl, bytes.data(), static_cast<int>(bytes.size()));
    return flush(w, drip);
  }

  void serve(int c) {
    Wire w{c};
    [&] {
      if (!send_raw(w, greeting(tls_), false)) return;
      if (tls_) {
        if (!read_packet(w)) return;  // the TLS request
        if (how_ == TlsStall::HandshakeSilent) {
          stalled_ = true;
          return;
        }
        if (how_ == TlsStall::HandshakeDripped) stalled_ = true;
        if (!handshake(w, how_ == TlsStall::HandshakeDripped)) return;
      }
      if (!read_packet(w)) return;  // the login
      if (how_ == TlsStall::LoginSilent) {
        stalled_ = true;
        return;
      }
      if (!write_packet(w, ok_packet(tls_ ? 3 : 2), false)) return;
      if (!read_packet(w)) return;  // the first set-up statement
      stalled_ = true;
      if (how_ == TlsStall::SetupDripped) write_packet(w, ok_packet(1), true);
    }();
    while (!stopping()) pause(50ms);
    if (w.ssl != nullptr) SSL_free(w.ssl);
    ::close(c);
  }

  TlsStall how_;
  bool tls_;
  test::TestCertificates certs_;
  Context ctx_;
  std::atomic<bool> stalled_{false};
  std::atomic<std::size_t> dripped_{0};
  std::atomic<std::size_t> drip_size_{0};
  LoopbackPeers peers_;
};

struct Case {
  TlsStall how;
  bool tls;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {TlsStall::HandshakeSilent, true}, {TlsStall::HandshakeDripped, true}, {TlsStall::LoginSilent, true},
      {TlsStall::SetupSilent, true},     {TlsStall::SetupDripped, true},     {TlsStall::LoginSilent, false},
      {TlsStall::SetupDripped, false},
  };
  return all;
}

TEST(MySqlTlsLoginDeadline, EveryStalledStepFailsOnceTheConnectionTimeoutHasPassed) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(name_of(c.how)) + (c.tls ? ", TLS" : ", plain"));
    StallingTlsServer server(c.how, c.tls);
    ConnectParams p;
    p.host = "127.0.0.1";
    p.port = server.port();
    p.user = "u";
    p.password = "p";
    p.tls = c.tls ? TlsMode::Required : TlsMode::Disabled;
    p.connect_timeout = 2s;
    try {
      MyConnection::open(p);
      ADD_FAILURE() << "the login succeeded";
    } catch (const MyError& e) {
      EXPECT_EQ(e.kind(), MyErrorKind::Io) << e.text();
      EXPECT_NE(e.text().find("timed out"), std::string::npos) << e.text();
    }
    EXPECT_TRUE(server.stalled());
    // Each dripped byte keeps a per-read time-out at bay: only a deadline for the whole login
    // ends the attempt while the step's bytes are still arriving.
    if (c.how == TlsStall::HandshakeDripped || c.how == TlsStall::SetupDripped) {
      EXPECT_LT(server.dripped(), server.drip_size());
    }
  }
}

// The same peers behind connections_test_config and connections_connect (at the default connect
// time-out, all at once): each answers the connection error, and the program's exit follows.
TEST(MySqlTlsLoginDeadline, TheConnectionCommandsAnswerWhenAStepStalls) {
  test::IpcHarness ipc;
  std::vector<std::unique_ptr<StallingTlsServer>> servers;
  std::vector<std::future<test::IpcAnswer>> answers;
  for (TlsStall how : {TlsStall::HandshakeDripped, TlsStall::SetupSilent}) {
    servers.push_back(std::make_unique<StallingTlsServer>(how, true));
    Json config = {{"type", "mariadb"},
                   {"host", "127.0.0.1"},
                   {"port", servers.back()->port()},
                   {"database", "d"},
                   {"ssl", {{"mode", "require"}}},
                   {"auth", {{"type", "password"}, {"username", "u"}, {"password", "p"}}}};
    Json form = {{"name", std::string("stalling ") + name_of(how)}, {"type", "mariadb"}, {"config", config}};
    const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
    answers.push_back(std::async(std::launch::async, [&ipc, form] { return ipc.call("connections_test_config", {{"data", form}}); }));
    answers.push_back(std::async(std::launch::async, [&ipc, id] { return ipc.call("connections_connect", {{"id", id}}); }));
  }
  for (auto& answer : answers) {
    const test::IpcAnswer a = answer.get();
    EXPECT_FALSE(a.ok) << a.value.dump();
  }
  for (const auto& server : servers) EXPECT_TRUE(server->stalled());
  ipc.shut_down();
}

}  // namespace
}  // namespace qv::my
