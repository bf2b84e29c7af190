// The MongoDB provider through the dispatcher against a scripted wire peer: connecting, reads
// with canonical cells, writes with counts and a duplicate key, the catalogue, and forks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "wire_peer.hpp"

namespace qv::mongo {
namespace {

using qv::test::IpcHarness;

// Creating a connection and opening it are separate commands, so both run here and callers can use
// the returned id at once. The URI points at the peer, which therefore has to outlive every later
// call made with this id.
std::string connect(IpcHarness& ipc, const WirePeer& peer) {
  const Json form = {{"name", "mongo"},
                     {"type", "mongodb"},
                     {"config", {{"type", "mongodb"}, {"connectionString", peer.uri()}}}};
  std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  return id;
}

// This goes through `ipc.ok`, so it suits only statements that are expected to succeed; the tests
// that expect a refusal call `ipc.err` themselves.
Json run(IpcHarness& ipc, const std::string& id, const std::string& statement) {
  return ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", statement}});
}

// The project's own wire mock announces no sessions support: reads run without an explicit session.
TEST(MongoDbIpc, ReadsOnAServerWithoutSessions) {
  std::string host, port;
  QV_REQUIRE_SERVER(host, "QV_TEST_MONGO_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_MONGO_PORT");
  IpcHarness ipc;
  // There is no `WirePeer` to hand to `connect` here, so the form is built from the host and port
  // read above. The URI limits socket waits to 3000 ms, so a silent server ends in an error rather
  // than a hang.
  const Json form = {{"name", "mock"},
                     {"type", "mongodb"},
                     {"config",
                      {{"type", "mongodb"},
                       {"connectionString", "mongodb://" + host + ":" + port + "/probe?socketTimeoutMS=3000"}}}};
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  Json found = run(ipc, id, "db.items.find()");
  ASSERT_EQ(found["rows"].size(), 2u) << found.dump();
  std::vector<std::string> names;
  for (const auto& c : found["columns"]) names.push_back(c["name"]);
  // Only the presence of the column is checked, not its position, and "alice" is looked for in the
  // serialised answer, so its row and cell are left open.
  EXPECT_NE(std::find(names.begin(), names.end(), "name"), names.end()) << found.dump();
  EXPECT_NE(found.dump().find("alice"), std::string::npos) << found.dump();
}

TEST(MongoDbIpc, ReadsWritesAndTheCatalogueOnAStandaloneServer) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("standalone");
  ASSERT_GT(peer.port(), 0);
  IpcHarness ipc;
  const std::string id = connect(ipc, peer);

  Json found = run(ipc, id, "db.items.find()");
  ASSERT_EQ(found["rows"].size(), 3u) << found.dump();
  std::vector<std::string> names;
  for (const auto& c : found["columns"]) names.push_back(c["name"]);
  // Vector equality makes the order part of the check. `_id` comes first as a special case, then
  // the rest in byte order: capital Z sorts before a, but a plain byte sort would also have put
  // Zeta ahead of `_id`.
  EXPECT_EQ(names, (std::vector<std::string>{"_id", "Zeta", "a", "b", "c"}));
  // Cells keep their BSON type as extended JSON with the number as a string, so the id is not a
  // bare 1. The same column holds an ObjectId in the third row, so one column may mix types.
  EXPECT_EQ(found["rows"][0][0], Json({{"$numberInt", "1"}})) << found.dump();
  EXPECT_EQ(found["rows"][2][0], Json({{"$oid", "64b7f0c2a1b2c3d4e5f60718"}}));
  EXPECT_EQ(found["rows"][2][1], Json({{"$numberDouble", "1.5"}}));

  Json counted = run(ipc, id, "db.items.count()");
  // A count comes back as a plain number, unlike the wrapped cells of a find, and agrees with the
  // three rows read above.
  EXPECT_EQ(counted["rows"][0][0], 3) << counted.dump();
  Json distinct = run(ipc, id, "db.items.distinct('a')");
  ASSERT_EQ(distinct["rows"].size(), 3u) << distinct.dump();
  EXPECT_EQ(distinct["rows"][1][0], "x");
  Json dbs = run(ipc, id, "show dbs");
  ASSERT_EQ(dbs["rows"].size(), 1u) << dbs.dump();
  EXPECT_EQ(dbs["rows"][0][0], "app");

  // A cut read says so.
  Json many = run(ipc, id, "db.many.find()");
  // The statement has no limit of its own, so the cut at 10000 rows comes from the read path.
  EXPECT_EQ(many["rows"].size(), 10000u);
  EXPECT_NE(many.dump().find("10000"), std::string::npos);

