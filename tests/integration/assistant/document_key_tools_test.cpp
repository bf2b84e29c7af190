// The document tools against the MongoDB wire mock and the key-value tools against a real
// Redis 7, through build_tool_context.
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "integration/assistant/tool_harness.hpp"
#include "integration/mongodb/wire_peer.hpp"
#include "services/app_services.hpp"
#include "services/assistant/chat_tools.hpp"
#include "support/shell_output.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

using mongo::WirePeer;

TEST(DocumentToolsIpcTest, CollectionsSamplesAndFindsReachTheServer) {
  QV_REQUIRE_MOCKUPDB();
  WirePeer peer("tools");
  ASSERT_GT(peer.port(), 0);
  IpcHarness ipc;
  const Json form = {{"name", "mongo"}, {"type", "mongodb"},
                     {"config", {{"type", "mongodb"}, {"connectionString", peer.uri()}}}};
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  assistant::ToolContext c = tool_context(ipc, id, DatabaseType::Mongodb, "app");
  ASSERT_TRUE(c.mongo);

  EXPECT_EQ(tool_json("list_collections", Json::object(), c).dump(),
            R"({"collections":["items","my-coll","2024logs"],"count":3})");
  Json sampled = tool_json("sample_documents", Json{{"collection", "items"}, {"sample_size", 2}}, c);
  EXPECT_EQ(sampled["returned"], 2);
  EXPECT_EQ(sampled["sample_size"], 2);
  EXPECT_TRUE(sampled["documents"][0].is_object()) << sampled.dump();
  EXPECT_NE(sampled.dump().find("\"_id\""), std::string::npos) << sampled.dump();
  const std::string aggregate = peer.received("\"aggregate\"");
  EXPECT_NE(aggregate.find("$sample"), std::string::npos) << aggregate;

  // A collection name that is no plain identifier is still addressed.
  Json found = tool_json("find_documents", Json{{"collection", "my-coll"}, {"filter", {{"name", "n"}}},
                                                {"projection", {{"_id", 0}}}, {"limit", 1}}, c);
  EXPECT_EQ(found["returned"], 1);
  EXPECT_EQ(found["limit"], 1);
  const std::string find = peer.received("\"find\"");
  EXPECT_NE(find.find("my-coll"), std::string::npos) << find;
  EXPECT_NE(find.find("\"filter\""), std::string::npos) << find;

  EXPECT_EQ(tool_error("find_documents", Json{{"collection", "items"}, {"filter", {{"$where", "sleep(1000)"}}}}, c),
            "filter must not run server-side JavaScript ('$where' is refused)");
  // A failure of the server comes back as the tool's message.
  std::string failed = tool_error("sample_documents", Json{{"collection", "nothing_here"}}, c);
  EXPECT_EQ(failed.rfind("sample_documents failed [", 0), 0u) << failed;
  // A key-value tool on this connection has no port.
  EXPECT_EQ(tool_error("list_keys", Json::object(), c), "list_keys is not available — Redis tool port missing from context.");
}

