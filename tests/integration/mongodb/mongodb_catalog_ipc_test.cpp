// The MongoDB provider's transactions and catalogue through the dispatcher against a scripted wire
// peer that keeps a few databases in memory: sessions with begin, insert, commit and rollback;
// databases with their statistics, creation and renaming; collections with sizes and counts; the
// inferred structure of a collection and its indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "providers/database/mongodb/provider/mongodb_provider.hpp"
#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "wire_peer.hpp"

namespace qv::mongo {
namespace {

using qv::test::find_named;
using qv::test::IpcHarness;

constexpr const char* kMock = "catalog_mock.py";

std::string connect(IpcHarness& ipc, const WirePeer& peer) {
  const Json form = {{"name", "mongo"},
                     {"type", "mongodb"},
                     {"config", {{"type", "mongodb"}, {"connectionString", peer.uri()}}}};
  std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  return id;
}

// Every command line the peer received up to and including the first that holds `needle`.
std::vector<std::string> received_until(WirePeer& peer, const std::string& needle) {
  std::vector<std::string> out;
  for (int i = 0; i < 200; ++i) {
    const std::string line = peer.next_line();
    if (line.empty()) break;
    if (line.rfind("RECV ", 0) != 0) continue;
    out.push_back(line);
    if (line.find(needle) != std::string::npos) break;
  }
  return out;
}

// Marks a point in the peer's output: a listing of a database named `marker`.
std::vector<std::string> received_before_marker(IpcHarness& ipc, WirePeer& peer, const std::string& id,
                                                const std::string& marker) {
  ipc.ok("tables_list", {{"connectionId", id}, {"database", marker}});
  return received_until(peer, "\"$db\": \"" + marker + "\"");
}

bool any_holds(const std::vector<std::string>& lines, const std::string& needle) {
  for (const std::string& line : lines) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item.is_string() ? item.get<std::string>() : item["name"].get<std::string>());
  return out;
}

template <typename F>
std::string error_code_of(F&& call) {
  try {
    call();
  } catch (const AppError& e) {
    return e.code();
  }
  return "(no error)";
}

Json session_run(IpcHarness& ipc, const std::string& statement) {
  return ipc.ok("sessions_execute_query", {{"sessionId", "s"}, {"query", statement}});
}

Json plain_run(IpcHarness& ipc, const std::string& id, const std::string& statement) {
  return ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", statement}});
}

TEST(MongoDbCatalogIpc, StandaloneServersRefuseTransactionsBeforeAnythingIsSent) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("standalone", kMock);
  ASSERT_GT(peer.port(), 0);
  IpcHarness ipc;
  const std::string id = connect(ipc, peer);
  ipc.ok("sessions_create", {{"sessionId", "s"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "s"}, {"connectionId", id}});
  const Json refused = ipc.err("sessions_begin_transaction", {{"sessionId", "s"}});
  EXPECT_EQ(refused["code"], "RES_003") << refused.dump();
  EXPECT_EQ(refused["message"],
            "Transactions require a MongoDB replica set or sharded cluster. Standalone instances do not support "
            "transactions.");
  EXPECT_FALSE(ipc.ok("sessions_is_in_transaction", {{"sessionId", "s"}}).get<bool>());
  EXPECT_FALSE(any_holds(received_before_marker(ipc, peer, id, "marker"), "txnNumber"));
}

