// The connection runtime's commands on real PostgreSQL connections, direct and through the sshd
// tunnel: connect, inspect, server version, and tests that reuse stored secrets.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

// Drives the connection commands of an IpcHarness against a live PostgreSQL server, through an SSH
// tunnel in the first test and directly in the others. SetUp takes the server's coordinates from
// the environment, points HOME at a temporary directory that holds a copy of the known_hosts file,
// and only then builds the harness. A test stores a connection made by pg_config and afterwards
// addresses it by its id, so the commands share the stored record and the run-time state behind
// that id, and their order within a test matters.
class RuntimePostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string port, ssh_port;
    QV_REQUIRE_SERVER(host, "QV_TEST_PG_HOST");
    QV_REQUIRE_SERVER(port, "QV_TEST_PG_PORT");
    QV_REQUIRE_SERVER(user, "QV_TEST_PG_USER");
    QV_REQUIRE_SERVER(password, "QV_TEST_PG_PASSWORD");
    QV_REQUIRE_SERVER(database, "QV_TEST_PG_DATABASE");
    QV_REQUIRE_SERVER(ssh_host, "QV_TEST_SSH_HOST");
    QV_REQUIRE_SERVER(ssh_port, "QV_TEST_SSH_PORT");
    QV_REQUIRE_SERVER(ssh_user, "QV_TEST_SSH_USER");
    QV_REQUIRE_SERVER(ssh_key, "QV_TEST_SSH_KEY");
    QV_REQUIRE_SERVER(known_hosts, "QV_TEST_SSH_KNOWN_HOSTS");
    pg_port = std::stoi(port);
    // The local string ssh_port hides the member of the same name, hence the explicit this.
    this->ssh_port = std::stoi(ssh_port);
    if (const char* h = std::getenv("HOME")) saved_home = h;
    ::setenv("HOME", home.path().c_str(), 1);
    std::filesystem::create_directories(home.path() / ".ssh");
    std::ifstream in(known_hosts);
    std::ostringstream text;
    text << in.rdbuf();
    std::ofstream(home.path() / ".ssh" / "known_hosts") << text.str();
    // Built last, so whatever the harness looks up under HOME comes from the temporary directory.
    ipc = std::make_unique<IpcHarness>();
  }
  void TearDown() override {
    // The harness goes first, so its shutdown still runs under the temporary HOME.
    ipc.reset();
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
  }

  // With no password given, the "password" key is left out altogether rather than set to an empty
  // string; the commands treat the two differently, as the last test checks.
  Json pg_config(const std::optional<std::string>& pw, bool tunnel = false) const {
    Json auth = {{"type", "password"}, {"username", user}};
    if (pw) auth["password"] = *pw;
    Json config = {{"type", "postgresql"}, {"host", host},          {"port", pg_port},
                   {"database", database}, {"auth", auth},          {"ssl", {{"mode", "disable"}}}};
    if (tunnel) {
      config["sshTunnel"] = {{"enabled", true},        {"host", ssh_host}, {"port", ssh_port},
                             {"username", ssh_user},   {"authMethod", "privateKey"},
                             {"privateKeyPath", ssh_key}};
    }
    return config;
  }
  std::string create(const Json& config) {
    return ipc->ok("connections_create", {{"data", {{"name", "pg"}, {"type", "postgresql"}, {"config", config}}}})["id"];
  }

  std::string host, user, password, database, ssh_host, ssh_user, ssh_key, known_hosts;
  int pg_port = 0;
  int ssh_port = 0;
  TempDir home;
  std::optional<std::string> saved_home;
  std::unique_ptr<IpcHarness> ipc;
};

