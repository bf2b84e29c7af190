#include "providers/database/sqlite/provider/query.hpp"

#include <sqlite3.h>

#include <charconv>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "providers/database/common/row_keys.hpp"
#include "providers/database/sqlite/provider/helpers.hpp"

namespace qv::sqlite {

namespace {

enum class Stage : std::uint8_t { Prepare, Bind, Fetch };

// A failed run inside the connection lock; turned into the AppError of the run at its edge.
struct RunFailure {
  std::string driver_text;
  bool interrupted = false;
  Stage stage = Stage::Fetch;
  int statement = 1;  // 1-based position in the text
};

bool is_interrupt(int rc) { return (rc & 0xff) == SQLITE_INTERRUPT; }

RunFailure failure(sqlite3* db, int rc, Stage stage, int statement) {
  return RunFailure{error_text(db), is_interrupt(rc), stage, statement};
}

// Prepares the next statement from `pos` on, skipping empty ones; null when only blanks remain.
StmtPtr prepare_next(sqlite3* db, std::string_view sql, std::size_t& pos, int statement) {
  // SQLite stops reading at a NUL byte, which would drop whatever follows it unseen.
  if (pos == 0 && sql.find('\0') != std::string_view::npos) {
    throw RunFailure{"the statement text holds a NUL byte", false, Stage::Prepare, statement};
  }
  while (pos < sql.size()) {
    std::size_t left = sql.size() - pos;
    if (left > static_cast<std::size_t>(INT_MAX)) {
      throw RunFailure{"statement text too long", false, Stage::Prepare, statement};
    }
    sqlite3_stmt* raw = nullptr;
    const char* start = sql.data() + pos;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, start, static_cast<int>(left), &raw, &tail);
    StmtPtr stmt(raw);
    if (rc != SQLITE_OK) {
      std::string text = error_text(db);
      int offset = sqlite3_error_offset(db);
      if (offset >= 0) {
        text = fmt::format("{} in {} at offset {}", text, sql, pos + static_cast<std::size_t>(offset));
      }
      throw RunFailure{std::move(text), is_interrupt(rc), Stage::Prepare, statement};
    }
    std::size_t next = tail != nullptr ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
    if (next <= pos) next = sql.size();
    pos = next;
    if (stmt) return stmt;
  }
  return nullptr;
}

void bind_values(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SqlValue>& values,
                 int statement) {
  int needed = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(needed) != values.size()) {
    throw RunFailure{fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                 values.size(), needed),
                     false, Stage::Bind, statement};
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    // The values outlive the statement, so SQLite need not copy them.
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, index, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, index, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            return sqlite3_bind_blob64(stmt, index, v.data.data(), v.data.size(), SQLITE_STATIC);
          }
        },
        values[i]);
    if (rc != SQLITE_OK) throw failure(db, rc, Stage::Bind, statement);
  }
}

Json cell_value(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: {
      char buffer[24];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, sqlite3_column_int64(stmt, col));
      (void)ec;
      return Json(std::string(buffer, end));
    }
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt, col);
      if (!std::isfinite(d)) return Json(nullptr);
      return Json(d);
    }
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      int size = sqlite3_column_bytes(stmt, col);
      if (text == nullptr) return Json(std::string());
      return Json(repair_utf8(text, static_cast<std::size_t>(size)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, col));
      int size = sqlite3_column_bytes(stmt, col);
      return Json(base64_encode(data, static_cast<std::size_t>(size)));
    }
    default:
      return Json(nullptr);
  }
}

ResultRow read_row(sqlite3_stmt* stmt, int columns) {
  ResultRow row;
  row.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) row.push_back(cell_value(stmt, c));
  return row;
}

bool is_key_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "id") return true;
  return lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "_id") == 0;
}

