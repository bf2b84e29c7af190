/*
 * Carries a tool call from its name and JSON arguments to a result, answering list_connections and
 * get_approval here and handing other names to run_assistant_tool_call. Calls are counted and
 * refused once the server is closed, and a CallLimiter slot bounds the work running at once.
 * get_approval waits for the user's decision within a time budget, turns it into an answer and
 * then records history. A history row is written by whichever path claims the approval first, so
 * the exit path and a waiting call do not both write it.
 */
#include "services/mcp/tool_calls.hpp"

#include <vector>

#include "domain/connections/connection.hpp"
#include "domain/connections/database_type.hpp"
#include "repositories/connections/connections_repository.hpp"
#include "repositories/store/app_database.hpp"
#include "runtime/worker_pool.hpp"
#include "services/app_services.hpp"
#include "services/connections/connection_service.hpp"
#include "services/database/database_service.hpp"
#include "services/database/execution_log.hpp"
#include "services/mcp/approved_write.hpp"
#include "services/mcp/tool_catalogue.hpp"
#include "support/errors/errors.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// The shorter of the wanted wait and the time left, never negative: with a wait of 50 s and 20 s
// left it gives 20 s, and after the deadline 0.
std::chrono::milliseconds call_deadline(std::chrono::milliseconds wait, Clock::time_point deadline) {
  auto now = Clock::now();
  if (deadline <= now) return std::chrono::milliseconds(0);
  return std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  // UTF-8 is walked backwards: bytes of the form 10xxxxxx are continuation bytes, so start moves
  // back to the byte that begins the last character. U+3000 is E3 80 80, so start moves back two
  // bytes and all three are cut together. The start > 0 test stops the walk on malformed text.
  std::size_t end = s.size();
  // Unicode White_Space at the end as well.
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (white_space_at(s, start) != end - start) break;
    end = start;
  }
  return s.substr(0, end);
}

}  // namespace

void fail_call(McpErrorClass error_class, std::string message) {
  // McpCallFailure does not derive from std::exception, so a handler for that type does not catch
  // it; callers must name it.
  throw McpCallFailure{{error_class, std::move(message)}};
}

std::string unanswered_text(const std::string& id) {
  return "the user has not answered yet; nothing ran. Call get_approval with id '" + id +
         "' to wait for the answer (the request stays open for a few minutes)";
}

std::string crowded_wait_text(const std::string& id) {
  return "the user has not answered yet, and " + std::to_string(kMaxApprovalWaits) +
         " calls already wait for answers; nothing ran. Call get_approval with id '" + id + "' again in a few seconds";
}

std::string running_elsewhere_text(const std::string& id) {
  return "the user approved; another call is running the write now. Call get_approval with id '" + id +
         "' for its result";
}

CallLimiter::Slot::~Slot() {
  // A moved-from slot has a null limiter, so the permit is given back once, by the last holder.
  // The limiter is held by raw pointer and must outlive its slots.
  if (limiter_ == nullptr) return;
  std::lock_guard lock(limiter_->mutex_);
  if (id_) limiter_->busy_.erase(*id_);
  ++limiter_->permits_;
}

std::optional<CallLimiter::Slot> CallLimiter::acquire(const std::optional<std::string>& connection_id) {
  std::lock_guard lock(mutex_);
  // Permits are tested before the insert, so a refusal for lack of permits leaves busy_ unchanged.
  if (permits_ <= 0) return std::nullopt;
  // The insert is both the test and the claim: with connection "a" busy, a second call for "a" is
  // refused even while three permits are free. Without an id only a permit is taken.
  if (connection_id && !busy_.insert(*connection_id).second) return std::nullopt;
  --permits_;
  return std::optional<Slot>(std::in_place, this, connection_id);
}

int CallLimiter::free_permits() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

