// What every engine must do, through the dispatcher, as one set of cases replayed against each
// engine: connect (a refused login shows no secret), read, stream in growing batches, cancel,
// read-only, and values shown as stored. Each test works in a database (for Redis a key prefix)
// of its own, so the cases of all engines run at once. The engines' own tests go deeper.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/engine_targets.hpp"
#include "support/query_exec.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

class EngineRunner : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    target = make_engine_target(GetParam());
    ASSERT_TRUE(target);
    if (auto missing = target->missing_server()) {
      if (ci_mode()) GTEST_FAIL() << missing_server_message(*missing);
      GTEST_SKIP() << missing_server_message(*missing);
    }
    target->open(ipc);
    opened = true;
    id = connect(target->form(false));
  }
  void TearDown() override {
    if (!opened) return;
    for (const std::string& c : connections) ipc.call("connections_disconnect", {{"id", c}});
    target->close(ipc);
  }
  // Connects a connection of the form under a name of its own.
  std::string connect(Json form) {
    form["name"] = GetParam() + "-" + std::to_string(connections.size());
    std::string cid = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", cid}});
    connections.push_back(cid);
    return cid;
  }
  std::int64_t count(const std::string& on) {
    Json r = exec_sql(ipc, on, target->count());
    return r["rows"].empty() ? -1 : as_int(r["rows"][0][0]);
  }
  // The first cells of the rows, as numbers.
  static std::vector<std::int64_t> first_cells(const Json& rows) {
    std::vector<std::int64_t> out;
    for (const Json& row : rows) out.push_back(as_int(row[0]));
    return out;
  }
  static std::vector<std::int64_t> one_to(std::int64_t n) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = 1; i <= n; ++i) out.push_back(i);
    return out;
  }
  // The ceiling's message; a read stopped inside an open transaction may add that the
  // transaction is as it was, and never anything else.
  static void expect_ceiling_message(const Json& message, const std::string& plain) {
    ASSERT_TRUE(message.is_string()) << message.dump();
    const std::string text = message.get<std::string>();
    EXPECT_TRUE(text == plain || text == plain + ". The open transaction is as it was before the statement") << text;
  }

  std::unique_ptr<EngineTarget> target;
  IpcHarness ipc;
  bool opened = false;
  std::string id;
  std::vector<std::string> connections;
};

TEST_P(EngineRunner, ConnectsAndARefusedLoginShowsNoSecret) {
  EXPECT_TRUE(ipc.ok("connections_is_healthy", {{"connectionId", id}}).get<bool>());
  IpcAnswer tested = ipc.call("connections_test", {{"request", target->form(false)}});
  EXPECT_TRUE(tested.ok) << tested.value.dump();

  IpcAnswer refused = ipc.call("connections_test", {{"request", target->failing_form()}});
  EXPECT_FALSE(refused.ok) << refused.value.dump();
  Json failing = target->failing_form();
  failing["name"] = "failing";
  const std::string created = ipc.ok("connections_create", {{"data", failing}})["id"];
  IpcAnswer connected = ipc.call("connections_connect", {{"id", created}});
  EXPECT_FALSE(connected.ok) << connected.value.dump();
  EXPECT_TRUE(connected.value.contains("code")) << connected.value.dump();
  if (auto secret = target->failing_secret()) {
    EXPECT_EQ(refused.value.dump().find(*secret), std::string::npos) << refused.value.dump();
    EXPECT_EQ(connected.value.dump().find(*secret), std::string::npos) << connected.value.dump();
  }
  // The refusal leaves the working connection alone.
  EXPECT_EQ(first_cells(exec_sql(ipc, id, target->numbered(1))["rows"]), one_to(1));
}

TEST_P(EngineRunner, ReadsRowsInOrder) {
  Json all = exec_sql(ipc, id, target->numbered(300), no_auto_limit());
  EXPECT_EQ(first_cells(all["rows"]), one_to(300));
  EXPECT_EQ(all["columns"].size(), all["rows"][0].size()) << all.dump().substr(0, 400);
  EXPECT_EQ(all["kind"], "read");
}