std::vector<ColumnDescriptor> describe_columns(sqlite3_stmt* stmt) {
  int count = sqlite3_column_count(stmt);
  std::vector<ColumnDescriptor> columns;
  columns.reserve(static_cast<std::size_t>(count));
  for (int c = 0; c < count; ++c) {
    ColumnDescriptor d;
    const char* name = sqlite3_column_name(stmt, c);
    d.name = name != nullptr ? name : "";
    const char* declared = sqlite3_column_decltype(stmt, c);
    d.type = declared != nullptr ? declared : "VARIANT";
    auto entry = column_kind_for_declared_type(d.type);
    d.kind = ColumnType{false, entry ? entry->kind : PrimitiveKind::String};
    d.editability = Editability::Native;
    d.nullable = true;
    d.primary_key = is_key_name(d.name);
    columns.push_back(std::move(d));
  }
  return columns;
}

// Steps to the end; keeps the rows when asked to.
void step_all(sqlite3* db, sqlite3_stmt* stmt, std::vector<ResultRow>* rows, int statement) {
  int columns = sqlite3_column_count(stmt);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      if (rows != nullptr) rows->push_back(read_row(stmt, columns));
      continue;
    }
    if (rc == SQLITE_DONE) return;
    throw failure(db, rc, Stage::Fetch, statement);
  }
}

const std::vector<SqlValue> kNoValues;

// A text of several statements takes no parameters: which statement a value belongs to would
// be a guess.
void check_multi_params(bool multi, const std::vector<SqlValue>& values) {
  if (multi && !values.empty()) {
    throw RunFailure{"parameters can only be bound to a text of one statement; this text holds several",
                     false, Stage::Bind, 1};
  }
}

RunFailure cancelled_failure(int statement) {
  return RunFailure{"interrupted", true, Stage::Fetch, statement};
}

QueryResult read_text(sqlite3* db, std::string_view sql, const std::vector<SqlValue>& values,
                      const ArmedRun* armed) {
  std::size_t pos = 0;
  int statement = 1;
  StmtPtr stmt = prepare_next(db, sql, pos, statement);
  if (!stmt) return make_query_result({}, {});
  bool multi = !is_blank_sql(sql.substr(pos));
  check_multi_params(multi, values);
  std::optional<QueryResult> last;
  while (stmt) {
    if (armed != nullptr && armed->cancel_requested()) throw cancelled_failure(statement);
    bind_values(db, stmt.get(), multi ? kNoValues : values, statement);
    if (sqlite3_column_count(stmt.get()) > 0) {
      std::vector<ResultRow> rows;
      step_all(db, stmt.get(), &rows, statement);
      last = make_query_result(describe_columns(stmt.get()), std::move(rows));
    } else {
      step_all(db, stmt.get(), nullptr, statement);
    }
    stmt.reset();
    ++statement;
    stmt = prepare_next(db, sql, pos, statement);
  }
  return last ? std::move(*last) : make_query_result({}, {});
}

std::uint64_t write_text(sqlite3* db, std::string_view sql, const std::vector<SqlValue>& values,
                         const ArmedRun* armed) {
  std::size_t pos = 0;
  int statement = 1;
  StmtPtr stmt = prepare_next(db, sql, pos, statement);
  if (!stmt) return 0;
  bool multi = !is_blank_sql(sql.substr(pos));
  check_multi_params(multi, values);
  std::uint64_t changed = 0;
  while (stmt) {
    if (armed != nullptr && armed->cancel_requested()) throw cancelled_failure(statement);
    bind_values(db, stmt.get(), multi ? kNoValues : values, statement);
    sqlite3_int64 before = sqlite3_total_changes64(db);
    // Rows a write returns (RETURNING, row-returning PRAGMAs) are read and dropped: the change is
    // applied only once the statement has run to its end.
    step_all(db, stmt.get(), nullptr, statement);
    // sqlite3_changes keeps the previous count across statements that change no rows (DDL).
    if (sqlite3_total_changes64(db) != before) {
      changed += static_cast<std::uint64_t>(sqlite3_changes64(db));
    }
    stmt.reset();
    ++statement;
    stmt = prepare_next(db, sql, pos, statement);
  }
  return changed;
}

AppError run_error(ErrorCode code, bool write, const RunFailure& f) {
  std::string_view context;
  if (write) {
    context = "Failed to execute update";
  } else if (f.stage == Stage::Prepare) {
    context = "Failed to prepare query";
  } else if (f.stage == Stage::Bind) {
    context = "Failed to execute query";
  } else {
    context = "Failed to fetch row";
  }
  std::string message = fmt::format("{}: {}", context, f.driver_text);
  if (f.statement > 1) {
    message += fmt::format(" (statement {} of the text; the statements before it have run)", f.statement);
  }
  return make_app_error(code, std::move(message));
}