std::optional<std::string> normalize_reason(std::string_view text) {
  std::string kept;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 1;
    auto cp = utf8_code_point_at(text, pos, len);
    // A length of 0 would stop pos from advancing and loop forever. Bytes that do not decode are
    // kept as they are.
    if (len == 0) len = 1;
    if (!cp || !is_format_character(*cp)) kept.append(text.substr(pos, len));
    pos += len;
  }
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (;;) {
    auto nl = kept.find('\n', from);
    std::string_view line = std::string_view(kept).substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    line = trim_end(line);
    const bool blank = is_white_space_only(line);
    // A blank line is kept only after a line with text, so leading blank lines vanish and runs
    // shrink to one: "\n\na\n\n\nb" gives "a", "", "b".
    if (!blank || (!lines.empty() && !is_white_space_only(lines.back()))) lines.emplace_back(line);
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  if (lines.size() > 12) lines.resize(12);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += lines[i];
  }
  // The kept lines can still end with a blank one, for instance when the cut to 12 lines falls
  // there, so the joined text is trimmed once more.
  std::string out(trim_end(joined));
  out.resize(utf8_prefix_bytes(out, 1000));
  // Text made only of spaces or format characters ends up here and counts as no reason given.
  if (out.empty()) return std::nullopt;
  return out;
}

std::string call_statement_text(const std::string& tool, const Json& arguments) {
  if (auto it = arguments.find("statement"); it != arguments.end() && it->is_string()) return it->get<std::string>();
  // The replace handler puts a substitute character in place of invalid UTF-8, where the default
  // handler would throw. Only this fallback is capped; a statement given as text is returned
  // whole.
  return cap_text_result(tool + " " + arguments.dump(-1, ' ', false, Json::error_handler_t::replace), 4096,
                         "arguments");
}

std::optional<std::uint64_t> read_max_cell_chars(const Json& arguments) {
  auto it = arguments.find("max_cell_chars");
  if (it == arguments.end() || it->is_null()) return kDefaultMaxCellChars;
  // Unsigned numbers are read first because is_number_integer is true for them too, and a value
  // above the signed 64-bit maximum would not survive the signed read. So 5000 is capped to 4000,
  // while 0, -3, 2.5 and "10" give none.
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    if (n == 0) return std::nullopt;
    return std::min<std::uint64_t>(n, kLargestMaxCellChars);
  }
  if (it->is_number_integer()) {
    auto n = it->get<std::int64_t>();
    if (n <= 0) return std::nullopt;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(n), kLargestMaxCellChars);
  }
  return std::nullopt;
}

McpToolServer::McpToolServer(std::shared_ptr<AppServices> services, std::shared_ptr<CallLimiter> limiter,
                             std::shared_ptr<ApprovalStore> approvals, ToolCallTimings timings)
    : services_(std::move(services)), limiter_(std::move(limiter)), approvals_(std::move(approvals)), timings_(timings) {}

Json McpToolServer::list_mcp_tools() const { return build_tool_catalogue(); }

// Connections that are not exposed are treated as if they did not exist, with the same message as
// an unknown name, so the caller cannot tell the two apart.
Connection McpToolServer::resolve_exposed_connection(const std::string& argument) const {
  std::vector<Connection> all;
  try {
    all = services_->connections->repository()->list_all_stored();
  } catch (...) {
    fail_call(McpErrorClass::ToolFailed, "could not read the connection list");
  }
  std::vector<const Connection*> named;
  for (const auto& c : all) {
    if (!c.config.mcp_exposed) continue;
    if (c.id == argument) return c;
  }
  // Names are tried only after every id has been compared, so a connection named like another
  // one's id cannot take its place. Two exposed connections sharing a name are refused rather than
  // one being picked.
  for (const auto& c : all) {
    if (c.config.mcp_exposed && c.name == argument) named.push_back(&c);
  }
  if (named.empty()) fail_call(McpErrorClass::UnknownConnection, "no connection '" + argument + "' (see list_connections)");
  if (named.size() > 1) {
    fail_call(McpErrorClass::UnknownConnection,
         "several exposed connections are named '" + argument + "'; pass the id from list_connections");
  }
  // Returned as a copy, because named points into the local list.
  return *named.front();
}

