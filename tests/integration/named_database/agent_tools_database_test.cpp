// The database a request names, on every road that reads or runs on a connection: the assistant's
// tools in a chat naming another database (a fake chat service calls each), MCP's tools naming
// one, the key tools, MongoDB imports (the wire peer records the command's "$db") and Redis
// backups (read back with redis-cli).
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "../../unit/assistant/assistant_support.hpp"
#include "integration/assistant/tool_harness.hpp"
#include "integration/mongodb/wire_peer.hpp"
#include "support/client_text.hpp"
#include "support/ipc_harness.hpp"
#include "support/mcp_client.hpp"
#include "support/query_exec.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

// The fake is scripted on this path and its recorded request bodies are read back from it, so both
// uses must name the same one.
const std::string kPath = "/v1/chat/completions";

// A PostgreSQL connection on the server's own database A, and a database B of the test's own in
// which `t` holds other rows than A's and `only_b` exists alone.
class TwoDatabases {
 public:
  // Returns false after recording a failure, so callers wrap it in ASSERT_TRUE. The order matters:
  // the connection must be open before SQL runs through it, and B must exist before a call can
  // name it. A's table and row come from statements that name no database, B's from calls that
  // name B.
  bool open(IpcHarness& ipc, Json form) {
    ipc_ = &ipc;
    form["config"]["mcpExposed"] = true;
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // The process id keeps two runs on one server apart. It is the same for both tests of this
    // process and may come round again later, hence the DROP IF EXISTS before the CREATE.
    b = "qv83_b_" + std::to_string(::getpid());
    table = "qv83_t_" + std::to_string(::getpid());
    exec_sql(ipc, id, "DROP DATABASE IF EXISTS " + b);
    // PostgreSQL refuses CREATE DATABASE inside a transaction block, so this goes through the
    // plain statement helper and not through the transaction command used for B's tables below.
    exec_sql(ipc, id, "CREATE DATABASE " + b);
    exec_sql(ipc, id, "DROP TABLE IF EXISTS " + table);
    exec_sql(ipc, id, "CREATE TABLE " + table + " (v text)");
    exec_sql(ipc, id, "INSERT INTO " + table + " VALUES ('from-a')");
    const Json in_b = {{"connectionId", id}, {"database", b}};
    // The range is a braced list, whose elements must share one type: the first two are already
    // std::string through the concatenation, so the third literal is wrapped to match.
    for (const std::string& sql : {"CREATE TABLE " + table + " (v text)", "INSERT INTO " + table + " VALUES ('from-b')",
                                  std::string("CREATE TABLE only_b (x int)")}) {
      Json args = in_b;
      args["queries"] = Json::array({sql});
      Json done = ipc.ok("db_queries_execute_in_transaction", args);
      if (done.value("success", false) != true) {
        ADD_FAILURE() << done.dump();
        return false;
      }
    }
    return true;
  }
  // Ignores the answers, since a destructor has no test left to stop. PostgreSQL will not drop a
  // database that still has sessions, so the connection is closed and reopened first, and WITH
  // (FORCE) ends those that remain on B. The harness must outlive this object, so the tests
  // declare it before this one.
  ~TwoDatabases() {
    if (ipc_ == nullptr) return;
    ipc_->call("db_queries_execute", {{"connectionId", id}, {"query", "DROP TABLE IF EXISTS " + table}});
    ipc_->call("connections_disconnect", {{"id", id}});
    ipc_->call("connections_connect", {{"id", id}});
    ipc_->call("db_queries_execute", {{"connectionId", id}, {"query", "DROP DATABASE IF EXISTS " + b + " WITH (FORCE)"}});
  }

  std::string id, b, table;

 private:
  IpcHarness* ipc_ = nullptr;
};

// The three tools that run statements, each answered from B: its rows, its tables.
struct ToolCall {
  std::string tool;
  Json args;
  // Compared with the squeezed answer, so it must hold no blanks: "database":"qv83_b_7" matches,
  // "database": "qv83_b_7" would not.
  std::string expected;  // in the tool's answer
};

std::vector<ToolCall> statement_tools(const TwoDatabases& dbs) {
  // A plan shows no rows, so the third call cannot look for from-b. It explains a table that
  // exists in B alone: planned in A, it would answer that the relation does not exist.
  return {{"get_sample_values", {{"table", dbs.table}, {"column", "v"}}, "from-b"},
          {"execute_statement", {{"statement", "SELECT v FROM " + dbs.table}}, "from-b"},
          {"explain_statement", {{"statement", "SELECT * FROM only_b"}}, "only_b"}};
}

