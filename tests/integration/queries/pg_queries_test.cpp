// The query and session commands through the dispatcher against the PostgreSQL test server.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "services/sessions/session_service.hpp"
#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

std::int64_t as_int(const Json& v) { return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<std::int64_t>(); }

class PgQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string database;
    Json form;
    QV_REQUIRE_PG_FORM(form, database);
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    table = "qv_q_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    exec("DROP TABLE IF EXISTS " + table);
    exec("CREATE TABLE " + table + " (id int PRIMARY KEY, name text)");
    exec("INSERT INTO " + table + " SELECT g, 'n' || g FROM generate_series(1, 2000) g");
  }
  void TearDown() override {
    if (!id.empty()) ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "DROP TABLE IF EXISTS " + table}});
  }
  Json exec(const std::string& sql, Json options = nullptr) {
    return ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", sql}, {"options", options}});
  }
  std::int64_t count() { return as_int(exec("SELECT count(*) FROM " + table)["rows"][0][0]); }
  bool wait_tracked(const std::string& query_id) {
    for (int i = 0; i < 500; ++i) {
      for (const auto& q : ipc.ok("db_queries_list_active")) {
        if (q == query_id) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static inline int counter = 0;
  IpcHarness ipc;
  std::string id;
  std::string table;
};

TEST_F(PgQueriesTest, ExecuteWithAutomaticLimit) {
  Json r = exec("SELECT * FROM " + table + " ORDER BY id");
  EXPECT_EQ(r["rows"].size(), 500u);
  EXPECT_EQ(r["autoLimitApplied"], 500);
  EXPECT_EQ(as_int(r["rows"][0][0]), 1);
  r = exec("SELECT * FROM " + table, {{"queryId", "q"}, {"autoLimit", {{"mode", "disabled"}}}});
  EXPECT_EQ(r["rows"].size(), 2000u);
  r = exec("UPDATE " + table + " SET name = 'x' WHERE id <= 5");
  EXPECT_EQ(r["totalRows"], 5);
  EXPECT_EQ(ipc.err("db_queries_execute", {{"connectionId", id}, {"query", "BEGIN"}})["code"], "VALID_001");
}

TEST_F(PgQueriesTest, StreamInOrder) {
  ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                       {"query", "SELECT id, name FROM " + table + " ORDER BY id LIMIT 1000"},
                                       {"options", {{"queryId", "s"}, {"tableContext", {{"database", "postgres"}, {"table", table}}}}},
                                       {"onEvent", 1}});
  auto messages = ipc.host->channel_messages(1);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front()["type"], "meta");
  EXPECT_EQ(messages.back()["type"], "done");
  EXPECT_EQ(messages.back()["data"]["totalStreamed"], 1000);
  std::int64_t next = 1;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    ASSERT_EQ(messages[i]["type"], "rows");
    sizes.push_back(messages[i]["data"]["rows"].size());
    for (const auto& row : messages[i]["data"]["rows"]) EXPECT_EQ(as_int(row[0]), next++);
  }
  EXPECT_EQ(next, 1001);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 100, 500, 375}));
}

TEST_F(PgQueriesTest, ExplainAndExplainAnalyzeWithTree) {
  for (const char* cmd : {"db_queries_explain", "db_queries_explain_analyze"}) {
    Json plan = ipc.ok(cmd, {{"connectionId", id}, {"query", "SELECT * FROM " + table + " WHERE id < 10"}});
    EXPECT_EQ(plan["format"], "json") << cmd;
    ASSERT_TRUE(plan.contains("tree")) << cmd;
    EXPECT_FALSE(plan["tree"]["label"].get<std::string>().empty());
  }
  EXPECT_EQ(ipc.err("db_queries_explain_analyze", {{"connectionId", id}, {"query", "DELETE FROM " + table}})["code"],
            "RES_003");
  EXPECT_EQ(count(), 2000);
}

