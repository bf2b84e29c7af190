// The ClickHouse provider through the dispatcher against the ClickHouse 18.16 test server:
// connecting, the catalogue and structure, exact cells, the grid stream (through the JSONCompact
// path this server needs), row edits as mutations answered once applied, and cancellation.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "services/app_services.hpp"
#include "services/queries/query_tracker.hpp"
#include "support/ipc_harness.hpp"
#include "support/json/json_input.hpp"
#include "support/mcp_client.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

class ClickHouseIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER(host, "QV_TEST_CLICKHOUSE_HOST");
    QV_REQUIRE_SERVER(port, "QV_TEST_CLICKHOUSE_PORT");
    QV_REQUIRE_SERVER(user, "QV_TEST_CLICKHOUSE_USER");
    QV_REQUIRE_SERVER(password, "QV_TEST_CLICKHOUSE_PASSWORD");
    database = "qv_ch_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    // The database is made through a connection without one.
    std::string setup = connect("");
    exec(setup, "CREATE DATABASE " + database);
    id = connect(database);
    exec("CREATE TABLE people (id UInt64, name String, amount Decimal(38, 9), big Int64) "
         "ENGINE = MergeTree ORDER BY id");
    exec("INSERT INTO people SELECT number, concat('n', toString(number)), toDecimal128('12345678901234567890.123456789', 9), "
         "9007199254740993 + number FROM numbers(300)");
  }
  void TearDown() override {
    if (!id.empty()) ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "DROP DATABASE IF EXISTS " + database}});
  }
  Json form(const std::string& db, const std::string& pw) const {
    Json config = {{"type", "clickhouse"},
                   {"host", host},
                   {"port", std::stoi(port)},
                   {"auth", {{"type", "password"}, {"username", user}, {"password", pw}}}};
    if (!db.empty()) config["database"] = db;
    return Json{{"name", "ch " + db}, {"type", "clickhouse"}, {"config", config}};
  }
  std::string connect(const std::string& db) {
    std::string cid = ipc.ok("connections_create", {{"data", form(db, password)}})["id"];
    ipc.ok("connections_connect", {{"id", cid}});
    return cid;
  }
  Json exec(const std::string& cid, const std::string& sql, Json options = nullptr) {
    return exec_sql(ipc, cid, sql, options);
  }
  Json exec(const std::string& sql, Json options = nullptr) { return exec(id, sql, std::move(options)); }
  Json args(const std::string& table, Json extra = Json::object()) {
    Json a = {{"connectionId", id}, {"databaseName", database}, {"table", table}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  bool wait_tracked(const std::string& query_id) { return ipc.wait_tracked(query_id); }

  static inline int counter = 0;
  IpcHarness ipc;
  std::string host, port, user, password, database, id;
};

TEST_F(ClickHouseIpcTest, ConnectsAndRefusesAWrongPasswordWithoutShowingIt) {
  IpcAnswer tested = ipc.call("connections_test", {{"request", form(database, password)}});
  EXPECT_TRUE(tested.ok) << tested.value.dump();
  IpcAnswer refused = ipc.call("connections_test", {{"request", form(database, "not-the-password")}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.dump().find("not-the-password"), std::string::npos) << refused.value.dump();
  EXPECT_NE(refused.value.dump().find("Code: 193"), std::string::npos) << refused.value.dump();
}

// The server's version for an open connection and for one opened for the moment, the kind of a
// view, and a connection test without a host refused before anything is sent.
TEST_F(ClickHouseIpcTest, ServerVersionViewsAndAnEmptyHost) {
  const Json version = exec("SELECT version()")["rows"][0][0];
  ASSERT_TRUE(version.is_string());
  EXPECT_EQ(ipc.ok("connections_server_version", {{"connectionId", id}}), version);
  Json closed_form = form(database, password);
  closed_form["name"] = "not open";
  const std::string closed = ipc.ok("connections_create", {{"data", closed_form}})["id"];
  EXPECT_EQ(ipc.ok("connections_server_version", {{"connectionId", closed}}), version);

  exec("CREATE VIEW rich AS SELECT id FROM people WHERE id > 5");
  for (const auto& [table, type] : {std::pair{"rich", "VIEW"}, std::pair{"people", "TABLE"}}) {
    EXPECT_EQ(ipc.ok("tables_get_info", {{"connectionId", id}, {"table", table}, {"schema", database}})["type"], type);
  }

  for (const Json& host : {Json(""), Json("  "), Json(nullptr)}) {
    Json request = form(database, password);
    request["config"]["host"] = host;
    IpcAnswer tested = ipc.call("connections_test", {{"request", request}});
    EXPECT_FALSE(tested.ok) << host.dump();
    EXPECT_NE(tested.value.dump().find("Host is required"), std::string::npos) << tested.value.dump();
  }
}

TEST_F(ClickHouseIpcTest, ExactDecimalAnd64BitCells) {
  Json r = exec("SELECT id, amount, big, toUInt64(18446744073709551615) AS u, 2.5 AS f FROM people ORDER BY id LIMIT 2");
  ASSERT_EQ(r["rows"].size(), 2u) << r.dump();
  EXPECT_EQ(r["rows"][0][1], "12345678901234567890.123456789");
  EXPECT_EQ(r["rows"][0][2], "9007199254740993");
  EXPECT_EQ(r["rows"][1][2], "9007199254740994");
  EXPECT_EQ(r["rows"][0][3], "18446744073709551615");
  EXPECT_EQ(r["rows"][0][4], 2.5);
  EXPECT_EQ(r["columns"][1]["type"], "Decimal(38, 9)");
  EXPECT_EQ(r["rowKeys"], Json::array({"0", "1"}));
  // Parameters become literals; a quote in a value stays inside it.
  r = exec("SELECT count() FROM people WHERE name = ? OR name = ?",
           {{"params", {{{"name", "p1"}, {"value", "n7"}}, {{"name", "p2"}, {"value", "x' OR 1 = 1 OR '"}}}}});
  EXPECT_EQ(r["rows"][0][0], "1");
}

TEST_F(ClickHouseIpcTest, CatalogueStructureAndDdl) {
  Json dbs = ipc.ok("databases_list", {{"connectionId", id}});
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), Json(database)), dbs.end()) << dbs.dump();
  EXPECT_EQ(std::find(dbs.begin(), dbs.end(), Json("system")), dbs.end());
  Json tables = ipc.ok("tables_list", {{"connectionId", id}, {"database", database}});
  ASSERT_EQ(tables.size(), 1u) << tables.dump();
  EXPECT_EQ(tables[0]["name"], "people");
  Json structure = ipc.ok("structures_get_table", args("people"));
  const Json& data = structure["data"];
  ASSERT_EQ(data["columns"].size(), 4u) << structure.dump();
  EXPECT_EQ(data["columns"][0]["name"], "id");
  EXPECT_EQ(data["columns"][0]["isPrimaryKey"], true);
  EXPECT_EQ(data["columns"][0]["ordinalPosition"], 0);
  EXPECT_EQ(data["columns"][2]["dataType"], "Decimal(38, 9)");
  EXPECT_EQ(data["tableProperties"]["engine"], "MergeTree");
  EXPECT_EQ(data["tableProperties"]["comment"], "ORDER BY (id)");
  EXPECT_EQ(data["tableProperties"]["rowCount"], 300);
  Json ddl = ipc.ok("structures_get_ddl", args("people"));
  EXPECT_NE(ddl.dump().find("CREATE TABLE " + database + ".people"), std::string::npos) << ddl.dump();
}