// The catalogue tools that read the named database's listing, each answered from B.
std::vector<ToolCall> catalogue_tools(const TwoDatabases& dbs) {
  // Column x belongs to only_b, the table found in B alone. The other two entries must report B as
  // the database in use, although the connection was made on A.
  return {{"search_columns", {{"pattern", "x"}}, "only_b"},
          {"get_current_database", Json::object(), "\"database\":\"" + dbs.b + "\""},
          {"list_databases", Json::object(), "\"default\":\"" + dbs.b + "\""}};
}

// A tool's answer without blanks, line breaks and the escapes of an answer quoted again.
std::string squeezed(const std::string& text) {
  // An answer may arrive as JSON quoted inside JSON, where {\"database\": \"b\"} stands for
  // {"database": "b"}. With blanks, line feeds and backslashes gone, both become {"database":"b"},
  // and one expected text fits either.
  std::string out;
  for (char ch : text) {
    if (ch != ' ' && ch != '\n' && ch != '\\') out.push_back(ch);
  }
  return out;
}

// One chat on `chat_database` whose model calls each tool once; the tools' answers in order.
std::vector<std::string> chat_tool_answers(IpcHarness& ipc, AiFake& fake, const TwoDatabases& dbs,
                                           const std::vector<ToolCall>& calls, const Json& chat_database) {
  std::vector<Json> chunks;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // All calls go out in one assistant turn, told apart by index and id: calls[0] gets index 0
    // and id c0, calls[1] index 1 and id c1. The arguments travel as JSON text, hence the dump.
    chunks.push_back(tool_chunk(static_cast<int>(i), "c" + std::to_string(i), calls[i].tool, calls[i].args.dump()));
  }
  chunks.push_back(finish_chunk("tool_calls"));
  // Two replies are scripted: the first asks for the tools, the second ends the chat after the
  // tool answers have gone back.
  fake.on("POST", kPath, std::vector{sse_script(chunks), sse_script({text_chunk("done"), finish_chunk("stop")})});
  Json request = {{"stream_id", "t-" + chat_database.dump()}, {"provider_type", "openai"}, {"model", "m"}, {"message", "what is there?"},
                  {"connection_id", dbs.id}};
  if (!chat_database.is_null()) request["database"] = chat_database;
  auto answer = ipc.call("assistant_chat_send", {{"request", request}});
  EXPECT_TRUE(answer.ok) << answer.value.dump();
  std::vector<std::string> results;
  // The last recorded body carries the conversation with the tool answers in it. With no body at
  // all the list stays empty, and expect_answers_from_b then fails on the count.
  auto sent = bodies(fake, kPath);
  if (sent.empty()) return results;
  for (const auto& m : sent.back()["messages"]) {
    if (m["role"] == "tool") results.push_back(m["content"]);
  }
  return results;
}

// The size is asserted first, as the loop indexes the results by the calls' positions. Three
// checks then separate the outcomes: B's mark is present, A's row is absent, and no relation is
// reported missing, which is what a lookup of only_b in A would give.
void expect_answers_from_b(const std::vector<ToolCall>& calls, const std::vector<std::string>& results) {
  ASSERT_EQ(results.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_NE(squeezed(results[i]).find(calls[i].expected), std::string::npos) << calls[i].tool << ": " << results[i];
    EXPECT_EQ(results[i].find("from-a"), std::string::npos) << calls[i].tool << ": " << results[i];
    EXPECT_EQ(results[i].find("does not exist"), std::string::npos) << calls[i].tool << ": " << results[i];
  }
}

TEST(AgentToolsDatabase, ChatToolsWorkOnTheChatsDatabase) {
  Json form;
  std::string own;
  QV_REQUIRE_PG_FORM(form, own);
  AiFake fake;
  fake.on("GET", "/v1/models", AiFake::Script{200, "application/json", AiFake::whole("{}"), {}});
  IpcHarness ipc(ai_options(fake));
  ipc.ok("assistant_provider_configs_create", {{"data", {{"provider_type", "openai"}, {"api_key", "sk-test-k"}}}});
  TwoDatabases dbs;
  ASSERT_TRUE(dbs.open(ipc, form));
  std::vector<ToolCall> calls = statement_tools(dbs);
  for (ToolCall& c : catalogue_tools(dbs)) calls.push_back(std::move(c));
  {
    SCOPED_TRACE("the chat names B");
    expect_answers_from_b(calls, chat_tool_answers(ipc, fake, dbs, calls, dbs.b));
  }
  // A chat on the connection's own database whose tool calls name B.
  for (ToolCall& c : calls) c.args["database"] = dbs.b;
  {
    SCOPED_TRACE("the calls name B");
    expect_answers_from_b(calls, chat_tool_answers(ipc, fake, dbs, calls, own));
  }
}

