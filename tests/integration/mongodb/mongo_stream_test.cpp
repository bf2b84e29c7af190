// The provider's streamed reads and plans against a scripted peer whose cursors honour the batch
// sizes asked for: the ramp of batch sizes, field-union columns, the row cap with killCursors,
// early ends, writes refused before sending, the editor's relaxed growing batches, and explain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "providers/database/mongodb/provider/mongodb_provider.hpp"
#include "stream_peer.hpp"
#include "support/errors/errors.hpp"

namespace qv::mongo {
namespace {

struct Batch {
  std::vector<std::string> columns;
  std::vector<std::vector<Json>> rows;
  std::vector<std::string> warnings;
  bool as_text = false;
};

class MongoStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mockupdb_available()) GTEST_SKIP() << "python3-mockupdb is not installed";
    peer = std::make_unique<StreamPeer>();
    ASSERT_GT(peer->port(), 0);
    provider = std::make_unique<MongoDbProvider>(default_provider_options());
    provider->connect(peer->uri());
  }

  // The batches of a stream; the callback throws at the refused batch (0-based) when asked.
  std::vector<Batch> stream(const std::string& statement, std::size_t chunk, bool open_table,
                            int refuse_at = -1, std::string* error = nullptr) {
    std::vector<Batch> out;
    const RowBatchCallback on_batch = [&](QueryResult batch) {
      if (static_cast<int>(out.size()) == refuse_at) throw make_app_error(ErrorCode::QUERY_002, "refused");
      Batch b;
      for (const auto& c : batch.columns) b.columns.push_back(c.name);
      b.as_text = batch.row_text.has_value();
      b.rows = batch.row_text ? row_values(*batch.row_text) : batch.rows;
      b.warnings = batch.warnings;
      out.push_back(std::move(b));
    };
    try {
      if (open_table) {
        provider->execute_read_streaming_cursor(statement, {}, chunk, on_batch, std::nullopt);
      } else {
        provider->execute_read_streaming(statement, {}, chunk, on_batch, std::nullopt);
      }
    } catch (const AppError& e) {
      if (error == nullptr) ADD_FAILURE() << statement << ": " << e.message();
      if (error != nullptr) *error = e.code() + " " + e.message();
    }
    return out;
  }

  static std::vector<std::vector<Json>> row_values(const RowText& text) {
    return Json::parse("[" + text.text + "]").get<std::vector<std::vector<Json>>>();
  }

  static std::vector<std::size_t> sizes(const std::vector<Batch>& batches) {
    std::vector<std::size_t> out;
    for (const Batch& b : batches) out.push_back(b.rows.size());
    return out;
  }

  // Every command the peer received up to the marker statement, which the test sends last.
  std::vector<Json> received() {
    provider->execute_read("db.marker.count()", {});
    return peer->received_until("count");
  }

  std::unique_ptr<StreamPeer> peer;
  std::unique_ptr<MongoDbProvider> provider;
};

