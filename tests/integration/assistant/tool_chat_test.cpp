// Tool-mode chats against real databases: the fake model calls list_tables, then
// execute_statement, then answers; the tool results it is sent come from a SQLite file and from
// the PostgreSQL test server, and a write the model asks for is refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include "../../unit/assistant/assistant_support.hpp"
#include "support/sqlite/sqlite.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

const std::string kPath = "/v1/chat/completions";

class ToolChat : public ::testing::Test {
 protected:
  ToolChat() : ipc(ai_options(fake)) {
    fake.on("GET", "/v1/models", AiFake::Script{200, "application/json", AiFake::whole("{}"), {}});
    ipc.ok("assistant_provider_configs_create", {{"data", {{"provider_type", "openai"}, {"api_key", "sk-test-k"}}}});
  }
  // Three turns: list the tables, run the statements (one per call), answer.
  Json run_chat(const std::string& connection, const std::vector<std::string>& statements) {
    std::vector<Json> second;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      second.push_back(tool_chunk(static_cast<int>(i), "s" + std::to_string(i), "execute_statement",
                                  Json{{"statement", statements[i]}}.dump()));
    }
    second.push_back(finish_chunk("tool_calls"));
    fake.on("POST", kPath,
            std::vector{sse_script({tool_chunk(0, "l1", "list_tables", "{}"), finish_chunk("tool_calls")}),
                        sse_script(second), sse_script({text_chunk("done"), finish_chunk("stop")})});
    auto answer = ipc.call("assistant_chat_send", {{"request", {{"stream_id", "t"}, {"provider_type", "openai"},
                                                                {"model", "m"}, {"message", "what is there?"},
                                                                {"connection_id", connection}}}});
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value;
  }
  // The tool messages of the request bodies, in order.
  std::vector<std::string> tool_results() {
    std::vector<std::string> out;
    auto b = bodies(fake, kPath);
    if (b.empty()) return out;
    for (const auto& m : b.back()["messages"]) {
      if (m["role"] == "tool") out.push_back(m["content"]);
    }
    return out;
  }
  AiFake fake;
  IpcHarness ipc;
  TempDir files;
};

TEST_F(ToolChat, SqliteFile) {
  const std::string path = (files.path() / "shop.db").string();
  {
    SqliteConnection c(path, sqlite_open::kReadWrite | sqlite_open::kCreate);
    c.exec("CREATE TABLE users (id INTEGER PRIMARY KEY, status TEXT); INSERT INTO users (status) VALUES ('active'), "
           "('banned');");
  }
  const std::string id = ipc.connect_sqlite("shop", path);
  Json answer = run_chat(id, {"SELECT status FROM users ORDER BY id", "DELETE FROM users"});
  EXPECT_EQ(answer["content"], "done");
  auto results = tool_results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NE(results[0].find("users"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("banned"), std::string::npos) << results[1];
  EXPECT_EQ(results[2].find("\"rows\""), std::string::npos) << results[2];
  EXPECT_NE(bodies(fake, kPath).at(0)["messages"][0]["content"].get<std::string>().find("browsing a SQLite database"),
            std::string::npos);
  {
    SqliteConnection c(path, sqlite_open::kReadOnly);
    Statement st = c.prepare("SELECT count(*) FROM users");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_int(0), 2);
  }
  Json stored = ipc.ok("assistant_conversations_messages_list", {{"conversationId", answer["conversation_id"]}});
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1]["blocks"].size(), 7u);  // list call, result, two calls, two results, text
}

TEST_F(ToolChat, Postgres) {
  Json form;
  std::string database;
  QV_REQUIRE_PG_FORM(form, database);
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  const std::string table = "qv_chat49_" + std::to_string(::getpid());
  auto sql = [&](const std::string& text) { return ipc.call("db_queries_execute", {{"connectionId", id}, {"query", text}}); };
  sql("DROP TABLE IF EXISTS " + table);
  ASSERT_TRUE(sql("CREATE TABLE " + table + " (id int PRIMARY KEY, status text)").ok);
  ASSERT_TRUE(sql("INSERT INTO " + table + " VALUES (1, 'active'), (2, 'pending')").ok);
  Json answer = run_chat(id, {"SELECT status FROM " + table + " ORDER BY id", "UPDATE " + table + " SET status = 'x'"});
  EXPECT_EQ(answer["content"], "done");
  auto results = tool_results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NE(results[0].find(table), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("pending"), std::string::npos) << results[1];
  EXPECT_EQ(results[2].find("\"rows\""), std::string::npos) << results[2];
  EXPECT_NE(bodies(fake, kPath).at(0)["messages"][0]["content"].get<std::string>().find("browsing a PostgreSQL database"),
            std::string::npos);
  auto left = sql("SELECT count(*) FROM " + table + " WHERE status = 'x'");
  ASSERT_TRUE(left.ok);
  EXPECT_EQ(left.value["rows"][0][0], 0) << left.value.dump();
  sql("DROP TABLE IF EXISTS " + table);
}

}  // namespace
}  // namespace qv::test
