// MongoDB streams and plans through the dispatcher against the scripted streaming peer: open-table
// streams in batches of 25, 100, then the chunk size under the field-union columns, the row cap
// and a cancel closing the server cursor, an export streamed in the editor's form, and the plan
// commands.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>

#include "support/ipc_harness.hpp"
#include "stream_peer.hpp"

namespace qv::mongo {
namespace {

using namespace std::chrono_literals;
using qv::test::IpcHarness;

// Each test gets its own harness, peer and open connection, so the commands a peer reports belong
// to that test alone.
class MongoStreamIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_MOCKUPDB();
    peer = std::make_unique<StreamPeer>();
    // The port stays 0 when the peer could not be started or did not announce itself within 30
    // seconds. A fatal failure in `SetUp` keeps the test body from running.
    ASSERT_GT(peer->port(), 0);
    const Json form = {{"name", "mongo"},
                       {"type", "mongodb"},
                       {"config", {{"type", "mongodb"}, {"connectionString", peer->uri()}}}};
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
  }

  // The query id is the handle by which `db_queries_cancel` finds a running stream; the channel
  // number is the one under which its events are read back.
  void start_stream(const std::string& statement, const std::string& query_id, int channel) {
    ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                         {"query", statement},
                                         {"options", {{"queryId", query_id}}},
                                         {"onEvent", channel}});
  }

  // Every command the peer received up to the marker statement, which the test sends last.
  std::vector<Json> received() {
    // Reading stops at the first `count` command, so a test that sends a count earlier would get a
    // shorter list. Lines are consumed as they are read: a second call returns only commands that
    // came after the previous marker.
    ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "db.marker.count()"}});
    return peer->received_until("count");
  }

  IpcHarness ipc;
  // The peer is held by pointer because it starts only in `SetUp`, after the requirement check.
  // Being declared after `ipc`, it is destroyed before the harness.
  std::unique_ptr<StreamPeer> peer;
  std::string id;
};

TEST_F(MongoStreamIpcTest, OpenTableStreamRampsUnderTheFieldUnionColumns) {
  start_stream("db.ramp.find().limit(300)", "ramp", 1);
  const auto messages = ipc.host->channel_messages(1);
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0]["type"], "meta");
  std::vector<std::string> names;
  for (const auto& c : messages[0]["data"]["columns"]) names.push_back(c["name"]);
  // The columns are announced before any row, yet include `late` and `mid`, which the first
  // document lacks. `_id` leads and the others follow by name.
  EXPECT_EQ(names, (std::vector<std::string>{"_id", "late", "mid", "n"}));
  EXPECT_EQ(messages[0]["data"]["columns"][0]["primaryKey"], true);
  std::vector<std::size_t> sizes;
  // The bounds leave out the meta message at the front and the done message at the end, so
  // messages 1 to 3 are checked.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i]["type"], "rows");
    sizes.push_back(messages[i]["data"]["rows"].size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 100, 175}));
  // Cells follow the column order, with null for each field the document lacks.
  EXPECT_EQ(messages[1]["data"]["rows"][0].dump(), R"([{"$numberInt":"0"},null,null,{"$numberInt":"0"}])");
  // Row 174 of the third batch is the last document: 25 + 100 + 174 gives index 299. Column 1 is
  // `late`.
  EXPECT_EQ(messages[3]["data"]["rows"][174][1], true);
  EXPECT_EQ(messages[1]["data"]["rowKeys"].size(), 25u);
  EXPECT_EQ(messages[4]["type"], "done");
  EXPECT_EQ(messages[4]["data"]["totalStreamed"], 300);

  const auto sent = received();
  const auto more = commands_named(sent, "getMore");
  // The first 25 rows arrive with the `find` reply itself, so three batches take only two
  // `getMore` commands.
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(commands_named(sent, "find").at(0)["batchSize"], Json({{"$numberLong", "25"}}));
  EXPECT_EQ(more[0]["batchSize"], Json({{"$numberLong", "100"}}));
  // The batch size is an upper bound: 500 are asked for, but after 125 rows the limit of 300
  // leaves 175.
  EXPECT_EQ(more[1]["batchSize"], Json({{"$numberLong", "500"}}));
  // A cursor read to its end is closed by the server, so nothing is left to kill.
  EXPECT_TRUE(commands_named(sent, "killCursors").empty());
}

TEST_F(MongoStreamIpcTest, OpenTableStreamStopsAtTenThousandRowsWithKillCursors) {
  start_stream("db.big.find().limit(25000)", "big", 2);
  const auto messages = ipc.host->channel_messages(2);
  ASSERT_FALSE(messages.empty());
  // Reaching the cap is a normal end, reported as done, unlike a cancel, which ends in an error
  // message.
  EXPECT_EQ(messages.back()["type"], "done") << messages.back().dump().substr(0, 300);
  std::size_t rows = 0;
  for (const auto& m : messages) {
    if (m["type"] == "rows") rows += m["data"]["rows"].size();
  }
  EXPECT_EQ(rows, 10000u);
  EXPECT_EQ(messages.back()["data"]["totalStreamed"], 10000);
  const auto killed = commands_named(received(), "killCursors");
  // At 10000 of 25000 rows the cursor is still open on the server, so it takes an explicit close,
  // sent exactly once.
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0]["cursors"], Json::array({Json{{"$numberLong", "502"}}}));
}