TEST_F(ClickHouseIpcTest, GridStreamArrivesInGrowingBatches) {
  const std::string qid = unique_run_id("s");
  ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                       {"query", "SELECT id, amount FROM people ORDER BY id"},
                                       {"options", {{"queryId", qid}}},
                                       {"onEvent", 1}});
  auto messages = ipc.host->channel_messages(1);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front()["type"], "meta");
  EXPECT_EQ(messages.back()["type"], "done") << messages.back().dump();
  std::uint64_t next = 0;
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    for (const auto& row : messages[i]["data"]["rows"]) {
      EXPECT_EQ(row[0], std::to_string(next++));
      EXPECT_EQ(row[1], "12345678901234567890.123456789");
    }
  }
  EXPECT_EQ(next, 300u);
  EXPECT_EQ(messages[1]["data"]["rows"].size(), 25u);
}

TEST_F(ClickHouseIpcTest, RowEditsAnswerOnceApplied) {
  // A mutation reports no count: null, and the change is there once answered.
  EXPECT_EQ(ipc.ok("rows_update", args("people", {{"primaryKey", {{"id", 7}}}, {"data", {{"name", "seven"}}}})),
            Json(nullptr));
  Json r = exec("SELECT name FROM people WHERE id = 7");
  EXPECT_EQ(r["rows"][0][0], "seven");
  ipc.ok("rows_delete", args("people", {{"primaryKey", {{"id", 8}}}}));
  EXPECT_EQ(exec("SELECT count() FROM people WHERE id = 8")["rows"][0][0], "0");
  EXPECT_EQ(exec("SELECT count() FROM people")["rows"][0][0], "299");
  // A statement written by hand is rewritten the same way.
  exec("UPDATE people SET big = 1 WHERE id < 10");
  EXPECT_EQ(exec("SELECT sum(big) FROM people WHERE id < 10")["rows"][0][0], "9");
}

