// The SQL Server provider through the dispatcher, against the scripted TDS fake: connecting,
// reads, paged reads, writes with parameters, the grid stream, cancels and session transactions.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/ipc_harness.hpp"
#include "support/tds_fake.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

using namespace tds;
using namespace std::chrono_literals;

void script(const Request& req, Session& session) {
  Reply r;
  const std::string& sql = req.sql;
  if (sql == "SELECT 1" || sql.empty()) {
    r.columns({{"", ColType::Int, 4}}).row({Cell::int_value(1, 4)}).done(1);
  } else if (sql.find("UPDATE people SET name = N'a' WHERE id <") != std::string::npos) {
    // Two statements, answered as a server does: inside sp_executesql each ends with DONEINPROC
    // and the procedure with RETURNSTATUS and DONEPROC; in a plain batch each ends with DONE.
    if (req.kind == Request::Kind::Rpc) r.done_in_proc(2).done_in_proc(3).return_status(0).done_proc(true).done(0, false, false);
    else r.done(2, true).done(3);
  } else if (sql.find("FROM people") != std::string::npos && sql.rfind("SELECT", 0) == 0) {
    // Paged or not, the rows from the offset the statement asks for.
    int offset = 0, limit = 2000;
    if (auto o = sql.find("OFFSET "); o != std::string::npos) offset = std::stoi(sql.substr(o + 7));
    if (auto f = sql.find("FETCH NEXT "); f != std::string::npos) limit = std::stoi(sql.substr(f + 11));
    r.columns({{"id", ColType::Int, 4}, {"name", ColType::NVarChar}});
    for (int i = offset; i < std::min(offset + limit, 2000); ++i) {
      r.row({Cell::int_value(i, 4), Cell::text("n" + std::to_string(i))});
      if (r.bytes().size() > 16384) session.send(r);
    }
    r.done(static_cast<std::uint64_t>(std::max(0, std::min(offset + limit, 2000) - offset)));
  } else if (sql.rfind("UPDATE people", 0) == 0) {
    // One statement inside sp_executesql, then the batch's own end.
    r.done_in_proc(3).done(0, false, false);
  } else if (sql.rfind("INSERT INTO people", 0) == 0) {
    r.done(static_cast<std::uint64_t>(req.params.size()));
  } else if (sql.find("slow") != std::string::npos) {
    if (session.wait_attention(10s)) return;
  } else if (sql.find("two_sets") != std::string::npos) {
    // Two result sets of the same width whose columns differ in type.
    r.columns({{"n", ColType::Int, 4}, {"t", ColType::NVarChar}});
    for (int i = 1; i <= 3; ++i) r.row({Cell::int_value(i, 4), Cell::text("a" + std::to_string(i))});
    r.done(3, true).columns({{"t", ColType::NVarChar}, {"f", ColType::Float, 8}});
    for (int i = 1; i <= 2; ++i) r.row({Cell::text("b" + std::to_string(i)), Cell::float_value(i + 0.5, 8)});
    r.done(2);
  } else if (sql.find("SELECT echo") != std::string::npos) {
    r.columns({{"name", ColType::NVarChar}, {"text", ColType::NVarChar}});
    for (const Param& p : req.params) r.row({Cell::text(p.name), Cell::text(p.text)});
    r.done(req.params.size());
  } else if (sql.find("FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = N'sales' AND TABLE_NAME = N'people'") !=
             std::string::npos) {
    r.columns({{"COLUMN_NAME", ColType::NVarChar}, {"DATA_TYPE", ColType::NVarChar}, {"IS_NULLABLE", ColType::NVarChar},
               {"COLUMN_DEFAULT", ColType::NVarChar}});
    r.row({Cell::text("id"), Cell::text("int"), Cell::text("NO"), Cell::null()});
    r.row({Cell::text("name"), Cell::text("nvarchar"), Cell::text("YES"), Cell::text("(N'')")}).done(2);
  } else if (sql.rfind("SELECT SUM(p.row_count)", 0) == 0) {
    const bool people = req.params.size() == 2 && req.params[0].text == "sales" && req.params[1].text == "people";
    r.columns({{"", ColType::Int, 8}}).row({people ? Cell::int_value(2000, 8) : Cell::null()}).done(1);
  } else {
    r.done(0, false, false);
  }
  session.finish(r);
}

class MssqlIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_unique<Server>(script);
    id = connect("disable");
  }
  Json form(const std::string& mode) const {
    Json config = {{"type", "mssql"},
                   {"host", "127.0.0.1"},
                   {"port", fake->port()},
                   {"database", "master"},
                   {"auth", {{"type", "password"}, {"username", "sa"}, {"password", "secret"}}},
                   {"ssl", {{"mode", mode}}}};
    return Json{{"name", "fake " + mode}, {"type", "mssql"}, {"config", config}};
  }
  std::string connect(const std::string& mode) {
    std::string cid = ipc.ok("connections_create", {{"data", form(mode)}})["id"];
    ipc.ok("connections_connect", {{"id", cid}});
    return cid;
  }
  Json exec(const std::string& sql, Json options = nullptr) {
    return exec_sql(ipc, id, sql, options);
  }
  bool wait_tracked(const std::string& query_id) { return ipc.wait_tracked(query_id); }
  std::future<IpcAnswer> start_slow(const std::string& query_id) {
    return std::async(std::launch::async, [this, query_id] {
      return ipc.call("db_queries_execute",
                      {{"connectionId", id}, {"query", "SELECT slow"}, {"options", {{"queryId", query_id}}}});
    });
  }

  std::unique_ptr<Server> fake;
  IpcHarness ipc;
  std::string id;
};

TEST_F(MssqlIpcTest, ConnectsWithoutTlsOnlyWhenItIsDisabled) {
  // The fake cannot encrypt: every mode that asks for TLS is refused.
  for (const char* mode : {"prefer", "require", "verify-ca", "verify-full"}) {
    SCOPED_TRACE(mode);
    IpcAnswer tested = ipc.call("connections_test", {{"request", form(mode)}});
    EXPECT_FALSE(tested.ok) << tested.value.dump();
    EXPECT_EQ(tested.value.dump().find("secret"), std::string::npos) << tested.value.dump();
  }
  EXPECT_TRUE(ipc.call("connections_test", {{"request", form("disable")}}).ok);
}

TEST_F(MssqlIpcTest, ReadsPagedReadsAndWritesWithParameters) {
  Json r = exec("SELECT id, name FROM people");
  ASSERT_FALSE(r["rows"].empty()) << r.dump();
  EXPECT_EQ(r["rows"][0], (Json::array({0, "n0"})));
  EXPECT_EQ(r["columns"][1]["name"], "name");

  // A later page: the statement the server sees carries the page.
  fake->clear_requests();
  r = exec("SELECT id, name FROM people ORDER BY id", {{"limit", 10}, {"offset", 20}});
  ASSERT_EQ(r["rows"].size(), 10u) << r.dump();
  EXPECT_EQ(r["rows"][0][0], 20);
  bool paged = false;
  for (const auto& q : fake->requests()) paged |= q.sql.find("OFFSET 20 ROWS FETCH NEXT") != std::string::npos;
  EXPECT_TRUE(paged);

  // A write with parameters goes through as one parameterised request.
  exec("INSERT INTO people (id, name) VALUES (?, ?)",
       {{"params", {{{"name", "p1"}, {"value", 1}}, {{"name", "p2"}, {"value", "one"}}}}});
  bool typed = false;
  for (const auto& q : fake->requests()) typed |= q.sql.rfind("INSERT INTO people", 0) == 0 && q.params.size() == 2;
  EXPECT_TRUE(typed);
}

TEST_F(MssqlIpcTest, WriteCountsArriveAsTotalRowsAndInTheLog) {
  Json w = exec("UPDATE people SET name = N'x'");
  EXPECT_EQ(w["totalRows"], 3) << w.dump();
  EXPECT_EQ(w["kind"], "write");
  auto logged = ipc.execution_log("UPDATE people");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back()["rowsAffected"], 3) << logged.back().dump();
}

