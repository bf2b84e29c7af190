// The connection runtime's commands through the dispatcher, on SQLite connections (no server).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "services/connection_runtime/connection_runtime_service.hpp"
#include "support/ipc_harness.hpp"
#include "support/silent_peer.hpp"
#include "support/text/redact.hpp"

namespace qv::test {
namespace {

// Drives the connection runtime commands through the dispatcher and checks their JSON answers, the
// status events seen by the host and the service's own list of connected ids. The fixture gives a
// test a fresh temporary directory and harness, so its saved connections and runtime records are
// its own. SQLite forms cover the life cycle of a connection and the keys of connection tests.
// PostgreSQL forms with an SSH tunnel, aimed at a local peer, cover the handshake deadline,
// cancelling and a refused port. The last tests need no fixture and call the redaction and key
// helpers directly.
class RuntimeCommandsTest : public ::testing::Test {
 protected:
  // Saves a connection record and returns the id that the create command assigned. Nothing is
  // opened yet, so a test has to send connections_connect itself.
  std::string create_sqlite(const std::string& name) {
    Json form = {{"name", name},
                 {"type", "sqlite"},
                 {"config", {{"type", "sqlite"}, {"filePath", (files.path() / (name + ".db")).string()}}}};
    return ipc.ok("connections_create", {{"data", form}})["id"];
  }
  // Builds the form without saving it, for the commands that test a request. The name also picks
  // the database file, so requests with different names do not share one.
  Json sqlite_request(const std::string& name) {
    return {{"name", name},
            {"type", "sqlite"},
            {"config", {{"type", "sqlite"}, {"filePath", (files.path() / (name + ".db")).string()}}}};
  }
  // Counts the status events recorded so far for one id. The default in value() makes a payload
  // without a connectionId count as no match instead of throwing.
  int status_events(const std::string& id) {
    int n = 0;
    for (const auto& e : ipc.host->events()) {
      if (e.name == "conn://status" && e.payload.value("connectionId", "") == id) ++n;
    }
    return n;
  }
  ConnectionRuntimeService& runtime() { return *ipc.app().services()->connection_runtime; }