// Runs the body with the connection locked and, with a ticket, armed; maps the outcome.
template <typename Body>
auto run_locked(const SqliteHandle& handle, RunTicket* ticket, bool write, Body&& body) {
  ErrorCode code = write ? ErrorCode::QUERY_004 : ErrorCode::QUERY_001;
  ConnectionGuard guard(handle);
  std::optional<ArmedRun> armed;
  if (ticket != nullptr) armed.emplace(*ticket, guard.db());
  try {
    auto result = body(guard.db(), armed ? &*armed : nullptr);
    if (armed) armed->publish(RunResultKind::Completed);
    return result;
  } catch (const RunFailure& f) {
    if (armed) armed->publish(f.interrupted ? RunResultKind::Cancelled : RunResultKind::Failed);
    if (armed && f.interrupted) throw make_app_error(ErrorCode::QUERY_002, "Query cancelled");
    throw run_error(code, write, f);
  } catch (const AppError&) {
    if (armed) armed->publish(RunResultKind::Failed);
    throw;
  } catch (const std::exception& e) {
    if (armed) armed->publish(RunResultKind::Failed);
    throw make_app_error(code, fmt::format("Query task failed: {}", e.what()));
  }
}

}  // namespace

std::vector<SqlValue> to_sqlite_values(const std::vector<BindValue>& params) {
  std::vector<SqlValue> values;
  values.reserve(params.size());
  for (const BindValue& p : params) {
    const BindValue::Variant& v = p.value;
    if (std::holds_alternative<std::monostate>(v)) {
      values.emplace_back(std::monostate{});
    } else if (const bool* b = std::get_if<bool>(&v)) {
      values.emplace_back(std::int64_t{*b ? 1 : 0});
    } else if (const std::int32_t* i32 = std::get_if<std::int32_t>(&v)) {
      values.emplace_back(std::int64_t{*i32});
    } else if (const std::int64_t* i64 = std::get_if<std::int64_t>(&v)) {
      values.emplace_back(*i64);
    } else if (const float* f = std::get_if<float>(&v)) {
      values.emplace_back(static_cast<double>(*f));
    } else if (const double* d = std::get_if<double>(&v)) {
      values.emplace_back(*d);
    } else if (const std::string* s = std::get_if<std::string>(&v)) {
      values.emplace_back(*s);
    } else if (const BindDecimal* dec = std::get_if<BindDecimal>(&v)) {
      values.emplace_back(dec->text);
    } else if (const BindBytes* bytes = std::get_if<BindBytes>(&v)) {
      values.emplace_back(SqlBlob{bytes->data});
    } else if (const BindUuid* uuid = std::get_if<BindUuid>(&v)) {
      values.emplace_back(uuid->text);
    } else if (const BindJson* json = std::get_if<BindJson>(&v)) {
      values.emplace_back(json->value.dump());
    } else {
      throw unsupported_param_kind_error("SQLite", param_kind_of(p));
    }
  }
  return values;
}

QueryResult make_query_result(std::vector<ColumnDescriptor> columns, std::vector<ResultRow> rows) {
  QueryResult result;
  result.contract_version = 1;
  result.row_keys = build_row_keys(rows, 0, columns);
  result.total_rows = rows.size();
  result.page_size = rows.size();
  result.rows_in_page = 0;
  result.page = 0;
  result.kind = StatementKind::Unknown;
  result.is_read_only = false;
  result.columns = std::move(columns);
  result.rows = std::move(rows);
  return result;
}

QueryResult read_statement(const SqliteHandle& handle, std::string_view sql,
                           const std::vector<SqlValue>& values, RunTicket* ticket) {
  return run_locked(handle, ticket, false, [&](sqlite3* db, const ArmedRun* armed) {
    return read_text(db, sql, values, armed);
  });
}

