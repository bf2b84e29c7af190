// Connecting to a Redis peer that accepts and then stalls, plain and over TLS: silent or dripping a
// byte at a time in the TLS handshake or in the login after it, the connect answers an error.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "providers/database/redis/redis_provider.hpp"
#include "support/errors/errors.hpp"
#include "support/stalling_peer.hpp"
#include "support/test_certs.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::StallingPeer;

enum class Stall { Silent, Drip };

struct Case {
  std::string name;
  bool tls;
  bool handshake_done;  // the TLS handshake completes and the login stalls
  Stall stall;
  std::string password;  // with one the login sends AUTH; without, the connection check is the
                         // first command
  std::string answer;
};

// The TLS server side: the handshake over the blocking socket, then the stall inside the session.
void serve_tls(int fd, const std::atomic<bool>& closing, const test::TestCertificates& certs,
               Stall stall) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free);
  if (!ctx ||
      SSL_CTX_use_certificate_chain_file(ctx.get(), certs.server_cert_file().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), certs.server_key_file().c_str(), SSL_FILETYPE_PEM) !=
          1) {
    return;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) return;
  if (stall == Stall::Silent) {
    StallingPeer::hold(fd, closing);
    return;
  }
  // A simple-string reply that never ends.
  if (SSL_write(ssl.get(), "+", 1) != 1) return;
  while (!closing) {
    std::this_thread::sleep_for(100ms);
    if (SSL_write(ssl.get(), "A", 1) != 1) return;
  }
}

TEST(RedisSetUpDeadline, AStallingPeerFailsTheConnectOnEveryTransport) {
  const test::TestCertificates certs;
  const std::string timeout = "CONN_001 Redis connection timeout after 1 seconds";
  const std::string check =
      "CONN_001 Redis connection check failed: timed out waiting for the server";
  const std::vector<Case> cases{
      {"plain, silent at the login", false, false, Stall::Silent, "pw", timeout},
      {"plain, dripping the login's reply", false, false, Stall::Drip, "pw", timeout},
      {"plain, silent at the check", false, false, Stall::Silent, "", check},
      {"TLS, silent in the handshake", true, false, Stall::Silent, "pw", timeout},
      {"TLS, dripping a handshake record", true, false, Stall::Drip, "pw", timeout},
      {"TLS, silent at the login", true, true, Stall::Silent, "pw", timeout},
      {"TLS, dripping the login's reply", true, true, Stall::Drip, "pw", timeout},
      {"TLS, dripping the check's reply", true, true, Stall::Drip, "", check},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_unique<StallingPeer>([&](int fd, const std::atomic<bool>& closing) {
      if (c.handshake_done) return serve_tls(fd, closing, certs, c.stall);
      if (c.stall == Stall::Silent) return StallingPeer::hold(fd, closing);
      // A TLS record header of 16 KB, or a simple-string reply, never finished.
      StallingPeer::drip(fd, c.tls ? std::string("\x16\x03\x03\x40\x00", 5) : std::string("+"),
                         closing);
    });
    const std::string url = std::string(c.tls ? "rediss" : "redis") + "://" +
                            (c.password.empty() ? "" : ":" + c.password + "@") +
                            "127.0.0.1:" + std::to_string(peer->port()) + "/0" +
                            (c.tls ? "#insecure" : "");
    ProviderOptions options = default_provider_options();
    options.connect_timeout = 1s;
    const std::string text =
        test::connect_answer<RedisProvider>(url, options, [&] { peer.reset(); });
    // The connect time-out ended it, not a fault of the peer's bytes.
    EXPECT_EQ(text, c.answer);
  }
}

}  // namespace
}  // namespace qv