  // Declared before the harness and so destroyed after it: the directory with the database files
  // is still there while the application shuts down.
  TempDir files;
  IpcHarness ipc;
};

TEST_F(RuntimeCommandsTest, ConnectInspectDisconnectReconnect) {
  const std::string id = create_sqlite("main");
  const Json key = {{"connectionId", id}};

  // Never opened.
  EXPECT_EQ(ipc.ok("connections_is_healthy", key), false);
  // Asking for the state of an id without a runtime record is no error and answers "idle", while
  // the info is null and the list leaves the id out.
  EXPECT_EQ(ipc.ok("connections_runtime_state", key), "idle");
  EXPECT_TRUE(ipc.ok("connections_runtime_info", key).is_null());
  EXPECT_FALSE(ipc.ok("connections_list_runtime_info").contains(id));
  for (const char* cmd : {"connections_current_database", "connections_current_schema"}) {
    Json e = ipc.err(cmd, key);
    EXPECT_EQ(e["code"], "CONN_008");
    EXPECT_EQ(e["message"], "Not connected to database");
  }
  EXPECT_EQ(ipc.err("connections_switch_database", {{"connectionId", id}, {"databaseName", "x"}})["code"], "CONN_008");

  // The connect, disconnect and reconnect commands name their argument "id", while the runtime
  // queries use "connectionId", so the key object above does not fit here.
  EXPECT_TRUE(ipc.ok("connections_connect", {{"id", id}}).is_null());
  EXPECT_EQ(ipc.ok("connections_is_healthy", key), true);
  EXPECT_EQ(ipc.ok("connections_runtime_state", key), "connected");
  Json info = ipc.ok("connections_runtime_info", key);
  EXPECT_EQ(info["connectionId"], id);
  EXPECT_EQ(info["state"], "connected");
  EXPECT_TRUE(info.contains("leaseExpiry"));
  // Optional members are left out when they have no value; they are not sent as null.
  EXPECT_FALSE(info.contains("errorMessage"));
  EXPECT_FALSE(info.contains("lastPing"));
  EXPECT_FALSE(info.contains("nextRetryAt"));
  EXPECT_TRUE(info["createdAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(ipc.ok("connections_list_runtime_info")[id]["state"], "connected");
  // The bound is a minimum, so further status events for this id do not break the test.
  EXPECT_GE(status_events(id), 2);  // connecting, connected
  EXPECT_TRUE(ipc.ok("connections_get", {{"id", id}}).contains("lastConnected"));
  EXPECT_EQ(runtime().connected_ids(), std::vector<std::string>{id});

  // Null now means that SQLite has no current schema. Before the connect the same command failed
  // with CONN_008, so a caller can tell the two cases apart.
  EXPECT_TRUE(ipc.ok("connections_current_schema", key).is_null());
  // ok() is the whole check here: the command has to succeed once connected, and its value is left
  // open.
  ipc.ok("connections_current_database", key);
  EXPECT_TRUE(ipc.ok("connections_server_version", key).is_null());  // no command-line tools for SQLite

  // A second connect of a live connection changes nothing.
  ipc.ok("connections_connect", {{"id", id}, {"password", "kept"}});
  EXPECT_EQ(runtime().connected_ids().size(), 1u);

  EXPECT_TRUE(ipc.ok("connections_disconnect", {{"id", id}}).is_null());
  EXPECT_EQ(ipc.ok("connections_is_healthy", key), false);
  EXPECT_EQ(ipc.ok("connections_runtime_state", key), "disconnected");
  EXPECT_EQ(ipc.ok("connections_runtime_info", key)["state"], "disconnected");
  // Disconnecting keeps the runtime record. The id stays in the list with state "disconnected" and
  // does not fall back to "idle".
  EXPECT_TRUE(ipc.ok("connections_list_runtime_info").contains(id));

  EXPECT_TRUE(ipc.ok("connections_reconnect", {{"id", id}}).is_null());
  EXPECT_EQ(ipc.ok("connections_runtime_state", key), "connected");
  // Reconnecting a connection that is already live must leave one entry for the id, not a second
  // one beside the first.
  ipc.ok("connections_reconnect", {{"id", id}});
  EXPECT_EQ(runtime().connected_ids(), std::vector<std::string>{id});

  // Deactivation leaves the live connection alone.
  ipc.ok("connections_deactivate", {{"id", id}});
  EXPECT_EQ(ipc.ok("connections_get", {{"id", id}})["status"], "inactive");
  // connected_ids() leaves out an inactive connection even though it is still open and healthy, so
  // an empty result does not prove that nothing is open.
  EXPECT_TRUE(runtime().connected_ids().empty());
  EXPECT_EQ(ipc.ok("connections_is_healthy", key), true);
  ipc.ok("connections_activate", {{"id", id}});
  EXPECT_EQ(ipc.ok("connections_get", {{"id", id}})["status"], "active");

  // Connecting needs a saved record, so an unknown id fails with RES_001. The commands checked
  // after this loop accept unknown ids and answer null.
  for (const char* cmd : {"connections_connect", "connections_reconnect"}) {
    Json e = ipc.err(cmd, {{"id", "no-such-id"}});
    EXPECT_EQ(e["code"], "RES_001") << cmd;
    EXPECT_EQ(e["message"], "Resource not found") << cmd;
  }
  EXPECT_TRUE(ipc.ok("connections_activate", {{"id", "no-such-id"}}).is_null());
  EXPECT_TRUE(ipc.ok("connections_server_version", {{"connectionId", "no-such-id"}}).is_null());
  EXPECT_TRUE(ipc.ok("connections_set_runtime_password", {{"id", id}, {"password", ""}}).is_null());
  EXPECT_TRUE(ipc.ok("connections_set_runtime_password", {{"id", id}, {"password", nullptr}}).is_null());
  EXPECT_TRUE(ipc.ok("ssh_host_key_respond", {{"requestId", "nobody"}, {"trusted", true}}).is_null());
  // Arguments of the wrong type never reach the service.
  EXPECT_TRUE(ipc.err("connections_connect", {{"id", 5}}).is_string());
  // The "trusted" member is missing. Errors in the arguments come back as a plain string, whereas
  // errors raised further in are objects with a code and a message.
  EXPECT_TRUE(ipc.err("ssh_host_key_respond", {{"requestId", "x"}}).is_string());
}

TEST_F(RuntimeCommandsTest, TestsRegisterUnderTheirOwnKeys) {
  // Validation first: nothing reaches the pool.
  Json pg = {{"name", "pg"}, {"type", "postgresql"}, {"config", {{"type", "postgresql"}, {"host", "  "}}}};
  // A host made of blanks counts as missing. The absence of status events for the key shows that
  // the refusal came before the test changed any state.
  Json e = ipc.err("connections_test", {{"request", pg}, {"testId", "test_blank"}});
  EXPECT_EQ(e["code"], "VALID_006");
  EXPECT_EQ(e["message"], "Host is required");
  EXPECT_EQ(status_events("test_blank"), 0);

  // The kinds with no validator are not checked for a host: they reach the factory, which has no
  // provider for them.
  for (const char* kind : {"cassandra", "elasticsearch", "neo4j", "dynamodb", "influxdb"}) {
    Json bare = {{"name", "n"}, {"type", kind}, {"config", {{"type", kind}}}};
    Json refused = ipc.err("connections_test", {{"request", bare}, {"testId", std::string("test_bare_") + kind}});
    EXPECT_EQ(refused["code"], "SCHEMA_011") << kind;
    EXPECT_EQ(refused["message"], std::string("Database type '") + kind + "' is not yet supported") << kind;
  }

  // A kind without a provider fails in the factory; the record stays in state error.
  Json cassandra = {{"name", "c"}, {"type", "cassandra"}, {"config", {{"type", "cassandra"}, {"host", "h"}}}};
  e = ipc.err("connections_test", {{"request", cassandra}, {"testId", "test_kind"}});
  EXPECT_EQ(e["code"], "SCHEMA_011");
  EXPECT_EQ(ipc.ok("connections_runtime_state", {{"connectionId", "test_kind"}}), "error");

  EXPECT_EQ(ipc.ok("connections_test", {{"request", sqlite_request("t1")}, {"testId", "test_one"}}), true);
  // The request may also come as an array of its three members.
  Json as_array = Json::array({"t0", "sqlite", sqlite_request("t0")["config"]});
  EXPECT_EQ(ipc.ok("connections_test", {{"request", as_array}}), true);
  Json list = ipc.ok("connections_list_runtime_info");
  // A successful test closes its connection but leaves its record behind, in state "disconnected".
  // A failed one stays in state "error", as checked above.
  EXPECT_EQ(list["test_one"]["state"], "disconnected");

  // Without a test id every test gets a fresh "test_" key.
  auto test_keys = [&] {
    int n = 0;
    const Json all = ipc.ok("connections_list_runtime_info");
    // rfind with position 0 can match only at the start of the key, so this is a prefix test.
    for (auto it = all.begin(); it != all.end(); ++it) n += it.key().rfind("test_", 0) == 0 ? 1 : 0;
    return n;
  };
  // The tests above have left records of their own, so the check is on the difference and not on
  // an absolute number.
  const int before = test_keys();
  ipc.ok("connections_test", {{"request", sqlite_request("t2")}});
  ipc.ok("connections_test", {{"request", sqlite_request("t3")}});
  EXPECT_EQ(test_keys(), before + 2);

  // A test or a cancel given a real connection's id never touches that connection.
  const std::string id = create_sqlite("real");
  ipc.ok("connections_connect", {{"id", id}});
  // The id lacks the "test_" prefix, so the test is filed under "test_" plus the id. The real
  // connection keeps its own key and stays healthy.
  EXPECT_EQ(ipc.ok("connections_test", {{"request", sqlite_request("t4")}, {"testId", id}}), true);
  EXPECT_TRUE(ipc.ok("connections_cancel_test", {{"testId", id}}).is_null());
  EXPECT_EQ(ipc.ok("connections_is_healthy", {{"connectionId", id}}), true);
  EXPECT_EQ(ipc.ok("connections_runtime_state", {{"connectionId", "test_" + id}}), "disconnected");
  // Cancelling a key that has no running test is accepted silently.
  EXPECT_TRUE(ipc.ok("connections_cancel_test", {{"testId", "test_nothing"}}).is_null());

  // The stored-secrets variant with an unknown connection tests the request as sent.
  EXPECT_EQ(ipc.ok("connections_test_config", {{"data", sqlite_request("t5")}, {"connectionId", "missing"}}), true);
  EXPECT_EQ(ipc.ok("connections_test_config", {{"data", sqlite_request("t6")}, {"connectionId", id}}), true);
}

// Builds a PostgreSQL form that goes through an SSH tunnel on the loopback address, where only the
// port varies. The tests using it end at the SSH step, so the database host does not have to
// exist.
Json tunnelled_pg(std::uint16_t ssh_port) {
  return {{"name", "pg"},
          {"type", "postgresql"},
          {"config",
           {{"type", "postgresql"},
            {"host", "db.internal"},
            {"port", 5432},
            {"database", "app"},
            {"sshTunnel",
             {{"enabled", true},
              {"host", "127.0.0.1"},
              {"port", ssh_port},
              {"username", "u"},
              {"authMethod", "password"},
              {"password", "pw"}}}}}};
}

TEST_F(RuntimeCommandsTest, SilentSshPeerHitsTheHandshakeDeadline) {
  SilentPeer peer;
  TunnelTimings timings;
  // Short enough to end the call well within the 20-second wait below. The timings have to be set
  // before the test command starts.
  timings.handshake = std::chrono::milliseconds(500);
  runtime().set_tunnel_timings(timings);
  // Runs on its own thread so that a hang shows up as a failed wait. The future is declared after
  // the peer and so is destroyed first; its destructor waits for the task, which still uses the
  // peer.
  auto answer = std::async(std::launch::async, [&] {
    return ipc.call("connections_test", {{"request", tunnelled_pg(peer.port())}, {"testId", "test_silent"}});
  });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the test hung";
  IpcAnswer a = answer.get();
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "SSH_001");
  // Compares the start of the message only. The reason that follows "failed: " is left open.
  EXPECT_EQ(a.value["message"].get<std::string>().rfind("SSH connect to 127.0.0.1:" + std::to_string(peer.port()) +
                                                            " failed: ",
                                                        0),
            0u)
      << a.value.dump();
}

TEST_F(RuntimeCommandsTest, TestInPreparationCanBeCancelled) {
  SilentPeer peer;
  TunnelTimings timings;
  // Far longer than the 20-second wait below, so an answer within that wait comes from the cancel
  // and not from the deadline.
  timings.handshake = std::chrono::minutes(5);
  runtime().set_tunnel_timings(timings);
  auto answer = std::async(std::launch::async, [&] {
    return ipc.call("connections_test", {{"request", tunnelled_pg(peer.port())}, {"testId", "test_cancel"}});
  });
  // Gives the command time to register its key and reach the handshake, because a cancel for a key
  // that is not there yet also answers null.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(ipc.ok("connections_cancel_test", {{"testId", "test_cancel"}}).is_null());
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the cancel did not stop the test";
  IpcAnswer a = answer.get();
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["message"], "SSH tunnel setup was cancelled");
}

TEST_F(RuntimeCommandsTest, RefusedSshPortNamesTheConfiguredHost) {
  std::uint16_t port;
  {
    SilentPeer closed;  // bound, then closed: nothing listens there any more
    // Copied out of the inner scope, since the peer is gone when the request is built. Holding the
    // peer open would turn the refusal into a handshake that waits.
    port = closed.port();
  }
  Json e = ipc.err("connections_test", {{"request", tunnelled_pg(port)}});
  EXPECT_EQ(e["code"], "SSH_001");
  EXPECT_EQ(e["message"].get<std::string>().rfind("SSH connect to 127.0.0.1:" + std::to_string(port) + " failed: ", 0),
            0u);
}

TEST(SecretRedactionTest, WireClientTextsLoseTheirSecrets) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  };
  // The second case takes its secret from the URL, where the password is still percent-encoded,
  // and the text quotes it in that form. The third lists no secrets, yet the password in the URL
  // is masked, so the URL's shape alone is enough. The last shows that a two-character secret is
  // not replaced, which keeps ordinary words intact.
  const std::vector<Case> cases = {
      {"password authentication failed for s3cret", {"s3cret"}, "password authentication failed for ***"},
      {"invalid URI postgresql://u:p%40ss@h/db here", url_secrets("postgresql://u:p%40ss@h/db"),
       "invalid URI postgresql://u:***@h/db here"},
      {"bad option in postgresql://u:pw123@h/db?sslpassword=k3y1", {}, "bad option in postgresql://u:***@h/db?sslpassword=k3y1"},
      {"short ab stays", {"ab"}, "short ab stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text, c.secrets), c.expected) << c.text;
  // The list must also hold the decoded forms, because a message may quote either: %40 becomes "@"
  // and gives "p@ss", %3D becomes "=" and gives "k=y".
  auto secrets = url_secrets("postgresql://u:p%40ss@h/db?sslpassword=k%3Dy&x=1");
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "p@ss"), secrets.end());
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "k=y"), secrets.end());

  // Stands in for a client library that repeats the whole connection string, password included, in
  // its error.
  ProviderFactory failing = [](const CreateProviderRequest& r) -> ProviderHandle {
    throw make_app_error(ErrorCode::CONN_001, "Invalid connection string: " + r.target);
  };
  CreateProviderRequest request;
  request.target = "postgresql://u:topsecret@h:5432/db";
  try {
    redacting_provider_factory(failing)(request);
    // Reached only if the wrapper swallowed the error. The wrapper has to pass the failure on as
    // an AppError with a cleaned message.
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message().find("topsecret"), std::string::npos) << e.message();
  }
}

TEST(TestPoolKeyTest, KeysAreNamespaced) {
  // A key that already has the prefix is kept as it is, so applying the rule twice does not give
  // "test_test_abc".
  EXPECT_EQ(test_pool_key(std::string("test_abc")), "test_abc");
  EXPECT_EQ(test_pool_key(std::string("abc")), "test_abc");
  std::string made = test_pool_key(std::nullopt);
  // Five characters for "test_" and 36 for the generated part.
  EXPECT_EQ(made.size(), 41u);
  EXPECT_EQ(made.rfind("test_", 0), 0u);
}

}  // namespace
}  // namespace qv::test