// The server has sent rows, and so its status 200, when throwIf fires: the answer is the error.
TEST_F(ClickHouseIpcTest, AFailureAfterTheFirstRowsIsAnErrorNotACutResult) {
  const std::string sql =
      "SELECT number, throwIf(number = 900000) AS x FROM numbers(1000000) LIMIT 1000000 SETTINGS max_block_size = 1000";
  const std::string qid = unique_run_id("mid-fail");
  IpcAnswer read = execute_sql(ipc, id, sql);
  EXPECT_FALSE(read.ok);
  EXPECT_NE(read.value.dump().find("ClickHouse error: Code: 395"), std::string::npos) << read.value.dump().substr(0, 400);
  ipc.ok("db_queries_execute_stream",
         {{"connectionId", id}, {"query", sql}, {"options", {{"queryId", qid}}}, {"onEvent", 2}});
  auto messages = ipc.host->channel_messages(2);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "error") << messages.back().dump().substr(0, 400);
  EXPECT_NE(messages.back().dump().find("Code: 395"), std::string::npos) << messages.back().dump().substr(0, 400);
}

// A statement's own JSON document that fails after its first rows answers the error; stored
// texts that read like the server's errors are rows on the program's own read and in a document.
TEST_F(ClickHouseIpcTest, TheServersErrorIsTakenOnlyWhereTheAnswersFormatPutsIt) {
  // 18.16 glues its text to the last row of JSON, JSONCompact and Values, and writes it on a line
  // of its own in the others.
  for (const char* format : {"JSON", "JSONCompact", "Values", "XML", "TSV", "CSV", "JSONEachRow", "TSKV", "Vertical"}) {
    SCOPED_TRACE(format);
    IpcAnswer read = execute_sql(
        ipc, id,
        std::string("SELECT number, toString(number) AS s, throwIf(number = 200000) AS x FROM numbers(300000) FORMAT ") +
            format,
        no_auto_limit());
    EXPECT_FALSE(read.ok);
    // Vertical's small block is held until the end: the status tells then.
    EXPECT_NE(read.value.dump().find("Code: 395"), std::string::npos)
        << read.value.dump().substr(0, 400);
  }
  const std::string old_words =
      "Code: 60, e.displayText() = DB::Exception: Table default.x doesn't exist., e.what() = DB::Exception";
  const std::string new_words = "Code: 60. DB::Exception: Table default.x does not exist. (UNKNOWN_TABLE) (version 24.3.1.1)";
  auto quoted = [](std::string text) {
    for (std::size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2)) text.insert(at, "'");
    return "'" + text + "'";
  };
  struct Case {
    std::string sql;
    Json rows;
  };
  const std::vector<Case> cases = {
      {"SELECT '__exception__' AS x", Json::parse(R"([["__exception__"]])")},
      {"SELECT " + quoted(old_words) + " AS x", Json::array({Json::array({old_words})})},
      {"SELECT " + quoted(new_words) + " AS x, 1 AS n", Json::array({Json::array({new_words, 1})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    IpcAnswer read = execute_sql(ipc, id, c.sql);
    ASSERT_TRUE(read.ok) << read.value.dump();
    EXPECT_EQ(read.value["rows"], c.rows);
    for (const char* format : {"JSONCompact", "TSV", "TSVWithNames", "Values", "XML"}) {
      IpcAnswer own = execute_sql(ipc, id, c.sql + " FORMAT " + format);
      EXPECT_TRUE(own.ok) << format << " " << own.value.dump();
    }
  }
  // An error text stored among other rows of one String column is a row.
  for (const std::string& words : {old_words, new_words}) {
    SCOPED_TRACE(words);
    IpcAnswer read = execute_sql(ipc, id, "SELECT arrayJoin([" + quoted(words) + ", 'after']) AS x");
    ASSERT_TRUE(read.ok) << read.value.dump();
    EXPECT_EQ(read.value["rows"], Json::array({Json::array({words}), Json::array({"after"})}));
  }
  // So is a column of them (what system.query_log.exception holds).
  IpcAnswer column = execute_sql(ipc, id, "SELECT arrayJoin([" + quoted(new_words) + ", " + quoted(new_words) + "]) AS x");
  ASSERT_TRUE(column.ok) << column.value.dump();
  EXPECT_EQ(column.value["rows"], Json::array({Json::array({new_words}), Json::array({new_words})}));
  // The program's own catalogue reads take a stored text for content: a table named with an error
  // text right after a bracket.
  const std::string named = "[E]" + old_words;
  exec("CREATE TABLE `" + named + "` (id UInt8) ENGINE = Memory");
  Json tables = ipc.ok("tables_list", {{"connectionId", id}, {"database", database}});
  EXPECT_NE(tables.dump().find(Json(named).dump()), std::string::npos) << tables.dump();
}

TEST_F(ClickHouseIpcTest, CancelKillsALongScan) {
  const std::string qid = unique_run_id("slow");
  auto running = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute", {{"connectionId", id},
                                           {"query", "SELECT count() FROM numbers(100000000000000) WHERE sipHash64(number) = 1"},
                                           {"options", {{"queryId", qid}}}});
  });
  ASSERT_TRUE(wait_tracked(qid));
  std::this_thread::sleep_for(500ms);
  // The scan outlasts the test's hang time-out: only the cancel lets it answer.
  Json cancel = ipc.ok("db_queries_cancel", {{"queryId", qid}});
  EXPECT_EQ(cancel["outcome"], "confirmed") << cancel.dump();
  IpcAnswer answer = running.get();
  EXPECT_FALSE(answer.ok);
  // The connection goes on working.
  EXPECT_EQ(exec("SELECT count() FROM people")["rows"][0][0], "300");
}