TEST_F(RuntimePostgresTest, ConnectThroughTheTunnelAndInspect) {
  const std::string id = create(pg_config(password, true));
  const Json key = {{"connectionId", id}};
  ASSERT_TRUE(ipc->ok("connections_connect", {{"id", id}}).is_null());
  EXPECT_EQ(ipc->ok("connections_is_healthy", key), true);
  EXPECT_EQ(ipc->ok("connections_current_database", key), database);
  EXPECT_TRUE(ipc->ok("connections_current_schema", key).is_null());
  Json version = ipc->ok("connections_server_version", key);
  ASSERT_TRUE(version.is_string());
  EXPECT_NE(version.get<std::string>().find("PostgreSQL"), std::string::npos);
  EXPECT_EQ(ipc->ok("connections_runtime_state", key), "connected");  // an open connection stays open

  // Switching to a database that does not exist has to fail and leave the connection on the old
  // one, which the next query of the current database confirms.
  Json e = ipc->err("connections_switch_database", {{"connectionId", id}, {"databaseName", "no_such_database_here"}});
  EXPECT_TRUE(e.is_object());
  EXPECT_EQ(ipc->ok("connections_current_database", key), database);

  ASSERT_TRUE(ipc->ok("connections_disconnect", {{"id", id}}).is_null());
  EXPECT_EQ(ipc->ok("connections_runtime_state", key), "disconnected");
  // Reconnect is called on a connection that is already closed, so it has to work from the stored
  // record alone.
  ASSERT_TRUE(ipc->ok("connections_reconnect", {{"id", id}}).is_null());
  EXPECT_EQ(ipc->ok("connections_current_database", key), database);
}

TEST_F(RuntimePostgresTest, ServerVersionOfAClosedConnectionLeavesItsStateAndPassword) {
  // The stored password is wrong; the run-time one is right.
  const std::string id = create(pg_config(std::string("wrong-password")));
  ipc->ok("connections_set_runtime_password", {{"id", id}, {"password", password}});
  Json version = ipc->ok("connections_server_version", {{"connectionId", id}});
  ASSERT_TRUE(version.is_string()) << version.dump();
  EXPECT_NE(version.get<std::string>().find("PostgreSQL"), std::string::npos);
  // The lookup neither opened nor closed the connection itself, and left no record of its own...
  EXPECT_EQ(ipc->ok("connections_runtime_state", {{"connectionId", id}}), "idle");
  const Json records = ipc->ok("connections_list_runtime_info");
  // rfind with position 0 looks at the start of the key only, so npos means that the key does not
  // begin with "version_".
  for (auto it = records.begin(); it != records.end(); ++it) EXPECT_EQ(it.key().rfind("version_", 0), std::string::npos);
  // ...and the run-time password is still there for the user's connect.
  EXPECT_TRUE(ipc->ok("connections_connect", {{"id", id}}).is_null());
  EXPECT_EQ(ipc->ok("connections_is_healthy", {{"connectionId", id}}), true);

  // After a disconnect the run-time password is gone and the stored (wrong) one is used.
  ipc->ok("connections_disconnect", {{"id", id}});
  Json e = ipc->err("connections_connect", {{"id", id}});
  // The error text must not carry the stored password to the caller.
  EXPECT_EQ(e["message"].get<std::string>().find("wrong-password"), std::string::npos) << e.dump();
  EXPECT_EQ(ipc->ok("connections_runtime_state", {{"connectionId", id}}), "error");
  // With nothing but the wrong password left, the version lookup answers null instead of an error.
  EXPECT_TRUE(ipc->ok("connections_server_version", {{"connectionId", id}}).is_null());
}

TEST_F(RuntimePostgresTest, StoredSecretsOnlyGoWhereTheyWentBefore) {
  const std::string id = create(pg_config(password));
  const Json request = {{"name", "pg"}, {"type", "postgresql"}, {"config", pg_config(std::nullopt)}};
  // Same target, password left out: the stored one is used.
  EXPECT_EQ(ipc->ok("connections_test_config", {{"data", request}, {"connectionId", id}}), true);
  // Given as "": tested without a password.
  Json empty = request;
  empty["config"]["auth"]["password"] = "";
  EXPECT_TRUE(ipc->err("connections_test_config", {{"data", empty}, {"connectionId", id}}).is_object());
  // A new host gets no stored secret.
  Json moved = request;
  // "localhost" counts as another target even where it names the same machine, so the test needs
  // QV_TEST_PG_HOST to be spelled differently. The same request succeeds below once it carries the
  // password, which shows that the refusal came from the withheld secret and not from an
  // unreachable host.
  moved["config"]["host"] = "localhost";
  EXPECT_TRUE(ipc->err("connections_test_config", {{"data", moved}, {"connectionId", id}}).is_object());
  moved["config"]["auth"]["password"] = password;
  EXPECT_EQ(ipc->ok("connections_test_config", {{"data", moved}, {"connectionId", id}}), true);
  // The stored connection is unchanged.
  EXPECT_EQ(ipc->ok("connections_get", {{"id", id}})["config"]["host"], host);
}

}  // namespace
}  // namespace qv::test