// A batch of plain writes goes as a SQL batch, where every statement's count arrives with its
// own DONE. (Statements written without
// a semicolon between them, as T-SQL allows, are what the dispatcher runs as one write.)
TEST_F(MssqlIpcTest, WriteCountsOfEveryStatementOfTheBatchAreSummed) {
  struct Case {
    const char* sql;
    Json options;
    const char* sent_prefix;  // what the server sees in front of the statements
  };
  for (const Case& c :
       {Case{"UPDATE people SET name = N'a' WHERE id < 2\nUPDATE people SET name = N'b' WHERE id >= 2", nullptr, ""},
        Case{"UPDATE people SET name = N'a' WHERE id < @P1 UPDATE people SET name = @P2 WHERE id >= @P1",
             {{"params", {{{"name", "p1"}, {"value", 2}}, {{"name", "p2"}, {"value", "b'; DROP TABLE people --"}}}}},
             "DECLARE @P1 "}}) {
    SCOPED_TRACE(c.sql);
    fake->clear_requests();
    Json w = exec(c.sql, c.options);
    EXPECT_EQ(w["totalRows"], 5) << w.dump();
    int batches = 0;
    for (const auto& q : fake->requests()) {
      if (q.sql.find(c.sql) == std::string::npos) continue;
      ++batches;
      EXPECT_EQ(q.kind, Request::Kind::Batch);
      EXPECT_EQ(q.sql.rfind(c.sent_prefix, 0), 0u) << q.sql;
      // A text value stays inside its literal.
      EXPECT_EQ(q.sql.find("= N'b'; DROP"), std::string::npos) << q.sql;
    }
    EXPECT_EQ(batches, 1);
  }
}

TEST_F(MssqlIpcTest, EveryParameterKindIsTypedAlsoWithoutPlaceholders) {
  // The parameters are positional: each goes to sp_executesql as @P1, @P2 ... whether the text
  // names it or not, typed and never spliced into the text, also when the read is paged.
  fake->clear_requests();
  Json r = exec("SELECT echo", {{"params",
                            {{{"name", "a"}, {"value", 42}},
                             {{"name", "b"}, {"value", "x' OR 1 = 1 --"}},
                             {{"name", "c"}, {"value", true}},
                             {{"name", "d"}, {"value", 2.5}},
                             {{"name", "e"}, {"value", nullptr}}}}});
  ASSERT_EQ(r["rows"].size(), 5u) << r.dump();
  EXPECT_EQ(r["rows"][1][1], "x' OR 1 = 1 --");
  EXPECT_EQ(r["rows"][2][1], "1");
  EXPECT_EQ(r["rows"][4][0], "@P5");
  int seen = 0;
  for (const auto& q : fake->requests()) {
    if (q.sql.find("SELECT echo") == std::string::npos) continue;
    ++seen;
    EXPECT_EQ(q.kind, Request::Kind::Rpc);
    EXPECT_EQ(q.sql.find("OR 1 = 1"), std::string::npos) << q.sql;
    EXPECT_NE(q.declarations.find("@P1 "), std::string::npos) << q.declarations;
    EXPECT_NE(q.declarations.find("@P5 "), std::string::npos) << q.declarations;
    ASSERT_EQ(q.params.size(), 5u);
    EXPECT_TRUE(q.params[4].is_null);
  }
  EXPECT_EQ(seen, 1);
}

TEST_F(MssqlIpcTest, GridStreamArrivesInGrowingBatches) {
  ipc.ok("settings_set", {{"key", "auto_limit.enabled"}, {"value", "false"}});
  ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                       {"query", "SELECT id, name FROM people"},
                                       {"options", {{"queryId", "s"}}},
                                       {"onEvent", 1}});
  auto messages = ipc.host->channel_messages(1);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front()["type"], "meta");
  EXPECT_EQ(messages.back()["type"], "done") << messages.back().dump();
  std::vector<std::size_t> sizes;
  std::int64_t next = 0;
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    sizes.push_back(messages[i]["data"]["rows"].size());
    for (const auto& row : messages[i]["data"]["rows"]) EXPECT_EQ(row[0], next++);
  }
  // The grid reads in chunks of 500 after its first two batches.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 100, 500, 500, 500, 375}));
}

