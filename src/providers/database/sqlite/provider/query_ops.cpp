// Statement operations of the SQLite provider: reads, writes, tracked runs, streaming, read-only
// runs, plans, cancellation and the statement builders.
#include <cmath>
#include <cstdint>
#include <future>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "providers/database/common/row_keys.hpp"
#include "providers/database/sqlite/provider/cancel_gate.hpp"
#include "providers/database/sqlite/provider/helpers.hpp"
#include "providers/database/sqlite/provider/provider.hpp"
#include "providers/database/sqlite/provider/query.hpp"
#include "runtime/blocking_pool.hpp"
#include "support/sql/classify.hpp"
#include "support/sql/dialect.hpp"
#include "providers/database/common/schema_introspection.hpp"
#include "providers/database/common/filter_builder.hpp"
#include "providers/database/common/statement_builders.hpp"

namespace qv {

using sqlite::SqliteHandle;

namespace {

// Turns a relative timeout into a fixed point on the monotonic clock, so a change of the system
// time does not move it. An empty result means no deadline at all, while a timeout of zero gives a
// deadline that has already arrived. The read-only runs call this before they hand over to the
// function that takes the connection lock, so time spent waiting for the lock counts: with a
// timeout of 500 ms and a wait of 200 ms, 300 ms are left to run.
std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  // The room left on the clock is compared in milliseconds, the unit of the timeout. Adding first
  // and checking afterwards would already have overflowed the clock's signed tick count:
  // milliseconds::max() on a nanosecond clock is about a million times too large. Such a timeout
  // is treated as no deadline.
  if (*timeout > std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::time_point::max() - now)) {
    return std::nullopt;
  }
  return now + *timeout;
}

}  // namespace

StatementClassification SqliteProvider::classify(std::string_view sql) const {
  return classify_statement(sql, ParserDialect::Sqlite);
}

ParserDialect SqliteProvider::parser_dialect() const { return ParserDialect::Sqlite; }

bool SqliteProvider::has_row_limit(std::string_view sql) const {
  return inspect_read_query(sql, ParserDialect::Sqlite).has_row_limit;
}

// The limit is tested first, so a statement that has one reports AlreadyLimited whatever the
// inspection says about it being a single read query. Eligible therefore means both that no limit
// was found and that the text is one read query.
AutoLimitEligibility SqliteProvider::auto_limit_eligibility(std::string_view sql) const {
  ReadQueryInspection inspection = inspect_read_query(sql, ParserDialect::Sqlite);
  if (inspection.has_row_limit) return AutoLimitEligibility::AlreadyLimited;
  return inspection.single_read_query ? AutoLimitEligibility::Eligible : AutoLimitEligibility::NotEligible;
}

// The plain read: no ticket, so it cannot be cancelled by id. Explain and paginated reads come
// through here too.
QueryResult SqliteProvider::execute_read(std::string_view sql, const std::vector<BindValue>& params,
                                         const ReadContext& read) {
  const SqliteHandle& handle = require_handle();
  std::vector<sqlite::SqlValue> values = sqlite::to_sqlite_values(params);
  return sqlite::read_statement(handle, sql, values, nullptr, false, read);
}

// The same path as execute_read with rows asked for as JSON text. The type hints are ignored;
// values are bound by their own kind.
QueryResult SqliteProvider::execute_read_typed_text(std::string_view sql, const std::vector<BindValue>& params,
                                                    const ParamTypeHints&, const ReadContext& read) {
  const SqliteHandle& handle = require_handle();
  std::vector<sqlite::SqlValue> values = sqlite::to_sqlite_values(params);
  return sqlite::read_statement(handle, sql, values, nullptr, true, read);
}

// The ticket ties the query id to this run on the same gate that cancel_running_query uses. It is
// a local, so it lives until the read has returned or thrown. Parameters are converted before it
// is made, so an unsupported parameter fails without the id ever being registered.
QueryResult SqliteProvider::execute_read_tracked(std::string_view query_id, std::string_view sql,
                                                 const std::vector<BindValue>& params, const ReadContext& read) {
  const SqliteHandle& handle = require_handle();
  std::vector<sqlite::SqlValue> values = sqlite::to_sqlite_values(params);
  sqlite::RunTicket ticket(cancel_gate_, std::string(query_id));
  return sqlite::read_statement(handle, sql, values, &ticket, false, read);
}