// Replica sets and mongos routers both run the session's transaction.
TEST(MongoDbCatalogIpc, SessionTransactionsCommitAndRollBack) {
  QV_REQUIRE_MOCKUPDB();
  for (const char* mode : {"replset", "mongos"}) {
    SCOPED_TRACE(mode);
    WirePeer peer(mode, kMock);
    ASSERT_GT(peer.port(), 0);
    IpcHarness ipc;
    const std::string id = connect(ipc, peer);
    ipc.ok("sessions_create", {{"sessionId", "s"}});
    ipc.ok("sessions_set_connection", {{"sessionId", "s"}, {"connectionId", id}});

    ipc.ok("sessions_begin_transaction", {{"sessionId", "s"}});
    EXPECT_TRUE(ipc.ok("sessions_is_in_transaction", {{"sessionId", "s"}}).get<bool>());
    EXPECT_EQ(session_run(ipc, "db.txn.insertOne({a: 1})")["totalRows"], 1);
    const std::string insert = peer.received("\"insert\": \"txn\"");
    for (const char* part : {"\"lsid\"", "\"txnNumber\"", "\"startTransaction\": true", "\"autocommit\": false"}) {
      EXPECT_NE(insert.find(part), std::string::npos) << part << " in " << insert;
    }
    // The transaction reads its own write; a read outside it does not see it yet.
    EXPECT_EQ(session_run(ipc, "db.txn.find()")["rows"].size(), 1u);
    const std::string find = peer.received("\"find\": \"txn\"");
    EXPECT_NE(find.find("\"autocommit\": false"), std::string::npos) << find;
    EXPECT_EQ(find.find("startTransaction"), std::string::npos) << find;
    // A stream of the session's own connection reads inside the transaction too.
    ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                         {"query", "db.txn.find().limit(5)"},
                                         {"options", {{"queryId", "in-tx"}, {"sessionId", "s"}}},
                                         {"onEvent", 7}});
    std::size_t streamed = 0;
    for (const Json& m : ipc.host->channel_messages(7)) {
      if (m["type"] == "rows") streamed += m["data"]["rows"].size();
    }
    EXPECT_EQ(streamed, 1u);
    const std::string streamed_find = peer.received("\"find\": \"txn\"");
    EXPECT_NE(streamed_find.find("\"autocommit\": false"), std::string::npos) << streamed_find;
    // The catalogue never joins the transaction.
    ipc.ok("tables_list", {{"connectionId", id}, {"database", "app"}});
    const std::string listing = peer.received("\"listCollections\"");
    EXPECT_EQ(listing.find("txnNumber"), std::string::npos) << listing;

    ipc.ok("sessions_commit_transaction", {{"sessionId", "s"}});
    const std::string commit = peer.received("\"commitTransaction\"");
    EXPECT_NE(commit.find("\"autocommit\": false"), std::string::npos) << commit;
    EXPECT_NE(commit.find("\"$db\": \"admin\""), std::string::npos) << commit;
    EXPECT_FALSE(ipc.ok("sessions_is_in_transaction", {{"sessionId", "s"}}).get<bool>());
    EXPECT_EQ(plain_run(ipc, id, "db.txn.find()")["rows"].size(), 1u);

    ipc.ok("sessions_begin_transaction", {{"sessionId", "s"}});
    session_run(ipc, "db.txn.insertOne({a: 2})");
    ipc.ok("sessions_rollback_transaction", {{"sessionId", "s"}});
    EXPECT_FALSE(received_until(peer, "\"abortTransaction\"").empty());
    EXPECT_EQ(plain_run(ipc, id, "db.txn.find()")["rows"].size(), 1u);

    EXPECT_EQ(ipc.err("sessions_commit_transaction", {{"sessionId", "s"}})["code"], "TX_005");

    // A commit the server refuses ends the transaction with the server's text.
    ipc.ok("sessions_begin_transaction", {{"sessionId", "s"}});
    session_run(ipc, "db.txn.insertOne({refuseCommit: 1})");
    const Json refused = ipc.err("sessions_commit_transaction", {{"sessionId", "s"}});
    EXPECT_EQ(refused["code"], "TX_003") << refused.dump();
    EXPECT_NE(refused["message"].get<std::string>().find("commit refused by the mock"), std::string::npos)
        << refused.dump();
    EXPECT_FALSE(ipc.ok("sessions_is_in_transaction", {{"sessionId", "s"}}).get<bool>());

    // Disconnecting aborts an open transaction.
    ipc.ok("sessions_begin_transaction", {{"sessionId", "s"}});
    session_run(ipc, "db.txn.insertOne({a: 3})");
    ipc.ok("connections_disconnect", {{"id", id}});
    EXPECT_FALSE(received_until(peer, "\"abortTransaction\"").empty());
  }
}

