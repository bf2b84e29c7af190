#pragma once
// What the MongoDB provider decides from a statement without the server: the command document a
// record becomes, its classification and automatic-limit answers, the cell-update text, and how a
// command reply turns into a failure or an affected count.
//
// Pure and thread-safe.
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/database/provider_records.hpp"
#include "providers/database/mongodb/command/bson_doc.hpp"
#include "providers/database/mongodb/command/shell_command.hpp"
#include "support/json.hpp"
#include "support/sql/classify.hpp"

namespace qv::mongo {

// The raw server command for a record; keys in the server's order, optional fields only when set.
BsonDoc build_command_document(const MongoShellCommand& command);

// "{field}_{value}" per key, joined with "_" (a_1_b_-1, loc_2dsphere).
std::string default_index_name(const BsonDoc& keys);

// True when a stage holds "$out" or "$merge".
bool pipeline_writes(const std::vector<BsonDoc>& pipeline);
// A Find without a limit, or an Aggregate with no "$limit", "$out" or "$merge" stage.
bool accepts_auto_limit(const MongoShellCommand& command);

// Unparsable text is unknown and not read-only.
StatementClassification classify_shell_statement(std::string_view text);
// A Find with a limit other than 0.
bool shell_statement_has_row_limit(std::string_view text);
// Eligible when the automatic limit may be added, AlreadyLimited when not.
AutoLimitEligibility shell_auto_limit_eligibility(std::string_view text);
// True for the variants that only read (a writing pipeline is not one).
bool is_read_command(const MongoShellCommand& command);

// db.{collection}.updateOne({_id: ...}, {$set: {"field": value}}), the collection in the bracket
// form when the dotted form cannot carry it.
std::string update_cell_shell_statement(std::string_view collection, const Json& row_id,
                                        std::string_view field, const Json& value);

// Throws QUERY_001 "MongoDB command error: {errmsg}" when the reply's "ok" is a number other than
// 1, and QUERY_004 with the server's messages when it reports write errors or a write-concern
// error.
void check_command_reply(const BsonDoc& reply);

// An int32 or int64 field; 0 when absent or of another type.
std::int64_t reply_count(const BsonDoc& reply, std::string_view key);
// The documents a write affected, read from its reply by the command's kind; the read kinds
// answer QUERY_001 "Unexpected command type for affected rows".
std::int64_t affected_count(const MongoShellCommand& command, const BsonDoc& reply);

}  // namespace qv::mongo