std::uint64_t write_statement(const SqliteHandle& handle, std::string_view sql,
                              const std::vector<SqlValue>& values, RunTicket* ticket) {
  return run_locked(handle, ticket, true, [&](sqlite3* db, const ArmedRun* armed) {
    return write_text(db, sql, values, armed);
  });
}

namespace {

// One statement only: the run is refused before anything executes when more follows.
StmtPtr prepare_single(sqlite3* db, std::string_view sql, std::string_view what) {
  std::size_t pos = 0;
  StmtPtr stmt = prepare_next(db, sql, pos, 1);
  if (!stmt) throw RunFailure{"the text holds no statement", false, Stage::Prepare, 1};
  if (!is_blank_sql(sql.substr(pos))) {
    throw RunFailure{fmt::format("{} takes one statement; the text holds more than one", what),
                     false, Stage::Prepare, 1};
  }
  return stmt;
}

enum class StreamEnd : std::uint8_t { Completed, ReceiverGone };

// A batch of a streamed read. Its rows carry no keys: the stream's reader numbers the rows
// across the batches.
QueryResult make_stream_batch(const std::vector<ColumnDescriptor>& columns, std::vector<ResultRow> rows) {
  QueryResult result;
  result.total_rows = rows.size();
  result.page_size = rows.size();
  result.rows_in_page = 0;
  result.page = 0;
  result.columns = columns;
  result.rows = std::move(rows);
  return result;
}

StreamEnd stream_body(sqlite3* db, std::string_view sql, const std::vector<SqlValue>& values,
                      std::size_t chunk_size, StreamChannel& channel, const ArmedRun* armed) {
  StmtPtr stmt = prepare_single(db, sql, "a streamed read");
  if (armed != nullptr && armed->cancel_requested()) throw cancelled_failure(1);
  std::vector<ColumnDescriptor> columns = describe_columns(stmt.get());
  bind_values(db, stmt.get(), values, 1);
  int count = sqlite3_column_count(stmt.get());
  std::size_t batch_index = 0;
  std::size_t target = batch_target(chunk_size, batch_index);
  std::vector<ResultRow> rows;
  rows.reserve(target);
  for (;;) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw failure(db, rc, Stage::Fetch, 1);
    rows.push_back(read_row(stmt.get(), count));
    if (rows.size() >= target) {
      StreamMessage message;
      message.batch = make_stream_batch(columns, std::move(rows));
      if (!channel.send(std::move(message))) return StreamEnd::ReceiverGone;
      target = batch_target(chunk_size, ++batch_index);
      rows = std::vector<ResultRow>();
      rows.reserve(target);
    }
  }
  StreamMessage last;
  last.batch = make_stream_batch(columns, std::move(rows));
  channel.send(std::move(last));  // a consumer gone by now changes nothing: the run completed
  return StreamEnd::Completed;
}

}  // namespace

void stream_rows(const SqliteHandle& handle, std::string_view sql,
                 const std::vector<SqlValue>& values, std::size_t chunk_size,
                 StreamChannel& channel, RunTicket* ticket) noexcept {
  std::optional<AppError> error;
  try {
    ConnectionGuard guard(handle);
    std::optional<ArmedRun> armed;
    try {
      if (ticket != nullptr) armed.emplace(*ticket, guard.db());
    } catch (const AppError& e) {
      error = e;
    }
    if (!error) {
      RunResultKind outcome = RunResultKind::Completed;
      try {
        StreamEnd end = stream_body(guard.db(), sql, values, chunk_size, channel, armed ? &*armed : nullptr);
        if (end == StreamEnd::ReceiverGone) {
          outcome = RunResultKind::Cancelled;
          error = make_app_error(ErrorCode::QUERY_002, "Query cancelled");
        }
      } catch (const RunFailure& f) {
        if (f.interrupted && armed) {
          outcome = RunResultKind::Cancelled;
          error = make_app_error(ErrorCode::QUERY_002, "Query cancelled");
        } else {
          outcome = RunResultKind::Failed;
          error = run_error(ErrorCode::QUERY_001, false, f);
        }
      } catch (const std::exception& e) {
        outcome = RunResultKind::Failed;
        error = make_app_error(ErrorCode::QUERY_001, fmt::format("Query task join error: {}", e.what()));
      }
      if (armed) armed->publish(outcome);
    }
  } catch (const AppError& e) {
    error = e;
  } catch (const std::exception& e) {
    error = make_app_error(ErrorCode::QUERY_001, fmt::format("Query task join error: {}", e.what()));
  }
  if (error) {
    try {
      StreamMessage message;
      message.error = std::move(*error);
      channel.send(std::move(message));
    } catch (...) {
      // Nothing more can be reported; the closed channel ends the stream.
    }
  }
}