TEST_F(MongoStreamTest, OpenTableFindRampsItsBatchesUnderTheFieldUnion) {
  const auto batches = stream("db.ramp.find().limit(300)", 500, true);
  EXPECT_EQ(sizes(batches), (std::vector<std::size_t>{25, 100, 175}));
  const std::vector<std::string> columns = {"_id", "late", "mid", "n"};
  for (const Batch& b : batches) {
    EXPECT_EQ(b.columns, columns);
    EXPECT_TRUE(b.as_text);
    EXPECT_TRUE(b.warnings.empty());
  }
  EXPECT_EQ(Json(batches[0].rows[0]).dump(), R"([{"$numberInt":"0"},null,null,{"$numberInt":"0"}])");
  EXPECT_EQ(batches[1].rows[35][2], "x");  // document 60
  EXPECT_EQ(batches[2].rows[174][1], true);

  const auto sent = received();
  const auto finds = commands_named(sent, "find");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0]["batchSize"], Json({{"$numberLong", "25"}}));
  EXPECT_EQ(finds[0]["limit"], Json({{"$numberLong", "300"}}));
  const auto unions = commands_named(sent, "aggregate");
  ASSERT_EQ(unions.size(), 1u);
  EXPECT_EQ(unions[0]["pipeline"][1], Json({{"$limit", {{"$numberLong", "300"}}}}));
  EXPECT_EQ(unions[0]["cursor"], Json::object());
  // The union runs beside the cursor, outside its session.
  EXPECT_FALSE(unions[0].contains("lsid") && finds[0].contains("lsid") && unions[0]["lsid"] == finds[0]["lsid"]);
  const auto more = commands_named(sent, "getMore");
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0]["getMore"], Json({{"$numberLong", "501"}}));
  EXPECT_EQ(more[0]["collection"], "ramp");
  EXPECT_EQ(more[0]["batchSize"], Json({{"$numberLong", "100"}}));
  EXPECT_EQ(more[1]["batchSize"], Json({{"$numberLong", "500"}}));
  // The cursor's commands share one session.
  ASSERT_TRUE(finds[0].contains("lsid"));
  EXPECT_EQ(more[0]["lsid"], finds[0]["lsid"]);
  EXPECT_EQ(more[1]["lsid"], finds[0]["lsid"]);
  EXPECT_TRUE(commands_named(sent, "killCursors").empty());
}

TEST_F(MongoStreamTest, WithOneConnectionTheFieldUnionRunsInTheCursorsSession) {
  // The stream holds the pool's only connection: the union must not wait for a second one.
  ProviderOptions options = default_provider_options();
  options.max_connections = 1;
  provider = std::make_unique<MongoDbProvider>(options);
  provider->connect_with_config(peer->uri(), options);
  const auto batches = stream("db.ramp.find().limit(300)", 500, true);
  EXPECT_EQ(sizes(batches), (std::vector<std::size_t>{25, 100, 175}));
  EXPECT_EQ(batches[0].columns, (std::vector<std::string>{"_id", "late", "mid", "n"}));
  const auto sent = received();
  ASSERT_EQ(commands_named(sent, "aggregate").size(), 1u);
  EXPECT_EQ(commands_named(sent, "aggregate")[0]["lsid"], commands_named(sent, "find").at(0)["lsid"]);
}

TEST_F(MongoStreamTest, BatchSizesFollowTheChunkSize) {
  struct Case {
    std::size_t chunk;
    std::vector<std::size_t> sizes;
  };
  for (const Case& c : {Case{0, {1, 1, 1, 1}}, Case{60, {25, 60, 60, 60, 60, 35}}, Case{1000, {25, 100, 175}}}) {
    const auto batches = stream(c.chunk == 0 ? "db.ramp.find().limit(4)" : "db.ramp.find().limit(300)", c.chunk, true);
    EXPECT_EQ(sizes(batches), c.sizes) << c.chunk;
  }
}

TEST_F(MongoStreamTest, OpenTableStreamStopsAtTheCapAndClosesItsCursor) {
  const auto batches = stream("db.big.find().limit(25000)", 1000, true);
  std::size_t total = 0;
  for (const Batch& b : batches) total += b.rows.size();
  EXPECT_EQ(total, 10000u);
  ASSERT_FALSE(batches.empty());
  ASSERT_EQ(batches.back().warnings.size(), 1u);
  EXPECT_NE(batches.back().warnings[0].find("10000"), std::string::npos);
  for (std::size_t i = 0; i + 1 < batches.size(); ++i) EXPECT_TRUE(batches[i].warnings.empty());
  EXPECT_EQ(Json(batches.back().rows.back()[0]), Json({{"$numberInt", "9999"}}));

  const auto sent = received();
  const auto killed = commands_named(sent, "killCursors");
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0]["killCursors"], "big");
  EXPECT_EQ(killed[0]["cursors"], Json::array({Json{{"$numberLong", "502"}}}));
  EXPECT_EQ(killed[0]["lsid"], commands_named(sent, "find")[0]["lsid"]);
  EXPECT_EQ(commands_named(sent, "aggregate")[0]["pipeline"][1], Json({{"$limit", {{"$numberLong", "10000"}}}}));
}