// The optional is filled on every normal return here. The read differs from
// execute_read_typed_text in that rows are written into rows_text as they are stepped.
std::optional<QueryResult> SqliteProvider::execute_read_whole_text(std::string_view sql,
                                                                   const std::vector<BindValue>& params,
                                                                   const ParamTypeHints&,
                                                                   std::optional<std::string_view> query_id,
                                                                   const ReadContext& read) {
  const SqliteHandle& handle = require_handle();
  std::vector<sqlite::SqlValue> values = sqlite::to_sqlite_values(params);
  // Without an id there is nothing to register, so the read runs with a null ticket.
  if (!query_id) return sqlite::read_statement_text(handle, sql, values, nullptr, read);
  sqlite::RunTicket ticket(cancel_gate_, std::string(*query_id));
  return sqlite::read_statement_text(handle, sql, values, &ticket, read);
}

// Only the text changes: the page bounds go into the wrapped statement, so the caller's parameters
// keep their number and order.
QueryResult SqliteProvider::execute_read_with_pagination(std::string_view sql,
                                                         const std::vector<BindValue>& params,
                                                         std::uint64_t limit,
                                                         std::uint64_t offset, const ReadContext& read) {
  return execute_read(wrap_with_page_limit(sql, limit, offset, ParserDialect::Sqlite), params, read);
}

std::uint64_t SqliteProvider::execute_write(std::string_view sql,
                                            const std::vector<BindValue>& params) {
  const SqliteHandle& handle = require_handle();
  std::vector<sqlite::SqlValue> values = sqlite::to_sqlite_values(params);
  return sqlite::write_statement(handle, sql, values, nullptr);
}

// The write counterpart of execute_read_tracked, with the same order: parameters first, then the
// ticket, then the run. The count returned is of changed rows, so rows produced by the statement
// do not add to it.
std::uint64_t SqliteProvider::execute_write_tracked(std::string_view query_id,
                                                    std::string_view sql,
                                                    const std::vector<BindValue>& params) {
  const SqliteHandle& handle = require_handle();
  std::vector<sqlite::SqlValue> values = sqlite::to_sqlite_values(params);
  sqlite::RunTicket ticket(cancel_gate_, std::string(query_id));
  return sqlite::write_statement(handle, sql, values, &ticket);
}

void SqliteProvider::execute_read_streaming(std::string_view sql,
                                            const std::vector<BindValue>& params,
                                            std::size_t chunk_size,
                                            const RowBatchCallback& on_batch,
                                            std::optional<std::string_view> query_id) {
  stream_batches(sql, params, chunk_size, on_batch, query_id, false);
}

void SqliteProvider::execute_read_streaming_stored(std::string_view sql, const std::vector<BindValue>& params,
                                                   std::size_t chunk_size, const RowBatchCallback& on_batch,
                                                   std::optional<std::string_view> query_id) {
  stream_batches(sql, params, chunk_size, on_batch, query_id, false, true);
}

void SqliteProvider::execute_read_streaming_cursor(std::string_view sql, const std::vector<BindValue>& params,
                                                   std::size_t chunk_size, const RowBatchCallback& on_batch,
                                                   std::optional<std::string_view> query_id) {
  stream_batches(sql, params, chunk_size, on_batch, query_id, true);
}