TEST(AgentToolsDatabase, McpToolsWorkOnTheDatabaseTheCallNames) {
  Json form;
  std::string own;
  QV_REQUIRE_PG_FORM(form, own);
  IpcHarness ipc;
  const std::uint16_t port = free_loopback_port();
  ipc.ok("mcp_set_port", {{"port", port}});
  ipc.ok("mcp_set_enabled", {{"enabled", true}});
  const std::string token = ipc.ok("mcp_get_token").get<std::string>();
  TwoDatabases dbs;
  ASSERT_TRUE(dbs.open(ipc, form));
  std::vector<ToolCall> calls = statement_tools(dbs);
  calls.push_back({"list_tables", Json::object(), "only_b"});
  calls.push_back({"get_table_schema", {{"tables", Json::array({"only_b"})}}, "only_b"});
  for (ToolCall& c : catalogue_tools(dbs)) calls.push_back(std::move(c));
  for (ToolCall& c : calls) {
    // An MCP call has no chat behind it, so connection and database both travel in the arguments.
    c.args["connection"] = dbs.id;
    c.args["database"] = dbs.b;
    Json result = mcp_tool(port, token, c.tool, c.args);
    const std::string text = result.dump();
    EXPECT_NE(squeezed(text).find(c.expected), std::string::npos) << c.tool << ": " << text;
    EXPECT_EQ(text.find("from-a"), std::string::npos) << c.tool << ": " << text;
    EXPECT_EQ(result.value("isError", false), false) << c.tool << ": " << text;
  }
}

// The insert of each import reaches the database the import names, never the connection's own.
TEST(AgentToolsDatabase, MongoImportsWriteTheNamedDatabase) {
  QV_REQUIRE_MOCKUPDB();
  mongo::WirePeer peer("standalone");
  ASSERT_GT(peer.port(), 0);
  IpcHarness ipc;
  TempDir files;
  // The peer leaves some commands unanswered: a short socket time-out keeps the test quick.
  const std::string uri = "mongodb://127.0.0.1:" + std::to_string(peer.port()) +
                          "/app?directConnection=true&socketTimeoutMS=300&serverSelectionTimeoutMS=3000";
  const Json form = {{"name", "mongo"}, {"type", "mongodb"}, {"config", {{"type", "mongodb"}, {"connectionString", uri}}}};
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  const std::string csv = (files.path() / "u.csv").string();
  const std::string json = (files.path() / "u.json").string();
  std::ofstream(csv) << "a\n1\n2\n";
  std::ofstream(json) << R"([{"a": 1}, {"a": 2}])";
  for (const auto& [command, path] : {std::pair{"imports_from_csv", csv}, std::pair{"imports_from_json", json}}) {
    // Empties the record first, so that handshakes and the previous import's insert are not taken
    // for this one's.
    peer.drain();
    Json config = {{"connectionId", id}, {"database", "sales"}, {"tableName", "users"}, {"filePath", path},
                   {"format", "csv"}, {"options", Json::object()}};
    Json result = ipc.ok(command, {{"config", config}});
    EXPECT_EQ(result["success"], true) << command << " " << result.dump();
    // Without the flag an import that sent no insert would pass, since the check in the loop would
    // not run.
    bool inserted = false;
    for (const std::string& line : peer.drain()) {
      if (line.find("\"insert\"") == std::string::npos) continue;
      inserted = true;
      EXPECT_NE(line.find("\"$db\": \"sales\""), std::string::npos) << command << ": " << line;
    }
    EXPECT_TRUE(inserted) << command;
  }
}