TEST_F(MongoStreamTest, EarlyEnds) {
  // The caller refuses the first batch: the cursor is closed and the refusal is the answer.
  std::string error;
  auto batches = stream("db.ramp.find().limit(300)", 500, true, 0, &error);
  EXPECT_EQ(error, "QUERY_002 refused");
  auto sent = received();
  ASSERT_EQ(commands_named(sent, "killCursors").size(), 1u);
  EXPECT_TRUE(commands_named(sent, "getMore").empty());

  // A cursor exhausted in its first batch: one batch, no getMore.
  batches = stream("db.once.find().limit(5)", 500, true);
  EXPECT_EQ(sizes(batches), std::vector<std::size_t>{2});
  sent = received();
  EXPECT_TRUE(commands_named(sent, "getMore").empty());

  // An empty getMore batch on an open cursor ends the stream quietly.
  batches = stream("db.stall.find().limit(5)", 500, true);
  EXPECT_EQ(sizes(batches), std::vector<std::size_t>{2});
  sent = received();
  EXPECT_EQ(commands_named(sent, "getMore").size(), 1u);
  EXPECT_TRUE(commands_named(sent, "killCursors").empty());

  // An empty collection: one batch without rows or columns.
  batches = stream("db.empty.find().limit(5)", 500, true);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].rows.empty());
  EXPECT_TRUE(batches[0].columns.empty());

  // A field union that fails after the first batch opened its cursor closes that cursor.
  batches = stream("db.badunion.find().limit(300)", 500, true, -1, &error);
  EXPECT_EQ(error, "QUERY_001 Missing cursor in field-union response");
  EXPECT_TRUE(batches.empty());
  sent = received();
  const auto killed = commands_named(sent, "killCursors");
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0]["cursors"], Json::array({Json{{"$numberLong", "504"}}}));
}

TEST_F(MongoStreamTest, WritesAreRefusedBeforeAnythingIsSent) {
  for (const char* statement : {"db.ramp.aggregate([{$match: {}}, {$out: 'copy'}])",
                                "db.ramp.aggregate([{$merge: {into: 'copy'}}])", "db.ramp.insertOne({a: 1})",
                                "db.ramp.deleteMany({})", "db.runCommand({drop: 'ramp'})"}) {
    for (const bool open_table : {false, true}) {
      std::string error;
      const auto batches = stream(statement, 500, open_table, -1, &error);
      EXPECT_TRUE(batches.empty()) << statement;
      EXPECT_EQ(error.substr(0, 10), "QUERY_001 ") << statement;
    }
  }
  for (const Json& command : received()) {
    const std::string name = command.begin().key();
    EXPECT_TRUE(name == "count" || name == "endSessions") << command.dump();
  }
}

