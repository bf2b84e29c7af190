// Connecting to a SQL Server peer that accepts and then stalls: silent or dripping a byte at a time
// at the prelogin, inside the TLS handshake the prelogin carries, at the session's set-up after
// the login and at the first statement, with the session or only the login encrypted. The
// connect answers an error.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "providers/database/mssql/mssql_provider.hpp"
#include "support/errors/errors.hpp"
#include "support/stalling_peer.hpp"
#include "support/tds_fake.hpp"
#include "support/test_certs.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::StallingPeer;

// A PRELOGIN answer that says the server encrypts, as one reply packet.
const std::string kPreloginEncrypts("\x04\x01\x00\x0f\x00\x00\x01\x00\x01\x00\x06\x00\x01\xff\x01",
                                    15);

// Opened when the row is over: the stalled handler returns.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // True once opened; false when the time passed first.
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, d, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

ProviderOptions connect_options() {
  ProviderOptions o;
  o.connect_timeout = 1s;
  o.min_connections = 1;
  return o;
}

TEST(MssqlSetUpDeadline, APeerStallingBeforeTheLoginFailsTheConnect) {
  struct Case {
    std::string name;
    StallingPeer::Script script;
  };
  const std::vector<Case> cases{
      {"silent at the prelogin",
       [](int fd, const std::atomic<bool>& closing) { StallingPeer::hold(fd, closing); }},
      {"dripping the prelogin answer",
       [](int fd, const std::atomic<bool>& closing) {
         StallingPeer::drip(fd, std::string("\x04\x01\x10\x00\x00\x00\x01\x00", 8), closing);
       }},
      {"silent in the TLS handshake",
       [](int fd, const std::atomic<bool>& closing) {
         if (!StallingPeer::read_request(fd)) return;
         ::send(fd, kPreloginEncrypts.data(), kPreloginEncrypts.size(), MSG_NOSIGNAL);
         StallingPeer::hold(fd, closing);
       }},
      {"dripping a TLS handshake packet",
       [](int fd, const std::atomic<bool>& closing) {
         if (!StallingPeer::read_request(fd)) return;
         StallingPeer::drip(
             fd, kPreloginEncrypts + std::string("\x12\x01\x10\x00\x00\x00\x01\x00", 8), closing);
       }},
  };
  for (const std::string query : {"encrypt=required&trustServerCertificate=true", "encrypt=off"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", " + query);
      auto peer = std::make_unique<StallingPeer>(c.script);
      const std::string url =
          "sqlserver://sa:secret@127.0.0.1:" + std::to_string(peer->port()) + "?" + query;
      const std::string text =
          test::connect_answer<MssqlProvider>(url, connect_options(), [&] { peer.reset(); });
      EXPECT_EQ(text.rfind("CONN_001 ", 0), 0u) << text;
      EXPECT_NE(text.find("did not complete within 1s"), std::string::npos) << text;
    }
  }
}

TEST(MssqlSetUpDeadline, APeerStallingAfterTheLoginFailsTheConnect) {
  const test::TestCertificates certs;
  struct Case {
    std::string name;
    std::string stalled;  // the batch the server stalls on
    bool drip;
    std::string answer;  // a part of the error's text
  };
  const std::vector<Case> cases{
      {"silent at the session set-up", "SET TEXTSIZE 2147483647", false,
       "the session could not be set up"},
      {"dripping the session set-up's answer", "SET TEXTSIZE 2147483647", true,
       "the session could not be set up"},
      {"silent at the first statement", "SELECT 1", false, "MSSQL connection handshake failed"},
      {"dripping the first statement's answer", "SELECT 1", true,
       "MSSQL connection handshake failed"},
  };
  for (const std::string query : {"encrypt=required&trustServerCertificate=true", "encrypt=off"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", " + query);
      Gate gate;
      auto handler = [&](const test::tds::Request& req, test::tds::Session& session) {
        if (req.sql != c.stalled) {
          test::tds::Reply r;
          if (req.sql == "SELECT 1")
            r.columns({{"", test::tds::ColType::Int, 4}}).row({test::tds::Cell::int_value(1, 4)});
          session.finish(r.done(req.sql == "SELECT 1" ? 1 : 0, false, req.sql == "SELECT 1"));
          return;
        }
        // A write to the client after it left must not end the test process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!gate.wait_for(100ms)) {
          if (!c.drip) continue;
          test::tds::Reply r;
          r.info(5701, "still here");
          session.send_all(r);
        }
      };
      test::tds::Options fake_options;
      fake_options.tls = test::tds::TlsFiles{certs.server_cert_file(), certs.server_key_file()};
      auto fake = std::make_unique<test::tds::Server>(handler, fake_options);
      const std::string text = test::connect_answer<MssqlProvider>(
          fake->url(query), connect_options(), [&] { gate.release(); });
      gate.release();
      EXPECT_EQ(text.rfind("CONN_001 ", 0), 0u) << text;
      EXPECT_NE(text.find(c.answer), std::string::npos) << text;
      EXPECT_NE(text.find("did not answer in time"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace qv