TEST_P(EngineRunner, StreamsEveryRowInOrderThenDone) {
  constexpr int kRows = 700;
  ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                       {"query", target->numbered(kRows)},
                                       {"options", {{"queryId", unique_run_id("runner-stream")}, {"autoLimit", {{"mode", "disabled"}}}}},
                                       {"onEvent", 1}});
  const auto messages = ipc.host->channel_messages(1);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front()["type"], "meta") << messages.front().dump().substr(0, 400);
  EXPECT_EQ(messages.back()["type"], "done") << messages.back().dump().substr(0, 400);
  std::vector<std::int64_t> seen;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i]["type"], "rows");
    sizes.push_back(messages[i]["data"]["rows"].size());
    for (std::int64_t v : first_cells(messages[i]["data"]["rows"])) seen.push_back(v);
  }
  EXPECT_EQ(seen, one_to(kRows));
  if (target->streams_in_batches()) {
    EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 100, 500, 75}));
  }
  // Nothing is left tracked once the stream is done.
  EXPECT_EQ(ipc.ok("db_queries_list_active"), Json::array());
}

TEST_P(EngineRunner, CancelStopsARunningStatementAndTheConnectionGoesOn) {
  const std::string qid = unique_run_id("runner-slow");
  auto running = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute",
                    {{"connectionId", id}, {"query", target->slow()}, {"options", {{"queryId", qid}}}});
  });
  ASSERT_TRUE(ipc.wait_tracked(qid));
  std::this_thread::sleep_for(300ms);
  Json cancel = ipc.ok("db_queries_cancel", {{"queryId", qid}});
  EXPECT_EQ(cancel["outcome"], "confirmed") << cancel.dump();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  IpcAnswer answer = running.get();
  ASSERT_FALSE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["code"], "QUERY_002") << answer.value.dump();
  EXPECT_EQ(ipc.ok("db_queries_cancel", {{"queryId", qid}})["outcome"], "not_tracked");
  EXPECT_EQ(first_cells(exec_sql(ipc, id, target->numbered(2))["rows"]), one_to(2));
}

TEST_P(EngineRunner, ReadOnlyConnectionsReadAndRefuseWrites) {
  const std::string ro = connect(target->form(true));
  EXPECT_EQ(first_cells(exec_sql(ipc, ro, target->numbered(3))["rows"]), one_to(3));
  const auto before = target->outside_count();
  Json refused = ipc.err("db_queries_execute", execute_args(ro, target->write(), nullptr));
  EXPECT_EQ(refused["code"], "QUERY_010") << refused.dump();
  if (before) {
    EXPECT_EQ(target->outside_count(), before);
  } else {
    EXPECT_EQ(count(id), 0);
  }
  // The same write through the writable connection lands.
  exec_sql(ipc, id, target->write());
  if (before) {
    EXPECT_EQ(target->outside_count(), *before + 1);
  } else {
    EXPECT_EQ(count(id), 1);
  }
}

TEST_P(EngineRunner, ValuesAreShownAsStored) {
  const ValuesCase c = target->values();
  Json r = exec_sql(ipc, id, c.sql);
  ASSERT_FALSE(r["rows"].empty()) << r.dump();
  EXPECT_EQ(r["rows"][0], c.row) << c.sql;
}

// A whole result past the ceiling of one answer stops with the ceiling's error, tracked or not;
// the connection goes on, and a result under the ceiling comes back whole.
TEST_P(EngineRunner, AWholeResultPastTheCeilingAnswersItsErrorAndTheConnectionGoesOn) {
  ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "65536"}});
  Json tracked = no_auto_limit();
  tracked["queryId"] = "runner-ceiling";
  for (const Json& options : {no_auto_limit(), tracked}) {
    SCOPED_TRACE(options.dump());
    Json refused = ipc.err("db_queries_execute", execute_args(id, target->numbered(20000), options));
    EXPECT_EQ(refused["code"], "QUERY_001") << refused.dump().substr(0, 300);
    EXPECT_EQ(refused["message"],
              "The result passed 65536 bytes, the most one answer holds (setting query.max_result_bytes): read it in "
              "batches with db_queries_execute_stream, or export it");
    EXPECT_EQ(first_cells(exec_sql(ipc, id, target->numbered(3), no_auto_limit())["rows"]), one_to(3));
  }
  EXPECT_EQ(first_cells(exec_sql(ipc, id, target->numbered(100), no_auto_limit())["rows"]), one_to(100));
  EXPECT_EQ(ipc.ok("db_queries_list_active"), Json::array());
}

