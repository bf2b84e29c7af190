// Explain commands, the statements refused before anything is sent, and plan trees read from the
// three shapes of explain replies.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "providers/database/mongodb/command/shell_command.hpp"
#include "providers/database/mongodb/provider/mongo_explain.hpp"
#include "support/errors/errors.hpp"

namespace qv::mongo {
namespace {

// Checks explain support without a server, from statement text to command, from statement to
// refusal, and from reply to plan tree. Statements go through parse_shell_command before
// explain_command wraps or refuses them, so both steps are exercised together. failure turns an
// AppError into "code message" text, or "(no error)" when the call returns, which lets one table
// hold accepted and refused statements; an exception of another type is not caught here and fails
// the test. Plan trees are flattened by node_json so that a whole tree is compared as one string.
std::string failure(const std::function<void()>& run) {
  try {
    run();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "(no error)";
}

TEST(MongoExplain, Commands) {
  // Parsing and dumping again removes the writer's spacing. Json keeps the order of the keys, so
  // the text also pins that "find" comes before "filter"; MongoDB takes the first key of a command
  // as its name.
  EXPECT_EQ(Json::parse(explain_command(parse_shell_command("db.c.find({a: 1}).limit(2)"), ExplainVerbosity::QueryPlanner)
                            .canonical_json())
                .dump(),
            R"({"explain":{"find":"c","filter":{"a":{"$numberInt":"1"}},"limit":{"$numberLong":"2"}},"verbosity":"queryPlanner"})");
  EXPECT_EQ(Json::parse(explain_command(parse_shell_command("db.c.distinct('k')"), ExplainVerbosity::ExecutionStats)
                            .canonical_json())
                .dump(),
            R"({"explain":{"distinct":"c","key":"k"},"verbosity":"executionStats"})");
}

TEST(MongoExplain, RefusalsBeforeAnythingIsSent) {
  const std::string kinds = "RES_003 Only find/aggregate/count/distinct queries can be explained";
  const std::string writes = "RES_003 Aggregations with a $out/$merge stage write data and cannot be measured";
  struct Case {
    const char* statement;
    ExplainVerbosity verbosity;
    std::string error;  // empty: explained
  };
  // The $out pipeline appears under both verbosities because the refusal depends on the pair.
  // QueryPlanner plans without running the pipeline, so it is accepted, while ExecutionStats would
  // run it and write. A statement of the wrong kind is refused under either verbosity.
  const Case cases[] = {
      {"db.c.find()", ExplainVerbosity::QueryPlanner, ""},
      {"db.c.findOne({a: 1})", ExplainVerbosity::ExecutionStats, ""},
      {"db.c.countDocuments({a: 1})", ExplainVerbosity::QueryPlanner, ""},
      {"db.c.estimatedDocumentCount()", ExplainVerbosity::QueryPlanner, kinds},
      {"db.c.insertOne({a: 1})", ExplainVerbosity::QueryPlanner, kinds},
      {"db.c.deleteMany({})", ExplainVerbosity::ExecutionStats, kinds},
      {"db.c.createIndex({a: 1})", ExplainVerbosity::QueryPlanner, kinds},
      {"db.runCommand({ping: 1})", ExplainVerbosity::QueryPlanner, kinds},
      {"show dbs", ExplainVerbosity::QueryPlanner, kinds},
      {"db.c.aggregate([{$match: {}}, {$out: 'o'}])", ExplainVerbosity::QueryPlanner, ""},
      {"db.c.aggregate([{$match: {}}, {$out: 'o'}])", ExplainVerbosity::ExecutionStats, writes},
      {"db.c.aggregate([{$merge: {into: 'o'}}])", ExplainVerbosity::ExecutionStats, writes},
  };
  for (const Case& c : cases) {
    const std::string got =
        failure([&] { explain_command(parse_shell_command(c.statement), c.verbosity); });
    // An empty error in the table stands for the "(no error)" that failure returns.
    EXPECT_EQ(got, c.error.empty() ? "(no error)" : c.error) << c.statement;
  }
  // Refusals come before the connection check; a statement that passes them needs a database.
  EXPECT_EQ(failure([] { explain_shell_statement(nullptr, std::nullopt, "db.c.insertOne({})", ExplainVerbosity::QueryPlanner); }),
            kinds);
  // The connection is null here too, so this answer shows that the missing database is reported
  // before the connection is needed.
  EXPECT_EQ(failure([] { explain_shell_statement(nullptr, std::nullopt, "db.c.find()", ExplainVerbosity::QueryPlanner); }),
            "CONN_008 No database selected");
  // Just the nine characters of the code are compared, which leaves the parser's wording free to
  // change.
  EXPECT_EQ(failure([] { explain_shell_statement(nullptr, std::nullopt, "db.c.find(", ExplainVerbosity::QueryPlanner); })
                .substr(0, 9),
            "QUERY_001");
}

// Absent details, metrics and children leave no key at all, since push_back creates the array on
// its first use. The expected trees therefore omit those keys for a bare node such as
// {"label":"A"}.
Json node_json(const PlanNode& node) {
  Json out = {{"label", node.label}};
  if (node.detail) out["detail"] = *node.detail;
  for (const PlanMetric& m : node.metrics) out["metrics"].push_back(m.key + "=" + m.value);
  for (const PlanNode& child : node.children) out["children"].push_back(node_json(child));
  return out;
}

TEST(MongoExplain, PlanTrees) {
  struct Case {
    const char* reply;
    const char* tree;  // empty: no tree
  };
  // The malformed replies fix the fallbacks. An inputStage of 5 still gives a child labelled
  // "Stage", placed before those of inputStages, whereas an empty stage name stays empty. A text
  // nReturned and a numeric indexName are dropped. For numbers, 3.9 becomes 3, -2 is kept and 1e30
  // stops at the largest 64-bit integer. Metrics come out as returned, ms, keys, docs whatever
  // their order in the reply.
  const Case cases[] = {
      {R"({"queryPlanner": {"winningPlan": {"stage": "FETCH", "inputStage": {"stage": "IXSCAN", "indexName": "a_1", "direction": "forward"}}}})",
       R"({"label":"FETCH","children":[{"label":"IXSCAN","detail":"index: a_1 · forward"}]})"},
      // The executed stages win over the plan; metrics in their order, numbers cut to integers.
      {R"({"queryPlanner": {"winningPlan": {"stage": "X"}}, "executionStats": {"executionStages": {"stage": "FETCH", "docsExamined": 7, "executionTimeMillisEstimate": 3.9, "nReturned": 3, "keysExamined": -2, "inputStage": {"stage": "IXSCAN", "nReturned": 1e30, "direction": "backward"}}}})",
       R"({"label":"FETCH","metrics":["returned=3","ms=3","keys=-2","docs=7"],"children":[{"label":"IXSCAN","detail":"backward","metrics":["returned=9223372036854775807"]}]})"},
      {R"({"queryPlanner": {"winningPlan": {"inputStage": 5, "inputStages": [{"stage": "A"}, {"stage": ""}], "nReturned": "many", "indexName": 3}}})",
       R"({"label":"Stage","children":[{"label":"Stage"},{"label":"A"},{"label":""}]})"},
      {R"({"stages": [{"$cursor": {"queryPlanner": {}}}, {}, 4, {"$group": {}}]})",
       R"({"label":"Pipeline","children":[{"label":"$cursor"},{"label":"stage"},{"label":"stage"},{"label":"$group"}]})"},
      {R"({"stages": []})", ""},
      {R"({"executionStats": {"nReturned": 1}, "other": {"queryPlanner": {"winningPlan": {}}}})", ""},
      {R"({"queryPlanner": "text"})", ""},
  };
  for (const Case& c : cases) {
    const std::optional<PlanNode> tree = plan_tree(Json::parse(c.reply));
    // An empty expected text means that plan_tree must return nothing, as for an empty stages list
    // or a winningPlan nested under another key.
    if (*c.tree == '\0') {
      EXPECT_FALSE(tree.has_value()) << c.reply;
    } else {
      // ASSERT leaves the test here, so the next line does not dereference an empty optional.
      ASSERT_TRUE(tree.has_value()) << c.reply;
      EXPECT_EQ(node_json(*tree).dump(), c.tree) << c.reply;
    }
  }
}

}  // namespace
}  // namespace qv::mongo