// A fork shares the client pool, never the transaction; neither does the heartbeat.
TEST(MongoDbCatalogIpc, AForkRunsOutsideTheTransaction) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("replset", kMock);
  ASSERT_GT(peer.port(), 0);
  auto provider = new_mongodb_provider(default_provider_options());
  EXPECT_EQ(provider->fork_shared(), nullptr);
  provider->connect_with_config(peer.uri(), default_provider_options());
  EXPECT_TRUE(provider->supports_transactions());
  provider->begin_transaction();
  EXPECT_EQ(error_code_of([&] { provider->begin_transaction(); }), "TX_002");
  EXPECT_TRUE(provider->in_transaction());
  std::unique_ptr<DatabaseProvider> fork = provider->fork_shared();
  ASSERT_NE(fork, nullptr);
  EXPECT_FALSE(fork->in_transaction());
  fork->execute_write("db.txn.insertOne({fork: 1})", {});
  const std::string forked = peer.received("\"insert\": \"txn\"");
  EXPECT_EQ(forked.find("txnNumber"), std::string::npos) << forked;
  provider->execute_write("db.txn.insertOne({own: 1})", {});
  const std::string own = peer.received("\"insert\": \"txn\"");
  EXPECT_NE(own.find("txnNumber"), std::string::npos) << own;
  // The heartbeat's ping stays out of the transaction too.
  EXPECT_TRUE(provider->health_check());
  const std::string ping = peer.received("\"ping\"");
  EXPECT_EQ(ping.find("txnNumber"), std::string::npos) << ping;
  provider->rollback_transaction();
  EXPECT_FALSE(provider->in_transaction());
  EXPECT_EQ(error_code_of([&] { provider->rollback_transaction(); }), "TX_005");
  provider->disconnect();
  EXPECT_FALSE(provider->supports_transactions());
  EXPECT_EQ(error_code_of([&] { provider->begin_transaction(); }), "RES_003");
}

TEST(MongoDbCatalogIpc, DatabaseStatisticsReadEveryNumberType) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("standalone", kMock);
  ASSERT_GT(peer.port(), 0);
  IpcHarness ipc;
  const std::string id = connect(ipc, peer);
  const Json listed = ipc.ok("databases_list", {{"connectionId", id}});
  EXPECT_EQ(names_of(listed).front(), "app") << listed.dump();
  EXPECT_EQ(listed.size(), 11u) << listed.dump();

  struct Case {
    const char* database;
    const char* size;
    int collections;
  };
  // int32, int64, double and decimal128 figures; a database without statistics shows 0.
  for (const Case c : {Case{"d32", "2048", 3}, Case{"d64", "2048", 3}, Case{"ddbl", "2048", 3},
                       Case{"app", "2048", 6}, Case{"shop", "0", 0}}) {
    const Json info = ipc.ok("databases_get_info", {{"connectionId", id}, {"databaseName", c.database}});
    EXPECT_EQ(info["size"], c.size) << c.database << " " << info.dump();
    EXPECT_EQ(info["tableCount"], c.collections) << c.database << " " << info.dump();
  }
}