// A session's result past the ceiling answers the same error through both session commands; the
// session goes on, its open transaction keeps its earlier write, and the next statement works.
// With the automatic limit on, the session's read keeps to it.
TEST_P(EngineRunner, ASessionResultPastTheCeilingAnswersItsErrorAndTheSessionGoesOn) {
  ipc.ok("settings_set", {{"key", "auto_limit.limit"}, {"value", "100"}});
  const std::string session = "runner-session-ceiling";
  ipc.ok("sessions_create", {{"sessionId", session}});
  ipc.ok("sessions_set_connection", {{"sessionId", session}, {"connectionId", id}});
  auto run = [&](const char* command, const std::string& sql) {
    return ipc.call(command, {{"sessionId", session}, {"query", sql}});
  };
  Json limited = ipc.ok("sessions_execute_query", {{"sessionId", session}, {"query", target->numbered(20000)}});
  if (GetParam() == "redis") {
    // A Redis range names its own rows, as the console answers them.
    EXPECT_EQ(first_cells(limited["rows"]), first_cells(exec_sql(ipc, id, target->numbered(20000))["rows"]));
  } else {
    EXPECT_EQ(first_cells(limited["rows"]), one_to(100)) << limited.dump().substr(0, 300);
  }
  ipc.ok("settings_set", {{"key", "auto_limit.enabled"}, {"value", "false"}});
  ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "65536"}});

  const bool tx = target->has_transactions();
  if (tx) {
    ipc.ok("sessions_begin_transaction", {{"sessionId", session}});
    IpcAnswer wrote = run("sessions_execute_query_transactional", target->write());
    ASSERT_TRUE(wrote.ok) << wrote.value.dump();
  }
  for (const char* command : {"sessions_execute_query", "sessions_execute_query_transactional"}) {
    SCOPED_TRACE(command);
    IpcAnswer refused = run(command, target->numbered(20000));
    ASSERT_FALSE(refused.ok) << refused.value.dump().substr(0, 300);
    EXPECT_EQ(refused.value["code"], "QUERY_001") << refused.value.dump().substr(0, 300);
    expect_ceiling_message(refused.value["message"],
                           "The result passed 65536 bytes, the most one answer holds (setting "
                           "query.max_result_bytes): read it in batches with db_queries_execute_stream, or export it");
    IpcAnswer next = run(command, target->numbered(3));
    ASSERT_TRUE(next.ok) << next.value.dump().substr(0, 300);
    EXPECT_EQ(first_cells(next.value["rows"]), one_to(3));
    if (tx) {
      EXPECT_TRUE(ipc.ok("sessions_is_in_transaction", {{"sessionId", session}}).get<bool>());
      IpcAnswer counted = run(command, target->count());
      ASSERT_TRUE(counted.ok) << counted.value.dump();
      EXPECT_EQ(as_int(counted.value["rows"][0][0]), 1);
    }
  }
  if (tx) {
    ipc.ok("sessions_commit_transaction", {{"sessionId", session}});
    EXPECT_EQ(count(id), 1);
  }
  EXPECT_EQ(first_cells(run("sessions_execute_query", target->numbered(100)).value["rows"]), one_to(100));
  ipc.ok("sessions_close", {{"sessionId", session}});
  EXPECT_EQ(ipc.ok("db_queries_list_active"), Json::array());
}

