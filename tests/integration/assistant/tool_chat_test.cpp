// Tool-mode chats against real databases: the fake model calls list_tables, then
// execute_statement, then answers; the tool results it is sent come from a SQLite file and from
// the PostgreSQL test server, and a write the model asks for is refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include "../../unit/assistant/assistant_support.hpp"
#include "support/sqlite/sqlite.hpp"
#include "support/shell_output.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

// Runs whole chats through IPC against a fake model endpoint whose streamed replies are scripted
// beforehand. Each test prepares data in a real database, registers the replies, sends one chat
// message and then reads the tool results back out of the last request the fake received. Replies
// therefore have to be registered before the chat is sent, and results read after it. The SQLite
// and PostgreSQL chats also check that a requested write left the data alone; the others check how
// much of a large value or row set reaches the model.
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
      // The arguments are dumped to text because the chat completions format carries them as a
      // JSON string, not as an object.
      second.push_back(tool_chunk(static_cast<int>(i), "s" + std::to_string(i), "execute_statement",
                                  Json{{"statement", statements[i]}}.dump()));
    }
    // Has to close the list: this finish reason ends the reply and tells the client to run the
    // calls.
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
    // Chat completions requests resend the conversation so far, so the last body holds all tool
    // messages; collecting from every body would count the earlier ones twice. With no request the
    // result is empty, and the callers' size assertions stop the test before indexing.
    auto b = bodies(fake, kPath);
    if (b.empty()) return out;
    for (const auto& m : b.back()["messages"]) {
      if (m["role"] == "tool") out.push_back(m["content"]);
    }
    return out;
  }
  // Declared before ipc because ipc is constructed from options that refer to it, and so that it
  // is destroyed after ipc.
  AiFake fake;
  IpcHarness ipc;
  TempDir files;
};

TEST_F(ToolChat, SqliteFile) {
  const std::string path = (files.path() / "shop.db").string();
  {
    // The inner scope closes this connection before the harness opens the same file.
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
  // A result without a rows key means the DELETE returned no result set; the count further down
  // shows that the data is still there.
  EXPECT_EQ(results[2].find("\"rows\""), std::string::npos) << results[2];
  // The first message of the first request is the prompt, which has to name the kind of database.
  EXPECT_NE(bodies(fake, kPath).at(0)["messages"][0]["content"].get<std::string>().find("browsing a SQLite database"),
            std::string::npos);
  {
    // Reads the file through a separate read-only connection, so the count does not depend on the
    // harness.
    SqliteConnection c(path, sqlite_open::kReadOnly);
    Statement st = c.prepare("SELECT count(*) FROM users");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_int(0), 2);
  }
  Json stored = ipc.ok("assistant_conversations_messages_list", {{"conversationId", answer["conversation_id"]}});
  // One message from the user and one from the assistant: the tool rounds are stored as blocks of
  // the answer, not as messages of their own.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1]["blocks"].size(), 7u);  // list call, result, two calls, two results, text
}

TEST_F(ToolChat, Postgres) {
  Json form;
  std::string database;
  QV_REQUIRE_PG_FORM(form, database);
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  // The process id keeps test processes running at the same time on one server from sharing a
  // table.
  const std::string table = "qv_chat49_" + std::to_string(::getpid());
  // Returns the outcome without checking it, so the DROPs can ignore theirs while the other
  // statements assert on it.
  auto sql = [&](const std::string& text) { return ipc.call("db_queries_execute", {{"connectionId", id}, {"query", text}}); };
  // A failed ASSERT leaves the test before the final DROP, so a table from an earlier run with the
  // same process id may still exist.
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
  // Had the UPDATE run, this would be 2, one for each row.
  auto left = sql("SELECT count(*) FROM " + table + " WHERE status = 'x'");
  ASSERT_TRUE(left.ok);
  EXPECT_EQ(left.value["rows"][0][0], 0) << left.value.dump();
  sql("DROP TABLE IF EXISTS " + table);
}


