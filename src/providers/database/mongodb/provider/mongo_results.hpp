#pragma once
// Server replies as QueryResults: documents become a table with "_id" first and the other
// top-level fields in byte order, each cell the value's canonical Extended JSON; counts,
// distinct values and name lists become one-column tables; cursors are read to their end with
// getMore, at most kMaxReadDocuments documents, a cut result saying so in its warnings.
//
// The pure conversions are thread-safe; read_shell_statement borrows the client for its round
// trips.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/query_result.hpp"
#include "domain/database/read_context.hpp"
#include "providers/database/mongodb/command/bson_doc.hpp"
#include "providers/database/mongodb/command/shell_command.hpp"
#include "providers/database/mongodb/provider/mongo_client.hpp"

namespace qv::mongo {

inline constexpr std::size_t kMaxReadDocuments = 10000;
inline constexpr std::int64_t kGetMoreBatchSize = 1000;

// The warning of a read cut at kMaxReadDocuments.
std::string truncated_read_warning();

struct CursorBatch {
  std::string collection;  // the namespace without its database part
  std::vector<BsonDoc> documents;
  std::int64_t cursor_id = 0;
};

// "_id" first, the rest in byte order.
std::vector<std::string> order_field_names(const std::set<std::string>& names);
// The columns of documents with these top-level fields, in this order; "_id" is the read-only key.
std::vector<ColumnDescriptor> document_columns(const std::vector<std::string>& fields);
// The table of documents given as their canonical Extended JSON values.
QueryResult documents_to_result(std::vector<Json> documents);
// The document elements of a BSON array, in order; other elements are skipped.
std::vector<BsonDoc> documents_of(const BsonDoc& array);
// The checked reply of a getMore for the next `batch_size` documents of a cursor, in its session.
BsonDoc get_more(MongoClient::CursorSession& session, std::string_view database, const std::string& collection,
                 std::int64_t cursor_id, std::int64_t batch_size);
// Closes a server cursor in its session; the answer and any failure are dropped (the server
// times the cursor out anyway).
void kill_cursor(MongoClient::CursorSession& session, std::string_view database, const std::string& collection,
                 std::int64_t cursor_id) noexcept;
QueryResult single_column_result(std::string name, std::string type, bool unique,
                                 std::vector<ResultRow> rows);
// The first batch of a cursor reply; QUERY_001 "Missing cursor in response".
CursorBatch parse_first_batch(const BsonDoc& reply);

// As read_shell_statement for a parsed record.
QueryResult read_command(MongoClient& client, std::string_view database,
                         const MongoShellCommand& command, const ReadContext& read = {});

// Parses the statement, refuses anything but a read before sending (QUERY_001 "Only read
// statements can run here"), runs it on the database and converts the reply. What the answer holds
// keeps to the read's ceiling as held: each document converted as its batch arrives (the reply
// read in place), counted with its text, then each row as it is made while its document is let go.
QueryResult read_shell_statement(MongoClient& client, std::string_view database,
                                 std::string_view text, const ReadContext& read = {});

// Parses the statement, refuses a read before sending (QUERY_001 "Unexpected command type for
// affected rows"), runs it on the database and answers the documents it affected.
std::int64_t write_shell_statement(MongoClient& client, std::string_view database,
                                   std::string_view text);

}  // namespace qv::mongo