// Runs one producer and one consumer. A pool thread steps the statement and sends batches, while
// the calling thread runs on_batch, so the callback stays on the caller's thread. A failure on
// either side ends the stream: a reader error arrives as a message and is rethrown here, and a
// callback exception closes the receiving end. The three public streaming methods differ only in
// the as_text and stored flags they pass.
void SqliteProvider::stream_batches(std::string_view sql, const std::vector<BindValue>& params,
                                    std::size_t chunk_size, const RowBatchCallback& on_batch,
                                    std::optional<std::string_view> query_id, bool as_text, bool stored) {
  SqliteHandle handle = require_handle();
  // When the callback throws, this function returns while the reader may still be running.
  // Whatever the reader uses is therefore shared or copied into the task, including the SQL text,
  // since a string_view could point at memory the caller has already freed.
  auto values = std::make_shared<std::vector<sqlite::SqlValue>>(sqlite::to_sqlite_values(params));
  std::shared_ptr<sqlite::RunTicket> ticket;
  if (query_id) ticket = std::make_shared<sqlite::RunTicket>(cancel_gate_, std::string(*query_id));
  // Room for two messages keeps a fast reader from piling up a large result in memory. With a
  // chunk size of 1000, at most 2000 rows wait in the channel, besides the batch in the callback
  // and the one being built.
  auto channel = std::make_shared<sqlite::StreamChannel>(2);
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> reader_done = finished->get_future();
  // The runtime's blocking pool steps the statement while this thread consumes the batches.
  bool posted = blocking_pool().post(
      [handle, text = std::string(sql), values, chunk_size, channel, ticket, finished, as_text, stored]() mutable {
        sqlite::stream_rows(handle, text, *values, chunk_size, *channel, ticket.get(), as_text, stored);
        ticket.reset();  // releases the query id before the stream is seen to end
        // Closing is what ends the receive loop below, so it has to happen on every outcome. It
        // does, because stream_rows is noexcept and reports failure as a message instead of
        // throwing past this point.
        channel->close();
        finished->set_value();
      });
  // A task that was not accepted will never close the channel, so going on to the loop would wait
  // forever.
  if (!posted) throw make_app_error(ErrorCode::QUERY_002, "Query cancelled");  // the process is ending
  for (;;) {
    // An empty receive means the channel was closed, which is the normal end of the stream. An
    // empty result set ends the same way and is not an error.
    std::optional<sqlite::StreamMessage> message = channel->receive();
    if (!message) break;
    if (message->error) {
      // The error is the last message of a stream, so nothing of value is lost by closing the
      // receiving end before the throw.
      channel->close_receiver();
      throw *message->error;
    }
    try {
      // A message without an error carries a batch, which is why the optional is dereferenced
      // unchecked. The batch is moved out, so the message must not be read again after this call.
      on_batch(std::move(*message->batch));
    } catch (...) {
      // The reader's next send fails; it stops and releases the connection.
      channel->close_receiver();
      throw;
    }
  }
  // Reached only on a normal end. The promise is set as the task's last step, so after this wait
  // the statement has finished, the connection lock is released and the query id is free for
  // reuse.
  reader_done.wait();
}

bool SqliteProvider::supports_read_only_execution() const { return true; }

// The limit is applied three times: in the text, as the cap on stepped rows, and on the finished
// result. With a limit of 100 and a statement that ends in LIMIT 500, stepping still stops at 100
// rows.
QueryResult SqliteProvider::execute_read_only(std::string_view sql, std::uint64_t limit,
                                              std::optional<std::chrono::milliseconds> timeout,
                                              const ReadContext& read) {
  const SqliteHandle& handle = require_handle();
  std::string wrapped = apply_auto_limit(sql, limit, ParserDialect::Sqlite, ParserDialect::Sqlite);
  // Never stepped past the limit, whatever LIMIT of its own the statement has.
  QueryResult result = sqlite::read_only_statement(handle, wrapped, deadline_after(timeout), limit, read);
  return truncate_result_rows(std::move(result), limit);
}

// No limit is added to the text and no step cap is set, so only the deadline and the read's own
// ceiling and row cap bound the result.
QueryResult SqliteProvider::execute_read_only_unlimited(
    std::string_view sql, std::optional<std::chrono::milliseconds> timeout, const ReadContext& read) {
  const SqliteHandle& handle = require_handle();
  return sqlite::read_only_statement(handle, sql, deadline_after(timeout), std::nullopt, read);
}

ExplainResult SqliteProvider::explain_read_only(std::string_view sql,
                                                std::optional<std::chrono::milliseconds> timeout) {
  const SqliteHandle& handle = require_handle();
  // A leading EXPLAIN is stripped first, so the prefix is not doubled when the user already typed
  // one. EXPLAIN QUERY PLAN describes the statement without running it, so explaining a DELETE
  // removes nothing.
  std::string text = "EXPLAIN QUERY PLAN " + strip_explain_prefix(sql);
  QueryResult result = sqlite::read_only_statement(handle, text, deadline_after(timeout));
  return sqlite::sqlite_plan_tree(sql, result);
}

