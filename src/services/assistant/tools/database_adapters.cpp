/*
 * Carries the assistant's tool calls to the application's services and turns their answers into
 * the plain records the tools return. SQL reads go through `read_within`, which holds them to a
 * time limit and a byte ceiling and retries with fewer rows when an answer would be too large.
 * Schema questions are answered from the schema service, Redis calls run inside `redis_keys::run`,
 * and MongoDB calls are written as shell text and run as statements. Statements run under the id
 * held by a `NamedDatabase`, while time limits are looked up under the caller's own connection id.
 */
#include "services/assistant/tools/database_adapters.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "services/app_services.hpp"
#include "services/assistant/tools/assistant_tool.hpp"
#include "services/assistant/tools/output_trim.hpp"
#include "services/catalogue/catalogue_calls.hpp"
#include "services/catalogue/schema_ops.hpp"
#include "services/database/database_service.hpp"
#include "services/database/read_only.hpp"
#include "services/redis/redis_keys.hpp"
#include "services/schema/schema_service.hpp"
#include "domain/database/redis_bounded_read.hpp"
#include "services/settings/settings_service.hpp"
#include "support/json/json_text.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"

namespace qv::assistant {

// Takes the result by value so that the cells can be moved instead of copied. `effective_limit` is
// set only when the limit was reached, so its presence tells the caller that more rows may exist.
ToolRowSet to_tool_rows(QueryResult result, bool limit_hit, std::uint32_t limit) {
  ToolRowSet out;
  out.columns.reserve(result.columns.size());
  for (const ColumnDescriptor& c : result.columns) out.columns.push_back(c.name);
  out.rows.reserve(result.rows.size());
  for (ResultRow& row : result.rows) {
    std::vector<Json> cells;
    cells.reserve(row.size());
    for (Json& cell : row) cells.push_back(std::move(cell));
    out.rows.push_back(std::move(cells));
  }
  if (limit_hit) out.effective_limit = limit;
  out.row_count = out.rows.size();
  return out;
}

std::string sample_values_statement(const std::string& table, const std::string& column) {
  return "SELECT DISTINCT " + column + " FROM " + table;
}

namespace {

// One read within the time limit and the ceiling of one answer ("query.max_result_bytes"): the
// engine's read-only mode where it has one, else a tracked read cancelled on the server at the
// limit.
QueryResult bounded_read(const AppServices& services, const std::string& connection_id, const std::string& statement,
                         std::uint32_t limit, std::chrono::milliseconds timeout, const ReadContext& read) {
  ConnectionPool& pool = *services.database->pool();
  if (read_only_mode_supported(pool, connection_id)) {
    return run_read_only_statement(pool, connection_id, statement, limit, timeout, read);
  }
  return execute_tracked_read(pool, *services.workers, connection_id, statement, limit, timeout, read);
}

// What a tool's read may hold for an answer of `max_bytes` of JSON text: rows held as values
// take several times their text, and the answer is cut to its text afterwards.
constexpr std::uint64_t kHeldPerAnswerByte = 8;
// The fixed part keeps small answers workable: a bound of 1000 bytes allows 8 * 1000 + 65536 =
// 73536 bytes to be held.
constexpr std::uint64_t kHeldSlack = 64 * 1024;

// With `cut` set, `result` holds the largest attempt that fitted, which may be no rows at all.
struct CutRead {
  QueryResult result;
  bool cut = false;
};

// The read under the ceiling of one answer ("query.max_result_bytes") and, with max_bytes, under
// what an answer of that size may hold. A read past the latter is read again (it runs in the
// engine's read-only mode, so again is harmless) with one row, then with twice as many while
// they fit; the most rows that fitted are answered, cut. A single row past it answers none, cut.
CutRead read_within(const AppServices& services, const std::string& connection_id, const std::string& statement,
                    std::uint32_t limit, std::chrono::milliseconds timeout, std::uint64_t max_bytes) {
  ReadContext read;
  if (services.db) read.max_bytes = byte_bound_setting(*services.db, "query.max_result_bytes");
  const std::uint64_t setting = read.ceiling();
  // The caller's bound can only lower the configured ceiling, never raise it. A `max_bytes` of 0
  // leaves the setting alone in force.
  if (max_bytes != 0) read.max_bytes = std::min(setting, max_bytes * kHeldPerAnswerByte + kHeldSlack);
  // True only when the answer's size, not the setting, is the tighter limit. Passing the setting
  // is a real error for the caller; passing the tighter bound is a reason to try fewer rows.
  const bool own_bound = read.ceiling() < setting;
  // The rows of `rows`, or none when they pass the read's own bound.
  auto attempt = [&](std::uint32_t rows) -> std::optional<QueryResult> {
    try {
      return bounded_read(services, connection_id, statement, rows, timeout, read);
    } catch (const AppError& e) {
      // Time-outs, statement errors and the configured ceiling are rethrown. Only the ceiling
      // error of this read's own bound becomes none and starts the search for a smaller answer.
      if (!own_bound || !is_result_ceiling_error(e, read.ceiling())) throw;
      return std::nullopt;
    }
  };
  CutRead out;
  // The usual case takes one read: the full limit fits and nothing is cut.
  if (std::optional<QueryResult> whole = attempt(limit)) {
    out.result = std::move(*whole);
    return out;
  }
  out.cut = true;
  // With a limit of 100 the attempts are 1, 2, 4 and so on up to 64. If 8 rows fit and 16 do not,
  // the 8 are answered. The limit itself is not tried again, as it has already failed. Each
  // attempt runs the statement anew.
  for (std::uint32_t rows = 1; rows < limit; rows *= 2) {
    std::optional<QueryResult> fitted = attempt(rows);
    if (!fitted) break;
    out.result = std::move(*fitted);
    if (out.result.rows.size() < rows) break;  // fewer rows than asked: there are no more
    // Stops before doubling would pass the limit. It also keeps `rows` from wrapping to 0 under a
    // very large limit, which would make the loop endless.
    if (rows > limit / 2) break;
  }
  return out;
}

DatabaseSchema schema_of(const AppServices& services, const std::string& connection_id,
                         const std::optional<std::string>& database) {
  // An absent database is handed on as an empty string.
  return services.schemas->get_for_database(connection_id, database.value_or(std::string()));
}

}  // namespace

// ---- DatabaseSchemaReader ----

DatabaseSchemaReader::DatabaseSchemaReader(std::shared_ptr<const AppServices> services,
                                           std::optional<std::chrono::milliseconds> statement_timeout)
    : services_(std::move(services)), statement_timeout_(statement_timeout) {}

std::chrono::milliseconds DatabaseSchemaReader::time_limit(const std::string& connection_id) const {
  // A limit given at construction wins. Otherwise the saved connection is consulted on each call,
  // so a changed time-out applies from the next read.
  return statement_timeout_ ? *statement_timeout_ : tool_read_time_limit(*services_, connection_id);
}

std::vector<std::string> DatabaseSchemaReader::databases(const std::string& connection_id) const {
  return load_databases(*services_, connection_id);
}

std::vector<TableEntry> DatabaseSchemaReader::tables(const std::string& connection_id,
                                                     const std::optional<std::string>& database) const {
  DatabaseSchema schema = schema_of(*services_, connection_id, database);
  std::vector<TableEntry> out;
  for (const TableSchema& t : schema.tables) {
    out.push_back({t.name, t.schema, t.type == TableKind::View ? "view" : "table"});
  }
  if (schema.views) {
    // Some engines list their views among the tables too: each relation once.
    std::set<std::pair<std::optional<std::string>, std::string>> listed;
    // Relations are matched by schema and name together, so a view that shares its name with a
    // table of another schema is still listed. Where both lists hold the same relation, the entry
    // from the tables stays, with the kind given there.
    for (const TableEntry& t : out) listed.emplace(t.schema, t.name);
    for (const TableSchema& v : *schema.views) {
      if (listed.emplace(v.schema, v.name).second) out.push_back({v.name, v.schema, "view"});
    }
  }
  return out;
}

std::vector<TableDescription> DatabaseSchemaReader::table_columns(const std::string& connection_id,
                                                                  const std::optional<std::string>& database,
                                                                  const std::vector<std::string>& tables) const {
  DatabaseSchema schema = schema_of(*services_, connection_id, database);
  std::vector<TableDescription> out;
  for (const TableSchema& t : schema.tables) {
    // Names are compared without regard to ASCII case and without the schema: asking for "users"
    // returns that table from each schema that has one. A name that matches nothing is simply
    // missing from the answer, and the order is the schema's, not the request's.
    bool wanted = false;
    for (const std::string& name : tables) {
      if (ascii_iequals(name, t.name)) {
        wanted = true;
        break;
      }
    }
    if (!wanted) continue;
    TableDescription d;
    d.name = t.name;
    d.schema = t.schema;
    for (const ColumnSchema& c : t.columns) {
      d.columns.push_back({c.name, c.type, c.nullable});
      // A column whose key flag is unknown counts as not part of the primary key. A composite key
      // is listed in column order.
      if (c.is_primary_key.value_or(false)) d.primary_key.push_back(c.name);
    }
    for (const ForeignKeySchema& fk : t.foreign_keys) {
      d.foreign_keys.push_back({fk.columns, fk.referenced_table, fk.referenced_columns});
    }
    out.push_back(std::move(d));
  }
  return out;
}

ExplainOutcome DatabaseSchemaReader::explain_plan(const std::string& connection_id,
                                                  const std::optional<std::string>& database,
                                                  const std::string& statement) const {
  // `on` is a named local so that it lives until the statement has ended. The statement runs under
  // `on.id`, but the time limit comes from the saved connection and so needs the original id.
  const NamedDatabase on = NamedDatabase::for_statements(*services_, connection_id, database.value_or(""));
  ExplainResult plan =
      explain_read_only_statement(*services_->database->pool(), on.id, statement, time_limit(connection_id));
  return {std::move(plan.raw), {}};
}

std::vector<ColumnMatch> DatabaseSchemaReader::find_columns(const std::string& connection_id,
                                                            const std::optional<std::string>& database,
                                                            const std::string& pattern) const {
  // Both sides are lowered, so "id" finds "UserID". The pattern is a plain substring: "%" and "_"
  // match only themselves, and an empty pattern matches every column.
  const std::string needle = unicode_lower(pattern);
  DatabaseSchema schema = schema_of(*services_, connection_id, database);
  std::vector<ColumnMatch> out;
  for (const TableSchema& t : schema.tables) {
    for (const ColumnSchema& c : t.columns) {
      if (unicode_lower(c.name).find(needle) != std::string::npos) {
        out.push_back({t.name, t.schema, c.name, c.type});
      }
    }
  }
  return out;
}

std::vector<Json> DatabaseSchemaReader::column_samples(const std::string& connection_id,
                                                       const std::optional<std::string>& database,
                                                       const std::string& table, const std::string& column,
                                                       std::uint32_t limit) const {
  const NamedDatabase on = NamedDatabase::for_statements(*services_, connection_id, database.value_or(""));
  // The read is bounded by the tool output cap and its `cut` mark is dropped: samples are only
  // examples, so a shorter list serves as well.
  QueryResult result = read_within(*services_, on.id, sample_values_statement(table, column), limit,
                                   time_limit(connection_id), kToolOutputCap)
                           .result;
  std::vector<Json> out;
  for (ResultRow& row : result.rows) {
    // `front()` on an empty row would be undefined behaviour.
    if (row.empty()) continue;
    out.push_back(std::move(row.front()));
  }
  return out;
}

// ---- DatabaseRunner ----

DatabaseRunner::DatabaseRunner(std::shared_ptr<const AppServices> services,
                               std::optional<std::chrono::milliseconds> statement_timeout)
    : services_(std::move(services)), statement_timeout_(statement_timeout) {}

ToolRowSet DatabaseRunner::run(const std::string& connection_id, const std::optional<std::string>& database,
                               const std::string& statement, std::uint32_t limit, std::uint64_t max_bytes) const {
  const std::chrono::milliseconds timeout =
      statement_timeout_ ? *statement_timeout_ : tool_read_time_limit(*services_, connection_id);
  const NamedDatabase on = NamedDatabase::for_statements(*services_, connection_id, database.value_or(""));
  CutRead read = read_within(*services_, on.id, statement, limit, timeout, max_bytes);
  // Must be worked out before the result is moved from. Reaching the limit counts as a hit even if
  // the table has exactly that many rows, since the read cannot tell the difference. A limit of 0
  // never counts as one.
  const bool hit = limit > 0 && read.result.rows.size() >= limit;
  ToolRowSet out = to_tool_rows(std::move(read.result), hit, limit);
  out.cut_at_bytes = read.cut;
  return out;
}

// ---- RedisToolAdapter ----

std::optional<std::uint64_t> parse_scan_cursor(const std::optional<std::string>& cursor) {
  // None stands for a missing, empty or malformed cursor. One leading plus sign is accepted: "+42"
  // gives 42, while "+", "-1" and "4x" give none.
  if (!cursor || cursor->empty()) return std::nullopt;
  std::string_view digits = *cursor;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before multiplying. For 18446744073709551615, the largest value, the
    // last step compares 1844674407370955161 with an equal bound and passes; with a final 6 the
    // bound is one lower and the cursor is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

RedisToolAdapter::RedisToolAdapter(std::shared_ptr<const AppServices> services) : services_(std::move(services)) {}

KeyScanPage RedisToolAdapter::scan_keys(const std::string& connection_id, const std::optional<std::string>& database,
                                        const std::string& pattern, const std::optional<std::string>& cursor,
                                        std::uint32_t count) const {
  const std::string db = database.value_or("db0");
  // A cursor that cannot be parsed starts the scan from the beginning instead of failing the call.
  const std::uint64_t from = parse_scan_cursor(cursor).value_or(0);
  RedisKeyPage page;
  // The page leaves through the captured reference; the empty JSON value returned only satisfies
  // the callback's signature. A count of 0 is raised to 1.
  redis_keys::run(*services_, connection_id, "scan_keys_paged", [&](RedisKeyOperations& ops) {
    page = ops.scan_keys_paged(db, pattern, from, count == 0 ? 1 : count);
    return Json();
  });
  KeyScanPage out;
  for (RedisKeyEntry& e : page.items) {
    out.keys.push_back({std::move(e.name), e.key_type.empty() ? "unknown" : std::move(e.key_type), e.ttl_seconds});
  }
  // The cursor goes out as decimal text, the form `parse_scan_cursor` reads on the next call.
  // Without one there are no further pages.
  if (page.next_cursor) out.next_cursor = std::to_string(*page.next_cursor);
  return out;
}

KeyReading RedisToolAdapter::read_key(const std::string& connection_id, const std::optional<std::string>& database,
                                      const std::string& key, std::uint64_t max_bytes) const {
  const std::string db = database.value_or("db0");
  KeyReading out;
  out.key = key;
  // Read in pages and cut where the answer's text would pass the ceiling of one answer
  // ("query.max_result_bytes") or the caller's bound, less what the answer says besides the value
  // ({"key":…,"key_type":…,"value":…,"truncated":true}).
  std::uint64_t bound = services_->db ? byte_bound_setting(*services_->db, "query.max_result_bytes") : 0;
  // A bound of 0 means that no setting applies, so the default ceiling takes its place before the
  // caller's bound is compared; otherwise `std::min` would pick 0.
  if (bound == 0) bound = kDefaultResultCeiling;
  if (max_bytes != 0) bound = std::min(bound, max_bytes);
  // The key is measured as JSON text because escaping can make it longer than its raw bytes; 96
  // covers the member names and the type around the value.
  const std::uint64_t besides = json::string_size(key) + 96;
  // The comparison comes before the subtraction because these are unsigned numbers and would wrap.
  // With `besides` at 104, a bound of 1000 leaves 896 for the value, while a bound of 106 or less
  // gives the minimum of 2.
  const std::uint64_t ceiling = bound > besides + 2 ? bound - besides : 2;
  redis_keys::run(*services_, connection_id, "read_key", [&](RedisKeyOperations& ops) {
    // Bounded reading is an optional interface of the operations object. Where it is missing, the
    // ordinary read is used and `truncated` keeps its initial value.
    auto* bounded = dynamic_cast<RedisBoundedKeyRead*>(&ops);
    if (bounded == nullptr) {
      auto [type, value] = ops.read_key(db, key);
      out.key_type = std::move(type);
      out.value = std::move(value);
      return Json();
    }
    RedisBoundedKeyRead::Reading r = bounded->read_key_bounded(db, key, ceiling);
    out.key_type = std::move(r.type);
    out.value = std::move(r.value);
    out.truncated = r.truncated;
    return Json();
  });
  return out;
}

// ---- MongoToolAdapter ----

std::string mongo_collection_ref(const std::string& collection) {
  // Only a name of ASCII letters, digits and underscores that does not start with a digit can
  // follow "db." directly. "orders" gives db.orders; "my-logs", "2024" and the empty name go
  // through getCollection, where the JSON dump quotes and escapes them so that a quote inside the
  // name cannot end the string.
  bool plain = !collection.empty() && !(collection.front() >= '0' && collection.front() <= '9');
  for (char c : collection) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) plain = false;
  }
  if (plain) return "db." + collection;
  return "db.getCollection(" + Json(collection).dump() + ")";
}

