// TLS between the TDS client and the TDS fake: the handshake inside the prelogin exchange, certificate
// trust by a given authority, by the system's roots or not at all, and statements over the
// encrypted session. The certificates are made when the test runs.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "providers/database/mssql/mssql_provider.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"
#include "support/tds_fake.hpp"
#include "support/test_certs.hpp"

namespace qv {
namespace {

using namespace test::tds;
using namespace std::chrono_literals;

void script(const Request& req, Session& session) {
  test::tds::Reply r;
  if (req.sql == "SELECT 1" || req.sql == "SELECT 2") {
    r.columns({{"", ColType::Int, 4}}).row({Cell::int_value(req.sql == "SELECT 1" ? 1 : 2, 4)}).done(1);
  } else {
    r.done(0, false, false);
  }
  session.finish(r);
}

class MssqlTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.tls = TlsFiles{certs.server_cert_file(), certs.server_key_file()};
    fake = std::make_unique<Server>(script, options);
  }
  test::TestCertificates certs;
  std::unique_ptr<Server> fake;
};

TEST_F(MssqlTlsTest, EncryptsAndTrustsAsTheConnectionStringSays) {
  struct Case {
    std::string query;
    bool connects;
    bool encrypted;  // the whole session, not only the login
  };
  const std::string ca = certs.ca_file();
  const std::string other = certs.other_ca_file();
  const std::vector<Case> cases{
      {"encrypt=required&trustServerCertificate=true", true, true},
      {"encrypt=on&trustServerCertificate=yes", true, true},
      {"encrypt=true&trustServerCertificate=true", true, true},
      // The authority that signed the server's certificate, for 127.0.0.1.
      {"encrypt=required&trustCertCA=" + ca, true, true},
      {"encrypt=on&trustCertCA=" + ca, true, true},
      // A wrong authority, also when any certificate would otherwise be trusted.
      {"encrypt=required&trustCertCA=" + other, false, false},
      {"encrypt=required&trustCertCA=" + other + "&trustServerCertificate=true", false, false},
      // The system's roots do not know the test authority.
      {"encrypt=required", false, false},
      {"encrypt=on&trustServerCertificate=false", false, false},
      // Off: the login alone goes inside TLS, the session after it stays unencrypted.
      {"encrypt=off", true, false},
      {"encrypt=off&trustCertCA=" + other, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const int before = fake->tls_sessions();
    ProviderOptions options;
    options.connect_timeout = 3s;
    options.min_connections = 1;
    MssqlProvider p(options);
    try {
      p.connect_with_config(fake->url(c.query), options);
      EXPECT_TRUE(c.connects) << "connected although the certificate is not trusted";
      // Statements travel over the session as negotiated.
      QueryResult r = p.execute_read("SELECT 2", {});
      ASSERT_EQ(r.rows.size(), 1u);
      EXPECT_EQ(r.rows[0][0], 2);
      EXPECT_GT(fake->tls_sessions(), before) << "the login went in clear";
      if (!c.encrypted) {
        EXPECT_EQ(fake->last_client_encryption(), 0x00) << "the whole session was asked to be encrypted";
      }
    } catch (const AppError& e) {
      EXPECT_FALSE(c.connects) << e.message();
      EXPECT_EQ(e.code(), "CONN_001");
      EXPECT_EQ(std::string(e.message()).find("secret"), std::string::npos) << e.message();
      EXPECT_FALSE(p.is_connected());
    }
    p.disconnect();
  }
}

// Through the dispatcher: each TLS mode of the connection form against the encrypting fake.
TEST_F(MssqlTlsTest, EveryModeOfTheFormThroughTheDispatcher) {
  test::IpcHarness ipc;
  struct Case {
    const char* mode;
    std::string ca;
    bool connects;
  };
  const std::vector<Case> cases{
      {"disable", "", true},
      {"prefer", "", true},
      {"require", "", true},
      {"verify-ca", certs.ca_file(), true},
      {"verify-full", certs.ca_file(), true},
      {"verify-ca", certs.other_ca_file(), false},
      {"verify-full", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.ca);
    Json ssl = {{"mode", c.mode}};
    if (!c.ca.empty()) ssl["caCert"] = c.ca;
    Json config = {{"type", "mssql"},
                   {"host", "127.0.0.1"},
                   {"port", fake->port()},
                   {"database", "master"},
                   {"auth", {{"type", "password"}, {"username", "sa"}, {"password", "secret"}}},
                   {"ssl", ssl},
                   {"pool", {{"connectTimeout", 3000}}}};
    const int before = fake->tls_sessions();
    test::IpcAnswer tested =
        ipc.call("connections_test", {{"request", {{"name", "tls"}, {"type", "mssql"}, {"config", config}}}});
    EXPECT_EQ(tested.ok, c.connects) << tested.value.dump();
    EXPECT_EQ(tested.value.dump().find("secret"), std::string::npos) << tested.value.dump();
    if (c.connects && std::string(c.mode) != "disable") {
      EXPECT_GT(fake->tls_sessions(), before);
    }
  }
}

}  // namespace
}  // namespace qv
