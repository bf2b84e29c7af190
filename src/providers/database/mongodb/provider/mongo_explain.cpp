/*
 * Asks the server for a statement's query plan and turns the reply into a tree for display.
 * explain_shell_statement drives it: it parses the text, explain_command checks the command and
 * wraps it, the client runs it, and plan_tree picks the part of the reply that holds the stages.
 * plan_node then converts stages recursively, using metric_text for the numbers. Apart from that
 * one round trip, the functions work on their arguments alone.
 */
#include "providers/database/mongodb/provider/mongo_explain.hpp"

#include <bson/bson.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

#include "providers/database/mongodb/provider/mongo_commands.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_input.hpp"

namespace qv::mongo {

namespace {

// The stage fields reported as metrics, in their order.
struct MetricField {
  const char* field;
  const char* key;
};
// Pairs a field of the server's stage with the shorter key shown in the node: nReturned 250
// becomes the metric returned "250". The array order is the display order.
constexpr MetricField kMetrics[] = {
    {"nReturned", "returned"},
    {"executionTimeMillisEstimate", "ms"},
    {"keysExamined", "keys"},
    {"docsExamined", "docs"},
};

// FindOne is accepted because it is sent as a find command. The estimated count is refused
// although it also becomes a count command.
bool explainable(const MongoShellCommand& command) {
  return std::holds_alternative<FindCommand>(command) ||
         std::holds_alternative<FindOneCommand>(command) ||
         std::holds_alternative<CountCommand>(command) ||
         std::holds_alternative<DistinctCommand>(command) ||
         std::holds_alternative<AggregateCommand>(command);
}

// A number as a signed 64-bit integer: the fraction dropped, NaN 0, the range's ends beyond it.
std::string metric_text(const Json& value) {
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    const auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return std::to_string(u > most ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u));
  }
  const double d = value.get<double>();
  std::int64_t out = 0;
  if (std::isnan(d)) {
    out = 0;
  } else if (d >= 9223372036854775807.0) {
    out = std::numeric_limits<std::int64_t>::max();
  } else if (d <= -9223372036854775808.0) {
    out = std::numeric_limits<std::int64_t>::min();
  } else {
    out = static_cast<std::int64_t>(d);
  }
  return std::to_string(out);
}

std::string verbosity_text(ExplainVerbosity verbosity) {
  return verbosity == ExplainVerbosity::QueryPlanner ? "queryPlanner" : "executionStats";
}

}  // namespace

BsonDoc explain_command(const MongoShellCommand& command, ExplainVerbosity verbosity) {
  if (!explainable(command)) {
    throw make_app_error(ErrorCode::RES_003, "Only find/aggregate/count/distinct queries can be explained");
  }
  // executionStats really runs the command, so a writing pipeline is refused here. With
  // queryPlanner the same pipeline is let through, since it is planned but not run.
  if (verbosity == ExplainVerbosity::ExecutionStats) {
    if (const auto* aggregate = std::get_if<AggregateCommand>(&command);
        aggregate != nullptr && pipeline_writes(aggregate->pipeline)) {
      throw make_app_error(ErrorCode::RES_003,
                           "Aggregations with a $out/$merge stage write data and cannot be measured");
    }
  }
  const BsonDoc inner = build_command_document(command);
  const std::string v = verbosity_text(verbosity);
  // The inner command is copied into the new document, so `inner` and `v` need to live just until
  // this expression ends.
  return BsonDoc::adopt(BCON_NEW("explain", BCON_DOCUMENT(inner.get()), "verbosity", BCON_UTF8(v.c_str())));
}

