/*
 * Serialises application events and hands them to the host under an event name. emit_app_event
 * takes the name from the variant's alternative and builds the payload: a pub/sub batch goes out
 * as ready text through emit_text, the others as Json through emit_to. Both of these refuse an
 * invalid name or a missing host and turn an exception during delivery into false. Error messages
 * in status, execution log and pub/sub events pass through redact_secrets before they are written.
 */
#include "domain/events/events.hpp"
#include "support/json/json_text.hpp"
#include "support/text/redact.hpp"
#include "support/text/unicode.hpp"

#include <cctype>
#include <cmath>

namespace qv {

// The enumerator's value is the index into the texts, so the two orders must agree: value 3 gives
// "reconnecting". The same holds for the three lookups that follow.
std::string_view runtime_state_text(RuntimeState state) {
  static constexpr std::string_view kTexts[] = {"idle",  "connecting", "connected",
                                                "reconnecting", "error", "disconnected"};
  return kTexts[static_cast<size_t>(state)];
}

std::string_view status_origin_text(StatusOrigin origin) {
  static constexpr std::string_view kTexts[] = {"system", "user", "api", "scheduler", "health-check"};
  return kTexts[static_cast<size_t>(origin)];
}

std::string_view statement_type_text(StatementType type) {
  static constexpr std::string_view kTexts[] = {"QUERY", "UPDATE", "DDL", "TRANSACTION", "OTHER"};
  return kTexts[static_cast<size_t>(type)];
}

std::string_view backup_progress_status_text(BackupProgressStatus status) {
  static constexpr std::string_view kTexts[] = {"running", "success", "failed", "cancelled"};
  return kTexts[static_cast<size_t>(status)];
}

namespace {

// Keeps the key with null for an absent value; the execution log and pub/sub events use it,
// whereas status and backup events leave absent keys out.
template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json to_json(const ConnectionStatusEvent& e) {
  Json j = Json::object();
  j["connectionId"] = e.connection_id;
  j["state"] = std::string(runtime_state_text(e.state));
  j["stateVersion"] = e.state_version;
  // An absent lease leaves the key out instead of writing null; errorMessage and metadata below
  // follow the same rule.
  if (e.lease_expiry) j["leaseExpiry"] = format_rfc3339(*e.lease_expiry);
  j["attempt"] = e.attempt;
  j["origin"] = std::string(status_origin_text(e.origin));
  j["ts"] = format_rfc3339(e.ts);
  if (e.error_message) j["errorMessage"] = redact_secrets(*e.error_message);
  if (e.metadata) j["metadata"] = *e.metadata;
  return j;
}

Json to_json(const ExecutionLogEvent& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["connectionId"] = e.connection_id;
  j["tabId"] = or_null(e.tab_id);
  j["statement"] = e.statement;
  j["statementType"] = std::string(statement_type_text(e.statement_type));
  j["database"] = or_null(e.database);
  j["isError"] = e.is_error;
  j["executionTimeMs"] = or_null(e.execution_time_ms);
  j["rowCount"] = or_null(e.row_count);
  j["rowsAffected"] = or_null(e.rows_affected);
  // or_null would write the raw text, so the message is redacted first and only then turned into
  // Json.
  j["errorMessage"] = e.error_message ? Json(redact_secrets(*e.error_message)) : Json(nullptr);
  j["timestamp"] = format_rfc3339(e.timestamp);
  return j;
}

Json to_json(const RedisPubSubEvent& e) {
  Json j = Json::object();
  j["subscriptionId"] = e.subscription_id;
  j["connectionId"] = e.connection_id;
  j["channel"] = or_null(e.channel);
  j["pattern"] = or_null(e.pattern);
  j["payload"] = or_null(e.payload);
  j["closed"] = e.closed;
  j["error"] = e.error ? Json(redact_secrets(*e.error)) : Json(nullptr);
  j["timestamp"] = format_rfc3339(e.timestamp);
  return j;
}

Json to_json(const BackupProgressEvent& e) {
  Json j = Json::object();
  double percent = static_cast<double>(e.percent);
  // NaN and infinity have no JSON form, so a percent that is not finite is sent as null; 42.5
  // stays 42.5.
  j["percent"] = std::isfinite(percent) ? Json(percent) : Json(nullptr);
  if (e.current_object) j["currentObject"] = *e.current_object;
  if (e.objects_completed) j["objectsCompleted"] = *e.objects_completed;
  if (e.objects_total) j["objectsTotal"] = *e.objects_total;
  if (e.bytes_processed) j["bytesProcessed"] = *e.bytes_processed;
  j["elapsedMs"] = e.elapsed_ms;
  if (e.estimated_remaining_ms) j["estimatedRemainingMs"] = *e.estimated_remaining_ms;
  j["status"] = std::string(backup_progress_status_text(e.status));
  if (e.output_line) j["outputLine"] = *e.output_line;
  return j;
}

std::string_view app_event_name(const AppEvent& event) {
  switch (event.index()) {
    case 0: return "conn://status";
    case 1: return "execution-log";
    case 2: return "history-updated";
    default: return "redis://pubsub";
  }
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    const char c = name[pos];
    if (c == '-' || c == '/' || c == ':' || c == '_') {
      ++pos;
      continue;
    }
    // Letters and digits of any script, read as UTF-8 code points; an ill-formed byte is refused.
    std::size_t length = 1;
    const std::optional<std::uint32_t> cp = utf8_code_point_at(name, pos, length);
    if (!cp || !is_alphanumeric_code_point(*cp)) return false;
    pos += length;
  }
  return true;
}

namespace {

void append_text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_string(out, *text);
  } else {
    json::append_null(out);
  }
}