// Each result set of a stream is read with its own column description.
TEST_F(MssqlIpcTest, AStreamReadsEveryResultSetWithItsOwnColumns) {
  ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                       {"query", "SELECT two_sets"},
                                       {"options", {{"queryId", "two"}}},
                                       {"onEvent", 7}});
  Json rows = Json::array();
  for (const auto& m : ipc.host->channel_messages(7)) {
    if (m["type"] == "rows") {
      for (const auto& row : m["data"]["rows"]) rows.push_back(row);
    }
  }
  EXPECT_EQ(rows, Json::parse(R"([[1, "a1"], [2, "a2"], [3, "a3"], ["b1", 1.5], ["b2", 2.5]])"))
      << Json(ipc.host->channel_messages(7)).dump();
}

TEST_F(MssqlIpcTest, CancelsAnswerWhatTheyAchieved) {
  // Acknowledged: confirmed, nothing ran on.
  auto running = start_slow("c1");
  ASSERT_TRUE(wait_tracked("c1"));
  std::this_thread::sleep_for(200ms);
  Json cancel = ipc.ok("db_queries_cancel", {{"queryId", "c1"}});
  EXPECT_EQ(cancel["outcome"], "confirmed") << cancel.dump();
  EXPECT_EQ(cancel["partialExecutionPossible"], false);
  IpcAnswer answer = running.get();
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "QUERY_002") << answer.value.dump();
  EXPECT_EQ(fake->attentions(), 1);

  // Never acknowledged: unconfirmed once the attention time has passed, and it stays so.
  fake->set_ack_attention(false);
  running = start_slow("c2");
  ASSERT_TRUE(wait_tracked("c2"));
  std::this_thread::sleep_for(200ms);
  cancel = ipc.ok("db_queries_cancel", {{"queryId", "c2"}});
  EXPECT_EQ(cancel["outcome"], "unconfirmed") << cancel.dump();
  EXPECT_EQ(cancel["partialExecutionPossible"], true);
  answer = running.get();
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "QUERY_002") << answer.value.dump();
  fake->set_ack_attention(true);

  // The connection goes on working.
  Json after = exec("SELECT id, name FROM people ORDER BY id", {{"limit", 1}});
  ASSERT_EQ(after["rows"].size(), 1u) << after.dump();
  EXPECT_EQ(after["rows"][0][0], 0);
}

TEST_F(MssqlIpcTest, TableColumnsAndEstimatedCounts) {
  Json schema = ipc.ok("tables_get_schema", {{"connectionId", id}, {"databaseName", "master"}, {"table", "sales.people"}});
  ASSERT_EQ(schema["columns"].size(), 2u) << schema.dump();
  EXPECT_EQ(schema["columns"][0]["name"], "id");
  EXPECT_EQ(schema["columns"][0]["nullable"], false);
  EXPECT_EQ(schema["columns"][1]["name"], "name");
  EXPECT_EQ(schema["columns"][1]["nullable"], true);
  // The names went as parameters to the count, in schema and table order.
  EXPECT_EQ(ipc.ok("tables_get_estimated_count", {{"connectionId", id}, {"table", "people"}, {"schema", "sales"}}), 2000);
  EXPECT_EQ(ipc.ok("tables_get_estimated_count", {{"connectionId", id}, {"table", "people"}}), nullptr);
  EXPECT_EQ(ipc.ok("tables_get_estimated_count", {{"connectionId", id}, {"table", "gho'st"}, {"schema", "sales"}}),
            nullptr);
  for (const auto& q : fake->requests()) EXPECT_EQ(q.sql.find("gho"), std::string::npos) << q.sql;
}

TEST_F(MssqlIpcTest, SessionTransactionsPinOneConnection) {
  ipc.ok("sessions_create", {{"sessionId", "a"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "a"}, {"query", "UPDATE people SET name = N'y'"}});
  ipc.ok("sessions_commit_transaction", {{"sessionId", "a"}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "a"}});
  std::vector<std::string> seen;
  for (const auto& q : fake->requests()) {
    if (q.sql == "BEGIN TRANSACTION" || q.sql == "COMMIT" || q.sql == "ROLLBACK") seen.push_back(q.sql);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"BEGIN TRANSACTION", "COMMIT", "BEGIN TRANSACTION", "ROLLBACK"}));
  ipc.ok("sessions_close", {{"sessionId", "a"}});
}

}  // namespace
}  // namespace qv::test