// What a tool answers is sent to the model whole, so each tool reads no more than one tool result
// carries: a 4 MiB string of NUL bytes and a hash of 20,000 fields are read a page at a time up to
// it and marked truncated, and the request to the model stays small.
TEST_F(ToolChat, KeyReadsStopAtWhatOneToolResultCarries) {
  std::string host, port, password;
  QV_REQUIRE_SERVER(host, "QV_TEST_REDIS_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_REDIS_PORT");
  QV_REQUIRE_SERVER(password, "QV_TEST_REDIS_PASSWORD");
  const std::string prefix = "qv_chat_cap_" + std::to_string(::getpid()) + ":";
  // Writing one byte at offset 4194303 makes a string of 4194304 bytes, padded in front with NULs.
  // The DEL matters for the check on the reply: HSET reports the fields it added, so leftover
  // fields would bring the number below 20000.
  std::string setup = "SETRANGE " + prefix + "big 4194303 x\nDEL " + prefix + "h\nHSET " + prefix + "h";
  for (int i = 0; i < 20000; ++i) setup += " field" + std::to_string(i) + " value" + std::to_string(i);
  setup += "\n";
  const std::string in = (files.path() / "in.txt").string();
  {
    // The file is closed, and so flushed, before redis-cli reads it as its input, one command per
    // line.
    std::FILE* f = std::fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(setup.c_str(), f);
    std::fclose(f);
  }
  // Database 9 here and db9 in the chat request have to stay the same, or the tool would look for
  // the keys elsewhere.
  const std::string cli = "REDISCLI_AUTH='" + password + "' redis-cli -h " + host + " -p " + port + " -n 9";
  ASSERT_NE(shell_output(cli + " < '" + in + "'").find("20000"), std::string::npos);

  const Json form = {{"name", "redis"},
                     {"type", "redis"},
                     {"config", {{"type", "redis"}, {"host", host}, {"port", std::stoi(port)},
                                 {"auth", {{"type", "password"}, {"password", password}}}}}};
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  // Two turns instead of run_chat's three: both keys are asked for in the first reply, and the
  // second one ends the chat.
  fake.on("POST", kPath,
          std::vector{sse_script({tool_chunk(0, "k1", "get_key", Json{{"key", prefix + "big"}}.dump()),
                                  tool_chunk(1, "k2", "get_key", Json{{"key", prefix + "h"}}.dump()),
                                  finish_chunk("tool_calls")}),
                      sse_script({text_chunk("done"), finish_chunk("stop")})});
  auto answer = ipc.call("assistant_chat_send", {{"request", {{"stream_id", "k"}, {"provider_type", "openai"},
                                                              {"model", "m"}, {"message", "what is in them?"},
                                                              {"connection_id", id}, {"database", "db9"}}}});
  ASSERT_TRUE(answer.ok) << answer.value.dump().substr(0, 300);
  EXPECT_EQ(answer.value["content"], "done");
  auto results = tool_results();
  ASSERT_EQ(results.size(), 2u);
  for (const std::string& text : results) {
    EXPECT_LE(text.size(), 33000u) << text.substr(0, 200);
    Json result = Json::parse(text);
    EXPECT_EQ(result["truncated"], true) << text.substr(0, 200);
  }
  EXPECT_EQ(Json::parse(results[1])["key_type"], "hash");
  // Two results of at most 33000 come to 66000, and quoting them again inside the body can at most
  // double that to 132000; the rest is room for the prompt and the tool definitions.
  EXPECT_LT(bodies(fake, kPath).back().dump().size(), 200000u);
  // An earlier ASSERT failure skips this and leaves the keys behind; the process id in the prefix
  // keeps them apart from those of other runs.
  shell_output(cli + " DEL " + prefix + "big " + prefix + "h");
}

// A statement whose rows pass what one tool result carries is read with fewer rows, never whole:
// the result says where the read stopped, and the rows it carries are whole rows.
TEST_F(ToolChat, WideRowsAreReadOnlyAsFarAsOneToolResultCarries) {
  Json form;
  std::string database;
  QV_REQUIRE_PG_FORM(form, database);
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  // Rows come from generate_series, so there is no table to create or drop. Together they hold
  // 10,000,000 characters, and a single one already exceeds the 32768-byte limit, unlike the
  // SQLite case where many rows fit.
  const std::string statement = "SELECT g AS n, repeat('x', 100000) AS wide FROM generate_series(1, 100) AS g ORDER BY g";
  Json answer = run_chat(id, {statement});
  EXPECT_EQ(answer["content"], "done");
  auto results = tool_results();
  ASSERT_EQ(results.size(), 2u);
  Json result = Json::parse(results[1]);
  // Asserted before the lookup below, which needs the key to be present.
  ASSERT_TRUE(result.contains("size_truncation")) << results[1].substr(0, 300);
  EXPECT_EQ(result["size_truncation"]["read_stopped_at_bytes"], 32768) << results[1].substr(0, 300);
}

}  // namespace
}  // namespace qv::test
