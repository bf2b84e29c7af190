// The driver client against a scripted wire peer: hello decides transactions, commands reach the
// peer as built, and failing replies and write errors come back as errors.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "domain/database/result_ceiling.hpp"
#include "providers/database/mongodb/command/shell_command.hpp"
#include "providers/database/mongodb/provider/mongo_client.hpp"
#include "providers/database/mongodb/provider/mongo_commands.hpp"
#include "providers/database/mongodb/provider/mongo_results.hpp"
#include "support/test_servers.hpp"
#include "wire_peer.hpp"


namespace qv::mongo {
namespace {

std::string failure_of(MongoClient& client, const std::string& statement) {
  try {
    client.run_command_checked("app", build_command_document(parse_shell_command(statement)));
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "(no error)";
}

TEST(MongoClientWire, HelloDecidesTransactions) {
  QV_REQUIRE_MOCKUPDB();
  struct Case {
    const char* mode;
    bool transactions;
  };
  for (const Case c : {Case{"standalone", false}, Case{"replset", true}, Case{"mongos", true}}) {
    WirePeer peer(c.mode);
    ASSERT_GT(peer.port(), 0) << c.mode;
    auto client = MongoClient::open({peer.uri()});
    EXPECT_EQ(client->default_database(), "app");
    EXPECT_EQ(hello_supports_transactions(run_hello(*client)), c.transactions) << c.mode;
  }
}

TEST(MongoClientWire, CommandsRepliesAndWriteErrors) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("standalone");
  ASSERT_GT(peer.port(), 0);
  auto client = MongoClient::open({peer.uri()});

  const BsonDoc reply = client->run_command_checked(
      "app", build_command_document(parse_shell_command("db.users.insertMany([{a: 1}, {a: NumberLong(2)}])")));
  EXPECT_EQ(affected_count(parse_shell_command("db.users.insertOne({})"), reply), 2);
  const std::string sent = peer.received("\"insert\"");
  EXPECT_NE(sent.find(R"("insert": "users", "documents": [{"a": {"$numberInt": "1"}}, {"a": {"$numberLong": "2"}}])"),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find(R"("$db": "app")"), std::string::npos) << sent;

  EXPECT_EQ(failure_of(*client, "db.runCommand({boom: 1})"),
            "QUERY_001 MongoDB command error: no such command: boom");
  EXPECT_EQ(failure_of(*client, "db.dupes.insertOne({_id: 1})"),
            "QUERY_004 MongoDB write failed: E11000 duplicate key error");
}

TEST(MongoClientWire, UnreachableServerIsALostConnection) {
  auto client = MongoClient::open(
      {"mongodb://127.0.0.1:1/app?serverSelectionTimeoutMS=300&connectTimeoutMS=300",
       std::chrono::milliseconds(300)});
  try {
    client->run_command_checked("admin", build_command_document(parse_shell_command("db.runCommand({ping: 1})")));
    ADD_FAILURE() << "a command reached a closed port";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CONN_011") << e.message();
  }
  try {
    MongoClient::open({"postgres://user:hunter2@host/db"});
    ADD_FAILURE() << "a wrong scheme was accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CONN_001");
    EXPECT_EQ(e.message().find("hunter2"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace qv::mongo

namespace qv::mongo {
namespace {

std::string cells(const ResultRow& row) {
  std::string out;
  for (const Json& cell : row) out += (out.empty() ? "" : " ") + cell.dump();
  return out;
}

std::string names(const QueryResult& result) {
  std::string out;
  for (const ColumnDescriptor& c : result.columns) out += (out.empty() ? "" : ",") + c.name;
  return out;
}

TEST(MongoReadWire, ReadsFollowCursorsAndConvertReplies) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("standalone");
  ASSERT_GT(peer.port(), 0);
  auto client = MongoClient::open({peer.uri()});

  const QueryResult found = read_shell_statement(*client, "app", "db.items.find()");
  EXPECT_EQ(names(found), "_id,Zeta,a,b,c");
  ASSERT_EQ(found.rows.size(), 3u);
  EXPECT_EQ(cells(found.rows[0]), R"({"$numberInt":"1"} null null {"$numberInt":"1"} null)");
  EXPECT_EQ(cells(found.rows[2]),
            R"({"$oid":"64b7f0c2a1b2c3d4e5f60718"} {"$numberDouble":"1.5"} null null null)");
  EXPECT_TRUE(found.columns[0].primary_key);
  EXPECT_EQ(found.columns[0].editability, Editability::Readonly);
  EXPECT_TRUE(found.warnings.empty());
  EXPECT_NE(peer.received("\"getMore\"").find(R"("getMore": {"$numberLong": "42"}, "collection": "items", "batchSize": {"$numberLong": "1000"})"),
            std::string::npos);

  const QueryResult counted = read_shell_statement(*client, "app", "db.items.count()");
  EXPECT_EQ(names(counted), "count");
  EXPECT_EQ(cells(counted.rows.at(0)), "3");
  const QueryResult distinct = read_shell_statement(*client, "app", "db.items.distinct('a')");
  EXPECT_EQ(names(distinct), "a");
  ASSERT_EQ(distinct.rows.size(), 3u);
  EXPECT_EQ(cells(distinct.rows[0]) + "|" + cells(distinct.rows[1]) + "|" + cells(distinct.rows[2]),
            R"({"$numberInt":"1"}|"x"|null)");
  const QueryResult databases = read_shell_statement(*client, "app", "show dbs");
  EXPECT_EQ(names(databases), "database");
  ASSERT_EQ(databases.rows.size(), 1u);
  EXPECT_EQ(cells(databases.rows[0]), "\"app\"");
  const QueryResult collections = read_shell_statement(*client, "app", "show collections");
  EXPECT_EQ(collections.rows.size(), 2u);
}

// A cut read says so and closes its cursor. It counts what it holds: its 10,000 documents of one
// small integer are some 140 KB of BSON but megabytes as rows of values and their text, so a
// ceiling well past twice their BSON ends the read (the cursor closed), and one past what the
// rows hold keeps them all.
TEST(MongoReadWire, ACutReadSaysSoAndClosesTheCursorAndCountsItsDocumentsAsHeld) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("standalone");
  ASSERT_GT(peer.port(), 0);
  auto client = MongoClient::open({peer.uri()});
  const QueryResult result = read_shell_statement(*client, "app", "db.many.find()");
  EXPECT_EQ(result.rows.size(), kMaxReadDocuments);
  EXPECT_EQ(result.total_rows, kMaxReadDocuments);
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_EQ(result.warnings[0], truncated_read_warning());
  EXPECT_NE(peer.received("\"killCursors\"").find(R"("killCursors": "many", "cursors": [{"$numberLong": "77"}])"),
            std::string::npos);
  std::uint64_t rows_bytes = 0;
  for (const ResultRow& row : result.rows) rows_bytes += result_row_bytes(row);
  ASSERT_GT(rows_bytes, std::uint64_t{1000000});
  peer.drain();

  ReadContext tight;
  tight.max_bytes = 1000000;
  try {
    read_shell_statement(*client, "app", "db.many.find()", tight);
    ADD_FAILURE() << "read past the ceiling";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_001");
    EXPECT_NE(e.message().find("The result passed 1000000 bytes"), std::string::npos) << e.message();
  }
  EXPECT_NE(peer.received("\"killCursors\"").find(R"("cursors": [{"$numberLong": "77"}])"), std::string::npos);

  ReadContext roomy;
  roomy.max_bytes = 4 * rows_bytes;
  EXPECT_EQ(read_shell_statement(*client, "app", "db.many.find()", roomy).rows.size(), kMaxReadDocuments);
}

TEST(MongoReadWire, WritesAreRefusedBeforeAnythingIsSent) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("standalone");
  ASSERT_GT(peer.port(), 0);
  auto client = MongoClient::open({peer.uri()});
  for (const char* statement :
       {"db.users.insertOne({a: 1})", "db.users.deleteMany({})", "db.users.drop()",
        "db.runCommand({ping: 1})", "db.users.aggregate([{$out: 'x'}])",
        "db.users.findOneAndDelete({})", "db.dropDatabase()"}) {
    try {
      read_shell_statement(*client, "app", statement);
      ADD_FAILURE() << statement;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "QUERY_001") << statement;
    }
  }
  // The next command the peer sees is this ping: none of the writes reached it.
  client->run_command_checked("app", build_command_document(parse_shell_command("db.runCommand({ping: 1})")));
  const std::string next = peer.next_line();
  EXPECT_NE(next.find("\"ping\""), std::string::npos) << next;
}

}  // namespace
}  // namespace qv::mongo

namespace qv::mongo {
namespace {

TEST(MongoWriteWire, CountsAndWriteErrors) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("replset");
  ASSERT_GT(peer.port(), 0);
  auto client = MongoClient::open({peer.uri()});
  EXPECT_EQ(write_shell_statement(*client, "app", "db.users.insertMany([{a: 1}, {a: 2}])"), 2);
  try {
    write_shell_statement(*client, "app", "db.dupes.insertOne({_id: 1})");
    ADD_FAILURE() << "a duplicate key passed as a success";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_004");
    EXPECT_EQ(e.message(), "MongoDB write failed: E11000 duplicate key error");
  }
  try {
    write_shell_statement(*client, "app", "db.users.find()");
    ADD_FAILURE() << "a find ran as a write";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Unexpected command type for affected rows");
  }
}

}  // namespace
}  // namespace qv::mongo