// A pub/sub batch as the text the dumped array of to_json gives, written without the tree: a
// burst of messages reaches the window as fast as it arrives.
std::string pubsub_batch_text(const std::vector<RedisPubSubEvent>& batch) {
  std::string out;
  // Room for the two brackets plus an estimate for each event; longer texts still fit because the
  // string grows.
  out.reserve(batch.size() * 224 + 2);
  out += '[';
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const RedisPubSubEvent& e = batch[i];
    if (i > 0) out += ',';
    // Keys, their order and the null handling must match to_json(RedisPubSubEvent), so a field
    // added there has to be added here as well.
    out += "{\"subscriptionId\":";
    json::append_string(out, e.subscription_id);
    out += ",\"connectionId\":";
    json::append_string(out, e.connection_id);
    out += ",\"channel\":";
    append_text_or_null(out, e.channel);
    out += ",\"pattern\":";
    append_text_or_null(out, e.pattern);
    out += ",\"payload\":";
    append_text_or_null(out, e.payload);
    out += ",\"closed\":";
    json::append_bool(out, e.closed);
    out += ",\"error\":";
    append_text_or_null(out, e.error ? std::optional<std::string>(redact_secrets(*e.error)) : std::nullopt);
    out += ",\"timestamp\":";
    json::append_string(out, format_rfc3339(e.timestamp));
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace

bool EventEmitter::emit_app_event(const AppEvent& event) const {
  // If building the batch's text fails, the event still goes out under its name, with null as the
  // payload in place of the messages.
  if (const auto* batch = std::get_if<std::vector<RedisPubSubEvent>>(&event)) {
    std::string text;
    try {
      text = pubsub_batch_text(*batch);
    } catch (...) {
      text = "null";
    }
    return emit_text("", app_event_name(event), text);
  }
  Json payload;
  try {
    payload = std::visit(
        [](const auto& e) -> Json {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, HistoryUpdated>) {
            // A history update carries no data; the event's name is the whole message.
            return nullptr;
          } else if constexpr (std::is_same_v<T, std::vector<RedisPubSubEvent>>) {
            Json arr = Json::array();
            for (const auto& m : e) arr.push_back(to_json(m));
            return arr;
          } else {
            return to_json(e);
          }
        },
        event);
  } catch (...) {
    // As with a batch, a payload that cannot be built is replaced by null and the event is still
    // sent.
    payload = nullptr;
  }
  return emit_to("", app_event_name(event), payload);
}

bool EventEmitter::emit_json(std::string_view name, const Json& payload) const {
  return emit_to("", name, payload);
}

bool EventEmitter::emit_to(std::string_view target_label, std::string_view name, const Json& payload) const {
  if (!is_valid_event_name(name) || !host_) return false;
  try {
    // Dumped compactly with the replace handler, so invalid UTF-8 in a string becomes U+FFFD
    // instead of making dump throw and losing the event.
    return host_->deliver_event(target_label, name, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (...) {
    return false;
  }
}

// Passes payload_json on unchanged, so the caller must supply complete JSON text.
bool EventEmitter::emit_text(std::string_view target_label, std::string_view name,
                             const std::string& payload_json) const {
  if (!is_valid_event_name(name) || !host_) return false;
  try {
    return host_->deliver_event(target_label, name, payload_json);
  } catch (...) {
    return false;
  }
}

// Unlike in emit_app_event, a payload that cannot be built drops the event, and the caller does
// not learn whether delivery succeeded.
void EventEmitter::emit_backup_progress(const BackupProgressEvent& event) const {
  Json payload;
  try {
    payload = to_json(event);
  } catch (...) {
    return;
  }
  emit_json("backup://progress", payload);
}

}  // namespace qv
