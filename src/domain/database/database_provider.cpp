/*
 * Gives a database engine working behaviour for operations it does not override. A fallback
 * forwards to a plainer operation, answers false, empty or null, or throws an AppError. Forwarding
 * goes through virtual calls and ends at an operation the engine must implement, so a single
 * override of execute_read also serves the typed, tracked and streamed reads built on it. What a
 * forward cannot pass on, such as a query id or type hints, is dropped silently. Support flags and
 * the operations they announce are separate functions, so an engine has to override them together.
 */
#include "domain/database/database_provider.hpp"

#include "support/errors/errors.hpp"

namespace qv {

void ProviderConnection::connect(std::string_view connection_string) {
  connect_with_config(connection_string, default_provider_options());
}

// Since ping throws when the server cannot be reached, that error passes through here too; a
// caller must treat both false and an AppError as unhealthy.
bool ProviderConnection::health_check() { return ping(); }

// Must agree with the three read-only operations below: an engine that answers true here without
// overriding them still gets their RES_002 error.
bool ProviderQueries::supports_read_only_execution() const { return false; }

// Refuses instead of falling back to execute_read, because an ordinary read would run the text
// without the engine's read-only mode, and a statement that writes could then take effect.
QueryResult ProviderQueries::execute_read_only(std::string_view, std::uint64_t,
                                               std::optional<std::chrono::milliseconds>, const ReadContext&) {
  throw make_app_error(ErrorCode::RES_002, "This database has no read-only execution mode");
}

QueryResult ProviderQueries::execute_read_only_unlimited(std::string_view,
                                                         std::optional<std::chrono::milliseconds>, const ReadContext&) {
  throw make_app_error(ErrorCode::RES_002, "This database has no read-only execution mode");
}

ExplainResult ProviderQueries::explain_read_only(std::string_view, std::optional<std::chrono::milliseconds>) {
  throw make_app_error(ErrorCode::RES_002, "This database has no read-only execution mode");
}

// The chunk size and query id are ignored, so the whole result is in memory before the callback
// runs: 10,000 rows with a chunk size of 500 arrive as one batch of 10,000, not as 20 batches. The
// callback runs once even when there are no rows. As no ReadContext comes in, execute_read runs
// with its default one.
void ProviderQueries::execute_read_streaming(std::string_view sql,
                                             const std::vector<BindValue>& params, std::size_t,
                                             const RowBatchCallback& on_batch,
                                             std::optional<std::string_view>) {
  on_batch(execute_read(sql, params));
}

// Passes the chunk size and query id on, so an engine that overrides only execute_read_streaming
// gets its batching and tracking here as well.
void ProviderQueries::execute_read_streaming_cursor(std::string_view sql,
                                                    const std::vector<BindValue>& params,
                                                    std::size_t chunk_size,
                                                    const RowBatchCallback& on_batch,
                                                    std::optional<std::string_view> query_id) {
  execute_read_streaming(sql, params, chunk_size, on_batch, query_id);
}

void ProviderQueries::execute_read_streaming_stored(std::string_view sql, const std::vector<BindValue>& params,
                                                    std::size_t chunk_size, const RowBatchCallback& on_batch,
                                                    std::optional<std::string_view> query_id) {
  execute_read_streaming(sql, params, chunk_size, on_batch, query_id);
}

ExplainResult ProviderQueries::explain(std::string_view) {
  throw app_error_from_code(ErrorCode::RES_003);
}

// Does not fall back to explain, whose plan has no measured figures and would pass for a measured
// one.
ExplainResult ProviderQueries::explain_analyze(std::string_view) {
  throw app_error_from_code(ErrorCode::RES_003);
}

// Only the hints are lost; the ReadContext goes on, so the row cap and byte ceiling still apply.
QueryResult ProviderQueries::execute_read_typed(std::string_view sql,
                                                const std::vector<BindValue>& params,
                                                const ParamTypeHints&, const ReadContext& read) {
  return execute_read(sql, params, read);
}

// Goes through execute_read_typed, not execute_read, so that an engine's typed binding is kept.
// The answer may then hold ordinary rows instead of row text, and a caller must accept both forms.
QueryResult ProviderQueries::execute_read_typed_text(std::string_view sql, const std::vector<BindValue>& params,
                                                     const ParamTypeHints& hints, const ReadContext& read) {
  return execute_read_typed(sql, params, hints, read);
}

std::uint64_t ProviderQueries::execute_write_typed(std::string_view sql,
                                                   const std::vector<BindValue>& params,
                                                   const ParamTypeHints&) {
  return execute_write(sql, params);
}

bool ProviderQueries::may_return_many_rows(std::string_view) const { return false; }

sql::LexOptions ProviderQueries::sql_lex_options() const { return {}; }

// Throws before next_data is called, so none of the client's data has been consumed.
std::uint64_t ProviderQueries::copy_from_client(std::string_view, std::string_view,
                                                const std::function<bool(std::string&)>&) {
  throw make_app_error(ErrorCode::RES_003, "COPY from the client is not supported for this database type");
}

bool ProviderQueries::supports_copy_from_client() const { return false; }

// Absent means unknown and must not be read as an estimate of 0 rows.
std::optional<std::int64_t> ProviderQueries::estimate_result_rows(std::string_view) {
  return std::nullopt;
}

std::string ProviderQueries::export_table_statement(std::string_view, std::string_view table,
                                                    const std::optional<std::vector<std::string>>& columns,
                                                    const std::vector<FilterCondition>& filters,
                                                    const ColumnTypeMap*) {
  return export_select_statement(table, columns, filters);
}

std::optional<InsertStatement> ProviderQueries::replace_rows_statement(std::string_view,
                                                                       const std::vector<std::string>&,
                                                                       const std::vector<std::vector<Json>>&,
                                                                       const ColumnTypeMap*) {
  return std::nullopt;
}

QueryResult ProviderQueries::execute_read_tracked(std::string_view, std::string_view sql,
                                                  const std::vector<BindValue>& params, const ReadContext& read) {
  return execute_read(sql, params, read);
}

// Keeps the query id by going through execute_read_tracked, so an engine that overrides only that
// one stays cancellable here, with the cap carried in the ReadContext.
QueryResult ProviderQueries::execute_read_tracked_capped(std::string_view query_id, std::string_view sql,
                                                         const std::vector<BindValue>& params,
                                                         std::uint64_t max_rows, const ReadContext& read) {
  return execute_read_tracked(query_id, sql, params, read.with_rows(max_rows));
}

std::optional<QueryResult> ProviderQueries::execute_read_whole_text(std::string_view, const std::vector<BindValue>&,
                                                                    const ParamTypeHints&,
                                                                    std::optional<std::string_view>,
                                                                    const ReadContext&) {
  return std::nullopt;
}

QueryResult ProviderQueries::execute_read_with_pagination_tracked(
    std::string_view, std::string_view sql, const std::vector<BindValue>& params,
    std::uint64_t limit, std::uint64_t offset, const ReadContext& read) {
  return execute_read_with_pagination(sql, params, limit, offset, read);
}

std::uint64_t ProviderQueries::execute_write_tracked(std::string_view, std::string_view sql,
                                                     const std::vector<BindValue>& params) {
  return execute_write(sql, params);
}

// Tracking wins over typing: the query id is kept and the hints are dropped. An override of
// execute_write_typed alone is therefore not reached from here.
std::uint64_t ProviderQueries::execute_write_tracked_typed(std::string_view query_id,
                                                           std::string_view sql,
                                                           const std::vector<BindValue>& params,
                                                           const ParamTypeHints&) {
  return execute_write_tracked(query_id, sql, params);
}

std::optional<std::uint64_t> ProviderQueries::execute_write_reported(std::optional<std::string_view> query_id,
                                                                     std::string_view sql,
                                                                     const std::vector<BindValue>& params,
                                                                     const ParamTypeHints& hints, const ReadContext&) {
  // Tests whether an id is present, not its text, so an empty id still takes the tracked path,
  // where the hints are not used. The count is wrapped as it is: 0 affected rows gives a present
  // 0, not an absent answer.
  return query_id ? execute_write_tracked(*query_id, sql, params) : execute_write_typed(sql, params, hints);
}

CancelResult immediate_cancel_result() {
  return CancelResult{true, false, CancelOutcome::Requested};
}

// The id is not looked up, so an unknown or finished statement gets the same answer as a running
// one; the result is no proof that anything stopped.
CancelResult ProviderQueries::cancel_running_query(std::string_view) {
  return immediate_cancel_result();
}

// Callers must check for null before using the handle.
std::shared_ptr<CancelHandle> ProviderQueries::cancel_handle() { return nullptr; }

std::vector<TableInfo> ProviderSchema::list_tables_tracked(std::string_view,
                                                           std::string_view database,
                                                           bool include_system) {
  return list_tables(database, include_system);
}

void ProviderSchema::rename_database(std::string_view, std::string_view) {
  throw make_app_error(ErrorCode::RES_003,
                       "Rename database is not supported for this database type. Create a new "
                       "database and migrate data instead.");
}

std::optional<std::int64_t> ProviderSchema::table_size(std::string_view, std::string_view) {
  return std::nullopt;
}

std::optional<std::string> ProviderSchema::table_kind(std::string_view, std::string_view) { return std::nullopt; }

std::optional<std::int64_t> ProviderSchema::estimated_row_count(std::string_view, std::string_view) {
  return std::nullopt;
}

std::optional<std::string> ProviderSchema::current_database() { return std::nullopt; }

std::optional<std::string> ProviderSchema::current_schema() { return std::nullopt; }

MetadataAnswer<TableColumnDescriptor> ProviderSchema::load_column_descriptors(std::string_view,
                                                                              std::string_view) {
  return MetadataAnswer<TableColumnDescriptor>::unavailable();
}

// Unavailable, not an empty list, which could be taken for a table without a primary key.
MetadataAnswer<std::string> ProviderSchema::primary_key_columns(std::string_view, std::string_view) {
  return MetadataAnswer<std::string>::unavailable();
}

std::optional<TableProperties> ProviderSchema::table_properties(std::string_view,
                                                                std::string_view) {
  return std::nullopt;
}

std::optional<std::string> ProviderSchema::columns_query(std::string_view, std::string_view) const {
  return std::nullopt;
}

// Belongs with columns_query: an engine that overrides only that one has its statement's rows
// turned into no columns.
std::vector<ColumnDescriptor> ProviderSchema::normalize_columns(const std::vector<ResultRow>&) const {
  return {};
}

bool DatabaseProvider::supports_schemas() const { return false; }
// False does not excuse an engine from the transaction operations, which are pure and still need a
// body.
bool DatabaseProvider::supports_transactions() const { return false; }
bool DatabaseProvider::supports_transactional_ddl() const { return false; }
bool DatabaseProvider::selects_database_with_use() const { return false; }
bool DatabaseProvider::supports_streaming() const { return false; }
bool DatabaseProvider::streams_with_producer_context() const { return false; }
bool DatabaseProvider::runs_import_statements_cancellable() const { return false; }

RedisKeyOperations* DatabaseProvider::redis_operations() { return nullptr; }

std::unique_ptr<DatabaseProvider> DatabaseProvider::fork_shared() { return nullptr; }

std::unique_ptr<DatabaseProvider> DatabaseProvider::fork_in_transaction() { return nullptr; }

// Not virtual itself, but it asks the virtual flags, so the record follows an engine's overrides.
ProviderCapabilities DatabaseProvider::capabilities() const {
  // Filled by position, so the order must match the fields of ProviderCapabilities. As they are
  // all bool, two swapped entries would still compile. An engine that overrides only
  // supports_schemas and supports_streaming to true gets true in the first and fifth places and
  // false elsewhere. A field added at the end but not here would stay false.
  return ProviderCapabilities{supports_schemas(),
                              supports_transactions(),
                              supports_transactional_ddl(),
                              selects_database_with_use(),
                              supports_streaming(),
                              streams_with_producer_context(),
                              runs_import_statements_cancellable()};
}

}  // namespace qv
