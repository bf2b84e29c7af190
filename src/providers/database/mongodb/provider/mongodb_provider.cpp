/*
 * Runs shell-style statements against MongoDB by handing them to the mongo functions, and adds
 * connection guards, result flags and paging around them. connect_with_config has to succeed
 * first, as it sets the client_, database_ and supports_transactions_ that later calls use.
 * Statement texts are passed on as given except in paging, which parses them and rewrites the skip
 * and limit of a find. The statement builders only produce text and take no client, while
 * fork_shared copies the connection state into a second provider.
 */
#include "providers/database/mongodb/provider/mongodb_provider.hpp"

#include <bson/bson.h>

#include <algorithm>
#include <variant>

#include "providers/database/common/schema_introspection.hpp"
#include "providers/database/mongodb/command/shell_builders.hpp"
#include "providers/database/mongodb/command/shell_command.hpp"
#include "providers/database/mongodb/provider/mongo_client.hpp"
#include "providers/database/mongodb/provider/mongo_commands.hpp"
#include "providers/database/mongodb/provider/mongo_explain.hpp"
#include "providers/database/mongodb/provider/mongo_results.hpp"
#include "providers/database/mongodb/provider/mongo_stream.hpp"
#include "support/errors/errors.hpp"

namespace qv {

namespace {

AppError not_connected() { return make_app_error(ErrorCode::CONN_008, "Not connected to MongoDB"); }

AppError unsupported(std::string message) {
  return make_app_error(ErrorCode::RES_003, std::move(message));
}

// Rows [offset, offset + limit) of an already read result.
void cut_rows(QueryResult& result, std::uint64_t limit, std::uint64_t offset) {
  auto& rows = result.rows;
  // Both ends are clamped to the row count: with 10 rows, offset 8 and limit 5 give rows 8 and 9,
  // and an offset of 12 gives an empty page.
  const std::size_t from = std::min<std::size_t>(offset, rows.size());
  const std::size_t to = std::min<std::size_t>(from + limit, rows.size());
  rows = std::vector<ResultRow>(std::make_move_iterator(rows.begin() + from),
                                std::make_move_iterator(rows.begin() + to));
  // Row keys run parallel to the rows, so they are cut with the same bounds. The bounds come from
  // rows, which requires row_keys to be either empty or as long as rows were.
  if (!result.row_keys.empty()) {
    result.row_keys = std::vector<std::string>(result.row_keys.begin() + from, result.row_keys.begin() + to);
  }
}

// Builds a one-field command such as {ping: 1}. BCON_NEW returns a heap document that has to be
// freed, which is why it is handed to adopt.
mongo::BsonDoc single_command(const char* name, std::int32_t value) {
  return mongo::BsonDoc::adopt(BCON_NEW(name, BCON_INT32(value)));
}

}  // namespace

MongoDbProvider::MongoDbProvider(const ProviderOptions& options) : options_(options) {}
MongoDbProvider::~MongoDbProvider() = default;

void MongoDbProvider::connect_with_config(std::string_view connection_string,
                                          const ProviderOptions& options) {
  options_ = options;
  mongo::MongoClientSettings settings;
  settings.uri = std::string(connection_string);
  settings.connect_timeout = options.connect_timeout;
  // A configured maximum of 0 is raised to 1, so the pool can always lend a client.
  settings.max_pool_size = std::max<std::uint32_t>(options.max_connections, 1);
  std::shared_ptr<mongo::MongoClient> client = mongo::MongoClient::open(settings);
  // A server that cannot be reached or refuses hello makes this throw while client_ and database_
  // still hold their earlier values.
  const mongo::BsonDoc hello = mongo::run_hello(*client);
  // Nothing of an earlier connection changes until the new one has answered.
  client_ = std::move(client);
  // Reads go through client_ because the local pointer is empty after the move. A URL without a
  // database selects "test", the mongo shell's own default.
  database_ = client_->default_database().empty() ? std::string("test") : client_->default_database();
  supports_transactions_ = mongo::hello_supports_transactions(hello);
}

// The transaction is ended while client_ still exists. database_ keeps its value, so
// current_database still answers the last name and the guards must test client_ as well.
void MongoDbProvider::disconnect() {
  end_transaction_quietly();
  client_.reset();
  supports_transactions_ = false;
}

// Reports a missing client and a failed ping alike as false; only AppError is caught, so an
// exception of another type would still reach the caller.
bool MongoDbProvider::health_check() {
  if (!client_) return false;
  try {
    // Never inside the open transaction: a ping is not a transaction command.
    client_->run_command_outside_transaction("admin", single_command("ping", 1));
    return true;
  } catch (const AppError&) {
    return false;
  }
}

bool MongoDbProvider::ping() { return health_check(); }

mongo::MongoClient& MongoDbProvider::client() const {
  if (!client_) throw not_connected();
  return *client_;
}

// Callers fetch the database before they parse or send anything, so an unconnected provider fails
// with CONN_008 even for a malformed statement.
const std::string& MongoDbProvider::database() const {
  if (!client_ || !database_) throw not_connected();
  return *database_;
}

StatementClassification MongoDbProvider::classify(std::string_view sql) const {
  return mongo::classify_shell_statement(sql);
}

bool MongoDbProvider::has_row_limit(std::string_view sql) const {
  return mongo::shell_statement_has_row_limit(sql);
}

AutoLimitEligibility MongoDbProvider::auto_limit_eligibility(std::string_view sql) const {
  return mongo::shell_auto_limit_eligibility(sql);
}

// The bind values are ignored here and in the other statement methods: a shell statement carries
// its values in its text.
QueryResult MongoDbProvider::execute_read(std::string_view sql, const std::vector<BindValue>&,
                                          const ReadContext& read) {
  const std::string& db = database();
  QueryResult result = mongo::read_shell_statement(client(), db, sql, read);
  result.kind = StatementKind::Read;
  result.is_read_only = true;
  return result;
}

std::uint64_t MongoDbProvider::execute_write(std::string_view sql, const std::vector<BindValue>&) {
  const std::string& db = database();
  const std::int64_t affected = mongo::write_shell_statement(client(), db, sql);
  // A negative count becomes 0; the plain cast would turn -1 into 18446744073709551615.
  return affected < 0 ? 0 : static_cast<std::uint64_t>(affected);
}

// Pages a find on the server by rewriting its skip and limit; any other command is read whole and
// cut in memory, so its cost does not shrink with the page.
QueryResult MongoDbProvider::execute_read_with_pagination(std::string_view sql,
                                                          const std::vector<BindValue>&,
                                                          std::uint64_t limit, std::uint64_t offset,
                                                          const ReadContext& read) {
  const std::string& db = database();
  mongo::MongoShellCommand command = mongo::parse_shell_command(sql);
  QueryResult result;
  if (auto* find = std::get_if<mongo::FindCommand>(&command)) {
    // The page is cut by the server inside the statement's own skip and limit.
    const std::uint64_t skip = find->skip.value_or(0);
    std::uint64_t take = limit;
    // The statement's own limit bounds all pages together, and 0 means no limit, as in MongoDB.
    // With skip(5).limit(30), page limit 20 and offset 20, take is min(20, 30 - 20) = 10 and the
    // skip sent is 25; at offset 40 take is 0.
    if (find->limit && *find->limit != 0) {
      take = *find->limit > offset ? std::min(limit, *find->limit - offset) : 0;
    }
    // A take of 0 must not be sent, because the server would read limit 0 as unlimited. The empty
    // result is built locally instead.
    if (take == 0) {
      result = mongo::documents_to_result({});
    } else {
      find->skip = skip + offset;
      find->limit = take;
      result = mongo::read_command(client(), db, command, read);
    }
  } else {
    result = mongo::read_command(client(), db, command, read);
    cut_rows(result, limit, offset);
  }
  result.kind = StatementKind::Read;
  result.is_read_only = true;
  result.rows_in_page = result.rows.size();
  result.page_size = limit;
  // Pages count from 1: offset 40 with limit 20 is page 3. The test for 0 avoids a division by
  // zero.
  result.page = limit == 0 ? 1 : offset / limit + 1;
  return result;
}

void MongoDbProvider::execute_read_streaming(std::string_view sql, const std::vector<BindValue>&,
                                             std::size_t chunk_size, const RowBatchCallback& on_batch,
                                             std::optional<std::string_view>) {
  if (!client_ || !database_) throw make_app_error(ErrorCode::CONN_008, "No database selected");
  // The flag in StreamRead is the one difference from execute_read_streaming_cursor. The callback
  // lets the streamer read a text as a whole result through execute_read; it captures this, so it
  // must not outlive the provider.
  mongo::stream_shell_statement(
      *client_, *database_, mongo::StreamRead{sql, chunk_size, false},
      [this](std::string_view text) { return execute_read(text, {}); }, on_batch);
}

void MongoDbProvider::execute_read_streaming_cursor(std::string_view sql, const std::vector<BindValue>&,
                                                    std::size_t chunk_size, const RowBatchCallback& on_batch,
                                                    std::optional<std::string_view>) {
  if (!client_ || !database_) throw make_app_error(ErrorCode::CONN_008, "No database selected");
  mongo::stream_shell_statement(
      *client_, *database_, mongo::StreamRead{sql, chunk_size, true},
      [this](std::string_view text) { return execute_read(text, {}); }, on_batch);
}

// Makes no connection check of its own: the client pointer and the optional database are passed on
// as they are, null or empty when never connected. explain_analyze differs only in its verbosity.
ExplainResult MongoDbProvider::explain(std::string_view sql) {
  return mongo::explain_shell_statement(client_.get(), database_, sql, mongo::ExplainVerbosity::QueryPlanner);
}

ExplainResult MongoDbProvider::explain_analyze(std::string_view sql) {
  return mongo::explain_shell_statement(client_.get(), database_, sql, mongo::ExplainVerbosity::ExecutionStats);
}

std::string MongoDbProvider::export_select_statement(std::string_view table,
                                                     const std::optional<std::vector<std::string>>& columns,
                                                     const std::vector<FilterCondition>& filters) {
  return mongo::export_find_statement(table, columns, filters);
}

std::vector<std::string> MongoDbProvider::truncate_statements(std::string_view table, const TruncateOptions&) {
  return {mongo::truncate_collection_statement(table)};
}

// The values are written into the statement text, so the other members stay empty, and the column
// types are not used.
InsertStatement MongoDbProvider::insert_rows_statement(std::string_view table, const std::vector<std::string>& columns,
                                                       const std::vector<std::vector<Json>>& rows, const ColumnTypeMap*) {
  return {mongo::insert_documents_statement(table, columns, rows), {}, {}};
}

std::string MongoDbProvider::drop_object_statement(DropObjectKind kind, std::string_view name,
                                                   std::optional<std::string_view>) {
  return mongo::drop_collection_statement(kind, name);
}

std::string MongoDbProvider::rename_table_statement(std::string_view, std::string_view, std::string_view) const {
  // A SQL rename would never read back through the shell parser.
  throw unsupported("Renaming a collection through a statement is not supported for MongoDB");
}

// The new value and the row id become part of the shell text, which leaves the parameter list
// empty.
StatementWithParams MongoDbProvider::update_cell_statement(std::string_view table, const Json& row_id,
                                                           std::string_view column, const Json& value) const {
  return StatementWithParams{mongo::update_cell_shell_statement(table, row_id, column, value), {}};
}

DatabaseInfoQueries MongoDbProvider::overview_queries() const { return database_info_queries(SqlDialect::Generic); }

// Returns two marker texts that carry the collection name, not shell commands; the database
// argument is ignored.
DescribeStatement MongoDbProvider::describe_table_statement(std::string_view, std::string_view table) const {
  return DescribeStatement{"-- COLLECTION STRUCTURE: " + std::string(table), "-- COLLSTATS: " + std::string(table)};
}

// Gives null when there is no client to share. The database name is copied, so a later
// switch_database on one provider leaves the other alone, and the transaction flag is copied
// because the fork sends no hello of its own.
std::unique_ptr<DatabaseProvider> MongoDbProvider::fork_shared() {
  if (!client_) return nullptr;
  auto fork = std::make_unique<MongoDbProvider>(options_);
  fork->client_ = client_->sibling();
  fork->database_ = database_;
  fork->supports_transactions_ = supports_transactions_;
  return fork;
}

std::unique_ptr<DatabaseProvider> new_mongodb_provider(const ProviderOptions& options) {
  return std::make_unique<MongoDbProvider>(options);
}

}  // namespace qv
