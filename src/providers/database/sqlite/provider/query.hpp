#pragma once
// Statement execution on the provider's connection: parameters, row values, column descriptors,
// plain, tracked, streamed and read-only runs. Every function here takes the connection lock for
// the whole run and releases it on every path.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "domain/database/bind_value.hpp"
#include "domain/database/query_result.hpp"
#include "domain/database/read_context.hpp"
#include "providers/database/sqlite/provider/cancel_gate.hpp"
#include "runtime/channel.hpp"
#include "providers/database/sqlite/provider/connection.hpp"

namespace qv::sqlite {

struct SqlBlob {
  std::vector<std::uint8_t> data;
};
// One SQLite value: NULL, INTEGER, REAL, TEXT or BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, SqlBlob>;

// Throws RES_002 "SQLite does not support param kind {kind}" for the first unsupported value.
std::vector<SqlValue> to_sqlite_values(const std::vector<BindValue>& params);

// A result record of the given columns and rows (row keys from the columns marked primaryKey).
QueryResult make_query_result(std::vector<ColumnDescriptor> columns, std::vector<ResultRow> rows);
// The same record of rows written as JSON text (row_text).
QueryResult make_text_query_result(std::vector<ColumnDescriptor> columns, RowText rows);

// Runs the first statement of the text; the text after it is never compiled or run, and the
// result then carries a warning saying so. On a read-only connection a statement that would
// write is refused with QUERY_010 before it runs. With `as_text` the rows come as JSON text
// (row_text). The rows kept keep to the read's ceiling and stop at its row cap.
QueryResult read_statement(const SqliteHandle& handle, std::string_view sql,
                           const std::vector<SqlValue>& values, RunTicket* ticket, bool as_text,
                           const ReadContext& read);
// The same, the rows written as text into the result's rows_text as they are stepped.
QueryResult read_statement_text(const SqliteHandle& handle, std::string_view sql,
                                const std::vector<SqlValue>& values, RunTicket* ticket, const ReadContext& read);

// Runs the first statement of the text to its end (rows it returns are read and dropped); the
// count is the rows it changed. The text after it never runs; read-only connections as above.
std::uint64_t write_statement(const SqliteHandle& handle, std::string_view sql,
                              const std::vector<SqlValue>& values, RunTicket* ticket);

// One message of a streamed read: a batch of rows, or the error that ends the stream.
struct StreamMessage {
  std::optional<QueryResult> batch;
  std::optional<AppError> error;
};
using StreamChannel = qv::BoundedChannel<StreamMessage>;

// The reader of a streamed read (one statement). Sends the batches, then the error if the run
// failed; never throws. With `as_text` the batches carry their rows as JSON text (row_text).
// With `stored` (an export's read) a cell of a column without a declared type has the form of its
// own storage class: an integer as a JSON number, a blob as a bytes cell.
void stream_rows(const SqliteHandle& handle, std::string_view sql,
                 const std::vector<SqlValue>& values, std::size_t chunk_size,
                 StreamChannel& channel, RunTicket* ticket, bool as_text = false, bool stored = false) noexcept;

// A read of one statement under query_only mode with an optional deadline. ATTACH, DETACH and
// transaction statements are refused as well, since query_only does not stop them. With max_rows
// the statement is not stepped past that many rows. What is kept keeps to the read's ceiling.
QueryResult read_only_statement(const SqliteHandle& handle, std::string_view sql,
                                std::optional<std::chrono::steady_clock::time_point> deadline,
                                std::optional<std::uint64_t> max_rows = std::nullopt, const ReadContext& read = {});

}  // namespace qv::sqlite