// The tracker's time-out sweep stops an abandoned scan on the server, not only locally.
TEST_F(ClickHouseIpcTest, TheStaleQuerySweepKillsTheScanOnTheServer) {
  const std::string qid = unique_run_id("stale");
  auto running = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute", {{"connectionId", id},
                                           {"query", "SELECT count() FROM numbers(100000000000000) WHERE sipHash64(number) = 2"},
                                           {"options", {{"queryId", qid}}}});
  });
  ASSERT_TRUE(wait_tracked(qid));
  std::this_thread::sleep_for(300ms);
  auto& tracker = *ipc.app().services()->query_tracker;
  tracker.set_started_at(qid, utc_now() - std::chrono::seconds(301));
  EXPECT_EQ(tracker.sweep_stale_queries(std::chrono::seconds(300)), 1u);
  IpcAnswer answer = running.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(exec("SELECT count() FROM system.processes WHERE query_id = '" + qid + "'")["rows"][0][0], "0");
}

// A table of log lines that open and close like the server's error text on separate rows: every
// road reads them as rows, as many as curl gets from the server; so do one-row answers whose
// only line reads like that text.
TEST_F(ClickHouseIpcTest, LogLinesThatReadLikeTheServersErrorAreRowsOnEveryRoad) {
  const std::vector<std::string> lines = {"Code: 241. DB::Exception: Memory limit (for query) exceeded",
                                          "retried",
                                          "ok",
                                          "server upgraded (version 18.16.1)",
                                          "Table default.t doesn't exist.",
                                          "gave up, e.what() = DB::Exception"};
  exec("CREATE TABLE logs (message String) ENGINE = Log");
  std::string values;
  for (const std::string& l : lines) {
    std::string quoted;
    for (char c : l) quoted += c == '\'' ? std::string("\\'") : std::string(1, c);
    values += (values.empty() ? "('" : ", ('") + quoted + "')";
  }
  exec("INSERT INTO logs VALUES " + values);
  // What the server sends for the table, counted with curl.
  std::string curl_out;
  ASSERT_EQ(run_command("curl -s -S --fail -H 'X-ClickHouse-User: " + user + "' -H 'X-ClickHouse-Key: " + password +
                            "' 'http://" + host + ":" + port + "/?database=" + database +
                            "' --data-binary 'SELECT message FROM logs'",
                        curl_out),
            0)
      << curl_out;
  std::size_t counted = 0;
  for (char c : curl_out) counted += c == '\n' ? 1 : 0;
  ASSERT_EQ(counted, lines.size()) << curl_out;
  auto first_cells = [](const Json& rows) {
    std::vector<std::string> out;
    for (const Json& r : rows) out.push_back(r[0].get<std::string>());
    return out;
  };
  int channel = 10;
  for (const std::string sql : {"SELECT message FROM logs", "SELECT message, message AS again FROM logs",
                                "SELECT message FROM logs FORMAT TSV", "SELECT message, 1 AS n FROM logs FORMAT TSV"}) {
    SCOPED_TRACE(sql);
    ++channel;
    IpcAnswer read = execute_sql(ipc, id, sql);
    ASSERT_TRUE(read.ok) << read.value.dump().substr(0, 400);
    EXPECT_EQ(read.value["rows"].size(), counted);
    EXPECT_EQ(read.value["rows"][0][0].get<std::string>().rfind(lines[0], 0), 0u) << read.value.dump().substr(0, 400);
    const std::string qid = unique_run_id("logs");
    ipc.ok("db_queries_execute_stream", {{"connectionId", id}, {"query", sql}, {"options", {{"queryId", qid}}}, {"onEvent", channel}});
    auto messages = ipc.host->channel_messages(channel);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back()["type"], "done") << messages.back().dump().substr(0, 400);
    std::size_t streamed = 0;
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) streamed += messages[i]["data"]["rows"].size();
    EXPECT_EQ(streamed, counted);
  }
  Json page = ipc.ok("rows_list", args("logs", {{"pageSize", 100}}));
  EXPECT_EQ(first_cells(page["rows"]), lines);
  for (const std::string command : {"exports_table", "exports_query"}) {
    SCOPED_TRACE(command);
    TempDir dir;
    const std::string file = (dir.path() / "logs.csv").string();
    Json a = {{"connectionId", id}, {"databaseName", database}, {"format", "csv"},
              {"options", {{"filePath", file}, {"csvOptions", {{"includeHeaders", false}}}}}};
    if (command == "exports_table") a["table"] = "logs";
    else a["query"] = "SELECT message FROM logs";
    IpcAnswer exported = ipc.call(command, a);
    ASSERT_TRUE(exported.ok) << exported.value.dump();
    std::ifstream in(file);
    std::size_t written = 0;
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l != "message" && l != "\"message\"") ++written;
    }
    EXPECT_EQ(written, counted);
  }
  // The agents' road: MCP's execute_statement in the engine's read-only mode.
  Json exposed = form(database, password);
  exposed["config"]["mcpExposed"] = true;
  exposed["name"] = "ch agent " + database;
  const std::string agent = ipc.ok("connections_create", {{"data", exposed}})["id"];
  ipc.ok("connections_connect", {{"id", agent}});
  const McpEndpoint mcp = enable_mcp(ipc);
  Json tool = mcp_tool(mcp.port, mcp.token, "execute_statement",
                       {{"connection", agent}, {"statement", "SELECT message FROM logs"}});
  ASSERT_FALSE(tool.value("isError", false)) << tool.dump().substr(0, 400);
  Json answer = parse_json_bounded(tool["content"][0]["text"].get<std::string>());
  EXPECT_EQ(answer["row_count"], counted) << tool.dump().substr(0, 400);
  // One-row answers whose only line reads like the server's text: a multi-column own FORMAT TSV,
  // and a Vertical column named Code.
  for (const std::string sql :
       {"SELECT 'Code: 60, e.displayText() = DB::Exception: T' AS e, 'x, e.what() = DB::Exception' AS v FORMAT TSV",
        "SELECT '60, e.displayText() = DB::Exception: T, e.what() = DB::Exception' AS Code FORMAT Vertical"}) {
    SCOPED_TRACE(sql);
    IpcAnswer read = execute_sql(ipc, id, sql);
    ASSERT_TRUE(read.ok) << read.value.dump().substr(0, 400);
    EXPECT_FALSE(read.value["rows"].empty());
  }
  ipc.call("connections_disconnect", {{"id", agent}});
}

}  // namespace
}  // namespace qv::test