TEST_F(MongoStreamTest, EditorStreamsRelaxedCellsUnderGrowingColumns) {
  const auto batches = stream("db.ramp.find()", 500, false);
  ASSERT_EQ(sizes(batches), (std::vector<std::size_t>{25, 100, 175}));
  EXPECT_EQ(batches[0].columns, (std::vector<std::string>{"_id", "n"}));
  EXPECT_EQ(batches[1].columns, (std::vector<std::string>{"_id", "n", "mid"}));
  EXPECT_EQ(batches[2].columns, (std::vector<std::string>{"_id", "n", "mid", "late"}));
  EXPECT_FALSE(batches[0].as_text);
  EXPECT_EQ(Json(batches[0].rows[3]).dump(), "[3,3]");
  EXPECT_EQ(Json(batches[1].rows[35]).dump(), R"([60,60,"x"])");
  EXPECT_EQ(Json(batches[2].rows[174]).dump(), "[299,299,null,true]");

  // An aggregate streams through its cursor in the editor, and is read whole as a table.
  const auto streamed = stream("db.ramp.aggregate([{$match: {}}])", 500, false);
  EXPECT_EQ(sizes(streamed), (std::vector<std::size_t>{25, 100, 175}));
  const auto whole = stream("db.ramp.aggregate([{$match: {}}])", 500, true);
  ASSERT_EQ(sizes(whole), std::vector<std::size_t>{300});
  EXPECT_EQ(Json(whole[0].rows[0]).dump(), R"([{"$numberInt":"0"},null,null,{"$numberInt":"0"}])");
  const auto sent = received();
  const auto aggregates = commands_named(sent, "aggregate");
  ASSERT_EQ(aggregates.size(), 2u);
  EXPECT_EQ(aggregates[0]["cursor"], Json({{"batchSize", {{"$numberLong", "25"}}}}));
  EXPECT_EQ(aggregates[1]["cursor"], Json::object());

  // A single-batch read reaches the editor with relaxed cells too.
  const auto counted = stream("db.ramp.findOne({})", 500, true);
  ASSERT_EQ(sizes(counted), std::vector<std::size_t>{1});
  EXPECT_EQ(counted[0].rows[0][0], Json({{"$numberInt", "0"}}));
  EXPECT_EQ(stream("db.ramp.findOne({})", 500, false)[0].rows[0][0], 0);
}

TEST_F(MongoStreamTest, ExplainAndExplainAnalyze) {
  const ExplainResult plan = provider->explain("db.ramp.find({a: 1})");
  EXPECT_EQ(plan.query, "db.ramp.find({a: 1})");
  EXPECT_EQ(plan.format, "json");
  EXPECT_EQ(plan.raw.substr(0, 21), "{\n  \"queryPlanner\": {");
  ASSERT_TRUE(plan.tree.has_value());
  EXPECT_EQ(to_json(*plan.tree)["children"][0]["detail"], "index: a_1 \u00b7 forward");

  const ExplainResult measured = provider->explain_analyze("db.ramp.find({a: 1})");
  ASSERT_TRUE(measured.tree.has_value());
  EXPECT_EQ(to_json(*measured.tree)["metrics"],
            Json::parse(R"([{"key":"returned","value":"3"},{"key":"ms","value":"3"},{"key":"docs","value":"3"}])"));

  const ExplainResult pipeline = provider->explain("db.ramp.aggregate([{$group: {_id: 1}}])");
  ASSERT_TRUE(pipeline.tree.has_value());
  EXPECT_EQ(pipeline.tree->label, "Pipeline");
  EXPECT_EQ(pipeline.tree->children.at(0).label, "$cursor");

  const auto sent = received();
  const auto explains = commands_named(sent, "explain");
  ASSERT_EQ(explains.size(), 3u);
  EXPECT_EQ(Json(std::vector<std::string>{explains[0].begin().key(), std::next(explains[0].begin()).key()}).dump(),
            R"(["explain","verbosity"])");
  EXPECT_EQ(explains[0]["explain"], Json::parse(R"({"find": "ramp", "filter": {"a": {"$numberInt": "1"}}})"));
  EXPECT_EQ(explains[0]["verbosity"], "queryPlanner");
  EXPECT_EQ(explains[1]["verbosity"], "executionStats");
}

TEST_F(MongoStreamTest, NotConnected) {
  provider->disconnect();
  std::string error;
  stream("db.ramp.find()", 500, false, -1, &error);
  EXPECT_EQ(error, "CONN_008 No database selected");
  try {
    provider->explain("db.ramp.find()");
    ADD_FAILURE() << "explained without a connection";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "No database selected");
  }
}

}  // namespace
}  // namespace qv::mongo