namespace {

std::string compact_json_or_empty(const Json& value) {
  try {
    return value.dump();
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace

std::string mongo_sample_text(const std::string& collection, std::uint32_t size,
                              std::optional<std::uint64_t> max_time_ms) {
  // For "orders", size 5 and a limit of 1000 ms the text is db.orders.aggregate([{$sample: {size:
  // 5}}], {maxTimeMS: 1000}). Without a time limit the options argument is left out.
  std::string text = mongo_collection_ref(collection) + ".aggregate([{$sample: {size: " + std::to_string(size) + "}}]";
  if (max_time_ms) text += ", {maxTimeMS: " + std::to_string(*max_time_ms) + "}";
  return text + ")";
}

std::string mongo_find_text(const std::string& collection, const Json& filter, const std::optional<Json>& projection,
                            std::uint32_t limit, std::optional<std::uint64_t> max_time_ms) {
  // The projection is the second argument of find, so it is added only when present. The limit and
  // time limit follow as cursor calls, as in db.orders.find({"a":1}).limit(10).maxTimeMS(1000).
  std::string args = compact_json_or_empty(filter);
  if (projection) args += ", " + compact_json_or_empty(*projection);
  std::string text = mongo_collection_ref(collection) + ".find(" + args + ").limit(" + std::to_string(limit) + ")";
  if (max_time_ms) text += ".maxTimeMS(" + std::to_string(*max_time_ms) + ")";
  return text;
}

std::vector<Json> rows_to_documents(const QueryResult& result) {
  std::vector<Json> out;
  out.reserve(result.rows.size());
  for (const ResultRow& row : result.rows) {
    // A result with a single column is taken to hold the document itself, so its cell is passed on
    // unwrapped. Wider rows are rebuilt as objects from the column names, and cells without a
    // matching column are left out.
    if (result.columns.size() == 1 && row.size() == 1) {
      out.push_back(row.front());
      continue;
    }
    Json doc = Json::object();
    for (std::size_t i = 0; i < result.columns.size() && i < row.size(); ++i) {
      doc[result.columns[i].name] = row[i];  // a repeated name keeps its first place, the later value
    }
    out.push_back(std::move(doc));
  }
  return out;
}

MongoToolAdapter::MongoToolAdapter(std::shared_ptr<const AppServices> services, std::optional<std::uint64_t> max_time_ms)
    : services_(std::move(services)), max_time_ms_(max_time_ms) {}

namespace {

// On the database the call names, through the lease the query service takes for it.
QueryResult run_shell_text(const AppServices& services, const std::string& connection_id,
                           const std::optional<std::string>& database, const std::string& text) {
  const NamedDatabase on = NamedDatabase::for_statements(services, connection_id, database.value_or(""));
  return services.database->run_statement(on.id, text, ExecuteOptions{});
}

}  // namespace

std::vector<std::string> MongoToolAdapter::collection_names(const std::string& connection_id,
                                                            const std::optional<std::string>& database) const {
  QueryResult result = run_shell_text(*services_, connection_id, database, "show collections");
  // The column called "name" is looked up once for the whole result. Rows too short to reach it,
  // or results without it, fall back to the first cell.
  std::optional<std::size_t> name_column;
  for (std::size_t i = 0; i < result.columns.size(); ++i) {
    if (result.columns[i].name == "name") {
      name_column = i;
      break;
    }
  }
  std::vector<std::string> out;
  for (const ResultRow& row : result.rows) {
    if (row.empty()) continue;
    const Json& cell = (name_column && *name_column < row.size()) ? row[*name_column] : row.front();
    if (cell.is_null()) continue;
    std::string name = cell.is_string() ? cell.get<std::string>() : compact_json_or_empty(cell);
    // Only the prefix with its dot marks a system collection: "system.views" is dropped, "systems"
    // is kept.
    if (name.rfind("system.", 0) == 0) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<Json> MongoToolAdapter::sample_collection(const std::string& connection_id,
                                                      const std::optional<std::string>& database,
                                                      const std::string& collection, std::uint32_t size) const {
  return rows_to_documents(
      run_shell_text(*services_, connection_id, database, mongo_sample_text(collection, size, max_time_ms_)));
}

std::vector<Json> MongoToolAdapter::find_in_collection(const std::string& connection_id,
                                                       const std::optional<std::string>& database,
                                                       const std::string& collection, const Json& filter,
                                                       const std::optional<Json>& projection, std::uint32_t limit) const {
  return rows_to_documents(run_shell_text(*services_, connection_id, database,
                                          mongo_find_text(collection, filter, projection, limit, max_time_ms_)));
}

}  // namespace qv::assistant
