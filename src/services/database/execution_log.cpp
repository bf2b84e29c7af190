/*
 * Records a finished statement twice: as a log event sent through a sink and, when asked, as a row
 * in the SQLite history table. log_statement_outcome drives the path: it classifies and redacts
 * the statement, stores the row through record_history, then sends the log event. The sink is
 * shared by both signals and drops what it is given once closed. A failed history insert is
 * swallowed, so the log event still goes out.
 */
#include "services/database/execution_log.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "repositories/store/app_database.hpp"
#include "support/text/ascii.hpp"
#include "support/text/redact.hpp"

namespace qv {

// An empty callback, the constructor's default, makes the sink a silent no-op. The flag is tested
// once before the call, so close() does not interrupt a callback that has already started.
void DatabaseEventSink::send(const DatabaseEvent& event) const {
  if (closed() || !callback_) return;
  callback_(event);
}

std::shared_ptr<DatabaseEventSink> make_window_event_sink(std::shared_ptr<EventEmitter> events) {
  // The lambda holds a share of the emitter, so the emitter lives at least as long as the sink.
  // std::visit wraps whichever alternative the event holds in an AppEvent.
  return std::make_shared<DatabaseEventSink>([events = std::move(events)](const DatabaseEvent& event) {
    if (!events) return;
    std::visit([&](const auto& e) { events->emit_app_event(AppEvent(e)); }, event);
  });
}

// Two scans cut out the first word: i skips leading whitespace, j runs to the next whitespace or
// the end. For "  select 1" i is 2 and j is 8, so the word is SELECT and the type Query. Blank
// text gives an empty word, which matches no entry and ends as Other.
StatementType execution_statement_type(std::string_view statement) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  while (i < statement.size() && is_space(statement[i])) ++i;
  std::size_t j = i;
  while (j < statement.size() && !is_space(statement[j])) ++j;
  const std::string word = ascii_upper(statement.substr(i, j - i));
  static const std::pair<std::string_view, StatementType> kWords[] = {
      {"SELECT", StatementType::Query},          {"WITH", StatementType::Query},
      {"SHOW", StatementType::Query},            {"DESC", StatementType::Query},
      {"DESCRIBE", StatementType::Query},        {"EXPLAIN", StatementType::Query},
      {"PRAGMA", StatementType::Query},          {"INSERT", StatementType::Update},
      {"UPDATE", StatementType::Update},         {"DELETE", StatementType::Update},
      {"MERGE", StatementType::Update},          {"REPLACE", StatementType::Update},
      {"CREATE", StatementType::Ddl},            {"ALTER", StatementType::Ddl},
      {"DROP", StatementType::Ddl},              {"TRUNCATE", StatementType::Ddl},
      {"RENAME", StatementType::Ddl},            {"BEGIN", StatementType::Transaction},
      {"START", StatementType::Transaction},     {"COMMIT", StatementType::Transaction},
      {"ROLLBACK", StatementType::Transaction},  {"SAVEPOINT", StatementType::Transaction},
      {"RELEASE", StatementType::Transaction},
  };
  for (const auto& [w, type] : kWords) {
    if (word == w) return type;
  }
  return StatementType::Other;
}

namespace {

std::string new_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& x : b) x = static_cast<unsigned char>(std::rand());
  }
  // A version 4 UUID needs the high nibble of byte 6 to be 4 and the top two bits of byte 8 to be
  // 10. For example, 0xA7 becomes 0x47 in byte 6 and 0xC5 becomes 0x85 in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                     b[13], b[14], b[15]);
}

}  // namespace

// The type is read from the raw statement, while the stored text is redacted. Duration, counts and
// error text are left for the caller to fill in before the entry is emitted.
ExecutionLogEvent begin_execution_log_entry(std::string_view connection_id, std::string_view statement,
                                            std::optional<std::string> database) {
  ExecutionLogEvent e;
  e.id = new_uuid_v4();
  e.connection_id = std::string(connection_id);
  e.statement = redact_command_secrets(statement);
  e.statement_type = execution_statement_type(statement);
  e.database = std::move(database);
  e.is_error = false;
  e.timestamp = utc_now();
  return e;
}

void emit_execution_log_entry(const DatabaseEventSink& sink, ExecutionLogEvent entry,
                              std::optional<std::string> tab_id) {
  entry.tab_id = std::move(tab_id);
  sink.send(DatabaseEvent(std::move(entry)));
}