// With the automatic limit on, a result of fewer rows than the limit but past the ceiling of one
// answer (wide cells) answers the ceiling's error, plain, tracked, inside a session's open
// transaction and in a transaction batch, and the next statement works; the transaction holds its
// earlier write. Where the engine is a fake, a peer that answers more rows than the limit asks
// for has the rows past the limit dropped.
TEST_P(EngineRunner, UnderTheAutomaticLimitAResultPastTheCeilingAnswersItsErrorAndTheNextWorks) {
  ipc.ok("settings_set", {{"key", "auto_limit.limit"}, {"value", "100"}});
  ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "65536"}});
  const std::string message =
      "The result passed 65536 bytes, the most one answer holds (setting query.max_result_bytes): read it in "
      "batches with db_queries_execute_stream, or export it";
  std::vector<Json> variants{Json::object(), Json{{"queryId", "runner-wide"}}};
  const std::string session = "runner-wide-session";
  if (target->has_transactions()) {
    ipc.ok("sessions_create", {{"sessionId", session}});
    ipc.ok("sessions_set_connection", {{"sessionId", session}, {"connectionId", id}});
    ipc.ok("sessions_begin_transaction", {{"sessionId", session}});
    exec_sql(ipc, id, target->write(), {{"sessionId", session}});
    variants.push_back({{"sessionId", session}});
  }
  int call = 0;
  for (Json options : variants) {
    SCOPED_TRACE(options.dump());
    if (options.contains("queryId")) options["queryId"] = "runner-wide-" + std::to_string(++call);
    Json refused = ipc.err("db_queries_execute", execute_args(id, target->wide(90), options));
    EXPECT_EQ(refused["code"], "QUERY_001") << refused.dump().substr(0, 300);
    expect_ceiling_message(refused["message"], message);
    if (options.contains("queryId")) options["queryId"] = "runner-wide-" + std::to_string(++call);
    EXPECT_EQ(first_cells(exec_sql(ipc, id, target->numbered(3), options)["rows"]), one_to(3));
  }
  if (target->has_transactions()) {
    EXPECT_TRUE(ipc.ok("sessions_is_in_transaction", {{"sessionId", session}}).get<bool>());
    EXPECT_EQ(as_int(exec_sql(ipc, id, target->count(), {{"sessionId", session}})["rows"][0][0]), 1);
    ipc.ok("sessions_rollback_transaction", {{"sessionId", session}});
    ipc.ok("sessions_close", {{"sessionId", session}});
  }
  Json batch = ipc.ok("db_queries_execute_in_transaction", {{"connectionId", id}, {"queries", {target->wide(90)}}});
  EXPECT_EQ(batch["success"], false) << batch.dump().substr(0, 300);
  EXPECT_NE(batch["error"].get<std::string>().find("setting query.max_result_bytes"), std::string::npos)
      << batch["error"];
  EXPECT_EQ(first_cells(exec_sql(ipc, id, target->numbered(3))["rows"]), one_to(3));

  if (auto flooding = target->flooding(5000)) {
    for (Json options : {Json::object(), Json{{"queryId", "runner-flood"}}}) {
      SCOPED_TRACE(options.dump());
      Json page = exec_sql(ipc, id, *flooding, options);
      EXPECT_EQ(first_cells(page["rows"]), one_to(100));
      EXPECT_EQ(first_cells(exec_sql(ipc, id, target->numbered(3))["rows"]), one_to(3));
    }
  }
  EXPECT_EQ(ipc.ok("db_queries_list_active"), Json::array());
}

// A transaction batch answers its results under one ceiling: past it, in one result or in all of
// them together, the batch fails with the ceiling's error and rolls back; a batch within it
// answers its rows.
TEST_P(EngineRunner, ABatchResultPastTheCeilingFailsTheBatchAndRollsItBack) {
  ipc.ok("settings_set", {{"key", "auto_limit.enabled"}, {"value", "false"}});
  ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "65536"}});
  auto batch = [&](std::vector<std::string> queries) {
    return ipc.ok("db_queries_execute_in_transaction", {{"connectionId", id}, {"queries", queries}});
  };
  Json refused = batch({target->write(), target->numbered(20000)});
  EXPECT_EQ(refused["success"], false) << refused.dump().substr(0, 300);
  EXPECT_NE(refused["error"].get<std::string>().find("setting query.max_result_bytes"), std::string::npos)
      << refused["error"];
  if (target->has_transactions()) {
    EXPECT_EQ(count(id), 0);
  }

  // Results each under the ceiling make one answer past it: the batch fails before its commit,
  // and a connection of its own finds nothing of it.
  Json together = batch({target->write(), target->wide(10), target->wide(10), target->wide(10), target->wide(10)});
  EXPECT_EQ(together["success"], false) << together.dump().substr(0, 300);
  ASSERT_TRUE(together["error"].is_string()) << together.dump().substr(0, 300);
  EXPECT_EQ(together["error"].get<std::string>().rfind(
                "[QUERY_001] The result passed 65536 bytes, the most one answer holds (setting "
                "query.max_result_bytes)",
                0),
            0u)
      << together["error"];
  if (target->has_transactions()) {
    const std::string other = connect(target->form(false));
    EXPECT_EQ(count(other), 0);
  }
  // Each of them alone is answered.
  Json one = batch({target->wide(10)});
  EXPECT_EQ(one["success"], true) << one.dump().substr(0, 300);

  Json answered = batch({target->numbered(3), target->numbered(2)});
  ASSERT_EQ(answered["success"], true) << answered.dump().substr(0, 300);
  ASSERT_EQ(answered["results"].size(), 2u);
  EXPECT_EQ(first_cells(answered["results"][0]["rows"]), one_to(3));
  EXPECT_EQ(first_cells(answered["results"][1]["rows"]), one_to(2));
  EXPECT_TRUE(answered["error"].is_null());
}

std::string engine_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(Engines, EngineRunner,
                         ::testing::Values("postgres", "mariadb", "clickhouse", "redis", "sqlite", "mssql", "oracle"),
                         engine_name);

}  // namespace
}  // namespace qv::test