TEST(MongoDbCatalogIpc, CreatingADatabaseCreatesItsFirstCollection) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("standalone", kMock);
  ASSERT_GT(peer.port(), 0);
  IpcHarness ipc;
  const std::string id = connect(ipc, peer);
  struct Case {
    const char* database;
    Json options;
    const char* sent;
  };
  const std::vector<Case> cases = {
      {"n1", nullptr, R"({"create": "init", "$db": "n1")"},
      {"n2", {{"initial_collection", "orders"}}, R"({"create": "orders", "$db": "n2")"},
      {"n3", {{"capped", "true"}},
       R"({"create": "init", "capped": true, "size": {"$numberLong": "1048576"}, "$db": "n3")"},
      {"n4", {{"capped", "true"}, {"size", "+4096"}, {"max", "10"}},
       R"({"create": "init", "capped": true, "size": {"$numberLong": "4096"}, "max": {"$numberLong": "10"}, "$db": "n4")"},
      {"n5", {{"capped", "true"}, {"size", "abc"}, {"max", "x"}},
       R"({"create": "init", "capped": true, "size": {"$numberLong": "1048576"}, "$db": "n5")"},
      {"n6", {{"capped", "TRUE"}}, R"({"create": "init", "$db": "n6")"},
  };
  for (const Case& c : cases) {
    Json args = {{"connectionId", id}, {"databaseName", c.database}};
    if (!c.options.is_null()) args["options"] = c.options;
    ipc.ok("databases_create", args);
    const std::string sent = peer.received("\"create\"");
    EXPECT_NE(sent.find(c.sent), std::string::npos) << c.database << ": " << sent;
  }
  const Json again = ipc.err("databases_create", {{"connectionId", id}, {"databaseName", "n1"}});
  EXPECT_EQ(again["code"], "SCHEMA_005") << again.dump();
  EXPECT_NE(again["message"].get<std::string>().find("Failed to create collection: "), std::string::npos);
  const Json capped_again =
      ipc.err("databases_create", {{"connectionId", id}, {"databaseName", "n3"}, {"options", {{"capped", "true"}}}});
  EXPECT_NE(capped_again["message"].get<std::string>().find("Failed to create capped collection: "), std::string::npos)
      << capped_again.dump();

  ipc.ok("databases_drop", {{"connectionId", id}, {"databaseName", "n1"}});
  const std::vector<std::string> left = names_of(ipc.ok("databases_list", {{"connectionId", id}}));
  EXPECT_EQ(std::count(left.begin(), left.end(), "n1"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "n2"), 1);
}