// Unlike explain_read_only, this goes through the ordinary read path, without a deadline or
// query_only mode. No parameters are bound, so SQLite treats placeholders in the statement as NULL
// while planning.
ExplainResult SqliteProvider::explain(std::string_view sql) {
  std::string text = "EXPLAIN QUERY PLAN " + strip_explain_prefix(sql);
  QueryResult result = execute_read(text, {});
  return sqlite::sqlite_plan_tree(sql, result);
}

CancelResult SqliteProvider::cancel_running_query(std::string_view query_id) {
  return sqlite::SqliteCancelHandle(cancel_gate_).cancel(query_id);
}

// The handle is built from the gate alone, with no reference to this provider, and reaches the
// same tickets as cancel_running_query.
std::shared_ptr<CancelHandle> SqliteProvider::cancel_handle() {
  return std::make_shared<sqlite::SqliteCancelHandle>(cancel_gate_);
}

// Statement builders. The interface hands these back as text only, so values are written as
// SQLite literals: text with its quotes doubled, blobs as X'..', numbers as digits. Identifiers
// are quoted.

namespace {

// Accepts an optional sign, digits and at most one point, with at least one digit somewhere:
// "-12.50", ".5" and "5." pass, while "", "-" and "." do not. Exponents are refused, so "1e5"
// fails at the "e". This check is what allows a decimal's text to go into SQL without quotes, so
// loosening it would let other text through as SQL.
bool is_plain_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  return digits > 0 && i == text.size();
}

// Picks the literal by the alternative the value holds; a kind with no branch here throws instead
// of being written in some approximate form. Booleans become 1 and 0 because SQLite has no boolean
// storage class.
std::string sqlite_literal(const BindValue& value) {
  const BindValue::Variant& v = value.value;
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "1" : "0";
  if (const std::int32_t* i = std::get_if<std::int32_t>(&v)) return std::to_string(*i);
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const float* f = std::get_if<float>(&v)) {
    return std::isfinite(*f) ? fmt::format("{}", *f) : "NULL";
  }
  if (const double* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) return "NULL";
    // A real stays a real: "2.0", not the integer 2; "-0.0" keeps its sign.
    std::string text = fmt::format("{}", *d);
    // Values such as 1e+20 already contain an "e", which SQLite reads as a real, so they are left
    // as they are.
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
  }
  if (const std::string* s = std::get_if<std::string>(&v)) return sqlite::sqlite_text_literal(*s);
  if (const BindDecimal* d = std::get_if<BindDecimal>(&v)) {
    // Decimal text is passed on digit for digit, with no trip through a double that could round
    // it. Text that is not a plain number is quoted instead.
    return is_plain_number(d->text) ? d->text : sqlite::sqlite_string_literal(d->text);
  }
  if (const BindBytes* bytes = std::get_if<BindBytes>(&v)) {
    std::string out = "X'";
    // Each byte takes exactly two digits, since SQLite requires an even count: the bytes 10 and
    // 255 give X'0AFF'. No bytes give X'', an empty blob and not NULL.
    for (std::uint8_t byte : bytes->data) out += fmt::format("{:02X}", byte);
    return out + "'";
  }
  if (const BindJson* json = std::get_if<BindJson>(&v)) return sqlite::sqlite_string_literal(json->json_text());
  if (const BindEjson* json = std::get_if<BindEjson>(&v)) return sqlite::sqlite_string_literal(json->value.dump());
  if (const BindUuid* u = std::get_if<BindUuid>(&v)) return sqlite::sqlite_string_literal(u->text);
  if (const BindDate* t = std::get_if<BindDate>(&v)) return sqlite::sqlite_string_literal(t->text);
  if (const BindTime* t = std::get_if<BindTime>(&v)) return sqlite::sqlite_string_literal(t->text);
  if (const BindDateTime* t = std::get_if<BindDateTime>(&v)) return sqlite::sqlite_string_literal(t->text);
  if (const BindInterval* t = std::get_if<BindInterval>(&v)) return sqlite::sqlite_string_literal(t->text);
  if (const BindInet* t = std::get_if<BindInet>(&v)) return sqlite::sqlite_string_literal(t->text);
  throw unsupported_param_kind_error("SQLite", param_kind_of(value));
}

