// MCP tool calls against real PostgreSQL and SQLite connections: the SDK client over
// streamable HTTP, and raw calls for the approval road, the limiter, open transactions and the
// statement checks. History rows are read back through the history commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "services/mcp/approvals.hpp"
#include "services/mcp/mcp_lifecycle.hpp"
#include "support/ipc_harness.hpp"
#include "support/json/json_input.hpp"
#include "support/mcp_client.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// A tool's answer carries its payload as JSON inside a text string, so it is parsed a second time
// here. Error answers hold plain text such as "Error [BUSY]: ...", so check isError before calling
// this and read errors with text_of.
Json text_value(const Json& result) {
  return parse_json_bounded(result["content"][0]["text"].get<std::string>());
}
std::string text_of(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

// Each test gets its own app, MCP port and token, one PostgreSQL table with ids 1 to 3 and one
// SQLite file with two items. Setup statements go through db_queries_execute rather than MCP, so
// they need no approval.
class McpToolCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PG_FORM(pg_form, pg_database);
    o.reveal_fallback = false;
    // The options are adjusted before the harness is built from them. Derived fixtures change
    // limits by overriding tune, which works because SetUp runs after construction, when virtual
    // calls reach the derived class.
    tune(o);
    ipc = std::make_unique<IpcHarness>(o);
    port = free_loopback_port();
    ipc->ok("mcp_set_port", {{"port", port}});
    ipc->ok("mcp_set_enabled", {{"enabled", true}});
    token = ipc->ok("mcp_get_token").get<std::string>();
    // The process id keeps test processes that share a database apart: process 4242 uses
    // mcp50_t_4242. Tests within one process reuse the name, so TearDown has to drop the table
    // before the next CREATE TABLE.
    table = "mcp50_t_" + std::to_string(::getpid());
    pg = create_pg("pg main", false);
    ipc->ok("db_queries_execute", {{"connectionId", pg}, {"query", "CREATE TABLE " + table + " (id int PRIMARY KEY, v text)"}});
    ipc->ok("db_queries_execute", {{"connectionId", pg}, {"query", "INSERT INTO " + table + " VALUES (1, 'a'), (2, 'b'), (3, 'c')"}});
    sqlite_path = (files.path() / "m.db").string();
    sqlite = ipc->connect_sqlite("lite", sqlite_path, Json{{"config", {{"type", "sqlite"}, {"filePath", sqlite_path}, {"mcpExposed", true}}}});
    ipc->ok("db_queries_execute", {{"connectionId", sqlite}, {"query", "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)"}});
    ipc->ok("db_queries_execute", {{"connectionId", sqlite}, {"query", "INSERT INTO items (name) VALUES ('x'), ('y')"}});
  }
  virtual void tune(SetupOptions&) {}
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped early, so ipc may still be null and pg
    // still empty. IF EXISTS covers a setup that ended between connecting and creating the table.
    if (ipc && !pg.empty()) ipc->call("db_queries_execute", {{"connectionId", pg}, {"query", "DROP TABLE IF EXISTS " + table}});
  }

  std::string create_pg(const std::string& name, bool read_only) {
    // Works on a copy, so the name and read-only flag of one connection do not carry over to the
    // next one made from pg_form.
    Json form = pg_form;
    form["name"] = name;
    form["config"]["mcpExposed"] = true;
    form["readOnly"] = read_only;
    Json args = Json::object();
    args["data"] = form;
    std::string id = ipc->ok("connections_create", args)["id"].get<std::string>();
    ipc->ok("connections_connect", {{"id", id}});
    return id;
  }
  Json tool(const std::string& name, const Json& arguments) { return mcp_tool(port, token, name, arguments); }
  Json history(const std::string& connection) {
    return ipc->ok("history_list", {{"connectionId", connection}, {"limit", 50}});
  }
  // Waits for a pending approval and answers it.
  std::string answer_next(const std::string& decision) {
    // Polls up to 500 times with 10 ms pauses, so at least 5 s pass before it gives up. It answers
    // the first entry in the list, which is the intended one only while a single request is
    // pending.
    for (int i = 0; i < 500; ++i) {
      Json pending = ipc->ok("mcp_approvals_list");
      if (!pending.empty()) {
        std::string id = pending[0]["id"].get<std::string>();
        ipc->ok("mcp_approvals_answer", {{"id", id}, {"decision", decision}});
        return id;
      }
      std::this_thread::sleep_for(10ms);
    }
    // ADD_FAILURE records the failure without leaving the function; the ASSERT macros cannot be
    // used in a function that returns a value. Callers then get an empty id.
    ADD_FAILURE() << "no approval request arrived";
    return "";
  }

  // The history rows of one statement, once at least `expected` are there (the rows are written
  // just after the answers), and a moment more for any row too many.
  std::vector<Json> rows_of(const std::string& connection, const std::string& statement, std::size_t expected) {
    // Rows without an origin are left out, which keeps statements the test ran directly from being
    // counted as tool calls. The text must match exactly, so callers pass the same string they
    // sent.
    auto read = [&] {
      std::vector<Json> out;
      for (const auto& r : history(connection)) {
        if (r.contains("origin") && r["query"] == statement) out.push_back(r);
      }
      return out;
    };
    for (int i = 0; i < 500 && read().size() < expected; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    // Reads once more after the pause, so a late duplicate shows up in the size. When the wait
    // runs out this returns fewer rows than expected, and callers check the size before indexing.
    return read();
  }
  Json count_where(const std::string& where) {
    return ipc->ok("db_queries_execute", {{"connectionId", pg}, {"query", "SELECT count(*) FROM " + table + " WHERE " + where}})["rows"][0][0];
  }
  static std::string approval_id_in(const std::string& text) {
    // Skips the four characters of the marker and reads up to the next quote. In "id 'ab12'" with
    // the marker at 0, the value starts at 4, the closing quote is at 8, and the length is 8 - 0 -
    // 4 = 4. Text without the marker gives an empty id.
    auto at = text.find("id '");
    return at == std::string::npos ? "" : text.substr(at + 4, text.find('\'', at + 4) - at - 4);
  }

  // Kept as a member because a test that restarts the app passes the same options again.
  SetupOptions o;
  Json pg_form;
  std::string pg_database;
  std::unique_ptr<IpcHarness> ipc;
  TempDir files;
  std::uint16_t port = 0;
  std::string token, table, pg, sqlite, sqlite_path;
};

