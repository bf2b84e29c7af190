// Connecting to a ClickHouse peer that stalls: silent or dripping in the HTTPS handshake, and
// silent or dripping at the read-only checks a read-only connection makes after the version. The
// connect answers an error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "providers/database/clickhouse/clickhouse_provider.hpp"
#include "support/clickhouse_fake.hpp"
#include "support/stalling_peer.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeClickHouse;
using test::StallingPeer;

// Each script plays one way of stalling; both must end in the same handshake failure, with one
// second allowed for the connect.
TEST(ClickHouseSetUpDeadline, APeerStallingInTheTlsHandshakeFailsTheConnect) {
  const std::vector<std::pair<std::string, StallingPeer::Script>> cases{
      {"silent", [](int fd, const std::atomic<bool>& closing) { StallingPeer::hold(fd, closing); }},
      {"dripping a handshake record",
       [](int fd, const std::atomic<bool>& closing) {
         // The explicit length 5 keeps the final zero byte, where a plain C string would end
         // before it.
         StallingPeer::drip(fd, std::string("\x16\x03\x03\x40\x00", 5), closing);
       }},
  };
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    // Held by pointer so that the callback can destroy the peer while the loop body is still
    // running; the port is read while the arguments are built, before that can happen.
    auto peer = std::make_unique<StallingPeer>(script);
    ProviderOptions options = default_provider_options();
    options.connect_timeout = 1s;
    options.tls = TlsMaterial{};
    options.tls->verify_certificates = false;
    const std::string text = test::connect_answer<ClickHouseProvider>(
        "https://u:p@127.0.0.1:" + std::to_string(peer->port()) + "/", options,
        [&] { peer.reset(); });
    EXPECT_EQ(text.rfind("CONN_001 ClickHouse connection handshake failed: ", 0), 0u) << text;
  }
}

TEST(ClickHouseSetUpDeadline, AServerStallingAtTheReadOnlyChecksFailsTheConnect) {
  struct Case {
    std::string name;
    std::string answered;  // the check answered "0": the next one is asked
    std::string stalled;
    bool drip;
  };
  const std::vector<Case> cases{
      {"silent at the readonly setting", "", "system.settings", false},
      {"dripping the readonly setting", "", "system.settings", true},
      {"silent at the settings check", "system.settings", "max_threads = 1", false},
      {"dripping the settings check", "system.settings", "max_threads = 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handlers capture this flag by value, so it outlives the loop body for any handler still
    // holding it.
    auto released = std::make_shared<std::atomic<bool>>(false);
    FakeClickHouse fake;
    fake.on("SELECT version()", test::status(200, "24.3.1.1\n"));
    // With "0" for the first check, the connect goes on to the second, which stalls; an empty name
    // leaves the first check as the stalled one.
    if (!c.answered.empty()) fake.on(c.answered, test::status(200, "0\n"));
    if (c.drip) {
      // A byte each 100 ms, until the row is over.
      fake.on(c.stalled, [released](const httplib::Request&, httplib::Response& res) {
        // A byte every 100 ms arrives well inside the one-second limit, so a timeout that restarts
        // at each read would not end this connect; the limit has to cover the whole wait.
        res.set_chunked_content_provider("text/plain", [released](size_t, httplib::DataSink& sink) {
          if (released->load()) {
            sink.done();
            return true;
          }
          std::this_thread::sleep_for(100ms);
          return sink.write("0", 1);
        });
      });
    } else {
      fake.on(c.stalled, [released](const httplib::Request&, httplib::Response& res) {
        while (!released->load()) std::this_thread::sleep_for(10ms);
        res.set_content("0\n", "text/plain");
      });
    }
    ProviderOptions options = default_provider_options();
    options.connect_timeout = 1s;
    options.read_only = true;
    const std::string text = test::connect_answer<ClickHouseProvider>(
        fake.url(), options, [&] { released->store(true); });
    // Repeated so that the handlers' loops can end before the fake leaves scope, even if the
    // callback did not run.
    released->store(true);
    EXPECT_EQ(text.rfind("CONN_001 ClickHouse connection handshake failed: ", 0), 0u) << text;
  }
}

}  // namespace
}  // namespace qv