TEST(AgentToolsDatabase, RedisBackupsAndKeyToolsUseTheNamedDatabase) {
  std::string host, port, password;
  QV_REQUIRE_SERVER(host, "QV_TEST_REDIS_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_REDIS_PORT");
  QV_REQUIRE_SERVER(password, "QV_TEST_REDIS_PASSWORD");
  auto cli = [&](unsigned db, const std::string& args) {
    return command_output("redis-cli -h " + host + " -p " + port + " --no-auth-warning -a '" + password + "' -n " +
                          std::to_string(db) + " " + args);
  };
  const std::string prefix = "qv83:" + std::to_string(::getpid()) + ":";
  // The two keys have different names, so the name found in an answer or a dump tells which
  // database was read.
  cli(13, "SET " + prefix + "in13 x");
  cli(14, "SET " + prefix + "in14 y");
  IpcHarness ipc;
  TempDir dir;
  Json config{{"type", "redis"}, {"host", host}, {"port", std::stoi(port)},
              {"auth", {{"type", "password"}, {"password", password}}}};
  const std::string id = ipc.ok("connections_create", {{"data", {{"name", "r"}, {"type", "redis"}, {"config", config}}}})["id"];
  const std::string out = (dir.path() / "keys.json").string();
  auto backup = [&](const Json& redis) {
    return ipc.call("backups_start", {{"config", {{"connectionId", id}, {"database", "14"}, {"outputPath", out},
                                                  {"redis", redis}}}});
  };
  auto dumped = [&] {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ipc.ok("connections_connect", {{"id", id}});
  // The key tools read the database a call names, not the connection's own (0).
  const auto context = tool_context(ipc, id, DatabaseType::Redis);
  EXPECT_EQ(tool_json("get_key", {{"key", prefix + "in14"}, {"database", "14"}}, context)["value"], "y");
  const Json listed = tool_json("list_keys", {{"pattern", prefix + "*"}, {"database", "13"}}, context);
  EXPECT_NE(listed.dump().find(prefix + "in13"), std::string::npos) << listed.dump();
  EXPECT_EQ(listed.dump().find(prefix + "in14"), std::string::npos) << listed.dump();

  IpcAnswer named = backup({{"keyPattern", prefix + "*"}});
  ASSERT_TRUE(named.ok) << named.value.dump();
  EXPECT_NE(dumped().find(prefix + "in14"), std::string::npos) << dumped();
  EXPECT_EQ(dumped().find(prefix + "in13"), std::string::npos) << dumped();
  // The number 14 and the job's text "14" name the same database, so the pair is accepted.
  IpcAnswer same = backup({{"keyPattern", prefix + "*"}, {"databaseNumber", 14}});
  ASSERT_TRUE(same.ok) << same.value.dump();
  EXPECT_NE(dumped().find(prefix + "in14"), std::string::npos) << dumped();
  // Two different databases named: refused, nothing dumped from either.
  IpcAnswer both = backup({{"keyPattern", prefix + "*"}, {"databaseNumber", 13}});
  EXPECT_FALSE(both.ok) << both.value.dump();

  // A restore reads its database as the backup does: the job's own, else the target number.
  ASSERT_TRUE(backup({{"keyPattern", prefix + "*"}}).ok);
  auto restore = [&](const Json& database, const Json& redis) {
    Json job{{"connectionId", id}, {"inputPath", out}, {"redis", redis}};
    if (!database.is_null()) job["database"] = database;
    return ipc.call("restores_start", {{"config", job}});
  };
  // The dump was taken from 14. Restoring it under the name 12 must put the key into 12, which the
  // direct read confirms.
  IpcAnswer named_restore = restore("12", Json::object());
  ASSERT_TRUE(named_restore.ok) << named_restore.value.dump();
  EXPECT_EQ(cli(12, "GET " + prefix + "in14"), "y\n");
  // "db12" and the number 12 are the same database. The key is already in 12 from the restore
  // before, so the conflict strategy is replace.
  IpcAnswer same_restore = restore("db12", {{"targetDatabase", 12}, {"conflictStrategy", "replace"}});
  EXPECT_TRUE(same_restore.ok) << same_restore.value.dump();
  // Two different databases named: refused, nothing written to either.
  cli(12, "DEL " + prefix + "in14");
  // The key was just deleted from 12, so finding it in neither 11 nor 12 afterwards proves that
  // the refused restore wrote nothing.
  IpcAnswer conflict = restore("12", {{"targetDatabase", 11}});
  EXPECT_FALSE(conflict.ok) << conflict.value.dump();
  EXPECT_NE(conflict.value.dump().find("choose one"), std::string::npos) << conflict.value.dump();
  EXPECT_EQ(cli(11, "EXISTS " + prefix + "in14"), "0\n");
  EXPECT_EQ(cli(12, "EXISTS " + prefix + "in14"), "0\n");
  cli(13, "DEL " + prefix + "in13");
  cli(14, "DEL " + prefix + "in14");
  cli(12, "DEL " + prefix + "in14");
}

}  // namespace
}  // namespace qv::test