Json McpToolServer::list_connections() {
  // Listing belongs to no single connection, so it takes a permit but marks none busy. The slot is
  // held until the function returns.
  auto slot = limiter_->acquire(std::nullopt);
  if (!slot) return tool_error_result({McpErrorClass::Busy, std::string(kBusyMessage)});
  std::vector<Connection> all;
  try {
    all = services_->connections->repository()->list_all_stored();
  } catch (...) {
    return tool_error_result({McpErrorClass::ToolFailed, "could not read the connection list"});
  }
  Json list = Json::array();
  for (const auto& c : all) {
    if (!c.config.mcp_exposed) continue;
    list.push_back(Json{{"id", c.id},
                        {"name", c.name},
                        {"engine", database_type_name(c.type)},
                        {"tool_family", tool_family_name_of(c.type)}});
  }
  return tool_value_result(Json{{"connections", std::move(list)}});
}

std::optional<Json> McpToolServer::handle_tool_call(const std::string& name, const Json& arguments,
                                                    const std::string& client) {
  // Counts the call for as long as the function runs; the destructor lowers the count on every way
  // out, exceptions included.
  struct Count {
    std::atomic<int>& calls;
    explicit Count(std::atomic<int>& c) : calls(c) { ++calls; }
    ~Count() { --calls; }
  } count(calls_);
  // The count is raised before this test, while close() sets the flag before it reads the count.
  // So a call racing with close() either sees the flag and is refused or is seen by close() as
  // running; swapping either order would open a gap between the two.
  if (closed_.load()) return tool_error_result({McpErrorClass::ToolFailed, "The application is closing: no new work starts"});
  // get_approval takes no limiter slot itself, so waiting for the user does not use up a permit
  // there.
  if (name == "get_approval") return get_approval(arguments, client);
  if (name == "list_connections") return list_connections();
  return run_assistant_tool_call(*this, name, arguments, client);
}

bool McpToolServer::close() {
  closed_.store(true);
  return calls_.load() > 0;
}

Json McpToolServer::get_approval(const Json& arguments, const std::string& client) {
  (void)client;
  auto it = arguments.find("id");
  if (it == arguments.end() || !it->is_string() || is_white_space_only(it->get_ref<const std::string&>())) {
    return tool_error_result(
        {McpErrorClass::InvalidArgument, "'id' is required: the approval id an APPROVAL_PENDING answer gave"});
  }
  const std::string id = it->get<std::string>();
  // Looked up before waiting, so an unknown id is answered at once; the copy also supplies the
  // statement and client for the history row.
  auto request = approvals_->approval_request(id);
  if (!request) {
    return tool_error_result({McpErrorClass::UnknownApproval,
                              "no approval '" + id + "' (an id is forgotten 10 minutes after it settles)"});
  }
  // The budget covers the wait and the answer together, and the same start gives the duration in
  // the history row.
  const auto start = Clock::now();
  const auto deadline = start + approvals_->timings().call_budget;
  bool crowded = false;
  auto status =
      approvals_->wait_for_decision(id, call_deadline(approvals_->timings().answer_wait, deadline), true, &crowded);
  if (!status) {
    // No status means the wait ended without a decision for this call. The state is read again
    // because another call may have taken the approved write meanwhile; that case is told apart
    // from a full set of waiters and from a user who has not answered.
    auto now_status = approvals_->approval_status(id);
    if (now_status && now_status->state == ApprovalState::Executing) {
      return tool_error_result({McpErrorClass::ApprovalPending, running_elsewhere_text(id)});
    }
    if (crowded) return tool_error_result({McpErrorClass::ApprovalPending, crowded_wait_text(id)});
    return tool_error_result({McpErrorClass::ApprovalPending, unanswered_text(id)});
  }
  bool claimed = false;
  // These states end the request without a write, so the row can be claimed right away. An
  // approved write is claimed only after it has been answered, because its outcome is not known
  // before.
  if (status->state == ApprovalState::Denied || status->state == ApprovalState::Expired ||
      status->state == ApprovalState::Revoked) {
    claimed = approvals_->claim_approval(id);
  }
  ApprovalAnswer answer = answer_approval_status(*this, *status, id, deadline);
  // The row of a write this call ran is written once (the exit path may have written it).
  if (status->state == ApprovalState::Approved && answer.outcome) claimed = approvals_->claim_approval(id);
  if (claimed) {
    try {
      // The connection may have been removed or hidden since the request was made. The failure is
      // swallowed so that the history row is skipped and the answer still goes out.
      Connection connection = resolve_exposed_connection(request->connection_id);
      auto origin = approvals_->approval_origin(id);
      record_mcp_history(*services_, request->statement, Clock::now() - start, connection.id, request->client,
                         origin ? origin->tool : std::string(), answer.outcome, answer.error, answer.row_count);
    } catch (const McpCallFailure&) {
    }
  }
  return answer.to_result();
}

