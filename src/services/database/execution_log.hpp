#pragma once
// The two traces every executed statement leaves: the execution-log event for the window and,
// when asked, a history row in the store followed by the history-updated signal.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/events/events.hpp"

namespace qv {

class AppDatabase;

using DatabaseEvent = std::variant<ExecutionLogEvent, HistoryUpdated>;

// The database service's outlet to the window. While closed, events are discarded.
class DatabaseEventSink {
 public:
  using Callback = std::function<void(const DatabaseEvent&)>;
  explicit DatabaseEventSink(Callback callback = {}) : callback_(std::move(callback)) {}

  void send(const DatabaseEvent& event) const;
  void close() { closed_.store(true); }
  bool closed() const { return closed_.load(); }

 private:
  Callback callback_;
  std::atomic<bool> closed_{false};
};

// The sink that emits "execution-log" and "history-updated" through the emitter.
std::shared_ptr<DatabaseEventSink> make_window_event_sink(std::shared_ptr<EventEmitter> events);

// From the first word of the trimmed, upper-cased text.
StatementType execution_statement_type(std::string_view statement);

ExecutionLogEvent begin_execution_log_entry(std::string_view connection_id, std::string_view statement,
                                            std::optional<std::string> database);
void emit_execution_log_entry(const DatabaseEventSink& sink, ExecutionLogEvent entry,
                              std::optional<std::string> tab_id);

enum class HistoryStatus : std::uint8_t { Success, Error, Cancelled, Timeout };
std::string_view history_status_text(HistoryStatus status);

struct HistoryOrigin {
  std::string channel;
  std::string client;
  std::string tool;
  std::optional<std::string> approval;
};

struct HistoryRecord {
  std::optional<std::int64_t> id;
  std::string connection_id;
  std::string sql;
  HistoryStatus status = HistoryStatus::Success;
  std::int64_t duration_ms = 0;
  std::optional<std::string> error_message;
  std::optional<std::int64_t> rows_affected;
  UtcTime executed_at{};
  std::optional<HistoryOrigin> origin;
};

HistoryRecord new_history_entry(std::string_view connection_id, std::string_view statement);
// "%F %T%.f%:z" in UTC.
std::string history_time_text(UtcTime t);
// Throws TX_002, TX_003 or the converted store error.
HistoryRecord insert_history_entry(AppDatabase& db, HistoryRecord record);
// Never fails: a failed insert is dropped without a signal.
void record_history(AppDatabase& db, const DatabaseEventSink& sink, HistoryRecord record);

// Whole milliseconds of the span.
std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed);

// What one statement leaves behind: the history row first (when kept), then the log entry.
struct StatementOutcome {
  std::optional<std::uint64_t> row_count;      // statements other than write and DDL
  std::optional<std::uint64_t> rows_affected;  // write and DDL
  std::optional<std::string> error_text;
};
void log_statement_outcome(AppDatabase* db, const DatabaseEventSink& sink, std::string_view connection_id,
                           std::string_view statement, std::chrono::nanoseconds elapsed,
                           const StatementOutcome& outcome, bool keep_in_history,
                           std::optional<std::string> tab_id);

}  // namespace qv