std::string_view history_status_text(HistoryStatus status) {
  switch (status) {
    case HistoryStatus::Success: return "success";
    case HistoryStatus::Error: return "error";
    case HistoryStatus::Cancelled: return "cancelled";
    case HistoryStatus::Timeout: return "timeout";
  }
  return "success";
}

HistoryRecord new_history_entry(std::string_view connection_id, std::string_view statement) {
  HistoryRecord r;
  r.connection_id = std::string(connection_id);
  r.sql = redact_command_secrets(statement);
  r.executed_at = utc_now();
  return r;
}

std::string history_time_text(UtcTime t) { return format_store_time(t); }

// Takes the record by value and returns it with id filled in. If the transaction throws, id is not
// assigned and the exception reaches the caller.
HistoryRecord insert_history_entry(AppDatabase& db, HistoryRecord record) {
  record.id = db.transaction([&](SqliteConnection& c) {
    auto st = c.cached(
        "INSERT INTO history (connection_id, sql, status, duration_ms, error_message, rows_affected, "
        "executed_at, origin_channel, origin_client, origin_tool, origin_approval) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) RETURNING id");
    st.bind(1, record.connection_id);
    st.bind(2, record.sql);
    st.bind(3, std::string(history_status_text(record.status)));
    st.bind(4, record.duration_ms);
    st.bind(5, record.error_message);
    st.bind(6, record.rows_affected);
    st.bind(7, history_time_text(record.executed_at));
    // Both branches bind parameters 8 to 11, so a reused cached statement gets a value or NULL for
    // each of them on this run.
    if (record.origin) {
      st.bind(8, record.origin->channel);
      st.bind(9, record.origin->client);
      st.bind(10, record.origin->tool);
      st.bind(11, record.origin->approval);
    } else {
      st.bind_null(8);
      st.bind_null(9);
      st.bind_null(10);
      st.bind_null(11);
    }
    if (!st.step()) throw app_error_from_code(ErrorCode::RES_001);
    std::int64_t id = st.column_int(0);
    st.run();
    return id;
  });
  return record;
}

void record_history(AppDatabase& db, const DatabaseEventSink& sink, HistoryRecord record) {
  try {
    insert_history_entry(db, std::move(record));
  } catch (...) {
    return;
  }
  // Sent after the insert has returned, so a receiver that reloads the history can find the new
  // row.
  sink.send(DatabaseEvent(HistoryUpdated{}));
}

// Splits the span into whole seconds and a remainder, then truncates the remainder: 1,999,999,999
// ns gives 1 s and 999,999,999 ns, so 1000 + 999 = 1999.
std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = (elapsed - secs).count();
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos / 1000000);
}

void log_statement_outcome(AppDatabase* db, const DatabaseEventSink& sink, std::string_view connection_id,
                           std::string_view statement, std::chrono::nanoseconds elapsed,
                           const StatementOutcome& outcome, bool keep_in_history,
                           std::optional<std::string> tab_id) {
  const std::uint64_t ms = elapsed_ms(elapsed);
  ExecutionLogEvent entry = begin_execution_log_entry(connection_id, statement, std::nullopt);
  entry.execution_time_ms = ms;
  if (outcome.error_text) {
    entry.is_error = true;
    entry.error_message = redact_secrets(*outcome.error_text);
  } else {
    entry.row_count = outcome.row_count;
    entry.rows_affected = outcome.rows_affected;
  }
  // The history record is built only when it is kept.
  if (keep_in_history && db != nullptr) {
    HistoryRecord record = new_history_entry(connection_id, statement);
    record.duration_ms = static_cast<std::int64_t>(ms);
    if (outcome.error_text) {
      record.status = HistoryStatus::Error;
      // Reuses the text redacted above, so the entry must not be moved away before the record is
      // built.
      record.error_message = entry.error_message;
    } else {
      record.status = HistoryStatus::Success;
      // A present rows_affected wins even when it is 0. Otherwise the row count takes its place,
      // so a read that returned 42 rows is stored with 42 in rows_affected.
      auto count = outcome.rows_affected ? outcome.rows_affected : outcome.row_count;
      if (count) record.rows_affected = static_cast<std::int64_t>(*count);
    }
    record_history(*db, sink, std::move(record));
  }
  emit_execution_log_entry(sink, std::move(entry), std::move(tab_id));
}

}  // namespace qv