void McpToolServer::record_approval_history(const std::string& approval_id, std::chrono::nanoseconds duration,
                                            const std::optional<McpToolError>& error,
                                            std::optional<std::int64_t> rows_affected) {
  // Approved is the starting value, and other errors leave it so: a write the user approved but
  // the database refused is recorded as approved with an error.
  std::optional<ApprovalOutcome> outcome = ApprovalOutcome::Approved;
  if (error) {
    // A pending request has not settled, so it returns before the claim and leaves the row to a
    // later call.
    if (error->error_class == McpErrorClass::ApprovalPending) return;
    if (error->error_class == McpErrorClass::ApprovalExpired) outcome = ApprovalOutcome::Expired;
    if (error->error_class == McpErrorClass::Revoked) outcome = ApprovalOutcome::Revoked;
  }
  auto request = approvals_->approval_request(approval_id);
  auto origin = approvals_->approval_origin(approval_id);
  // Both lookups come before the claim, so missing data does not use up the single claim without
  // writing a row.
  if (!request || !origin) return;
  if (!approvals_->claim_approval(approval_id)) return;
  record_mcp_history(*services_, request->statement, duration, request->connection_id, request->client, origin->tool,
                     outcome, error, rows_affected);
}

void record_mcp_history(AppServices& services, const std::string& statement, std::chrono::nanoseconds duration,
                        const std::string& connection_id, const std::string& client, const std::string& tool,
                        std::optional<ApprovalOutcome> outcome, const std::optional<McpToolError>& error,
                        std::optional<std::int64_t> rows_affected) {
  HistoryRecord record = new_history_entry(connection_id, statement);
  HistoryOrigin origin{"mcp", client, tool, std::nullopt};
  if (outcome) origin.approval = std::string(approval_outcome_text(*outcome));
  record.origin = std::move(origin);
  // The row count is stored on success only; a failed call keeps the error text instead, even if a
  // count was passed in.
  if (error) {
    record.status = HistoryStatus::Error;
    record.error_message = format_tool_error(*error);
  } else {
    record.status = HistoryStatus::Success;
    record.rows_affected = rows_affected;
  }
  record.duration_ms = static_cast<std::int64_t>(elapsed_ms(duration));
  // Without a store or a database service there is nowhere to write, so the record is dropped
  // quietly.
  if (!services.db || !services.database) return;
  // The insert (a synced store write) runs after the answer has gone; the row keeps the time of
  // the call.
  auto insert = [db = services.db, sink = services.database->sink(), record = std::move(record)]() mutable {
    record_history(*db, *sink, std::move(record));
  };
  // The task is passed by name, not moved, so its record is still there to be written on this
  // thread when there is no worker pool or the pool does not take it. It captures what it needs by
  // value and does not touch services after this function returns.
  if (!services.workers || !services.workers->post(insert)) insert();
}

}  // namespace qv