TEST_F(MongoStreamIpcTest, CancelMidStreamClosesTheServerCursor) {
  std::mutex mutex;
  std::condition_variable cv;
  bool holding = false;
  bool released = false;
  int rows_events = 0;
  ipc.host->set_channel_gate([&](const Json& channel, const Json& message) {
    // Short-circuiting means the counter rises only for rows messages on channel 3. The first
    // passes, the second blocks its sender until `released` is set, and later ones pass again.
    if (channel != 3 || message["type"] != "rows" || ++rows_events != 2) return;
    std::unique_lock lock(mutex);
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  // The gate holds this call up, so it needs a thread of its own; a deferred future would not
  // start until waited on, and `holding` would never become true.
  auto running = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute_stream", {{"connectionId", id},
                                                  {"query", "db.big.find().limit(25000)"},
                                                  {"options", {{"queryId", "cancelled"}}},
                                                  {"onEvent", 3}});
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return holding; }));
  }
  // The stream is held inside its second rows event at this point, so the cancel is certain to
  // arrive mid-stream.
  ipc.ok("db_queries_cancel", {{"queryId", "cancelled"}});
  {
    // Setting the flag under the mutex keeps the waiting thread from missing it between testing
    // its predicate and going to sleep.
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  // The command still answers ok; the cancellation shows up as the last message on the channel.
  EXPECT_TRUE(running.get().ok);
  // The gate captures locals of this test by reference, so it is removed before they go out of
  // scope.
  ipc.host->set_channel_gate(nullptr);
  const auto messages = ipc.host->channel_messages(3);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "error") << messages.back().dump().substr(0, 300);

  // The read stops at its next batch and closes the cursor, well before the cap.
  const auto sent = peer->received_until("killCursors", 20s);
  ASSERT_FALSE(sent.empty());
  // When time runs out, the list holds whatever had arrived, so the last entry has to be checked
  // as well.
  EXPECT_TRUE(sent.back().contains("killCursors")) << sent.back().dump();
  // With batches of 25, 100 and then 500, reaching 10000 rows would take about 21 `getMore`
  // commands.
  EXPECT_LT(commands_named(sent, "getMore").size(), 8u);
  // The connection goes on working.
  const Json counted = ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "db.marker.count()"}});
  EXPECT_EQ(counted["rows"][0][0], 0);
}

TEST_F(MongoStreamIpcTest, ExportStreamsRelaxedDocumentsWithEveryField) {
  qv::test::TempDir dir;
  const auto path = dir.path() / "ramp.json";
  const auto answer = ipc.call("exports_query", {{"connectionId", id},
                                                 {"query", "db.ramp.find()"},
                                                 {"databaseName", "app"},
                                                 {"format", "json"},
                                                 {"options", {{"filePath", path.string()}}}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const Json exported = Json::parse(text.str());
  ASSERT_EQ(exported.size(), 300u);
  // Numbers are plain here, without the `$numberInt` wrapper of the grid cells, and absent fields
  // are left out instead of being written as null.
  EXPECT_EQ(exported[0], Json::parse(R"({"_id": 0, "n": 0})"));
  // `mid` and `late` are absent from the first document, so these checks show that fields
  // appearing further on are exported too.
  EXPECT_EQ(exported[60]["mid"], "x");
  EXPECT_EQ(exported[299]["late"], true);
  EXPECT_EQ(exported[299]["_id"], 299);
}

TEST_F(MongoStreamIpcTest, PlanCommands) {
  const Json plan = ipc.ok("db_queries_explain", {{"connectionId", id}, {"query", "db.ramp.find({a: 1})"}});
  EXPECT_EQ(plan["format"], "json");
  // `raw` is a string that itself contains JSON, so it is parsed a second time.
  EXPECT_EQ(Json::parse(plan["raw"].get<std::string>())["queryPlanner"]["winningPlan"]["stage"], "FETCH");
  EXPECT_EQ(plan["tree"]["label"], "FETCH") << plan.dump();
  // The index scan feeds the fetch, so it appears as its child in the tree.
  EXPECT_EQ(plan["tree"]["children"][0]["label"], "IXSCAN");
  EXPECT_EQ(plan["tree"]["children"][0]["detail"], "index: a_1 \u00b7 forward");

  const Json measured =
      ipc.ok("db_queries_explain_analyze", {{"connectionId", id}, {"query", "db.ramp.find({a: 1})"}});
  EXPECT_EQ(measured["tree"]["metrics"][0], Json({{"key", "returned"}, {"value", "3"}})) << measured.dump();
  EXPECT_EQ(measured["tree"]["children"][0]["metrics"][1], Json({{"key", "keys"}, {"value", "-2"}}));

  const Json refused =
      ipc.err("db_queries_explain", {{"connectionId", id}, {"query", "db.ramp.estimatedDocumentCount()"}});
  EXPECT_EQ(refused["code"], "RES_003") << refused.dump();
  EXPECT_EQ(refused["message"], "Only find/aggregate/count/distinct queries can be explained");
  const auto explains = commands_named(received(), "explain");
  // Only the two accepted queries reached the peer as `explain`; the refused one sent none.
  EXPECT_EQ(explains.size(), 2u);
}

}  // namespace
}  // namespace qv::mongo
