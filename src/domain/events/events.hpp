/*
 * Declares plain event records and the emitter that hands them to a shared Host as named events
 * with a JSON payload. Status changes, log entries, the history signal and batches of Redis
 * messages form the AppEvent variant and go through emit_app_event. BackupProgressEvent is not one
 * of its alternatives and has a method of its own. Callers with a name and payload in hand use the
 * JSON or text methods instead.
 */
#pragma once
// Window events: the EventEmitter every service pushes through, and the typed events it sends.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/events/host.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace qv {

enum class RuntimeState : std::uint8_t { Idle, Connecting, Connected, Reconnecting, Error, Disconnected };
enum class StatusOrigin : std::uint8_t { System, User, Api, Scheduler, HealthCheck };
enum class StatementType : std::uint8_t { Query, Update, Ddl, Transaction, Other };
enum class BackupProgressStatus : std::uint8_t { Running, Success, Failed, Cancelled };

std::string_view runtime_state_text(RuntimeState state);
std::string_view status_origin_text(StatusOrigin origin);
std::string_view statement_type_text(StatementType type);
std::string_view backup_progress_status_text(BackupProgressStatus status);

struct ConnectionStatusEvent {
  std::string connection_id;
  RuntimeState state = RuntimeState::Idle;
  std::uint64_t state_version = 0;
  std::optional<UtcTime> lease_expiry;
  std::uint32_t attempt = 0;
  StatusOrigin origin = StatusOrigin::System;
  UtcTime ts;
  std::optional<std::string> error_message;
  std::optional<Json> metadata;
};

struct ExecutionLogEvent {
  std::string id;
  std::string connection_id;
  std::optional<std::string> tab_id;
  std::string statement;
  StatementType statement_type = StatementType::Other;
  std::optional<std::string> database;
  bool is_error = false;
  // An absent number differs from zero: a row_count of 0 says that a count was taken and was zero,
  // while an empty optional says that there is none.
  std::optional<std::uint64_t> execution_time_ms;
  std::optional<std::uint64_t> row_count;
  std::optional<std::uint64_t> rows_affected;
  std::optional<std::string> error_message;
  UtcTime timestamp;
};

// AppEvent holds a vector of these, so one event can carry several messages, kept in the vector's
// order.
struct RedisPubSubEvent {
  std::string subscription_id;
  std::string connection_id;
  std::optional<std::string> channel;
  std::optional<std::string> pattern;
  std::optional<std::string> payload;
  bool closed = false;
  std::optional<std::string> error;
  UtcTime timestamp;
};

struct BackupProgressEvent {
  float percent = 0;
  std::optional<std::string> current_object;
  std::optional<std::uint32_t> objects_completed;
  std::optional<std::uint32_t> objects_total;
  std::optional<std::uint64_t> bytes_processed;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> estimated_remaining_ms;
  BackupProgressStatus status = BackupProgressStatus::Running;
  std::optional<std::string> output_line;
};

// Has no fields: being the active alternative of AppEvent is the whole message.
struct HistoryUpdated {};

using AppEvent = std::variant<ConnectionStatusEvent, ExecutionLogEvent, HistoryUpdated,
                              std::vector<RedisPubSubEvent>>;

Json to_json(const ConnectionStatusEvent& e);
Json to_json(const ExecutionLogEvent& e);
Json to_json(const RedisPubSubEvent& e);
Json to_json(const BackupProgressEvent& e);
std::string_view app_event_name(const AppEvent& event);

// Letters, digits, "-", "/", ":" and "_" only.
bool is_valid_event_name(std::string_view name);

class EventEmitter {
 public:
  // The emitter shares ownership, so the host lives at least as long as any emitter built on it.
  explicit EventEmitter(std::shared_ptr<Host> host) : host_(std::move(host)) {}

  bool emit_app_event(const AppEvent& event) const;
  bool emit_json(std::string_view name, const Json& payload) const;
  bool emit_to(std::string_view target_label, std::string_view name, const Json& payload) const;
  // The same with the payload already written as compact JSON text (the bytes its dump gives).
  bool emit_text(std::string_view target_label, std::string_view name, const std::string& payload_json) const;
  // Returns nothing, unlike the other emit methods, so a caller cannot learn from it whether the
  // event was delivered.
  void emit_backup_progress(const BackupProgressEvent& event) const;

  // Gives a reference to the member: copy the pointer to keep the host beyond the emitter's life.
  const std::shared_ptr<Host>& host() const { return host_; }

 private:
  std::shared_ptr<Host> host_;
};

}  // namespace qv
