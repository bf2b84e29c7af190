// Hostile servers of our own on loopback against qv-ipc under a 256 MB limit of its data memory:
// bodies and rows that never end, a huge error, a drip that only a cancel ends, nesting deeper
// than any reader accepts. Each call answers within its time-out (an error, or the rows the
// automatic limit asked for), the process stays alive, the next call works and its memory
// returns.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "integration/mongodb/wire_peer.hpp"
#include "support/clickhouse_fake.hpp"
#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"
#include "support/tds_fake.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLimitBytes = 256u * 1024 * 1024;

void tds_script(const tds::Request& req, tds::Session& session) {
  using tds::Cell;
  using tds::ColType;
  tds::Reply r;
  const std::string& sql = req.sql;
  if (sql.find("endless") != std::string::npos) {
    // Rows until an attention arrives; the fake then acknowledges it.
    r.columns({{"n", ColType::Int, 4}, {"label", ColType::NVarChar}});
    for (std::int64_t i = 0;; ++i) {
      r.row({Cell::int_value(i, 4), Cell::text(std::string(200, 'r'))});
      if (r.bytes().size() > 65536) {
        session.send(r);
        if (session.wait_attention(5ms)) return;
      }
    }
  }
  if (sql == "SELECT 1" || sql.empty()) r.columns({{"", ColType::Int, 4}}).row({Cell::int_value(1, 4)}).done(1);
  else r.done(0, false, false);
  session.finish(r);
}

FakeClickHouse::Rule deep_answer() {
  const std::string deep = std::string(50000, '[') + "1" + std::string(50000, ']');
  return status(200, R"({"meta":[{"name":"a","type":"String"}],"data":[[)" + deep + "]]}");
}

class HostilePeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string head = "{\n\"meta\":\n[\n{\"name\":\"n\",\"type\":\"UInt64\"}\n],\n\"data\":\n[\n";
    std::string rows;
    for (int i = 0; i < 2000; ++i) rows += "[\"" + std::to_string(i) + "\"],\n";
    ch.on("SELECT version()", status(200, "24.3.1.1\n"));
    ch.on("FROM endless_rows", endless(head, rows));
    ch.on("FROM long_row", endless(head + "[\"", std::string(1 << 20, 'x')));
    ch.on("SELECT huge_error", endless("Code: 62. DB::Exception: ", std::string(1 << 20, 'e'), 500));
    ch.on("SELECT deep", deep_answer());
    ch.on("FROM drip", endless(head, "[\"1\"],\n", 200, 50ms));
    ch.on("KILL QUERY", status(200, ""));
    ch.on("SELECT 42", status(200, R"({"meta":[{"name":"x","type":"UInt8"}],"data":[[42]]})"));
  }

  Json call(int id, const std::string& cmd, const Json& args, std::chrono::milliseconds timeout = 120s) {
    ipc.send({{"id", id}, {"cmd", cmd}, {"args", args}});
    return ipc.answer(id, timeout);
  }
  std::string connect(int id, const Json& form) {
    Json created = call(id, "connections_create", {{"data", form}});
    if (!created.contains("ok")) return {};
    const std::string cid = created["ok"]["id"];
    Json connected = call(id + 1, "connections_connect", {{"id", cid}});
    EXPECT_TRUE(connected.contains("ok")) << connected.dump().substr(0, 300);
    return cid;
  }

  FakeClickHouse ch;
  tds::Server tds{tds_script};
  TempDir dir;
  IpcProcess ipc{dir.path() / "data", dir.path() / "stderr.txt", kLimitBytes};
};

