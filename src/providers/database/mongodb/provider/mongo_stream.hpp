#pragma once
// Streamed reads of shell statements. A find or aggregate opens a server cursor in a session of
// its own and walks it with getMore, asking for 25 documents, then 100, then the chunk size; each
// batch goes to the caller as soon as it arrives. Every other statement is read whole and handed
// over as one batch.
//
// Two forms:
// - the editor's read (execute_read_streaming): relaxed Extended JSON cells as JSON values, the
//   columns growing as later batches bring new top-level fields (known columns keep their place);
// - the open-table read (execute_read_streaming_cursor): only a find without a projection streams;
//   its columns are the distinct top-level fields of the documents the stream will show, asked of
//   the server in one aggregation while the first batch is fetched, so every batch carries the
//   same columns; canonical cells written as row text; at most kStreamRowCap rows, a cut stream
//   saying so in its last batch's warnings.
// A stream that ends early (the caller refuses a batch, the cap, a failed field union) closes its
// server cursor with killCursors.
//
// Blocking; runs on the caller's thread, the field union beside it on the blocking pool.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "domain/database/query_result.hpp"
#include "providers/database/mongodb/command/bson_doc.hpp"
#include "providers/database/mongodb/command/shell_command.hpp"
#include "providers/database/mongodb/provider/mongo_client.hpp"
#include "support/json.hpp"

namespace qv::mongo {

inline constexpr std::size_t kStreamRowCap = 10000;

// The stages that gather the distinct top-level field names of what the find shows: its filter,
// sort and skip, and at most kStreamRowCap documents.
std::vector<BsonDoc> field_union_pipeline(const FindCommand& find);
// The names of a field-union reply, "_id" first and the others in byte order. QUERY_001 "Missing
// cursor in field-union response" / "Missing firstBatch in field-union response".
std::vector<std::string> read_field_union(const BsonDoc& reply);
// The command that opens the cursor: the statement's command document asking for `first_batch`
// documents (a find's batchSize; an aggregate's cursor batchSize unless its options set a cursor).
BsonDoc first_batch_command(const MongoShellCommand& command, std::size_t first_batch);

// A canonical Extended JSON cell as relaxed Extended JSON; a cell that does not read as Extended
// JSON is kept.
Json relaxed_cell(const Json& canonical);

struct StreamRead {
  std::string_view text;
  std::size_t chunk_size = 0;  // 0 counts as 1
  bool open_table = false;     // the open-table form (above)
};

// The provider's whole read of a statement.
using WholeRead = std::function<QueryResult(std::string_view text)>;

// Streams the statement on the database; refuses statements that write before anything is sent.
// The callback's AppError ends the stream with it.
void stream_shell_statement(MongoClient& client, std::string_view database, const StreamRead& read,
                            const WholeRead& read_whole, const RowBatchCallback& on_batch);

}  // namespace qv::mongo
