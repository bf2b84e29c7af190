/*
 * Reads, adds, searches and deletes query history rows in the application's SQLite database, and
 * converts them to and from JSON. Each listing prepares kColumns plus its own condition, and
 * read_records steps through the result, with map_history_row turning rows into records and a byte
 * budget deciding where to stop. Deletions run in a transaction and report how many rows went.
 * add_entry stores through insert_history_entry and then shapes the answer to the request. Bad
 * input and unreadable rows surface as exceptions, not as partial results.
 */
#include "services/history/history_service.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>

#include "domain/connections/host_key_prompt.hpp"
#include "repositories/store/app_database.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_text.hpp"
#include "support/sqlite/sqlite.hpp"
#include "support/text/unicode.hpp"
#include "support/time.hpp"

namespace qv {

namespace {

// map_history_row reads these columns by position, so a change of order here must be made there
// too. The trailing blank lets callers append WHERE or ORDER BY directly.
constexpr const char* kColumns =
    "SELECT id, connection_id, sql, status, duration_ms, error_message, rows_affected, executed_at, "
    "origin_channel, origin_client, origin_tool, origin_approval FROM history ";

// SQLite can store a value of another type than the column declares, so the readers below check
// the type of each value and fail here rather than accept SQLite's silent conversion.
[[noreturn]] void column_error(const Statement& st, int col) {
  throw make_app_error(ErrorCode::SYS_004,
                       fmt::format("Invalid column type at index: {}, name: {}", col, st.column_name(col)));
}

std::string req_text(const Statement& st, int col) {
  if (st.column_type(col) != SqliteType::Text) column_error(st, col);
  return st.column_text(col);
}

std::optional<std::string> opt_text(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return req_text(st, col);
}

std::int64_t req_int(const Statement& st, int col) {
  if (st.column_type(col) != SqliteType::Integer) column_error(st, col);
  return st.column_int(col);
}

std::optional<std::int64_t> opt_int(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return req_int(st, col);
}

// A text that is none of the three counts as Error, so a row with an unfamiliar status can still
// be listed. The request reader is stricter and rejects such a text.
HistoryStatus status_from_text(const std::string& s) {
  if (s == "success") return HistoryStatus::Success;
  if (s == "cancelled") return HistoryStatus::Cancelled;
  if (s == "timeout") return HistoryStatus::Timeout;
  return HistoryStatus::Error;
}

HistoryRecord map_history_row(const Statement& st) {
  HistoryRecord r;
  r.id = opt_int(st, 0);
  r.connection_id = req_text(st, 1);
  r.sql = req_text(st, 2);
  r.status = status_from_text(req_text(st, 3));
  r.duration_ms = req_int(st, 4);
  r.error_message = opt_text(st, 5);
  r.rows_affected = opt_int(st, 6);
  auto t = parse_time_text(req_text(st, 7));
  if (!t) throw make_app_error(ErrorCode::SYS_004, "Conversion error from type Text at index: 7");
  r.executed_at = *t;
  auto channel = opt_text(st, 8);
  auto client = opt_text(st, 9);
  auto tool = opt_text(st, 10);
  auto approval = opt_text(st, 11);
  // The channel decides whether there is an origin at all: without it the client, tool and
  // approval are dropped. With it, a null client or tool becomes an empty text, while a null
  // approval stays absent.
  if (channel) r.origin = HistoryOrigin{*channel, client.value_or(""), tool.value_or(""), approval};
  return r;
}

// SQLite integers are signed 64-bit, and a negative LIMIT means no limit. A plain cast of a larger
// value would turn negative and list everything, so it is refused instead.
std::int64_t bindable_limit(std::uint64_t limit) {
  if (limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw make_app_error(ErrorCode::SYS_004, "number too large to fit in target type");
  }
  return static_cast<std::int64_t>(limit);
}

// "+7" and "-3" are numbers; blanks, other signs and anything out of range are not.
std::optional<std::int64_t> parse_history_id(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::uint64_t n = 0;
  // The negative range reaches one further than the positive one: the largest magnitude is
  // 9223372036854775808 after "-", and 9223372036854775807 otherwise.
  const std::uint64_t max = negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                     : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(text[i] - '0');
    // Tests for overflow before multiplying. For a positive id with n = 922337203685477580, the
    // digit 7 gives (max - 7) / 10 = 922337203685477580 and passes; the digit 8 gives
    // 922337203685477579, which n exceeds, so the text is refused.
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // The smallest value is returned by name because its magnitude does not fit in a signed 64-bit
  // integer and so cannot be cast first and negated after.
  if (negative) return n == max ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

// A missing key and an explicit null both mean no value; anything else must be readable as an
// integer.
std::optional<std::int64_t> read_opt_i64(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return read_json_i64(*it);
}

std::string required_string(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) throw JsonReadError(fmt::format("missing field `{}`", key));
  return read_json_string(*it);
}

// About what a listed entry's JSON text takes in its answer: its texts escaped, and its keys,
// figures and time around them.
std::uint64_t listed_entry_bytes(const HistoryRecord& r) {
  std::uint64_t bytes = 128 + json::string_size(r.sql) + json::string_size(r.connection_id);
  if (r.error_message) bytes += json::string_size(*r.error_message);
  if (r.origin) {
    bytes += 64 + json::string_size(r.origin->channel) + json::string_size(r.origin->client) +
             json::string_size(r.origin->tool);
    if (r.origin->approval) bytes += json::string_size(*r.origin->approval);
  }
  return bytes;
}

// The statement's records in order, the first `skip` passed over, each kept (those `keep`
// takes, when given) while their text in the answer stays under `max_bytes` (0: no bound):
// reading stops at the first record past them.
std::vector<HistoryRecord> read_records(Statement& st, std::uint64_t max_bytes, std::uint64_t skip,
                                        const std::function<bool(const HistoryRecord&)>* keep) {
  std::vector<HistoryRecord> out;
  std::uint64_t bytes = 0;
  for (std::uint64_t i = 0; st.step(); ++i) {
    // Skipped rows are stepped over without being mapped, so they use none of the byte budget and
    // a malformed one among them raises no error.
    if (i < skip) continue;
    HistoryRecord r = map_history_row(st);
    // The filter runs before the size is added, so rows it turns down cost nothing. They have been
    // mapped already, so a malformed row throws even if it would not have matched.
    if (keep != nullptr && !(*keep)(r)) continue;
    bytes += listed_entry_bytes(r);
    // The record that crosses the bound is left out and ends the reading, even if a later, smaller
    // one would fit. With a bound of 1000 and records of 400 each, two are kept at 800 and the
    // third, at 1200, stops the loop. A first record larger than the bound gives an empty list.
    if (max_bytes != 0 && bytes > max_bytes) break;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Json history_entry_json(const HistoryRecord& r) {
  Json j = Json::object();
  // A record without a row id gets a fresh UUID on each call, so converting it twice gives two
  // different ids, and delete_entry cannot find it by such an id.
  j["id"] = r.id ? std::to_string(*r.id) : new_uuid_v4();
  j["connectionId"] = r.connection_id;
  // The rows read here hold no database name; add_entry overwrites this with the name from its
  // request.
  j["database"] = "";
  j["query"] = r.sql;
  j["executedAt"] = format_rfc3339_offset(r.executed_at);
  if (r.rows_affected) j["rowCount"] = *r.rows_affected;
  j["executionTime"] = r.duration_ms;
  j["status"] = history_status_text(r.status);
  if (r.error_message) j["error"] = *r.error_message;
  if (r.origin) {
    Json o = Json::object();
    o["channel"] = r.origin->channel;
    o["client"] = r.origin->client;
    o["tool"] = r.origin->tool;
    if (r.origin->approval) o["approval"] = *r.origin->approval;
    j["origin"] = std::move(o);
  }
  return j;
}

Json to_json(const HistoryStatistics& s) {
  const double average = s.avg_duration.value_or(0.0);
  Json j = Json::object();
  j["totalQueries"] = s.total;
  j["successfulQueries"] = s.success;
  j["failedQueries"] = s.error;
  j["averageExecutionTime"] = average;
  // The total is worked out from the average, not summed separately: durations 10, 20 and 30
  // average 20.0, and 3 times that gives 60.0. With no average both figures are 0.
  j["totalExecutionTime"] = static_cast<double>(s.total) * average;
  return j;
}

HistoryCreateRequest JsonReader<HistoryCreateRequest>::read(const Json& v) {
  if (!v.is_object()) throw_invalid_type(v, "struct HistoryCreateRequest");
  HistoryCreateRequest r;
  r.connection_id = required_string(v, "connectionId");
  r.database = required_string(v, "database");
  r.query = required_string(v, "query");
  r.execution_time = read_opt_i64(v, "executionTime");
  r.row_count = read_opt_i64(v, "rowCount");
  // A missing status keeps the request's default. Unlike "error" below, a null is not taken as
  // missing but goes to read_json_string as it is. The four texts are matched exactly, so
  // "Success" is an unknown variant.
  if (auto it = v.find("status"); it != v.end()) {
    const std::string s = read_json_string(*it);
    if (s == "success") r.status = HistoryStatus::Success;
    else if (s == "error") r.status = HistoryStatus::Error;
    else if (s == "cancelled") r.status = HistoryStatus::Cancelled;
    else if (s == "timeout") r.status = HistoryStatus::Timeout;
    else throw JsonReadError(fmt::format("unknown variant `{}`, expected one of `success`, `error`, `cancelled`, `timeout`", s));
  }
  if (auto it = v.find("error"); it != v.end() && !it->is_null()) r.error = read_json_string(*it);
  return r;
}

std::optional<HistoryRecord> HistoryService::get(std::int64_t id) {
  return db_->with_connection([&](SqliteConnection& c) -> std::optional<HistoryRecord> {
    auto st = c.prepare(std::string(kColumns) + "WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return map_history_row(st);
  });
}

// Returns 1 when the row existed and 0 when it did not. The count is read inside the transaction,
// right after the DELETE on the same connection, so it belongs to that statement.
std::int64_t HistoryService::remove(std::int64_t id) {
  return db_->transaction([&](SqliteConnection& c) {
    auto st = c.prepare("DELETE FROM history WHERE id = ?1");
    st.bind(1, id);
    st.run();
    return c.changes();
  });
}

// The limit goes into the SQL while skip is applied to the rows that come back, so skipped rows
// count towards the limit: a limit of 50 with a skip of 20 yields at most 30 records. To page
// forward, the caller has to raise both.
std::vector<HistoryRecord> HistoryService::list_by_connection(const std::string& connection_id, std::uint64_t limit,
                                                              std::uint64_t max_bytes, std::uint64_t skip) {
  const std::int64_t n = bindable_limit(limit);
  return db_->with_connection([&](SqliteConnection& c) {
    auto st = c.prepare(std::string(kColumns) + "WHERE connection_id = ?1 ORDER BY executed_at DESC LIMIT ?2");
    st.bind(1, connection_id);
    st.bind(2, n);
    return read_records(st, max_bytes, skip, nullptr);
  });
}

std::vector<HistoryRecord> HistoryService::list_recent(std::uint64_t limit, std::uint64_t max_bytes) {
  const std::int64_t n = bindable_limit(limit);
  return db_->with_connection([&](SqliteConnection& c) {
    auto st = c.prepare(std::string(kColumns) + "ORDER BY executed_at DESC LIMIT ?1");
    st.bind(1, n);
    return read_records(st, max_bytes, 0, nullptr);
  });
}

std::int64_t HistoryService::clear_by_connection(const std::string& connection_id) {
  return db_->transaction([&](SqliteConnection& c) {
    auto st = c.prepare("DELETE FROM history WHERE connection_id = ?1");
    st.bind(1, connection_id);
    st.run();
    return c.changes();
  });
}

HistoryStatistics HistoryService::statistics(const std::optional<std::string>& connection_id) {
  return db_->with_connection([&](SqliteConnection& c) {
    // SUM over no rows is NULL, hence the COALESCE to 0; AVG is left as NULL so that an empty
    // history has no average. Cancelled and timed-out entries count in the total and the average
    // but in neither of the other two figures, so success and error need not add up to the total.
    std::string sql =
        "SELECT COUNT(*) as total, COALESCE(SUM(CASE WHEN status = 'success' THEN 1 ELSE 0 END), 0) as success, "
        "COALESCE(SUM(CASE WHEN status = 'error' THEN 1 ELSE 0 END), 0) as error, AVG(duration_ms) as avg_duration "
        "FROM history";
    // The condition and its binding must go together: ?1 exists in the statement only when a
    // connection was given.
    if (connection_id) sql += " WHERE connection_id = ?1";
    auto st = c.prepare(sql);
    if (connection_id) st.bind(1, *connection_id);
    HistoryStatistics s;
    if (!st.step()) return s;
    s.total = st.column_int(0);
    s.success = st.column_int(1);
    s.error = st.column_int(2);
    if (!st.is_null(3)) s.avg_duration = st.column_double(3);
    return s;
  });
}

Json HistoryService::add_entry(const HistoryCreateRequest& request) {
  HistoryRecord r = new_history_entry(request.connection_id, request.query);
  r.status = request.status;
  // A request without an execution time is stored as 0, since the record's duration is not
  // optional. Later listings therefore show 0, while the answer built below leaves the figure out.
  r.duration_ms = request.execution_time.value_or(0);
  r.error_message = request.error;
  r.rows_affected = request.row_count;
  // Entries added through this call carry no origin, whatever new_history_entry put there.
  r.origin.reset();
  HistoryRecord stored = insert_history_entry(*db_, std::move(r));
  Json j = history_entry_json(stored);
  j["database"] = request.database;
  // The request's own figures, left out where it gave none.
  Json out = Json::object();
  // Copies the entry key by key, passing over the three optional figures and putting back those
  // the request gave: the row count and execution time after "executedAt", the error after
  // "status". A request with only a row count of 5 gets "rowCount" 5 and no "executionTime".
  for (auto& [key, value] : j.items()) {
    if (key == "rowCount" || key == "executionTime" || key == "error") continue;
    out[key] = value;
    if (key == "executedAt" && request.row_count) out["rowCount"] = *request.row_count;
    if (key == "executedAt" && request.execution_time) out["executionTime"] = *request.execution_time;
    if (key == "status" && request.error) out["error"] = *request.error;
  }
  return out;
}

// The limit bounds the rows examined, not the matches: with a limit of 100, the connection's
// newest 100 entries are searched and an older match is not found. The term is compared as plain
// text anywhere in the SQL, so "%" and "_" have no special meaning.
std::vector<HistoryRecord> HistoryService::search(const std::string& connection_id, const std::string& term,
                                                  std::int64_t limit, std::uint64_t max_bytes) {
  // A negative limit turns into a huge unsigned number in the cast, so bindable_limit rejects it:
  // -1 becomes 18446744073709551615 and raises SYS_004.
  const std::int64_t n = bindable_limit(static_cast<std::uint64_t>(limit));
  // Both sides are lowered the same way, so case does not matter. An empty term is found at
  // position 0 of any text and so matches every entry.
  const std::string needle = unicode_lower(term);
  const std::function<bool(const HistoryRecord&)> matches = [&needle](const HistoryRecord& r) {
    return unicode_lower(r.sql).find(needle) != std::string::npos;
  };
  return db_->with_connection([&](SqliteConnection& c) {
    auto st = c.prepare(std::string(kColumns) + "WHERE connection_id = ?1 ORDER BY executed_at DESC LIMIT ?2");
    st.bind(1, connection_id);
    st.bind(2, n);
    return read_records(st, max_bytes, 0, &matches);
  });
}

void HistoryService::delete_entry(const std::string& text) {
  auto id = parse_history_id(text);
  if (!id) throw make_app_error(ErrorCode::VALID_003, "Invalid history ID");
  if (!get(*id)) throw make_app_error(ErrorCode::RES_001, "History entry not found");
  // The lookup and the deletion are separate database calls, so the entry can vanish in between; a
  // count of 0 here means that happened, and the message differs from the one for an id that was
  // not there at first.
  if (remove(*id) == 0) throw make_app_error(ErrorCode::RES_001, "History entry not found or already deleted");
}

}  // namespace qv
