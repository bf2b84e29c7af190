/*
 * Passes provider calls on to one wrapped provider, held in inner_, and hands back what it
 * returns. Each forwarding method goes to the inner method of the same name with the same
 * arguments, and exceptions pass through uncaught. No method here calls another one of this class,
 * and the inner provider gets no pointer back, so calls it makes among its own methods do not pass
 * through this object. A layer that changes execute_read therefore leaves execute_read_tracked and
 * the other variants as they are. Connection and transaction state stay with the inner provider,
 * and this code keeps no copy of them.
 */
#include "providers/database/common/forwarding_provider.hpp"

#include "support/errors/errors.hpp"

namespace qv {

// Takes ownership of the inner provider. The null check here is what lets all the methods below
// use inner_ without testing it; since it throws from the constructor, no object without an inner
// provider comes to exist.
ForwardingProvider::ForwardingProvider(std::unique_ptr<DatabaseProvider> inner)
    : inner_(std::move(inner)) {
  // Tests the member, not the parameter of similar name, which is null after the move whatever the
  // caller passed.
  if (!inner_) {
    throw make_app_error(ErrorCode::SYS_009, "forwarding provider without an inner provider");
  }
}

// Destroys the inner provider along with inner_. disconnect() is not called first, so a connection
// that is still open is left to the inner provider's own destructor.
ForwardingProvider::~ForwardingProvider() = default;

// The options are not stored here; connection_config() later asks the inner provider for them. If
// connecting throws, there is nothing in this object to undo.
void ForwardingProvider::connect_with_config(std::string_view connection_string,
                                             const ProviderOptions& options) {
  inner_->connect_with_config(connection_string, options);
}

// Not routed through connect_with_config with default options, so the inner provider decides which
// options apply to a bare connection string.
void ForwardingProvider::connect(std::string_view connection_string) {
  inner_->connect(connection_string);
}

void ForwardingProvider::disconnect() { inner_->disconnect(); }

// Asked anew on each call; a flag kept here could go stale when the inner provider loses or
// reopens its connection.
bool ForwardingProvider::is_connected() { return inner_->is_connected(); }

bool ForwardingProvider::ping() { return inner_->ping(); }

// Kept apart from ping(), so an inner provider may test more, or something else, in one than in
// the other.
bool ForwardingProvider::health_check() { return inner_->health_check(); }

// No copy is made: the reference is the one the inner provider returns, so do not hold it beyond
// the life of this object.
const ProviderOptions& ForwardingProvider::connection_config() const {
  return inner_->connection_config();
}

// The provider that will run the statement also judges its text. Classifying here with fixed rules
// could disagree with the wrapped engine's dialect.
StatementClassification ForwardingProvider::classify(std::string_view sql) const {
  return inner_->classify(sql);
}

ParserDialect ForwardingProvider::parser_dialect() const { return inner_->parser_dialect(); }
sql::LexOptions ForwardingProvider::sql_lex_options() const { return inner_->sql_lex_options(); }

bool ForwardingProvider::has_row_limit(std::string_view sql) const {
  return inner_->has_row_limit(sql);
}

// The whole verdict is passed on rather than derived from has_row_limit(), which answers with no
// more than a yes or no.
AutoLimitEligibility ForwardingProvider::auto_limit_eligibility(std::string_view sql) const {
  return inner_->auto_limit_eligibility(sql);
}

bool ForwardingProvider::may_return_many_rows(std::string_view sql) const {
  return inner_->may_return_many_rows(sql);
}

// The result is neither capped nor retried here, and params must keep their order because they are
// matched to the statement by the inner provider.
QueryResult ForwardingProvider::execute_read(std::string_view sql,
                                             const std::vector<BindValue>& params, const ReadContext& read) {
  return inner_->execute_read(sql, params, read);
}

std::uint64_t ForwardingProvider::execute_write(std::string_view sql,
                                                const std::vector<BindValue>& params) {
  return inner_->execute_write(sql, params);
}

// The SQL is not rewritten with a limit here; both numbers travel as arguments. They have the same
// type, so swapping limit and offset would compile without complaint.
QueryResult ForwardingProvider::execute_read_with_pagination(std::string_view sql,
                                                             const std::vector<BindValue>& params,
                                                             std::uint64_t limit,
                                                             std::uint64_t offset, const ReadContext& read) {
  return inner_->execute_read_with_pagination(sql, params, limit, offset, read);
}

// The hints have to travel beside the values. Sending this call to execute_read would drop them,
// as that method has no parameter for them.
QueryResult ForwardingProvider::execute_read_typed(std::string_view sql,
                                                   const std::vector<BindValue>& params,
                                                   const ParamTypeHints& hints, const ReadContext& read) {
  return inner_->execute_read_typed(sql, params, hints, read);
}

std::uint64_t ForwardingProvider::execute_write_typed(std::string_view sql,
                                                      const std::vector<BindValue>& params,
                                                      const ParamTypeHints& hints) {
  return inner_->execute_write_typed(sql, params, hints);
}

QueryResult ForwardingProvider::execute_read_typed_text(std::string_view sql, const std::vector<BindValue>& params,
                                                        const ParamTypeHints& hints, const ReadContext& read) {
  return inner_->execute_read_typed_text(sql, params, hints, read);
}

// The row cap is left to the inner provider; nothing is trimmed from the result here. query_id and
// sql are both string views, so the compiler would not catch an exchange of the two.
QueryResult ForwardingProvider::execute_read_tracked_capped(std::string_view query_id, std::string_view sql,
                                                            const std::vector<BindValue>& params,
                                                            std::uint64_t max_rows, const ReadContext& read) {
  return inner_->execute_read_tracked_capped(query_id, sql, params, max_rows, read);
}

// An empty optional goes back to the caller as it is. No other read method is tried in its place
// here, so the caller must handle that case.
std::optional<QueryResult> ForwardingProvider::execute_read_whole_text(std::string_view sql,
                                                                       const std::vector<BindValue>& params,
                                                                       const ParamTypeHints& hints,
                                                                       std::optional<std::string_view> query_id,
                                                                       const ReadContext& read) {
  return inner_->execute_read_whole_text(sql, params, hints, query_id, read);
}

QueryResult ForwardingProvider::execute_read_tracked(std::string_view query_id,
                                                     std::string_view sql,
                                                     const std::vector<BindValue>& params, const ReadContext& read) {
  return inner_->execute_read_tracked(query_id, sql, params, read);
}

// Carries both the id and the page bounds. Falling back to execute_read_with_pagination would lose
// the id that cancel_running_query needs to find the statement.
QueryResult ForwardingProvider::execute_read_with_pagination_tracked(
    std::string_view query_id, std::string_view sql, const std::vector<BindValue>& params,
    std::uint64_t limit, std::uint64_t offset, const ReadContext& read) {
  return inner_->execute_read_with_pagination_tracked(query_id, sql, params, limit, offset, read);
}

std::uint64_t ForwardingProvider::execute_write_tracked(std::string_view query_id,
                                                        std::string_view sql,
                                                        const std::vector<BindValue>& params) {
  return inner_->execute_write_tracked(query_id, sql, params);
}

// Takes both an id and type hints, so neither execute_write_tracked nor execute_write_typed could
// stand in for it without losing one of them.
std::uint64_t ForwardingProvider::execute_write_tracked_typed(std::string_view query_id,
                                                              std::string_view sql,
                                                              const std::vector<BindValue>& params,
                                                              const ParamTypeHints& hints) {
  return inner_->execute_write_tracked_typed(query_id, sql, params, hints);
}

// An empty optional and a count of 0 are different answers; reducing the result to a plain number
// here would make them look alike.
std::optional<std::uint64_t> ForwardingProvider::execute_write_reported(std::optional<std::string_view> query_id,
                                                                        std::string_view sql,
                                                                        const std::vector<BindValue>& params,
                                                                        const ParamTypeHints& hints,
                                                                        const ReadContext& read) {
  return inner_->execute_write_reported(query_id, sql, params, hints, read);
}

bool ForwardingProvider::supports_read_only_execution() const {
  return inner_->supports_read_only_execution();
}

// supports_read_only_execution() is not consulted here, so the inner provider answers for a call
// it does not support. Routing this to execute_read would lose both the limit and the timeout. A
// missing timeout is passed on as missing, with no default filled in.
QueryResult ForwardingProvider::execute_read_only(
    std::string_view sql, std::uint64_t limit, std::optional<std::chrono::milliseconds> timeout,
    const ReadContext& read) {
  return inner_->execute_read_only(sql, limit, timeout, read);
}

// A method of its own rather than a special limit value, so no number, 0 included, has to stand
// for "no limit" here.
QueryResult ForwardingProvider::execute_read_only_unlimited(
    std::string_view sql, std::optional<std::chrono::milliseconds> timeout, const ReadContext& read) {
  return inner_->execute_read_only_unlimited(sql, timeout, read);
}

ExplainResult ForwardingProvider::explain_read_only(std::string_view sql,
                                                    std::optional<std::chrono::milliseconds> timeout) {
  return inner_->explain_read_only(sql, timeout);
}

// Rows are not gathered here: on_batch is handed to the inner provider, which calls it directly.
// An exception thrown by the callback reaches the inner provider before it gets to the caller.
// chunk_size is passed on unchecked.
void ForwardingProvider::execute_read_streaming(std::string_view sql,
                                                const std::vector<BindValue>& params,
                                                std::size_t chunk_size,
                                                const RowBatchCallback& on_batch,
                                                std::optional<std::string_view> query_id) {
  inner_->execute_read_streaming(sql, params, chunk_size, on_batch, query_id);
}

// The streaming variants share one signature, so a mix-up between them would compile. Each must
// reach its own counterpart to keep the inner provider's choice of how rows are fetched.
void ForwardingProvider::execute_read_streaming_cursor(std::string_view sql,
                                                       const std::vector<BindValue>& params,
                                                       std::size_t chunk_size,
                                                       const RowBatchCallback& on_batch,
                                                       std::optional<std::string_view> query_id) {
  inner_->execute_read_streaming_cursor(sql, params, chunk_size, on_batch, query_id);
}

void ForwardingProvider::execute_read_streaming_stored(std::string_view sql, const std::vector<BindValue>& params,
                                                       std::size_t chunk_size, const RowBatchCallback& on_batch,
                                                       std::optional<std::string_view> query_id) {
  inner_->execute_read_streaming_stored(sql, params, chunk_size, on_batch, query_id);
}

// An empty optional stays distinct from an estimate of 0 rows.
std::optional<std::int64_t> ForwardingProvider::estimate_result_rows(std::string_view sql) {
  return inner_->estimate_result_rows(sql);
}

ExplainResult ForwardingProvider::explain(std::string_view sql) { return inner_->explain(sql); }

// Must not be merged with explain(): on engines such as PostgreSQL, EXPLAIN ANALYZE really
// executes the statement, while a plain EXPLAIN does not.
ExplainResult ForwardingProvider::explain_analyze(std::string_view sql) {
  return inner_->explain_analyze(sql);
}

// No table of ids is kept here, so the id must be one that the same inner provider received
// through a tracked call. This class takes no lock either; a mutex shared by all methods would
// make a cancel from another thread wait for the very query it is meant to stop.
CancelResult ForwardingProvider::cancel_running_query(std::string_view query_id) {
  return inner_->cancel_running_query(query_id);
}

// Ownership is shared, so a caller may still hold the handle after this object is gone.
std::shared_ptr<CancelHandle> ForwardingProvider::cancel_handle() {
  return inner_->cancel_handle();
}

// The optional around the columns matters: "no list given" and "an empty list" reach the inner
// provider as different inputs.
std::string ForwardingProvider::export_select_statement(
    std::string_view table, const std::optional<std::vector<std::string>>& columns,
    const std::vector<FilterCondition>& filters) {
  return inner_->export_select_statement(table, columns, filters);
}

// types is a plain pointer and is passed on even when null, without being dereferenced here.
std::string ForwardingProvider::export_table_statement(std::string_view database, std::string_view table,
                                                       const std::optional<std::vector<std::string>>& columns,
                                                       const std::vector<FilterCondition>& filters,
                                                       const ColumnTypeMap* types) {
  return inner_->export_table_statement(database, table, columns, filters, types);
}

// The statements come back in the inner provider's order, which a caller should keep when running
// them.
std::vector<std::string> ForwardingProvider::truncate_statements(std::string_view table,
                                                                 const TruncateOptions& options) {
  return inner_->truncate_statements(table, options);
}

InsertStatement ForwardingProvider::insert_rows_statement(std::string_view table,
                                                          const std::vector<std::string>& columns,
                                                          const std::vector<std::vector<Json>>& rows,
                                                          const ColumnTypeMap* types) {
  return inner_->insert_rows_statement(table, columns, rows, types);
}

// An empty optional is not replaced with the result of insert_rows_statement: a plain insert
// treats rows that already exist differently from a replace.
std::optional<InsertStatement> ForwardingProvider::replace_rows_statement(std::string_view table,
                                                                          const std::vector<std::string>& columns,
                                                                          const std::vector<std::vector<Json>>& rows,
                                                                          const ColumnTypeMap* types) {
  return inner_->replace_rows_statement(table, columns, rows, types);
}

// The signature stays optional on the way through. On engines with overloaded routines, such as
// PostgreSQL, a name alone may not identify one.
std::string ForwardingProvider::drop_object_statement(DropObjectKind kind, std::string_view name,
                                                      std::optional<std::string_view> signature) {
  return inner_->drop_object_statement(kind, name, signature);
}

// Returns text and runs nothing. The old name comes before the new one, and both are string views,
// so a swap would go unnoticed by the compiler.
std::string ForwardingProvider::rename_table_statement(std::string_view database,
                                                       std::string_view old_name,
                                                       std::string_view new_name) const {
  return inner_->rename_table_statement(database, old_name, new_name);
}

// The text and its parameters come back as one object and must be used together, since the values
// belong to the placeholders of that text.
StatementWithParams ForwardingProvider::update_cell_statement(std::string_view table,
                                                              const Json& row_id,
                                                              std::string_view column,
                                                              const Json& value) const {
  return inner_->update_cell_statement(table, row_id, column, value);
}

std::vector<std::string> ForwardingProvider::list_databases() { return inner_->list_databases(); }

DatabaseInfo ForwardingProvider::database_info(std::string_view database) {
  return inner_->database_info(database);
}

void ForwardingProvider::create_database(std::string_view name,
                                         const CreateDatabaseOptions& options) {
  inner_->create_database(name, options);
}

void ForwardingProvider::drop_database(std::string_view name) { inner_->drop_database(name); }

void ForwardingProvider::rename_database(std::string_view old_name, std::string_view new_name) {
  inner_->rename_database(old_name, new_name);
}

// Nothing here has to be refreshed after a switch, because current_database() and current_schema()
// ask the inner provider again on each call.
void ForwardingProvider::switch_database(std::string_view database) {
  inner_->switch_database(database);
}

std::optional<std::string> ForwardingProvider::current_database() {
  return inner_->current_database();
}

std::optional<std::string> ForwardingProvider::current_schema() { return inner_->current_schema(); }

std::vector<TableInfo> ForwardingProvider::list_tables(std::string_view database,
                                                       bool include_system) {
  return inner_->list_tables(database, include_system);
}

// The id comes first, unlike in list_tables. Dropping it to reuse that method would leave the
// listing without an id to cancel by.
std::vector<TableInfo> ForwardingProvider::list_tables_tracked(std::string_view query_id,
                                                               std::string_view database,
                                                               bool include_system) {
  return inner_->list_tables_tracked(query_id, database, include_system);
}

// An empty optional means no size was given, which is not the same as a size of 0.
std::optional<std::int64_t> ForwardingProvider::table_size(std::string_view schema_or_database,
                                                           std::string_view table) {
  return inner_->table_size(schema_or_database, table);
}

std::optional<std::string> ForwardingProvider::table_kind(std::string_view schema_or_database, std::string_view table) {
  return inner_->table_kind(schema_or_database, table);
}

std::optional<std::int64_t> ForwardingProvider::estimated_row_count(std::string_view schema,
                                                                    std::string_view table) {
  return inner_->estimated_row_count(schema, table);
}

SchemaObjects ForwardingProvider::list_schema_objects(std::string_view database) {
  return inner_->list_schema_objects(database);
}

std::vector<Json> ForwardingProvider::list_tables_detailed(std::string_view database) {
  return inner_->list_tables_detailed(database);
}

std::vector<TableColumnInfo> ForwardingProvider::table_columns(std::string_view database,
                                                               std::string_view schema,
                                                               std::string_view table) {
  return inner_->table_columns(database, schema, table);
}

// The MetadataAnswer is passed on whole. Unwrapping it into a bare list, like the one
// table_columns() returns, would discard whatever else the answer carries.
MetadataAnswer<TableColumnDescriptor> ForwardingProvider::load_column_descriptors(
    std::string_view database, std::string_view table) {
  return inner_->load_column_descriptors(database, table);
}

MetadataAnswer<std::string> ForwardingProvider::primary_key_columns(std::string_view database,
                                                                    std::string_view table) {
  return inner_->primary_key_columns(database, table);
}

TableStructure ForwardingProvider::table_structure(std::string_view database,
                                                   std::string_view table) {
  return inner_->table_structure(database, table);
}

std::optional<TableProperties> ForwardingProvider::table_properties(std::string_view database,
                                                                    std::string_view table) {
  return inner_->table_properties(database, table);
}

std::string ForwardingProvider::table_ddl(std::string_view database, std::string_view table) {
  return inner_->table_ddl(database, table);
}

// The name, database and routine type share one type, so their order is the sole thing that tells
// them apart.
std::string ForwardingProvider::routine_ddl(std::string_view database, std::string_view name,
                                            std::string_view routine_type,
                                            std::optional<std::string_view> signature) {
  return inner_->routine_ddl(database, name, routine_type, signature);
}

DatabaseInfoQueries ForwardingProvider::overview_queries() const {
  return inner_->overview_queries();
}

DescribeStatement ForwardingProvider::describe_table_statement(std::string_view database,
                                                               std::string_view table) const {
  return inner_->describe_table_statement(database, table);
}

// An empty optional is passed on; no generic query is substituted here.
std::optional<std::string> ForwardingProvider::columns_query(std::string_view schema_or_database,
                                                             std::string_view table) const {
  return inner_->columns_query(schema_or_database, table);
}

std::vector<ColumnDescriptor> ForwardingProvider::normalize_columns(
    const std::vector<ResultRow>& rows) const {
  return inner_->normalize_columns(rows);
}

// Begin, the writes that follow, and commit or rollback must all reach the same provider. That
// holds because inner_ is set in the constructor and not replaced by any method here.
void ForwardingProvider::begin_transaction() { inner_->begin_transaction(); }

void ForwardingProvider::commit_transaction() { inner_->commit_transaction(); }

void ForwardingProvider::rollback_transaction() { inner_->rollback_transaction(); }

// No flag is set by the three methods above, so the answer cannot drift from the inner provider's
// own state.
bool ForwardingProvider::in_transaction() { return inner_->in_transaction(); }

std::string ForwardingProvider::display_name() const { return inner_->display_name(); }

// This and the other capability questions are put to the inner provider because the wrapped engine
// may be any of several; a constant here would be wrong for some of them.
bool ForwardingProvider::supports_schemas() const { return inner_->supports_schemas(); }

bool ForwardingProvider::supports_transactions() const { return inner_->supports_transactions(); }

bool ForwardingProvider::supports_transactional_ddl() const {
  return inner_->supports_transactional_ddl();
}

bool ForwardingProvider::selects_database_with_use() const {
  return inner_->selects_database_with_use();
}

bool ForwardingProvider::supports_streaming() const { return inner_->supports_streaming(); }

bool ForwardingProvider::streams_with_producer_context() const {
  return inner_->streams_with_producer_context();
}

bool ForwardingProvider::runs_import_statements_cancellable() const {
  return inner_->runs_import_statements_cancellable();
}

// next_data is handed over uncalled, so no input is read ahead or buffered here.
// supports_copy_from_client() is not checked first; that is left to the caller or the inner
// provider.
std::uint64_t ForwardingProvider::copy_from_client(std::string_view query_id, std::string_view sql,
                                                   const std::function<bool(std::string&)>& next_data) {
  return inner_->copy_from_client(query_id, sql, next_data);
}

bool ForwardingProvider::supports_copy_from_client() const { return inner_->supports_copy_from_client(); }

// The raw pointer passes no ownership and may be null, so test it before use. Calls made through
// it go straight to the inner side and bypass this object.
RedisKeyOperations* ForwardingProvider::redis_operations() { return inner_->redis_operations(); }


// The caller owns the fork, which is the inner provider's own result and is not wrapped again, so
// behaviour layered on this object does not carry over to it. Code that wraps it must test for
// null first, because the constructor throws on a null provider.
std::unique_ptr<DatabaseProvider> ForwardingProvider::fork_shared() {
  return inner_->fork_shared();
}

// Asks the provider that holds the transaction state. As with fork_shared(), the result comes back
// without a wrapper, and the two calls are not interchangeable.
std::unique_ptr<DatabaseProvider> ForwardingProvider::fork_in_transaction() {
  return inner_->fork_in_transaction();
}

}  // namespace qv