TEST_F(HostilePeersTest, EveryCallAnswersInTimeAndTheProcessLivesOn) {
  const std::string clickhouse = connect(
      10, {{"name", "ch"},
           {"type", "clickhouse"},
           {"config",
            {{"type", "clickhouse"},
             {"host", "127.0.0.1"},
             {"port", ch.port()},
             {"auth", {{"type", "password"}, {"username", "u"}, {"password", "p"}}}}}});
  const std::string mssql = connect(
      20, {{"name", "ms"},
           {"type", "mssql"},
           {"config",
            {{"type", "mssql"},
             {"host", "127.0.0.1"},
             {"port", tds.port()},
             {"database", "master"},
             {"auth", {{"type", "password"}, {"username", "sa"}, {"password", "secret"}}},
             {"ssl", {{"mode", "disable"}}}}}});
  ASSERT_FALSE(clickhouse.empty());
  ASSERT_FALSE(mssql.empty());
  const std::size_t rss_before = ipc.rss_kb();

  struct Case {
    std::string name;
    const std::string* connection;
    std::string query;
    bool with_query_id;
    // The rows the automatic limit keeps, or the error code and a piece of its message.
    std::size_t rows;
    std::string code;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"ClickHouse endless rows", &clickhouse, "SELECT n FROM endless_rows", true, 500, "", ""},
      {"ClickHouse endless rows, paged", &clickhouse, "SELECT n FROM endless_rows", false, 500, "", ""},
      {"ClickHouse endless row", &clickhouse, "SELECT n FROM long_row", true, 0, "QUERY_001", "longer than"},
      {"ClickHouse huge error", &clickhouse, "SELECT huge_error", true, 0, "QUERY_001", "ClickHouse error (500)"},
      {"ClickHouse deep nesting", &clickhouse, "SELECT deep", true, 0, "QUERY_001", "recursion limit exceeded"},
      {"SQL Server endless rows", &mssql, "SELECT n FROM endless", true, 500, "", ""},
      {"SQL Server endless rows, paged", &mssql, "SELECT n FROM endless", false, 500, "", ""},
      // A hint the limit cannot be written in front of: the rows past it are not kept.
      {"SQL Server endless rows with a query hint", &mssql, "SELECT n FROM endless OPTION (MAXDOP 1)", true, 500, "",
       ""},
      // A procedure's rows keep to the limit too: the attention goes out there.
      {"SQL Server endless procedure", &mssql, "EXEC endless", true, 500, "", ""},
      {"SQL Server endless procedure, untracked", &mssql, "EXEC endless", false, 500, "", ""},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json options = Json::object();
    if (c.with_query_id) options["queryId"] = "q" + std::to_string(id);
    // Endless input: an answer at all shows the bound held.
    Json a = call(++id, "db_queries_execute", {{"connectionId", *c.connection}, {"query", c.query}, {"options", options}});
    ASSERT_TRUE(a.is_object()) << "no answer";
    if (c.code.empty()) {
      ASSERT_TRUE(a.contains("ok")) << a.dump().substr(0, 300);
      EXPECT_EQ(a["ok"]["rows"].size(), c.rows);
    } else {
      ASSERT_TRUE(a.contains("err")) << a.dump().substr(0, 300);
      EXPECT_EQ(a["err"]["code"], c.code);
      const std::string message = a["err"]["message"];
      EXPECT_NE(message.find(c.message_part), std::string::npos) << message.substr(0, 200);
      EXPECT_LT(message.size(), 70u * 1024);
    }
    ASSERT_TRUE(ipc.alive());
  }

  // Without the automatic limit an endless procedure stops at the ceiling of one answer: the
  // attention has gone out before the answer comes, and the connection goes on.
  ASSERT_TRUE(call(++id, "settings_set", {{"key", "query.max_result_bytes"}, {"value", std::to_string(8u << 20)}})
                  .contains("ok"));
  for (const bool with_query_id : {false, true}) {
    SCOPED_TRACE(with_query_id ? "tracked" : "untracked");
    Json options = {{"autoLimit", {{"mode", "disabled"}}}};
    if (with_query_id) options["queryId"] = "ceiling" + std::to_string(id);
    const int attentions = tds.attentions();
    Json a = call(++id, "db_queries_execute", {{"connectionId", mssql}, {"query", "EXEC endless"}, {"options", options}});
    ASSERT_TRUE(a.contains("err")) << a.dump().substr(0, 300);
    EXPECT_EQ(a["err"]["code"], "QUERY_001");
    EXPECT_NE(a["err"]["message"].get<std::string>().find("(setting query.max_result_bytes)"), std::string::npos)
        << a.dump().substr(0, 300);
    EXPECT_EQ(tds.attentions(), attentions + 1);
    Json next = call(++id, "db_queries_execute",
                     {{"connectionId", mssql}, {"query", "SELECT 1"}, {"options", {{"autoLimit", {{"mode", "disabled"}}}}}});
    ASSERT_TRUE(next.contains("ok")) << next.dump().substr(0, 300);
    EXPECT_EQ(next["ok"]["rows"][0][0], 1);
  }

  // A drip and an endless procedure (without the automatic limit, under the default ceiling): a
  // cancel answers, and so does the statement, at once.
  ASSERT_TRUE(call(++id, "settings_set", {{"key", "query.max_result_bytes"}, {"value", std::to_string(1u << 30)}})
                  .contains("ok"));
  for (const auto& [connection, query] : std::vector<std::pair<const std::string*, std::string>>{
           {&clickhouse, "SELECT n FROM drip"}, {&mssql, "EXEC endless"}}) {
    SCOPED_TRACE(query);
    const std::string query_id = "cancel" + std::to_string(++id);
    const int execute_id = ++id;
    const int attentions = tds.attentions();
    auto procedures_seen = [&] {
      std::size_t n = 0;
      for (const tds::Request& r : tds.requests()) n += r.sql == query ? 1 : 0;
      return n;
    };
    const std::size_t seen = procedures_seen();
    Json options = {{"queryId", query_id}};
    if (connection == &mssql) options["autoLimit"] = {{"mode", "disabled"}};
    ipc.send({{"id", execute_id},
              {"cmd", "db_queries_execute"},
              {"args", {{"connectionId", *connection}, {"query", query}, {"options", options}}}});
    // The procedure is running on the server before the cancel.
    for (int i = 0; connection == &mssql && procedures_seen() == seen && i < 6000; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(700ms);
    // The statement never ends by itself: its answer comes only through the cancel.
    Json cancel = call(++id, "db_queries_cancel", {{"queryId", query_id}}, 60s);
    ASSERT_TRUE(cancel.contains("ok")) << cancel.dump();
    Json a = ipc.answer(execute_id, 60s);
    ASSERT_TRUE(a.contains("err")) << a.dump().substr(0, 300);
    EXPECT_EQ(a["err"]["code"], "QUERY_002");
    if (connection != &mssql) continue;
    // The attention went out before the answer, and the connection is not left reading.
    EXPECT_GT(tds.attentions(), attentions);
    Json next = call(++id, "db_queries_execute",
                     {{"connectionId", mssql}, {"query", "SELECT 1"}, {"options", {{"autoLimit", {{"mode", "disabled"}}}}}});
    ASSERT_TRUE(next.contains("ok")) << next.dump().substr(0, 300);
    EXPECT_EQ(next["ok"]["rows"][0][0], 1);
  }

  // MongoDB: a document nested 1000 levels deep.
  if (mongo::mockupdb_available()) {
    mongo::WirePeer peer("standalone");
    const std::string mongodb = connect(
        30, {{"name", "mongo"}, {"type", "mongodb"}, {"config", {{"type", "mongodb"}, {"connectionString", peer.uri()}}}});
    ASSERT_FALSE(mongodb.empty());
    Json a = call(++id, "db_queries_execute", {{"connectionId", mongodb}, {"query", "db.deep.find({})"}});
    ASSERT_TRUE(a.contains("err")) << a.dump().substr(0, 300);
    EXPECT_NE(a["err"]["message"].get<std::string>().find("nests deeper"), std::string::npos) << a.dump();
    EXPECT_TRUE(call(++id, "db_queries_execute", {{"connectionId", mongodb}, {"query", "db.items.find({})"}})
                    .contains("ok"));
  }

  // The next call works; the memory the hostile answers took has gone back.
  Json again = call(++id, "db_queries_execute", {{"connectionId", clickhouse}, {"query", "SELECT 42"}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"]["rows"][0][0], 42);
  if (!kMemoryLimitsWaived) {
    EXPECT_LT(ipc.peak_rss_kb(), kLimitBytes / 1024);
    EXPECT_LT(ipc.rss_kb(), rss_before + 96 * 1024) << "before " << rss_before << " KiB";
  }
  EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace qv::test