TEST_F(McpToolCallsTest, SdkClientListsToolsAndReadsBothEngines) {
  std::string why;
  if (!mcp_peers_available(why)) {
    // On CI the missing client tools are a failure, so this coverage cannot drop out unnoticed;
    // elsewhere the test is skipped.
    if (ci_mode()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  const std::string write = "UPDATE items SET name = 'w' WHERE id = 1";
  Json calls = Json::array({
      Json{{"tool", "list_connections"}},
      Json{{"tool", "list_tables"}, {"arguments", {{"connection", "pg main"}}}},
      Json{{"tool", "execute_statement"}, {"arguments", {{"connection", pg}, {"statement", "SELECT id, v FROM " + table + " ORDER BY id"}}}},
      Json{{"tool", "execute_statement"}, {"arguments", {{"connection", "lite"}, {"statement", "SELECT name FROM items ORDER BY id"}}}},
      Json{{"tool", "execute_statement"}, {"arguments", {{"connection", "lite"}, {"statement", write}, {"reason", "rename"}}}},
  });
  const std::string input = (files.path() / "calls.json").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the client process reads it.
  std::ofstream(input) << calls.dump();
  std::string output;
  // The client runs on another thread because its last call blocks until answer_next approves the
  // write on this one. The thread fills output by reference, so output may be read only after
  // client.get().
  auto client = std::async(std::launch::async, [&] {
    return run_command("cd " + mcp_peers_dir() + " && node sdk_client.mjs http://127.0.0.1:" + std::to_string(port) +
                           "/mcp " + token + " < " + input,
                       output);
  });
  // The client's last call waits for the user.
  const std::string approval = answer_next("approve");
  int status = client.get();
  ASSERT_EQ(status, 0) << output;
  // Parsing starts at the first brace, so anything the command prints ahead of its JSON is
  // skipped.
  Json answer = parse_json_bounded(output.substr(output.find('{')));
  ASSERT_TRUE(answer.is_object()) << output;
  EXPECT_EQ(answer["server"]["name"], "quorvanta");
  // The count and the two positions pin the order in which tools are offered; adding or moving a
  // tool means updating them.
  ASSERT_EQ(answer["tools"].size(), 15u);
  EXPECT_EQ(answer["tools"][0], "execute_statement");
  EXPECT_EQ(answer["tools"][13], "list_connections");
  // Results come back in the order of the calls array above, so index 0 is list_connections and
  // index 4 is the write.
  Json connections = text_value(answer["results"][0])["connections"];
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0]["tool_family"], "sql");
  EXPECT_NE(text_of(answer["results"][1]).find(table), std::string::npos) << answer["results"][1].dump();
  Json pg_rows = text_value(answer["results"][2]);
  EXPECT_EQ(pg_rows["rows"].size(), 3u) << pg_rows.dump();
  Json lite_rows = text_value(answer["results"][3]);
  EXPECT_EQ(lite_rows["rows"].size(), 2u) << lite_rows.dump();
  // Must stop here on an error, because text_value on the next line expects JSON.
  ASSERT_FALSE(answer["results"][4]["isError"].get<bool>()) << answer["results"][4].dump();
  EXPECT_EQ(text_value(answer["results"][4])["rows_affected"], 1);
  EXPECT_EQ(ipc->ok("db_queries_execute", {{"connectionId", sqlite}, {"query", "SELECT name FROM items WHERE id = 1"}})["rows"][0][0], "w");
  auto written = rows_of(sqlite, write, 1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["origin"]["approval"], "approved");
  EXPECT_EQ(written[0]["origin"]["tool"], "execute_statement");
  EXPECT_EQ(written[0]["rowCount"], 1);
  EXPECT_FALSE(approval.empty());

  // Each tool call but list_connections wrote one history row with its origin.
  auto read = rows_of(sqlite, "SELECT name FROM items ORDER BY id", 1);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]["origin"]["channel"], "mcp");
  EXPECT_EQ(read[0]["origin"]["tool"], "execute_statement");
  EXPECT_EQ(read[0]["status"], "success");
}