// An infinity to store: a double one, or in a numeric column the words shown for one.
std::optional<double> infinity_cell(const Json& cell, bool numeric_column) {
  // A double infinity counts in every column, but the words count only in a numeric one, so a text
  // column can still store the word "Infinity" as text. The match is exact: "infinity" or "inf"
  // yields no value and is handled as an ordinary string.
  if (cell.is_number_float() && std::isinf(cell.get<double>())) return cell.get<double>();
  if (!numeric_column || !cell.is_string()) return std::nullopt;
  const std::string& text = cell.get_ref<const std::string&>();
  if (text == "Infinity") return HUGE_VAL;
  if (text == "-Infinity") return -HUGE_VAL;
  return std::nullopt;
}

}  // namespace

// Since only the text is returned, filter values are written into it rather than bound.
std::string SqliteProvider::export_select_statement(
    std::string_view table, const std::optional<std::vector<std::string>>& columns,
    const std::vector<FilterCondition>& filters) {
  FilterSqlOptions options;
  options.bind_values = false;
  options.escaping = StringEscaping::Standard;
  // An empty list stands in when no columns were given, the same as a caller passing an empty
  // vector. Being static and const, it lets the choice below bind a reference without copying the
  // caller's list.
  static const std::vector<std::string> kAll;
  return build_filtered_select(SqlDialect::Sqlite, std::nullopt, table, columns ? *columns : kAll,
                               filters, nullptr, options)
      .sql;
}

std::vector<std::string> SqliteProvider::truncate_statements(std::string_view table,
                                                             const TruncateOptions& options) {
  return truncate_table_sql(SqlDialect::Sqlite, "", table, options);
}

// Builds the plain insert and swaps its verb, so literals, conversion and errors are those of
// insert_rows_statement. In SQLite a replaced row is deleted and inserted anew, so columns not
// listed take their defaults instead of keeping their old values.
std::optional<InsertStatement> SqliteProvider::replace_rows_statement(std::string_view table,
                                                                      const std::vector<std::string>& columns,
                                                                      const std::vector<std::vector<Json>>& rows,
                                                                      const ColumnTypeMap* types) {
  return with_insert_verb(insert_rows_statement(table, columns, rows, types), "INSERT OR REPLACE INTO ");
}

