// A whole result with the automatic limit off keeps to the byte ceiling of one answer: qv-ipc
// under a 256 MB limit of its data memory reads 4,000,000 rows of 1 KB (4 GB) from PostgreSQL
// and MariaDB, answers the ceiling's error, and the next statement on the connection works. A
// read inside an open transaction stops there too and leaves the transaction as it was; so does
// a MongoDB cursor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "integration/mongodb/wire_peer.hpp"
#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"
#include "support/query_exec.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

constexpr std::size_t kLimitBytes = 256u * 1024 * 1024;

struct Engine {
  const char* name;
  const char* host_var;
  std::string huge;  // 4,000,000 rows of 1 KB
};

Json engine_form(const std::string& name) {
  auto v = [](const char* key) { return server_var(key).value_or(""); };
  if (name == "postgres") {
    return pg_connection_form(v("QV_TEST_PG_HOST"), v("QV_TEST_PG_PORT"), v("QV_TEST_PG_USER"), v("QV_TEST_PG_PASSWORD"),
                              v("QV_TEST_PG_DATABASE"));
  }
  return {{"name", "maria"},
          {"type", "mariadb"},
          {"config",
           {{"type", "mariadb"},
            {"host", v("QV_TEST_MYSQL_HOST")},
            {"port", std::stoi(v("QV_TEST_MYSQL_PORT"))},
            {"database", v("QV_TEST_MYSQL_DATABASE")},
            {"auth", {{"type", "password"}, {"username", v("QV_TEST_MYSQL_USER")}, {"password", v("QV_TEST_MYSQL_PASSWORD")}}}}}};
}

TEST(ResultCeilingTest, AWholeResultPastTheCeilingAnswersItsErrorWithMemoryBounded) {
  const std::vector<Engine> engines{
      {"postgres", "QV_TEST_PG_HOST", "SELECT n, repeat('x', 1000) AS pad FROM generate_series(1, 4000000) AS n"},
      {"mariadb", "QV_TEST_MYSQL_HOST", "SELECT seq, REPEAT('x', 1000) AS pad FROM seq_1_to_4000000"},
  };
  for (const auto& e : engines) {
    std::string host;
    QV_REQUIRE_SERVER(host, e.host_var);
    TempDir dir;
    IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt", kLimitBytes);
    ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", std::to_string(16u << 20)}});
    const std::string id = ipc.ok("connections_create", {{"data", engine_form(e.name)}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    for (const Json& options : {Json{{"autoLimit", {{"mode", "disabled"}}}},
                                Json{{"autoLimit", {{"mode", "disabled"}}}, {"queryId", std::string("ceiling-") + e.name}}}) {
      ipc.send({{"id", 7}, {"cmd", "db_queries_execute"}, {"args", {{"connectionId", id}, {"query", e.huge}, {"options", options}}}});
      Json answer = ipc.answer(7, std::chrono::minutes(5));
      ASSERT_TRUE(answer.contains("err")) << e.name << ": " << answer.dump().substr(0, 300);
      EXPECT_EQ(answer["err"]["code"], "QUERY_001") << e.name;
      EXPECT_EQ(answer["err"]["message"],
                "The result passed 16777216 bytes, the most one answer holds (setting query.max_result_bytes): read it in "
                "batches with db_queries_execute_stream, or export it")
          << e.name;
      ipc.lines.clear();
      Json next = ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "SELECT 1 AS one"}});
      EXPECT_EQ(next["rows"][0][0], 1) << e.name;
    }
    // Under the ceiling the whole result comes back.
    Json small = ipc.ok("db_queries_execute",
                        {{"connectionId", id}, {"query", std::string(e.name) == "postgres"
                                                             ? "SELECT n FROM generate_series(1, 5000) AS n"
                                                             : "SELECT seq FROM seq_1_to_5000"},
                         {"options", {{"autoLimit", {{"mode", "disabled"}}}}}});
    EXPECT_EQ(small["rows"].size(), 5000u) << e.name;
    if (!kMemoryLimitsWaived) {
      EXPECT_LT(ipc.peak_rss_kb(), kLimitBytes / 1024) << e.name;
    }
    EXPECT_EQ(ipc.finish(), 0) << e.name;
  }
}

constexpr const char* kCeilingMessage =
    "The result passed 65536 bytes, the most one answer holds (setting query.max_result_bytes): read it in batches "
    "with db_queries_execute_stream, or export it";

TEST(ResultCeilingTest, AReadInsideAnOpenTransactionStopsAtTheCeilingAndTheTransactionGoesOn) {
  Json form;
  std::string database;
  QV_REQUIRE_PG_FORM(form, database);
  IpcHarness ipc;
  ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "65536"}});
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  const std::string table = "qv_ceiling_" + std::to_string(::getpid());
  exec_sql(ipc, id, "CREATE TABLE " + table + " (n int)");
  ipc.ok("sessions_create", {{"sessionId", "tx"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "tx"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "tx"}});
  Json in_tx = no_auto_limit();
  in_tx["sessionId"] = "tx";
  exec_sql(ipc, id, "INSERT INTO " + table + " VALUES (1)", in_tx);
  Json tracked = in_tx;
  tracked["queryId"] = "ceiling-in-tx";
  for (const Json& options : {in_tx, tracked}) {
    SCOPED_TRACE(options.dump());
    Json refused = ipc.err("db_queries_execute",
                           execute_args(id, "SELECT n, repeat('x', 100) FROM generate_series(1, 200000) n", options));
    EXPECT_EQ(refused["code"], "QUERY_001") << refused.dump().substr(0, 300);
    EXPECT_EQ(refused["message"], kCeilingMessage);
    // The transaction holds what it did before the read.
    EXPECT_TRUE(ipc.ok("sessions_is_in_transaction", {{"sessionId", "tx"}}).get<bool>());
    EXPECT_EQ(exec_sql(ipc, id, "SELECT count(*)::int FROM " + table, options)["rows"][0][0], 1);
  }
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "tx"}});
  EXPECT_EQ(exec_sql(ipc, id, "SELECT count(*)::int FROM " + table)["rows"][0][0], 0);
  exec_sql(ipc, id, "DROP TABLE " + table);
}

TEST(ResultCeilingTest, AMongoDbCursorPastTheCeilingIsClosedWithItsError) {
  QV_REQUIRE_MOCKUPDB();
  mongo::WirePeer peer("standalone");
  ASSERT_GT(peer.port(), 0);
  IpcHarness ipc;
  ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "65536"}});
  const Json form = {{"name", "mongo"},
                     {"type", "mongodb"},
                     {"config", {{"type", "mongodb"}, {"connectionString", peer.uri()}}}};
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  // 25,000 documents in batches of 1,000.
  Json refused = ipc.err("db_queries_execute", execute_args(id, "db.many.find()", no_auto_limit()));
  EXPECT_EQ(refused["code"], "QUERY_001") << refused.dump().substr(0, 300);
  EXPECT_EQ(refused["message"], kCeilingMessage);
  EXPECT_EQ(exec_sql(ipc, id, "db.items.find()", no_auto_limit())["rows"].size(), 3u);
}

}  // namespace
}  // namespace qv::test