TEST_F(McpToolCallsTest, WriteWaitsForApprovalRunsOnceAndIsRecorded) {
  const std::string update = "UPDATE " + table + " SET v = 'z' WHERE id <= 2";
  // The call returns only once the write has been answered, so it needs its own thread while this
  // one inspects and approves the request.
  auto call = std::async(std::launch::async, [&] {
    return tool("execute_statement", {{"connection", pg}, {"statement", update}, {"reason", "fix the values"}});
  });
  // Waiting for the event makes sure that the request is registered before the list is read;
  // listing straight away could find it empty.
  ASSERT_TRUE(ipc->host->wait_for_event("mcp://approvals", 10s));
  Json pending = ipc->ok("mcp_approvals_list");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["statement"], update);
  EXPECT_EQ(pending[0]["reason"], "fix the values");
  EXPECT_EQ(pending[0]["engine"], "postgresql");
  // Nothing ran before the answer.
  EXPECT_EQ(ipc->ok("db_queries_execute", {{"connectionId", pg}, {"query", "SELECT count(*) FROM " + table + " WHERE v = 'z'"}})["rows"][0][0], 0);
  answer_next("approve");
  Json result = call.get();
  ASSERT_FALSE(result["isError"].get<bool>()) << result.dump();
  EXPECT_EQ(text_value(result)["rows_affected"], 2);
  EXPECT_EQ(ipc->ok("db_queries_execute", {{"connectionId", pg}, {"query", "SELECT count(*) FROM " + table + " WHERE v = 'z'"}})["rows"][0][0], 2);

  // The approval's outcome is kept: get_approval reports it again without running it again.
  const std::string id = pending[0]["id"].get<std::string>();
  // The id was read before the approval, since an answered request leaves the pending list. A
  // second run would add another history row, which the size check below would catch.
  Json again = tool("get_approval", {{"id", id}});
  EXPECT_FALSE(again["isError"].get<bool>()) << again.dump();
  auto rows = rows_of(pg, update, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["origin"]["approval"], "approved");
  EXPECT_EQ(rows[0]["rowCount"], 2);

  // A denial: DENIED, nothing ran, one row with outcome denied.
  const std::string remove = "DELETE FROM " + table + " WHERE id = 3";
  auto denied = std::async(std::launch::async, [&] { return tool("execute_statement", {{"connection", pg}, {"statement", remove}}); });
  answer_next("deny");
  EXPECT_EQ(text_of(denied.get()), "Error [DENIED]: the user denied this write; nothing ran. Do not retry it unchanged.");
  // All three rows from SetUp are still there, so the denied delete of id 3 had no effect.
  EXPECT_EQ(ipc->ok("db_queries_execute", {{"connectionId", pg}, {"query", "SELECT count(*) FROM " + table}})["rows"][0][0], 3);
}