// Writes a single multi-row INSERT with every value as a literal. For two columns, the rows [1,
// 2.5] and [7] give VALUES (1, 2.5), (7, NULL). Each cell tries the integer, finite real and
// infinity forms before the general conversion, and the first match ends the cell.
InsertStatement SqliteProvider::insert_rows_statement(std::string_view table,
                                                      const std::vector<std::string>& columns,
                                                      const std::vector<std::vector<Json>>& rows,
                                                      const ColumnTypeMap* types) {
  // Columns whose affinity makes a number of a number text: they take the infinities as shown.
  std::vector<bool> numeric(columns.size(), false);
  if (types != nullptr) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      auto it = types->find(columns[c]);
      // A column missing from the map keeps the flag false, as all columns do when no map is
      // given, so "Infinity" is then plain text.
      if (it == types->end()) continue;
      const SqliteAffinity affinity = sqlite_affinity(it->second);
      // That leaves the integer, real and numeric affinities. A column declared without a type has
      // blob affinity in SQLite, so it is not counted as numeric.
      numeric[c] = affinity != SqliteAffinity::Text && affinity != SqliteAffinity::Blob;
    }
  }
  std::string sql = "INSERT INTO " + qualified_table_name(SqlDialect::Sqlite, std::nullopt, table) + " (";
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) sql += ", ";
    sql += quote_identifier(SqlDialect::Sqlite, columns[c]);
  }
  sql += ") VALUES ";
  static const Json kNull;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) sql += ", ";
    sql += "(";
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) sql += ", ";
      // A row shorter than the column list is filled with NULL; cells beyond the list are ignored.
      const Json& cell = c < rows[r].size() ? rows[r][c] : kNull;
      // A number stays a number, also in a column without a type (where a text would stay text).
      if (cell.is_number_integer() && !(cell.is_number_unsigned() && cell.get<std::uint64_t>() > INT64_MAX)) {
        // The test above keeps out unsigned values beyond INT64_MAX, which would wrap here:
        // 9223372036854775808 would be written as a negative number. Those go on to the general
        // conversion.
        sql += std::to_string(cell.get<std::int64_t>());
        continue;
      }
      if (cell.is_number_float() && std::isfinite(cell.get<double>())) {
        sql += sqlite_literal(BindValue(cell.get<double>()));
        continue;
      }
      if (const std::optional<double> inf = infinity_cell(cell, numeric[c])) {
        // SQLite has no word for infinity in a literal. 9e999 is beyond the range of a double, so
        // it is read as an infinity.
        sql += *inf > 0 ? "9e999" : "-9e999";
        continue;
      }
      BindConversion converted = json_to_bind_value(cell, std::nullopt);
      if (const auto* err = std::get_if<ConversionError>(&converted)) {
        // One bad cell fails the whole statement, and no partial text is returned. Rows are
        // counted from 1 in the message, so a bad cell in rows[0] is reported as row 1.
        throw make_app_error(err->code, fmt::format("row {}, column '{}': {}", r + 1, columns[c], err->message));
      }
      if (std::holds_alternative<SqlNull>(converted)) {
        sql += "NULL";
      } else {
        sql += sqlite_literal(std::get<BindValue>(converted));
      }
    }
    sql += ")";
  }
  // The values are already in the text, so the other two members stay empty.
  return {sql, {}, {}};
}

std::string SqliteProvider::drop_object_statement(DropObjectKind kind, std::string_view name,
                                                  std::optional<std::string_view>) {
  // Other kinds are refused before any SQL is built, and the message names the kind. The optional
  // last argument is ignored.
  if (kind != DropObjectKind::Table && kind != DropObjectKind::View) {
    throw make_app_error(ErrorCode::VALID_001,
                         fmt::format("SQLite can only drop tables and views, not '{}'",
                                     drop_object_kind_name(kind)));
  }
  return drop_object_sql(SqlDialect::Sqlite, "", name, kind);
}

// The first argument is ignored. The new name is written without a schema, because SQLite's RENAME
// TO takes a bare name and keeps the table in its database.
std::string SqliteProvider::rename_table_statement(std::string_view, std::string_view old_name,
                                                   std::string_view new_name) const {
  return "ALTER TABLE " + quote_identifier(SqlDialect::Sqlite, old_name) + " RENAME TO " +
         quote_identifier(SqlDialect::Sqlite, new_name);
}

StatementWithParams SqliteProvider::update_cell_statement(std::string_view table,
                                                          const Json& row_id,
                                                          std::string_view column,
                                                          const Json& value) const {
  // The text and the parameters come from the same builder call and must be run together, in the
  // order given.
  auto [sql, params] = update_cell_by_id_sql(SqlDialect::Sqlite, table, row_id, column, value);
  return StatementWithParams{std::move(sql), std::move(params)};
}

DatabaseInfoQueries SqliteProvider::overview_queries() const {
  return database_info_queries(SqlDialect::Sqlite);
}

std::optional<std::string> SqliteProvider::columns_query(std::string_view schema_or_database,
                                                         std::string_view table) const {
  return columns_query_sql(SqlDialect::Sqlite, schema_or_database, table);
}

std::vector<ColumnDescriptor> SqliteProvider::normalize_columns(
    const std::vector<ResultRow>& rows) const {
  return normalize_column_info(SqlDialect::Sqlite, rows);
}

DescribeStatement SqliteProvider::describe_table_statement(std::string_view database,
                                                           std::string_view table) const {
  return describe_table_command(database, table);
}

DescribeStatement describe_table_command(std::string_view database, std::string_view table) {
  return DescribeStatement{fmt::format("SHOW FULL COLUMNS, INDEXES, FOREIGN KEYS FROM `{}`.`{}`",
                                       database, table),
                           fmt::format("-- TABLE INFO: {}", table)};
}

}  // namespace qv