TEST_F(PgQueriesTest, CancelIsConfirmed) {
  auto running = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute",
                    {{"connectionId", id}, {"query", "SELECT pg_sleep(30)"}, {"options", {{"queryId", "slow"}}}});
  });
  ASSERT_TRUE(wait_tracked("slow"));
  std::this_thread::sleep_for(300ms);
  const auto started = std::chrono::steady_clock::now();
  Json cancel = ipc.ok("db_queries_cancel", {{"queryId", "slow"}});
  EXPECT_EQ(cancel["outcome"], "confirmed");
  IpcAnswer answer = running.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "QUERY_002");
  EXPECT_EQ(count(), 2000);

  // A streamed read that waits on the server is stopped there too.
  auto stream = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute_stream", {{"connectionId", id},
                                                  {"query", "SELECT pg_sleep(30) LIMIT 1"},
                                                  {"options", {{"queryId", "st"}}},
                                                  {"onEvent", 2}});
  });
  ASSERT_TRUE(wait_tracked("st"));
  std::this_thread::sleep_for(300ms);
  ipc.ok("db_queries_cancel", {{"queryId", "st"}});
  EXPECT_TRUE(stream.get().ok);
  auto messages = ipc.host->channel_messages(2);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["data"]["code"], "QUERY_002");
}

TEST_F(PgQueriesTest, SessionTransactionsKeepOthersOut) {
  ipc.ok("sessions_create", {{"sessionId", "a"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "a"}, {"query", "DELETE FROM " + table}});
  Json inside = ipc.ok("sessions_execute_query", {{"sessionId", "a"}, {"query", "SELECT count(*) FROM " + table}});
  EXPECT_EQ(as_int(inside["rows"][0][0]), 0);
  // Outside statements run on the pool, outside the transaction.
  EXPECT_EQ(count(), 2000);
  // A stream from outside reads on another connection and sees the committed rows.
  ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                       {"query", "SELECT count(*) FROM " + table + " LIMIT 1"},
                                       {"options", {{"queryId", "o"}}},
                                       {"onEvent", 3}});
  auto messages = ipc.host->channel_messages(3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(as_int(messages[1]["data"]["rows"][0][0]), 2000);
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "a"}});
  EXPECT_EQ(count(), 2000);

  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "a"}, {"query", "DELETE FROM " + table + " WHERE id = 1"}});
  ipc.ok("sessions_commit_transaction", {{"sessionId", "a"}});
  EXPECT_EQ(count(), 1999);
  ipc.ok("sessions_close", {{"sessionId", "a"}});
}

TEST_F(PgQueriesTest, BatchAndImportRunnerRollBack) {
  Json failed = ipc.ok("db_queries_execute_in_transaction",
                       {{"connectionId", id},
                        {"queries", {"DELETE FROM " + table + " WHERE id <= 10", "SELECT * FROM no_such_table"}}});
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["results"].size(), 1u);
  EXPECT_EQ(count(), 2000);
  Json ok = ipc.ok("db_queries_execute_in_transaction",
                   {{"connectionId", id}, {"queries", {"DELETE FROM " + table + " WHERE id <= 10"}}});
  EXPECT_EQ(ok["success"], true);
  EXPECT_EQ(count(), 1990);

  auto& sessions = *ipc.app().services()->sessions;
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> imported{0}, rejected{0}, executed{0};
  ImportProgress progress{&imported, &rejected, &executed, {}, std::nullopt};
  EXPECT_THROW(sessions.run_pinned(id, {"SET search_path TO public"},
                                   {"INSERT INTO " + table + " VALUES (5000, 'a')", "INSERT INTO " + table + " VALUES (11, 'dup')"},
                                   cancel, nullptr, progress),
               AppError);
  EXPECT_EQ(executed.load(), 1u);
  EXPECT_EQ(count(), 1990);
  sessions.run_pinned(id, {}, {"INSERT INTO " + table + " VALUES (5000, 'a')"}, cancel, nullptr, progress);
  EXPECT_EQ(count(), 1991);
}

}  // namespace
}  // namespace qv::test
