/*
 * Opens the SQL executor for a connection, checks the collection path a job will use, and follows
 * a server-side job by polling until it ends. The executor turns the driver's session errors into
 * CrdbSqlError, and the functions working on top of it reword those as an AppError under the
 * caller's code. The id read by start_detached_job is what await_crdb_job polls and cancels by.
 * The wait keeps its state in locals and takes time only from the clock it is given, so a scripted
 * executor and clock can drive it without real delays.
 */
#include "providers/backup_restore/clients/cockroach/crdb_jobs.hpp"

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "domain/events/events.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "providers/database/postgres/pg_native_session.hpp"
#include "support/text/decimal.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

class SystemClock : public CrdbClock {
 public:
  // Steady time, so a change of the machine's wall clock neither shortens nor extends a deadline.
  Clock::time_point now() override { return Clock::now(); }
  void pause(std::chrono::milliseconds length) override { std::this_thread::sleep_for(length); }
};

// The session of one connection behind the executor.
class SessionExecutor : public CrdbExecutor {
 public:
  explicit SessionExecutor(std::unique_ptr<pg::NativeSession> session) : session_(std::move(session)) {}

  std::vector<CrdbRow> query(std::string_view sql, std::optional<std::chrono::milliseconds> limit) override {
    pg::NativeRows result = run(sql, limit);
    std::vector<CrdbRow> rows;
    for (auto& values : result.rows) {
      CrdbRow row;
      // Pairs names with values by position and stops at the shorter list, so a short row leaves
      // its last columns out of the map. Of two columns with the same name, the later value stays.
      for (std::size_t c = 0; c < result.columns.size() && c < values.size(); ++c) {
        row[result.columns[c]] = std::move(values[c]);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
  void execute(std::string_view sql, std::optional<std::chrono::milliseconds> limit) override { run(sql, limit); }

 private:
  // Both statement forms go through here, so callers have one exception type to catch; the
  // timed_out flag must survive the translation because await_crdb_job picks its deadline error by
  // it.
  pg::NativeRows run(std::string_view sql, std::optional<std::chrono::milliseconds> limit) {
    try {
      return session_->query(sql, limit);
    } catch (const pg::NativeSessionError& e) {
      throw CrdbSqlError(e.text(), e.timed_out());
    }
  }

  std::unique_ptr<pg::NativeSession> session_;
};

AppError invalid_text(const pg::NativeSessionError& e, ErrorCode code) {
  return make_app_error(code, fmt::format("Invalid CockroachDB connection string: {}", e.text()));
}

// Control characters are C0 (below 0x20), DEL and C1 (0x7F to 0x9F). The slash is not listed
// because the caller has already split the path on it.
bool unsafe_character(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"': case '$': case '&': case '\'': case '(': case ')': case '*': case ';': case '<': case '>':
    case '?': case '\\': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Steps by whole code points, not bytes: the trailing bytes of a UTF-8 character can lie in 0x80
// to 0x9F and would be taken for C1 controls if tested one by one.
bool unsafe_segment(std::string_view segment) {
  for (std::size_t i = 0; i < segment.size();) {
    if (white_space_at(segment, i) != 0) return true;
    const CodePoint cp = code_point_at(segment, i);
    if (unsafe_character(cp.value)) return true;
    i += cp.length;
  }
  return false;
}

std::optional<std::int64_t> parse_job_id(std::string_view text) { return parse_decimal_i64(trim_white_space(text)); }

// A missing column and a NULL value both come back as nullopt, so callers need a single check.
std::optional<std::string> text_column(const CrdbRow& row, std::string_view name) {
  const auto it = row.find(name);
  if (it == row.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::shared_ptr<CrdbClock> system_crdb_clock() { return std::make_shared<SystemClock>(); }

CrdbEndpoint crdb_endpoint(const BackupConnection& connection, ErrorCode code) {
  pg::NativeEndpoint parsed;
  try {
    parsed = pg::native_endpoint(connection.config);
  } catch (const pg::NativeSessionError& e) {
    throw invalid_text(e, code);
  }
  CrdbEndpoint e;
  e.host = parsed.host.value_or("");
  if (const auto& port = parsed.port) {
    unsigned value = 0;
    // The port counts only when the whole text is a number up to 65535. "26257" is taken; "26257x"
    // stops before the end and "70000" is too large, so both leave the default of 5432 in place.
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec == std::errc() && end == port->data() + port->size() && value <= 65535) e.port = static_cast<std::uint16_t>(value);
  }
  return e;
}

std::unique_ptr<CrdbExecutor> open_cockroach_pool(const BackupConnection& connection, ErrorCode code) {
  try {
    return std::make_unique<SessionExecutor>(pg::NativeSession::open(
        connection.config, connection.database, pg::NativeServer::CockroachDb, std::chrono::seconds(15)));
  } catch (const pg::NativeSessionError& e) {
    // The stage separates text that could not be read from a server that could not be reached,
    // since the user has to correct different things.
    if (e.stage() == pg::NativeSessionError::Stage::ConnectionText) throw invalid_text(e, code);
    throw make_app_error(code, fmt::format("Failed to connect to CockroachDB: {}", e.text()));
  }
}

// Matches plain substrings in the lowered text, so "User lacks BACKUP Privilege" gets the hint
// through "privilege". The server's own words are kept at the end of either message.
AppError crdb_statement_error(std::string_view text, ErrorCode code) {
  const std::string lower = unicode_lower(text);
  for (std::string_view word : {"permission", "privilege", "requires", "not authorized"}) {
    if (lower.find(word) != std::string::npos) {
      return make_app_error(code, fmt::format("CockroachDB backup/restore requires the BACKUP/RESTORE privilege (or "
                                              "admin). Grant it to the connecting user and retry. ({})",
                                              text));
    }
  }
  return make_app_error(code, fmt::format("CockroachDB statement failed: {}", text));
}

std::vector<std::string> list_crdb_user_databases(CrdbExecutor& sql, ErrorCode code) {
  std::vector<CrdbRow> rows;
  try {
    rows = sql.query("SELECT database_name FROM [SHOW DATABASES] WHERE database_name NOT IN ('system', 'defaultdb', "
                     "'postgres') ORDER BY 1",
                     std::nullopt);
  } catch (const CrdbSqlError& e) {
    throw crdb_statement_error(e.text(), code);
  }
  std::vector<std::string> names;
  for (const CrdbRow& row : rows) {
    const auto it = row.find("database_name");
    // A missing column or a NULL name stops the listing with an error, while an empty name is only
    // left out below.
    if (it == row.end() || !it->second) {
      throw make_app_error(code, "Failed to decode database name from SHOW DATABASES: no text in column database_name");
    }
    if (!it->second->empty()) names.push_back(*it->second);
  }
  return names;
}

CrdbCollection normalize_crdb_collection(std::string_view collection, ErrorCode code) {
  const auto refuse = [&](std::string_view reason) {
    return make_app_error(code, fmt::format("Invalid CockroachDB collection '{}': {}. v1 accepts only a "
                                            "nodelocal://1/<relative-path> collection.",
                                            collection, reason));
  };
  constexpr std::string_view kScheme = "nodelocal://1/";
  std::string_view rest = trim_white_space(collection);
  if (rest.rfind(kScheme, 0) == 0) {
    rest.remove_prefix(kScheme.size());
  } else if (rest.find("://") != std::string_view::npos) {
    throw refuse("only the nodelocal://1/ scheme + node is supported");
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) throw refuse("the collection sub-path is empty");
  // Slashes at both ends are gone by now, so an empty segment can only come from a doubled slash
  // inside, as in "a//b". The last segment has no slash after it and ends the loop once checked.
  for (std::string_view left = rest;;) {
    const std::size_t slash = left.find('/');
    const std::string_view segment = left.substr(0, slash);
    if (segment.empty()) throw refuse("an empty path segment (`//`) is not allowed");
    if (segment == "." || segment == "..") throw refuse("`.`/`..` path traversal is not allowed");
    if (unsafe_segment(segment)) throw refuse("a path segment contains a whitespace or shell-unsafe character");
    if (slash == std::string_view::npos) break;
    left.remove_prefix(slash + 1);
  }
  return {fmt::format("{}{}", kScheme, rest), std::string(rest)};
}

std::int64_t start_detached_job(CrdbExecutor& sql, std::string_view statement, ErrorCode code) {
  std::vector<CrdbRow> rows;
  try {
    rows = sql.query(statement, std::nullopt);
  } catch (const CrdbSqlError& e) {
    throw crdb_statement_error(e.text(), code);
  }
  if (rows.empty()) throw crdb_statement_error("query returned no rows", code);
  // Only the first row is read. A missing, NULL or non-numeric job_id is an error, because without
  // the id the job could be neither followed nor cancelled.
  const std::optional<std::string> text = text_column(rows.front(), "job_id");
  const std::optional<std::int64_t> id = text ? parse_job_id(*text) : std::nullopt;
  if (!id) throw make_app_error(code, "CockroachDB DETACHED job did not return a job id");
  return *id;
}

CrdbJobOutcome await_crdb_job(CrdbExecutor& sql, std::int64_t job, ErrorCode code, const CancelFlag& cancel,
                              const std::shared_ptr<EventEmitter>& events, CrdbClock& clock) {
  // The operation deadline runs from the start of the wait, not from the start of the job on the
  // server.
  const Clock::time_point started = clock.now();
  std::optional<Clock::time_point> cancel_sent;
  int empty_polls = 0;
  const std::string show = fmt::format("SHOW JOB {}", job);
  const auto operation_expired = [&] {
    return make_app_error(code, fmt::format("CockroachDB job {} did not reach a terminal state within the operation "
                                            "deadline; it may still be running on the server - check `SHOW JOB {}`.",
                                            job, job));
  };
  const auto cancel_expired = [&] {
    return make_app_error(code, fmt::format("Cancellation of CockroachDB job {} was requested but the server did not "
                                            "confirm it within the cancel deadline; the job may still be running - "
                                            "check `SHOW JOB {}`.",
                                            job, job));
  };
  // Time remaining of a deadline, used as the statement limit so that one hanging query cannot
  // outlast it: one hour into the wait, 5 h or 18,000,000 ms are left.
  const auto left = [&](Clock::time_point from, std::chrono::seconds deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(from + deadline - clock.now());
  };
  for (;;) {
    // The operation deadline still holds after a cancel. With CANCEL JOB sent at 5 h 58 min, this
    // check ends the wait about two minutes later, before the 300 s have passed.
    if (clock.now() - started > kCrdbOperationDeadline) throw operation_expired();
    if (cancel_sent && clock.now() - *cancel_sent > kCrdbCancelDeadline) throw cancel_expired();
    const std::chrono::milliseconds limit =
        cancel_sent ? left(*cancel_sent, kCrdbCancelDeadline) : left(started, kCrdbOperationDeadline);
    std::vector<CrdbRow> rows;
    try {
      rows = sql.query(show, limit);
    } catch (const CrdbSqlError& e) {
      // The limit came from the cancel deadline if a cancel was sent and from the operation
      // deadline otherwise, so the same test names the one that ran out.
      if (e.timed_out()) throw cancel_sent ? cancel_expired() : operation_expired();
      throw crdb_statement_error(e.text(), code);
    }
    if (rows.empty()) {
      // Counts empty answers in a row, as any reported row resets it. The eighth throws, after
      // seven pauses of 750 ms, or 5.25 s of pausing.
      if (++empty_polls >= kCrdbEmptyPollLimit) {
        throw make_app_error(code, fmt::format("CockroachDB job {} is not reported by `SHOW JOB` after {} polls; its "
                                               "outcome is indeterminate.",
                                               job, kCrdbEmptyPollLimit));
      }
      clock.pause(kCrdbPollPause);
      continue;
    }
    empty_polls = 0;
    const std::string raw_status = text_column(rows.front(), "status").value_or("");
    const std::string status(trim_white_space(unicode_lower(raw_status)));
    // End states are looked at before the cancel flag, so a job that finished just before the user
    // cancelled reports its real outcome and gets no CANCEL JOB.
    if (status == "succeeded") return CrdbJobOutcome::Succeeded;
    if (status == "cancelled" || status == "canceled") return CrdbJobOutcome::Cancelled;
    if (status == "failed" || status == "revert-failed") {
      std::string reason = raw_status;
      // A second look fetches the error text. If it fails, returns nothing or has an empty error,
      // the status as the server wrote it becomes the reason, so the job's failure is reported
      // either way.
      try {
        const std::vector<CrdbRow> again = sql.query(show, std::nullopt);
        if (!again.empty()) {
          if (auto error = text_column(again.front(), "error"); error && !error->empty()) reason = *error;
        }
      } catch (const CrdbSqlError&) {
      }
      throw make_app_error(code, fmt::format("CockroachDB job {} failed: {}", job, reason));
    }
    if (!cancel_sent && cancel.raised()) {
      try {
        sql.execute(fmt::format("CANCEL JOB {}", job), left(started, kCrdbOperationDeadline));
      } catch (const CrdbSqlError&) {
      }
      // Set whether or not the statement succeeded: this keeps it from being sent again and starts
      // the 300 s.
      cancel_sent = clock.now();
    }
    if (events) {
      send_progress(events, progress_event(0, cancel_sent ? "Cancelling CockroachDB job..." : "CockroachDB job running...",
                                           0, BackupProgressStatus::Running));
    }
    clock.pause(kCrdbPollPause);
  }
}

}  // namespace qv
