// Connecting to a MongoDB peer that accepts and then stalls, plain and over TLS: silent, or
// dripping a byte at a time in the TLS handshake or in the hello's reply. The connect answers an
// error.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "providers/database/mongodb/provider/mongodb_provider.hpp"
#include "support/errors/errors.hpp"
#include "support/stalling_peer.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::StallingPeer;

TEST(MongoSetUpDeadline, AStallingPeerFailsTheConnectOnEveryTransport) {
  struct Case {
    std::string name;
    bool tls;
    StallingPeer::Script script;
  };
  const std::vector<Case> cases{
      {"plain, silent", false,
       [](int fd, const std::atomic<bool>& closing) { StallingPeer::hold(fd, closing); }},
      // A reply of 64 bytes that never ends.
      {"plain, dripping the hello's reply", false,
       [](int fd, const std::atomic<bool>& closing) {
         if (StallingPeer::read_request(fd))
           StallingPeer::drip(fd, std::string("\x40\x00\x00\x00", 4), closing);
       }},
      {"TLS, silent in the handshake", true,
       [](int fd, const std::atomic<bool>& closing) { StallingPeer::hold(fd, closing); }},
      {"TLS, dripping a handshake record", true,
       [](int fd, const std::atomic<bool>& closing) {
         StallingPeer::drip(fd, std::string("\x16\x03\x03\x40\x00", 5), closing);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_unique<StallingPeer>(c.script);
    const std::string url = "mongodb://127.0.0.1:" + std::to_string(peer->port()) +
                            "/?directConnection=true" + (c.tls ? "&tls=true&tlsInsecure=true" : "");
    ProviderOptions options = default_provider_options();
    options.connect_timeout = 1s;
    const std::string text =
        test::connect_answer<MongoDbProvider>(url, options, [&] { peer.reset(); });
    EXPECT_EQ(text.rfind("CONN_001 Failed to establish connection: ", 0), 0u) << text;
  }
}

}  // namespace
}  // namespace qv