namespace {

struct DeadlineData {
  std::chrono::steady_clock::time_point deadline;
  bool timed_out = false;
};

int deadline_progress_handler(void* data) {
  auto* d = static_cast<DeadlineData*>(data);
  if (std::chrono::steady_clock::now() >= d->deadline) {
    d->timed_out = true;
    return 1;
  }
  return 0;
}

// query_only stops writes to the files, but not ATTACH, DETACH, transaction statements or
// setting PRAGMAs, which would open other files, end the user's transaction or change the
// shared connection's settings.
// A PRAGMA with an argument changes a connection setting unless it is one of these lookups;
// such a setting would outlive the read-only run on the shared connection.
bool is_lookup_pragma(const char* name) {
  static constexpr const char* kLookups[] = {
      "table_info", "table_xinfo", "index_list", "index_info", "index_xinfo", "foreign_key_list",
      "foreign_key_check", "integrity_check", "quick_check", "table_list", "function_list",
      "pragma_list", "module_list", "collation_list", "database_list", "compile_options"};
  if (name == nullptr) return false;
  for (const char* lookup : kLookups) {
    if (sqlite3_stricmp(name, lookup) == 0) return true;
  }
  return false;
}

int read_only_authorizer(void*, int action, const char* arg1, const char* arg2, const char*,
                         const char*) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      return arg2 == nullptr || is_lookup_pragma(arg1) ? SQLITE_OK : SQLITE_DENY;
    default:
      return SQLITE_OK;
  }
}

std::optional<std::string> exec_batch(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
  std::string text = message != nullptr ? message : error_text(db);
  sqlite3_free(message);
  return text;
}

}  // namespace

QueryResult read_only_statement(const SqliteHandle& handle, std::string_view sql,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  ConnectionGuard guard(handle);
  sqlite3* db = guard.db();
  if (auto e = exec_batch(db, "PRAGMA query_only = 1")) {
    throw make_app_error(ErrorCode::QUERY_001, "Could not enter read-only mode: " + *e);
  }
  DeadlineData data;
  if (deadline) {
    data.deadline = *deadline;
    sqlite3_progress_handler(db, 1000, deadline_progress_handler, &data);
  } else {
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
  }
  sqlite3_set_authorizer(db, read_only_authorizer, nullptr);
  std::optional<QueryResult> result;
  std::optional<AppError> run_failure;
  try {
    StmtPtr stmt = prepare_single(db, sql, "a read-only run");
    // Refused before it runs: query_only alone lets VACUUM INTO create its target file.
    if (sqlite3_stmt_readonly(stmt.get()) == 0) {
      throw RunFailure{"a read-only run refuses statements that write", false, Stage::Prepare, 1};
    }
    bind_values(db, stmt.get(), kNoValues, 1);
    std::vector<ResultRow> rows;
    step_all(db, stmt.get(), &rows, 1);
    result = make_query_result(describe_columns(stmt.get()), std::move(rows));
  } catch (const RunFailure& f) {
    run_failure = run_error(ErrorCode::QUERY_001, false, f);
  } catch (const std::exception& e) {
    run_failure = make_app_error(ErrorCode::QUERY_001, fmt::format("Query task failed: {}", e.what()));
  }
  sqlite3_set_authorizer(db, nullptr, nullptr);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  std::optional<std::string> off_error = exec_batch(db, "PRAGMA query_only = 0");
  if (data.timed_out) throw app_error_from_code(ErrorCode::QUERY_006);
  if (run_failure) throw *run_failure;
  if (off_error) throw make_app_error(ErrorCode::QUERY_001, "Could not leave read-only mode: " + *off_error);
  return std::move(*result);
}

}  // namespace qv::sqlite