TEST(KeyValueToolsIpcTest, KeysArePagedAndReadByType) {
  std::string host, port, password;
  QV_REQUIRE_SERVER(host, "QV_TEST_REDIS_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_REDIS_PORT");
  QV_REQUIRE_SERVER(password, "QV_TEST_REDIS_PASSWORD");
  const std::string db = "9";
  const std::string prefix = "qv_tools_" + std::to_string(::getpid()) + ":";
  TempDir dir;
  auto cli = [&](const std::string& commands) {
    const std::string in = (dir.path() / "in.txt").string();
    std::FILE* f = std::fopen(in.c_str(), "wb");
    std::fputs(commands.c_str(), f);
    std::fclose(f);
    return shell_output("REDISCLI_AUTH='" + password + "' redis-cli -h " + host + " -p " + port + " -n " + db + " < '" +
                        in + "'");
  };
  std::string setup;
  for (int i = 0; i < 30; ++i) setup += "SET " + prefix + "s" + std::to_string(i) + " v" + std::to_string(i) + "\n";
  setup += "HSET " + prefix + "h f1 a f2 b\nRPUSH " + prefix + "l x y z\nSADD " + prefix + "set m\nZADD " + prefix +
           "z 1.5 one\nSET " + prefix + "ttl t EX 600\n";
  cli(setup);

  IpcHarness ipc;
  const Json form = {{"name", "redis"},
                     {"type", "redis"},
                     {"config", {{"type", "redis"}, {"host", host}, {"port", std::stoi(port)},
                                 {"auth", {{"type", "password"}, {"password", password}}}}}};
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  assistant::ToolContext c = tool_context(ipc, id, DatabaseType::Redis, "db" + db);

  // Every key of the prefix, page by page, each page following the last one's cursor.
  std::set<std::string> seen;
  Json args = {{"pattern", prefix + "*"}, {"limit", 7}};
  bool ttl_seen = false;
  for (int page = 0; page < 100; ++page) {
    Json out = tool_json("list_keys", args, c);
    EXPECT_EQ(out["limit"], 7);
    EXPECT_EQ(out["returned"], out["keys"].size());
    for (const Json& k : out["keys"]) {
      seen.insert(k["name"].get<std::string>());
      if (k["name"] == prefix + "ttl") ttl_seen = k.contains("ttl_seconds") && k["ttl_seconds"].get<int>() > 0;
      if (k["name"] == prefix + "h") {
        EXPECT_EQ(k["key_type"], "hash");
      }
    }
    ASSERT_TRUE(out.contains("nextCursor"));
    if (out["nextCursor"].is_null()) break;
    args["cursor"] = out["nextCursor"];
  }
  EXPECT_EQ(seen.size(), 35u);
  EXPECT_TRUE(ttl_seen);

  EXPECT_EQ(tool_json("get_key", Json{{"key", prefix + "s3"}}, c).dump(),
            R"({"key":")" + prefix + R"(s3","key_type":"string","value":"v3"})");
  Json hash = tool_json("get_key", Json{{"key", prefix + "h"}}, c);
  EXPECT_EQ(hash["key_type"], "hash");
  EXPECT_EQ(hash["value"]["f1"], "a") << hash.dump();
  EXPECT_EQ(tool_json("get_key", Json{{"key", prefix + "l"}}, c)["value"].dump(), R"(["x","y","z"])");
  Json missing = tool_json("get_key", Json{{"key", prefix + "none"}}, c);
  EXPECT_EQ(missing["value"], nullptr);
  EXPECT_EQ(tool_error("get_key", Json{{"key", prefix + " x"}}, c).rfind("key must not contain whitespace", 0), 0u);

  // A Redis port on a connection that is not Redis.
  TempDir sqlite_dir;
  const std::string sqlite_id = ipc.connect_sqlite("s", (sqlite_dir.path() / "s.db").string());
  assistant::ToolContext wrong = tool_context(ipc, sqlite_id, DatabaseType::Sqlite);
  wrong.redis = c.redis;
  EXPECT_EQ(tool_error("get_key", Json{{"key", "k"}}, wrong),
            "get_key failed [SCHEMA_011]: read_key is only available for Redis connections");

  std::string cleanup;
  for (const std::string& k : seen) cleanup += "DEL " + k + "\n";
  cli(cleanup);
}

// A connection whose options select database 9 and that names no database: the chat's tools
// work on database 9, as its console does.
TEST(KeyValueToolsIpcTest, ToolsWorkOnTheDatabaseTheConnectionSelects) {
  std::string host, port, password;
  QV_REQUIRE_SERVER(host, "QV_TEST_REDIS_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_REDIS_PORT");
  QV_REQUIRE_SERVER(password, "QV_TEST_REDIS_PASSWORD");
  const std::string key = "qv_tools_db9_" + std::to_string(::getpid());
  IpcHarness ipc;
  const Json form = {{"name", "redis9"},
                     {"type", "redis"},
                     {"config", {{"type", "redis"}, {"host", host}, {"port", std::stoi(port)},
                                 {"auth", {{"type", "password"}, {"password", password}}},
                                 {"options", {{"db", 9}}}}}};
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "SET " + key + " nine"}});
  Json console = ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "GET " + key}});
  ASSERT_EQ(console["rows"][0][0], "nine") << console.dump();

  auto source = assistant::make_chat_tool_source(ipc.app().services());
  assistant::ChatToolMode mode = source->open(id, std::nullopt);
  ASSERT_NE(mode.tools, nullptr);
  auto run = [&](const std::string& tool, const Json& args) {
    std::optional<assistant::ToolCallOutput> out = mode.tools->run(tool, args);
    EXPECT_TRUE(out && !out->is_error) << tool << ": " << (out ? out->content.text : "no such tool");
    return out ? out->content.json : Json();
  };
  EXPECT_EQ(run("get_current_database", Json::object())["database"], "9");
  // A scan page may hold none of the matches when the database holds other keys: read every page.
  Json found = Json::array();
  Json list_args = {{"pattern", key}};
  for (int page = 0; page < 100000; ++page) {
    const Json listed = run("list_keys", list_args);
    for (const Json& k : listed["keys"]) found.push_back(k["name"]);
    if (!listed.contains("nextCursor") || listed["nextCursor"].is_null()) break;
    list_args["cursor"] = listed["nextCursor"];
  }
  EXPECT_EQ(found, Json::array({key}));
  EXPECT_EQ(run("get_key", {{"key", key}})["value"], "nine");

  ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "DEL " + key}});
}

}  // namespace
}  // namespace qv::test