  Json inserted = run(ipc, id, "db.users.insertMany([{a: 1}, {a: 2}])");
  EXPECT_NE(inserted.dump().find('2'), std::string::npos) << inserted.dump();
  // `ipc.err` is needed because the write has to fail; the server's own E11000 text must reach the
  // caller, not just a general failure.
  Json refused = ipc.err("db_queries_execute", {{"connectionId", id}, {"query", "db.dupes.insertOne({_id: 1})"}});
  EXPECT_NE(refused.dump().find("E11000 duplicate key"), std::string::npos) << refused.dump();

  Json tables = ipc.ok("tables_list", {{"connectionId", id}, {"database", "app"}});
  // The list holds exactly these two collections although `users` and `dupes` were addressed
  // above, because the peer's catalogue is scripted. The size is asserted first so that the
  // indexing below has entries to read.
  ASSERT_EQ(tables.size(), 2u) << tables.dump();
  EXPECT_EQ(tables[0]["name"], "items");
  EXPECT_EQ(tables[1]["name"], "many");
  Json databases = ipc.ok("databases_list", {{"connectionId", id}});
  // This command answers a bare array of names, whereas `show dbs` answers rows; both have to name
  // the same single database.
  EXPECT_EQ(databases, Json::array({"app"})) << databases.dump();
}

TEST(MongoDbIpc, TransactionsNeedAReplicaSet) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("standalone");
  ASSERT_GT(peer.port(), 0);
  IpcHarness ipc;
  const std::string id = connect(ipc, peer);
  // A session is created, then bound to the connection, and only then asked for a transaction.
  // With the first two steps succeeding, the refusal belongs to the begin itself and not to a
  // later statement.
  ipc.ok("sessions_create", {{"sessionId", "s"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "s"}, {"connectionId", id}});
  Json refused = ipc.err("sessions_begin_transaction", {{"sessionId", "s"}});
  EXPECT_NE(refused.dump().find("replica set"), std::string::npos) << refused.dump();
}

// A session's read past the ceiling of one answer is refused with its error; the session goes on.
TEST(MongoDbIpc, ASessionReadPastTheCeilingAnswersItsErrorAndTheSessionGoesOn) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("standalone");
  ASSERT_GT(peer.port(), 0);
  IpcHarness ipc;
  const std::string id = connect(ipc, peer);
  // Setting values are passed as strings, even for a number and a boolean. The automatic limit is
  // switched off so that the unlimited read of `many` runs into the byte ceiling instead of being
  // shortened by a row limit.
  ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "65536"}});
  ipc.ok("settings_set", {{"key", "auto_limit.enabled"}, {"value", "false"}});
  ipc.ok("sessions_create", {{"sessionId", "s"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "s"}, {"connectionId", id}});
  // Both commands share one session, so the second begins on a session that has already seen a
  // refusal and a successful read. The trace names the command in any failure message.
  for (const char* command : {"sessions_execute_query", "sessions_execute_query_transactional"}) {
    SCOPED_TRACE(command);
    Json refused = ipc.err(command, {{"sessionId", "s"}, {"query", "db.many.find()"}});
    EXPECT_EQ(refused["code"], "QUERY_001") << refused.dump();
    EXPECT_NE(refused["message"].get<std::string>().find("setting query.max_result_bytes"), std::string::npos)
        << refused.dump();
    // The follow-up uses the same command and session straight after the refusal; the three small
    // documents fit under the 65536 bytes.
    Json next = ipc.ok(command, {{"sessionId", "s"}, {"query", "db.items.find()"}});
    EXPECT_EQ(next["rows"].size(), 3u) << next.dump();
  }
}

}  // namespace
namespace {

// The wire peer answers hello but never the login: the test must still answer, within the
// connect time-out, and the process goes on serving.
TEST(MongoDbIpc, AConnectionTestWithAPasswordAnswersWithinItsTimeOut) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("standalone");
  ASSERT_GT(peer.port(), 0);
  IpcHarness ipc;
  const Json request = {{"name", "m"},
                        {"type", "mongodb"},
                        {"config",
                         {{"type", "mongodb"},
                          {"host", "127.0.0.1"},
                          {"port", peer.port()},
                          {"database", "app"},
                          {"directConnection", true},
                          {"auth", {{"type", "password"}, {"username", "u"}, {"password", "secret-pw"}}}}}};
  // The peer never answers the login: only the connect time-out can end the test.
  Json e = ipc.err("connections_test", {{"request", request}});
  EXPECT_EQ(e["code"], "CONN_001") << e.dump();
  // The whole serialised error is searched, so the password may not appear in any field, nested
  // ones included.
  EXPECT_EQ(e.dump().find("secret-pw"), std::string::npos);
  // This form carries no `auth` block, so the test can succeed against the very peer that left the
  // login unanswered.
  const Json open = {{"name", "m"},
                     {"type", "mongodb"},
                     {"config", {{"type", "mongodb"}, {"connectionString", peer.uri()}}}};
  EXPECT_EQ(ipc.ok("connections_test", {{"request", open}}), true);
}

}  // namespace
}  // namespace qv::mongo