TEST(MongoDbCatalogIpc, RenamingADatabaseMovesItsCollectionsAndNeverDropsWhatStayed) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("standalone", kMock);
  ASSERT_GT(peer.port(), 0);
  IpcHarness ipc;
  const std::string id = connect(ipc, peer);
  auto tables = [&](const std::string& database) {
    return names_of(ipc.ok("tables_list", {{"connectionId", id}, {"database", database}}));
  };
  auto databases = [&] { return names_of(ipc.ok("databases_list", {{"connectionId", id}})); };
  auto has = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };

  ipc.ok("databases_rename", {{"connectionId", id}, {"oldName", "shop"}, {"newName", "store"}});
  std::vector<std::string> sent = received_until(peer, "\"dropDatabase\"");
  EXPECT_TRUE(any_holds(
      sent, R"({"renameCollection": "shop.x", "to": "store.x", "dropTarget": false, "$db": "admin")"));
  EXPECT_TRUE(any_holds(sent, R"("renameCollection": "shop.y", "to": "store.y")"));
  EXPECT_TRUE(any_holds(sent, R"({"dropDatabase": {"$numberInt": "1"}, "$db": "shop")"));
  EXPECT_EQ(tables("store"), (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(has(databases(), "shop"));

  // Views and system collections cannot be moved and would go with the drop: nothing moves.
  struct Refusal {
    const char* database;
    const char* held;
    std::vector<std::string> kept;
  };
  for (const Refusal& r : {Refusal{"withview", "views (v) and system collections (system.views)", {"x", "v", "system.views"}},
                           Refusal{"withsys", "system collections (system.js)", {"x", "system.js"}}}) {
    const Json refused = ipc.err("databases_rename", {{"connectionId", id}, {"oldName", r.database}, {"newName", "moved"}});
    EXPECT_EQ(refused["code"], "RES_003") << refused.dump();
    EXPECT_NE(refused["message"].get<std::string>().find(r.held), std::string::npos) << refused.dump();
    const std::vector<std::string> lines = received_before_marker(ipc, peer, id, std::string("after-") + r.database);
    EXPECT_FALSE(any_holds(lines, "renameCollection")) << r.database;
    EXPECT_FALSE(any_holds(lines, "dropDatabase")) << r.database;
    EXPECT_EQ(tables(r.database), r.kept);
  }
  EXPECT_FALSE(has(databases(), "moved"));

  // A move onto an existing collection fails and stops: what moved stays moved, nothing is
  // dropped or overwritten.
  const Json clash = ipc.err("databases_rename", {{"connectionId", id}, {"oldName", "clashsrc"}, {"newName", "clashdst"}});
  EXPECT_EQ(clash["code"], "QUERY_001");
  EXPECT_NE(clash["message"].get<std::string>().find("Failed to move collection 'x' from 'clashsrc' to 'clashdst': "),
            std::string::npos)
      << clash.dump();
  EXPECT_EQ(tables("clashsrc"), (std::vector<std::string>{"x"}));
  ipc.err("databases_rename", {{"connectionId", id}, {"oldName", "half"}, {"newName", "clashdst"}});
  EXPECT_FALSE(any_holds(received_before_marker(ipc, peer, id, "after-half"), "dropDatabase"));
  EXPECT_EQ(tables("half"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(tables("clashdst"), (std::vector<std::string>{"x", "a1"}));

  // A collection created in the old database during the move was not moved: it is not dropped.
  const Json grew = ipc.err("databases_rename", {{"connectionId", id}, {"oldName", "grows"}, {"newName", "grown"}});
  EXPECT_NE(grew["message"].get<std::string>().find("'grows' now holds late"), std::string::npos) << grew.dump();
  EXPECT_FALSE(any_holds(received_before_marker(ipc, peer, id, "after-grows"), "dropDatabase"));
  EXPECT_EQ(tables("grows"), (std::vector<std::string>{"late"}));
  EXPECT_EQ(tables("grown"), (std::vector<std::string>{"x"}));
}

TEST(MongoDbCatalogIpc, CollectionsSizesAndCounts) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("standalone", kMock);
  ASSERT_GT(peer.port(), 0);
  IpcHarness ipc;
  const std::string id = connect(ipc, peer);
  // Every collection in the server's order, system ones included, as tables.
  for (const bool system : {false, true}) {
    const Json listed =
        ipc.ok("tables_list", {{"connectionId", id}, {"database", "withsys"}, {"includeSystemSchemas", system}});
    EXPECT_EQ(names_of(listed), (std::vector<std::string>{"x", "system.js"})) << listed.dump();
    EXPECT_EQ(listed[0]["type"], "table");
  }
  EXPECT_EQ(names_of(ipc.ok("tables_list", {{"connectionId", id}})).front(), "people");

  // collStats sends its size as a double.
  const Json info = ipc.ok("tables_get_info", {{"connectionId", id}, {"table", "people"}});
  EXPECT_EQ(info["size"], 512) << info.dump();
  EXPECT_TRUE(ipc.ok("tables_get_info", {{"connectionId", id}, {"table", "missing"}})["size"].is_null());

  EXPECT_EQ(ipc.ok("tables_get_estimated_count", {{"connectionId", id}, {"table", "people"}}), 2);
  EXPECT_EQ(ipc.ok("tables_get_estimated_count", {{"connectionId", id}, {"table", "empty"}}), 0);

  const Json schema = ipc.ok("tables_get_schema", {{"connectionId", id}, {"databaseName", "app"}, {"table", "people"}});
  EXPECT_TRUE(schema["columns"].empty()) << schema.dump();
  const Json ddl = ipc.err("structures_get_ddl", {{"connectionId", id}, {"databaseName", "app"}, {"table", "people"}});
  EXPECT_EQ(ddl["message"], "MongoDB: collection DDL generation not supported") << ddl.dump();
}

Json structure_of(IpcHarness& ipc, const std::string& id, const std::string& collection) {
  const Json structure =
      ipc.ok("structures_get_table", {{"connectionId", id}, {"databaseName", "app"}, {"table", collection}});
  EXPECT_EQ(structure["type"], "Document") << structure.dump();
  return structure["data"];
}

TEST(MongoDbCatalogIpc, StructureIsInferredFromASample) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("standalone", kMock);
  ASSERT_GT(peer.port(), 0);
  IpcHarness ipc;
  const std::string id = connect(ipc, peer);

  const Json people = structure_of(ipc, id, "people");
  EXPECT_EQ(qv::test::keys_of(people), (std::vector<std::string>{"fields", "indexes", "sampleSize", "totalDocuments"}));
  EXPECT_EQ(people["sampleSize"], 2);
  EXPECT_EQ(people["totalDocuments"], 2);
  ASSERT_EQ(people["fields"].size(), 3u) << people.dump();
  const Json& id_field = people["fields"][0];
  EXPECT_EQ(id_field, Json::parse(R"({"name": "_id", "path": "_id", "fieldTypes": ["ObjectId"], "frequency": 1.0,
      "isObject": false, "isArray": false, "children": [], "isIndexed": true, "isPrimaryKey": true})"));
  EXPECT_EQ(people["fields"][1]["fieldTypes"], Json::parse(R"(["int32", "string"])"));
  EXPECT_EQ(people["fields"][1]["isIndexed"], true);
  EXPECT_EQ(people["fields"][2]["path"], "b");
  EXPECT_DOUBLE_EQ(people["fields"][2]["frequency"].get<double>(), 0.5);
  const std::string sample = peer.received("\"aggregate\": \"people\"");
  EXPECT_NE(sample.find(R"("pipeline": [{"$sample": {"size": {"$numberLong": "100"}}}])"), std::string::npos) << sample;

  const Json nested = structure_of(ipc, id, "nested");
  std::vector<std::string> paths;
  for (const Json& f : nested["fields"]) paths.push_back(f["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"_id", "addr", "n", "tags", "x"}));
  const Json* tags = find_named(nested["fields"], "tags");
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ((*tags)["isArray"], true);
  EXPECT_EQ((*tags)["fieldTypes"], Json::parse(R"(["array"])"));
  ASSERT_EQ((*tags)["children"].size(), 1u);
  EXPECT_EQ((*tags)["children"][0]["path"], "tags.k");
  EXPECT_DOUBLE_EQ((*tags)["children"][0]["frequency"].get<double>(), 2.0);
  const Json* addr = find_named(nested["fields"], "addr");
  ASSERT_NE(addr, nullptr);
  EXPECT_EQ((*addr)["isObject"], true);
  EXPECT_EQ((*addr)["children"][0]["path"], "addr.city");
  EXPECT_EQ((*addr)["children"][0]["isIndexed"], true);
  EXPECT_EQ(find_named(nested["fields"], "n")->at("children"), Json::array());
  const Json& inner_id = find_named(nested["fields"], "x")->at("children")[0];
  EXPECT_EQ(inner_id["path"], "x._id");
  EXPECT_EQ(inner_id["isPrimaryKey"], false);

  const Json empty = structure_of(ipc, id, "empty");
  EXPECT_EQ(empty["fields"], Json::array());
  EXPECT_EQ(empty["sampleSize"], 0);
  EXPECT_EQ(empty["totalDocuments"], 0);
  ASSERT_EQ(empty["indexes"].size(), 1u);
  EXPECT_EQ(empty["indexes"][0]["name"], "_id_");

  // A refused $sample falls back to the first documents of a plain find.
  const Json fallback = structure_of(ipc, id, "nosample");
  EXPECT_EQ(fallback["sampleSize"], 1);
  EXPECT_EQ(fallback["fields"][1]["fieldTypes"], Json::parse(R"(["boolean"])"));
  const std::string find = peer.received("\"find\": \"nosample\"");
  EXPECT_NE(find.find(R"("limit": {"$numberLong": "100"})"), std::string::npos) << find;

  // A server that goes away during the count fails the structure.
  const Json lost = ipc.err("structures_get_table", {{"connectionId", id}, {"databaseName", "app"}, {"table", "gone"}});
  EXPECT_EQ(lost["code"], "CONN_011") << lost.dump();
}

TEST(MongoDbCatalogIpc, IndexesAreDescribedWithTheirSizes) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("standalone", kMock);
  ASSERT_GT(peer.port(), 0);
  IpcHarness ipc;
  const std::string id = connect(ipc, peer);
  const Json indexes = structure_of(ipc, id, "people")["indexes"];
  ASSERT_EQ(indexes.size(), 8u) << indexes.dump();
  EXPECT_EQ(qv::test::keys_of(indexes[0]),
            (std::vector<std::string>{"name", "indexType", "keys", "unique", "compound", "sizeBytes", "usageCount",
                                      "status", "sparse", "expireAfterSeconds", "partialFilterExpression",
                                      "collation"}));
  struct Case {
    const char* name;
    const char* type;
    const char* keys;
    bool unique;
    bool compound;
    Json size;
  };
  // Sizes arrive as int32, int64 and double.
  const std::vector<Case> cases = {
      {"_id_", "B-tree", R"([{"field": "_id", "direction": 1}])", false, false, 36864},
      {"a_1_b_-1", "B-tree", R"([{"field": "a", "direction": 1}, {"field": "b", "direction": -1}])", true, true, 8192},
      {"loc_2dsphere", "2dsphere", R"([{"field": "loc", "direction": "2dsphere"}])", false, false, 4096},
      {"h_hashed", "Hashed", R"([{"field": "h", "direction": "hashed"}])", false, false, nullptr},
      {"text_idx", "Text", R"([{"field": "title", "direction": "text"}, {"field": "body", "direction": "text"}])",
       false, true, nullptr},
      {"mixed", "Text", R"([{"field": "a", "direction": 1}, {"field": "t", "direction": "text"}])", false, true,
       nullptr},
      {"ttl", "B-tree", R"([{"field": "d", "direction": 1}])", false, false, nullptr},
      {"unknown", "B-tree", R"([{"field": "big", "direction": 705032704}])", false, false, nullptr},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Json& index = indexes[i];
    EXPECT_EQ(index["name"], c.name);
    EXPECT_EQ(index["indexType"], c.type) << c.name;
    EXPECT_EQ(index["keys"], Json::parse(c.keys)) << c.name;
    EXPECT_EQ(index["unique"], c.unique) << c.name;
    EXPECT_EQ(index["compound"], c.compound) << c.name;
    EXPECT_EQ(index["sizeBytes"], c.size) << c.name;
    EXPECT_EQ(index["status"], "Ready");
    EXPECT_TRUE(index["usageCount"].is_null());
  }
  const Json& ttl = indexes[6];
  EXPECT_EQ(ttl["sparse"], true);
  EXPECT_EQ(ttl["expireAfterSeconds"], 3600);
  EXPECT_EQ(ttl["partialFilterExpression"],
            Json::parse(R"({"a": {"$gt": 5}, "o": {"$oid": "64b7f0c2a1b2c3d4e5f60718"}})"));
  EXPECT_EQ(ttl["collation"].dump(),
            Json::parse(R"({"locale": "en", "strength": 2, "caseLevel": false, "caseFirst": "off",
                "numericOrdering": false, "alternate": "non-ignorable", "maxVariable": "punct",
                "normalization": false, "backwards": false})")
                .dump());
  EXPECT_TRUE(indexes[0]["sparse"].is_null());
  EXPECT_TRUE(indexes[0]["expireAfterSeconds"].is_null());
  EXPECT_TRUE(indexes[0]["collation"].is_null());
}

}  // namespace
}  // namespace qv::mongo
