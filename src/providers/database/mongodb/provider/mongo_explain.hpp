#pragma once
// Plans of shell statements: the statement's server command wrapped in explain ("queryPlanner",
// or "executionStats", which runs it), the reply as pretty-printed relaxed Extended JSON and the
// tree of its plan stages.
//
// The pure parts are thread-safe; explain_shell_statement borrows the client for one round trip.
#include <optional>
#include <string>
#include <string_view>

#include "domain/database/provider_records.hpp"
#include "providers/database/mongodb/command/bson_doc.hpp"
#include "providers/database/mongodb/command/shell_command.hpp"
#include "providers/database/mongodb/provider/mongo_client.hpp"
#include "support/json.hpp"

namespace qv::mongo {

enum class ExplainVerbosity { QueryPlanner, ExecutionStats };

// {"explain": <the statement's command>, "verbosity": ...}. RES_003 "Only
// find/aggregate/count/distinct queries can be explained" for any other statement; with
// ExecutionStats RES_003 "Aggregations with a $out/$merge stage write data and cannot be
// measured" for a pipeline that writes.
BsonDoc explain_command(const MongoShellCommand& command, ExplainVerbosity verbosity);

// The stage tree of an explain reply: the executed stages, the winning plan, or a pipeline's
// stages; none when the reply holds none of them.
std::optional<PlanNode> plan_tree(const Json& reply);
// The node of one stage object and its input stages.
PlanNode plan_node(const Json& stage);

// Parses, checks and explains the statement on the database. CONN_008 "No database selected"
// without a client or database.
ExplainResult explain_shell_statement(MongoClient* client, const std::optional<std::string>& database,
                                      std::string_view text, ExplainVerbosity verbosity);

}  // namespace qv::mongo