PlanNode plan_node(const Json& stage) {
  PlanNode node;
  node.label = "Stage";
  // Anything but an object becomes a bare node labelled "Stage", which also ends the recursion.
  if (!stage.is_object()) return node;
  // A stage has one input under "inputStage" or several under "inputStages". Both are read, and
  // the children keep the server's order. The recursion goes as deep as the JSON nests, which
  // explain_shell_statement bounds when parsing.
  if (auto it = stage.find("inputStage"); it != stage.end()) node.children.push_back(plan_node(*it));
  if (auto it = stage.find("inputStages"); it != stage.end() && it->is_array()) {
    for (const Json& input : *it) node.children.push_back(plan_node(input));
  }
  if (auto it = stage.find("stage"); it != stage.end() && it->is_string()) node.label = it->get<std::string>();
  std::string detail;
  if (auto it = stage.find("indexName"); it != stage.end() && it->is_string()) {
    detail = "index: " + it->get<std::string>();
  }
  if (auto it = stage.find("direction"); it != stage.end() && it->is_string()) {
    // The separator is added when an index name came first: "index: a_1 · forward" for an index
    // scan, plain "forward" for a collection scan. With neither field the detail stays unset.
    if (!detail.empty()) detail += " \u00b7 ";
    detail += it->get<std::string>();
  }
  if (!detail.empty()) node.detail = std::move(detail);
  for (const MetricField& metric : kMetrics) {
    if (auto it = stage.find(metric.field); it != stage.end() && it->is_number()) {
      node.metrics.push_back(PlanMetric{metric.key, metric_text(*it)});
    }
  }
  return node;
}

std::optional<PlanNode> plan_tree(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  // Checked before "queryPlanner" because an executionStats reply holds both, and the executed
  // stages carry the measured numbers.
  if (auto stats = reply.find("executionStats"); stats != reply.end() && stats->is_object()) {
    if (auto root = stats->find("executionStages"); root != stats->end()) return plan_node(*root);
  }
  if (auto planner = reply.find("queryPlanner"); planner != reply.end() && planner->is_object()) {
    if (auto root = planner->find("winningPlan"); root != planner->end()) return plan_node(*root);
  }
  if (auto stages = reply.find("stages"); stages != reply.end() && stages->is_array()) {
    // An empty list gives no tree at all, not a "Pipeline" node without children.
    if (stages->empty()) return std::nullopt;
    PlanNode pipeline;
    pipeline.label = "Pipeline";
    for (const Json& element : *stages) {
      PlanNode child;
      // A pipeline element is labelled by its first key, so {"$match": {...}} becomes "$match". An
      // empty or non-object element becomes "stage".
      child.label = element.is_object() && !element.empty() ? element.begin().key() : "stage";
      pipeline.children.push_back(std::move(child));
    }
    return pipeline;
  }
  return std::nullopt;
}

ExplainResult explain_shell_statement(MongoClient* client, const std::optional<std::string>& database,
                                      std::string_view text, ExplainVerbosity verbosity) {
  const MongoShellCommand command = parse_shell_command(text);
  const BsonDoc explain = explain_command(command, verbosity);
  // Tested after parsing and wrapping, so a statement that cannot be explained reports that reason
  // even with no database selected.
  if (client == nullptr || !database) throw make_app_error(ErrorCode::CONN_008, "No database selected");
  const BsonDoc reply = client->run_command_checked(*database, explain);
  ExplainResult out;
  out.query = std::string(text);
  out.format = "json";
  const Json parsed = parse_json_bounded(reply.relaxed_json(), kMaxWrittenJsonDepth);
  // If the reply cannot be parsed within the depth bound, its text is still returned, unformatted
  // and without a tree.
  if (parsed.is_discarded()) {
    out.raw = reply.relaxed_json();
    return out;
  }
  out.raw = parsed.dump(2, ' ', false, Json::error_handler_t::replace);
  // The tree is built from the printed text, so its labels show the same substituted characters as
  // `raw`. Should this parse fail, plan_tree gets a non-object and answers none.
  out.tree = plan_tree(parse_json_bounded(out.raw, kMaxWrittenJsonDepth));
  return out;
}

}  // namespace qv::mongo