// Forty get_approval calls on one pending write: at most a few wait (each holds a request
// thread), the others answer at once, and a ping is answered while the waits still wait.
TEST_F(McpToolCallsTest, ManyApprovalWaitsLeaveRequestThreadsForOtherCalls) {
  const std::string update = "UPDATE " + table + " SET v = 'w' WHERE id = 1";
  auto write = std::async(std::launch::async, [&] { return tool("execute_statement", {{"connection", pg}, {"statement", update}}); });
  ASSERT_TRUE(ipc->host->wait_for_event("mcp://approvals", 10s));
  Json pending = ipc->ok("mcp_approvals_list");
  ASSERT_EQ(pending.size(), 1u);
  const std::string id = pending[0]["id"].get<std::string>();
  std::vector<std::future<Json>> waits;
  for (int i = 0; i < 40; ++i) {
    // The explicit async policy starts a thread for each call. A deferred future would not run
    // until get(), and polling it would never report ready.
    waits.push_back(std::async(std::launch::async, [&] { return tool("get_approval", {{"id", id}}); }));
  }
  // Built from the constant, so the expected text follows a change of the limit.
  const std::string crowded = "Error [APPROVAL_PENDING]: the user has not answered yet, and " +
                              std::to_string(kMaxApprovalWaits) + " calls already wait for answers; nothing ran.";
  // The crowded ones come back with the user's answer still out.
  auto ready = [&] {
    int n = 0;
    // A zero wait only polls the future, so counting does not block on calls that are still
    // waiting.
    for (auto& w : waits) n += w.wait_for(0s) == std::future_status::ready ? 1 : 0;
    return n;
  };
  // The write's own wait for its answer holds one of the places.
  const int crowded_count = 40 - (static_cast<int>(kMaxApprovalWaits) - 1);
  for (auto until = std::chrono::steady_clock::now() + 60s; ready() < crowded_count && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(ready(), crowded_count);
  // Sent while the approval is still unanswered, so a 200 shows that the waiting calls have not
  // used up the request threads.
  EXPECT_EQ(mcp_call(port, token, "ping").status, 200);
  // Answered before the waits end: those still out are the waiting ones.
  const int still_waiting = 40 - ready();
  EXPECT_GE(still_waiting, 1);
  EXPECT_LE(still_waiting, static_cast<int>(kMaxApprovalWaits));
  // The denial comes only after the counts are taken, because it releases the write and the
  // waiting get_approval calls together.
  ipc->ok("mcp_approvals_answer", {{"id", id}, {"decision", "deny"}});
  const std::string denied = "Error [DENIED]: the user denied this write; nothing ran. Do not retry it unchanged.";
  EXPECT_EQ(text_of(write.get()), denied);
  int crowded_answers = 0;
  for (auto& w : waits) {
    const std::string text = text_of(w.get());
    // Each answer must be one of two kinds: the crowded message, matched from its first character,
    // or the denial. With 3 calls still waiting, the final count must be 37 crowded answers.
    if (text.rfind(crowded, 0) == 0) {
      ++crowded_answers;
    } else {
      EXPECT_EQ(text, denied);
    }
  }
  EXPECT_EQ(crowded_answers, 40 - still_waiting);
}

TEST_F(McpToolCallsTest, RefusalsBeforeAnythingRuns) {
  struct Case {
    std::string connection, statement, starts_with;
  } cases[] = {
      {pg, "DROP TABLE " + table, "Error [REJECTED]: "},
      {pg, "SELECT my_func(1)", "Error [REJECTED]: "},
      {sqlite, "CREATE TABLE other (a int)", "Error [REJECTED]: "},
      {pg, "UPDATE " + table + " SET v = 'q'\xE2\x80\x8B", "Error [REJECTED]: the statement contains an invisible"},
  };
  for (const auto& c : cases) {
    // The calls run on the test's own thread with nobody answering approvals, so a refusal has to
    // come without asking the user.
    Json result = tool("execute_statement", {{"connection", c.connection}, {"statement", c.statement}});
    EXPECT_TRUE(result["isError"].get<bool>());
    EXPECT_EQ(text_of(result).rfind(c.starts_with, 0), 0u) << c.statement << ": " << text_of(result);
  }
  std::string ro = create_pg("pg read only", true);
  EXPECT_EQ(text_of(tool("execute_statement", {{"connection", ro}, {"statement", "DELETE FROM " + table}})),
            "Error [REJECTED]: the connection is read-only; writes never run on it");
  // The leading space is deliberate: connection names are matched exactly, not trimmed, and the
  // message repeats the name as it was sent.
  EXPECT_EQ(text_of(tool("list_tables", {{"connection", " pg main"}})),
            "Error [UNKNOWN_CONNECTION]: no connection ' pg main' (see list_connections)");
  EXPECT_EQ(text_of(tool("list_keys", {{"connection", pg}})),
            "Error [UNSUPPORTED_FOR_ENGINE]: 'list_keys' is not available for postgresql connections (tool family 'sql')");
  // Zero is the value just below the accepted range of 1 to 4000.
  EXPECT_EQ(text_of(tool("list_tables", {{"connection", pg}, {"max_cell_chars", 0}})),
            "Error [INVALID_ARGUMENT]: 'max_cell_chars' must be an integer between 1 and 4000");
  // An empty list shows that no refused write was left waiting for approval, and the count of 3
  // below shows that none ran.
  EXPECT_TRUE(ipc->ok("mcp_approvals_list").empty());
  EXPECT_EQ(ipc->ok("db_queries_execute", {{"connectionId", pg}, {"query", "SELECT count(*) FROM " + table}})["rows"][0][0], 3);
}

TEST_F(McpToolCallsTest, BusyAndOpenTransactions) {
  // Four slow reads on four connections hold every permit: the fifth call is BUSY at once.
  std::vector<std::string> ids;
  // Each connection allows one call at a time, so filling all four permits takes four separate
  // connections.
  for (int i = 0; i < 4; ++i) ids.push_back(create_pg("pg slow " + std::to_string(i), false));
  std::vector<std::future<Json>> slow;
  for (const auto& id : ids) {
    // The id is captured by value because the loop variable is gone by the time the thread may
    // read it.
    slow.push_back(std::async(std::launch::async, [&, id] {
      return tool("execute_statement", {{"connection", id}, {"statement", "SELECT count(*) FROM generate_series(1, 40000000)"}});
    }));
  }
  // Gives the four reads time to take their permits. They must also still be running when the next
  // call arrives, hence the long series.
  std::this_thread::sleep_for(500ms);
  // A call that waited for a permit would have run: BUSY shows it did not wait.
  Json busy = tool("list_tables", {{"connection", pg}});
  EXPECT_EQ(text_of(busy),
            "Error [BUSY]: too many MCP calls are running (at most 4 at once, 1 per connection); retry shortly");
  // Collecting the slow reads also frees their permits. Without that, the transaction check below
  // could get BUSY instead of TX_ACTIVE.
  for (auto& f : slow) {
    const Json r = f.get();
    EXPECT_FALSE(r["isError"].get<bool>()) << r.dump().substr(0, 400);
  }

  // An open transaction in a session of the window: TX_ACTIVE, nothing ran.
  ipc->ok("sessions_create", {{"sessionId", "s1"}});
  ipc->ok("sessions_set_connection", {{"sessionId", "s1"}, {"connectionId", pg}});
  ipc->ok("sessions_begin_transaction", {{"sessionId", "s1"}});
  EXPECT_EQ(text_of(tool("execute_statement", {{"connection", pg}, {"statement", "SELECT 1"}})),
            "Error [TX_ACTIVE]: a transaction is open on this connection in Quorvanta; commit or roll it back and retry");
  ipc->ok("sessions_rollback_transaction", {{"sessionId", "s1"}});
  // The same statement succeeds after the rollback, so the open transaction was the cause of the
  // refusal.
  EXPECT_FALSE(tool("execute_statement", {{"connection", pg}, {"statement", "SELECT 1"}})["isError"].get<bool>());
}

TEST_F(McpToolCallsTest, DriverErrorsNeverEchoTheConnectionPassword) {
  // The stored password is encrypted; the one that reaches the server (and its error texts) is not.
  const std::string password = std::getenv("QV_TEST_PG_PASSWORD");
  // A very short password could appear in the error text by chance and fail the search below for
  // no reason.
  ASSERT_GE(password.size(), 8u);
  // PostgreSQL quotes the value it cannot convert in its error message, so this cast makes the
  // server repeat the password. The password must not be a valid integer, or the cast would
  // succeed and the next check would stop the test.
  Json result = tool("execute_statement", {{"connection", pg}, {"statement", "SELECT '" + password + "'::int"}});
  ASSERT_TRUE(result["isError"].get<bool>()) << result.dump();
  const std::string text = text_of(result);
  EXPECT_EQ(text.rfind("Error [QUERY_FAILED]: ", 0), 0u) << text;
  EXPECT_EQ(text.find(password), std::string::npos) << text;
  // The error stored in history is checked as well as the answer, since both carry the driver's
  // text.
  for (const auto& r : rows_of(pg, "SELECT '" + password + "'::int", 1)) {
    EXPECT_EQ(r["error"].get<std::string>().find(password), std::string::npos) << r.dump();
  }
}

TEST_F(McpToolCallsTest, ExitDuringAnApprovedWriteAbandonsItWithOneRow) {
  // The subquery counts 20000 x 20000 = 400 million combinations, which keeps the statement
  // running long enough to exit in the middle of it. If it did finish, all three ids would be
  // below the count and every row would read 'gone'.
  const std::string slow = "UPDATE " + table +
                           " SET v = 'gone' WHERE id < (SELECT count(*) FROM generate_series(1, 20000) a, "
                           "generate_series(1, 20000) b)";
  auto call = std::async(std::launch::async, [&] { return tool("execute_statement", {{"connection", pg}, {"statement", slow}}); });
  const std::string id = answer_next("approve");
  auto approvals = ipc->app().state()->lifecycle()->approvals();
  // Approval and execution are separate steps, so the test polls until the write is really
  // running. Exiting earlier would exercise a request that never started.
  for (int i = 0; i < 1000; ++i) {
    auto status = approvals->approval_status(id);
    if (status && status->state == ApprovalState::Executing) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(approvals->approval_status(id)->state, ApprovalState::Executing);
  ipc->app().on_exit_requested();
  // Read directly after the exit request, so the state has to change before on_exit_requested
  // returns, not when the statement ends.
  EXPECT_EQ(approvals->approval_status(id)->state, ApprovalState::Abandoned);
  // The exit cancels the statement; the waiting call ends without a second row.
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(call.get()["isError"].get<bool>());
  // Releases the handle to the old app's approvals before the restart replaces that app.
  approvals.reset();
  ipc->restart(o);
  // Read after the restart, so the row must have been stored and not just held in memory. Exactly
  // one row means that neither the ended call nor the new start added another.
  auto rows = rows_of(pg, slow, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "error");
  EXPECT_EQ(rows[0]["origin"]["approval"], "approved");
  EXPECT_EQ(rows[0]["error"],
            "Error [ABANDONED]: the approved write started but its call ended before it reported; check the data");
  // The restarted app has to connect again before count_where and TearDown can use pg.
  ipc->ok("connections_connect", {{"id", pg}});
  EXPECT_EQ(count_where("v = 'gone'"), 0);
}

// Short waits: the call gives up on the user after 300 ms and a request lapses after 8 s, long
// enough for the steps before it on a busy machine; the call's budget stays the default.
class McpShortWaitsTest : public McpToolCallsTest {
 protected:
  // Shared with the test below, which derives its deadline from it, so the two stay in step when
  // the value changes.
  static constexpr std::chrono::milliseconds kRequestTtl = 8000ms;
  void tune(SetupOptions& options) override {
    options.mcp_answer_wait = 300ms;
    options.mcp_request_ttl = kRequestTtl;
  }
};

// A call's budget of 1.5 s.
class McpShortBudgetTest : public McpToolCallsTest {
 protected:
  // Long enough to tell a call that waited from one refused at once, and short enough to end
  // before the slow statement in the test below.
  void tune(SetupOptions& options) override { options.mcp_call_budget = 1500ms; }
};

TEST_F(McpShortWaitsTest, UnansweredWritesArePendingThenDeniedOrExpiredWithOneRowEach) {
  const std::string first = "UPDATE " + table + " SET v = 'n' WHERE id = 1";
  const std::string second = "UPDATE " + table + " SET v = 'e' WHERE id = 2";
  const std::string pending = "Error [APPROVAL_PENDING]: the user has not answered yet; nothing ran. Call get_approval";
  // No extra thread is needed here: each call returns after the 300 ms wait, while its request
  // stays open for a later answer.
  const std::string a = text_of(tool("execute_statement", {{"connection", pg}, {"statement", first}}));
  const std::string b = text_of(tool("execute_statement", {{"connection", pg}, {"statement", second}}));
  ASSERT_EQ(a.rfind(pending, 0), 0u) << a;
  // Only the start is compared, because the rest of the message carries the request's id, which
  // approval_id_in takes out below.
  ASSERT_EQ(b.rfind(pending, 0), 0u) << b;
  const std::string id_a = approval_id_in(a), id_b = approval_id_in(b);
  // Still unanswered: pending again, and no row for that.
  EXPECT_EQ(text_of(tool("get_approval", {{"id", id_a}})).rfind(pending, 0), 0u);

  ipc->ok("mcp_approvals_answer", {{"id", id_a}, {"decision", "deny"}});
  const std::string denied = "Error [DENIED]: the user denied this write; nothing ran. Do not retry it unchanged.";
  EXPECT_EQ(text_of(tool("get_approval", {{"id", id_a}})), denied);
  // Asked twice because the outcome must stay readable after it was first reported. The row check
  // at the end shows that asking again records nothing.
  EXPECT_EQ(text_of(tool("get_approval", {{"id", id_a}})), denied);

  // Pending until its time is up, then expired.
  const std::string expired = "Error [APPROVAL_EXPIRED]: the request lapsed without being run; nothing ran";
  // Allows 8 s for the lapse plus 30 s for a slow machine, 38 s in all. The loop ends as soon as
  // the answer is no longer pending, so the margin costs time only on failure.
  const auto lapses = std::chrono::steady_clock::now() + kRequestTtl + 30s;
  std::string b_now = text_of(tool("get_approval", {{"id", id_b}}));
  while (b_now.rfind(pending, 0) == 0 && std::chrono::steady_clock::now() < lapses) {
    std::this_thread::sleep_for(100ms);
    b_now = text_of(tool("get_approval", {{"id", id_b}}));
  }
  EXPECT_EQ(b_now, expired);
  EXPECT_EQ(text_of(tool("get_approval", {{"id", id_b}})), expired);
  EXPECT_TRUE(ipc->ok("mcp_approvals_list").empty());

  // Each statement leaves two rows: timed_out for the call that gave up, and one for how the
  // request ended. A multiset ignores their order but still shows a duplicate, which a plain set
  // would hide.
  auto outcomes = [&](const std::string& statement) {
    std::multiset<std::string> out;
    for (const auto& r : rows_of(pg, statement, 2)) {
      EXPECT_EQ(r["status"], "error");
      out.insert(r["origin"]["approval"].get<std::string>());
    }
    return out;
  };
  EXPECT_EQ(outcomes(first), (std::multiset<std::string>{"denied", "timed_out"}));
  EXPECT_EQ(outcomes(second), (std::multiset<std::string>{"expired", "timed_out"}));
  EXPECT_EQ(count_where("v IN ('n', 'e')"), 0);
}

TEST_F(McpShortBudgetTest, TheWaitForABusyConnectionEndsWithTheCallBudget) {
  // The window's transaction batch holds the connection's key lock and its provider while the
  // statement runs.
  const std::string slow = "SELECT count(*) FROM generate_series(1, 20000) a, generate_series(1, 4000) b";
  const std::vector<std::pair<std::string, Json>> holders = {
      {"db_queries_execute_in_transaction", {{"connectionId", pg}, {"queries", Json::array({slow})}}},
  };
  for (const auto& [command, args] : holders) {
    // The bindings are copied through named captures because C++17 lambdas cannot capture
    // structured bindings directly.
    auto held = std::async(std::launch::async, [&, command = command, args = args] { return ipc->call(command, args); });
    std::this_thread::sleep_for(500ms);
    const auto start = std::chrono::steady_clock::now();
    const std::string busy = text_of(tool("list_tables", {{"connection", pg}}));
    const auto waited = std::chrono::steady_clock::now() - start;
    // Checked before anything waits on the batch: if it had already finished, the BUSY answer
    // would prove nothing about the budget.
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << command << ": the statement ended too soon";
    EXPECT_EQ(busy,
              "Error [BUSY]: the connection is busy with other work in Quorvanta (a session or a running statement); "
              "nothing ran. Retry shortly")
        << command;
    // At least 1 s shows that the call waited for the connection and was not refused at once; the
    // limit sits below 1.5 s to leave room for timing.
    EXPECT_GE(waited, 1s) << command;
    EXPECT_TRUE(held.get().ok) << command;
  }
  // Every permit came back: more calls than there are permits run one after another.
  for (int i = 0; i < 5; ++i) {
    const Json listed = tool("list_tables", {{"connection", pg}});
    EXPECT_FALSE(listed["isError"].get<bool>()) << text_of(listed);
  }
}

}  // namespace
}  // namespace qv::test
