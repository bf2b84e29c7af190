#include "providers/database/postgres/pg_client.hpp"

#include <charconv>

#include <libpq-events.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "runtime/exit_signal.hpp"
#include "runtime/owner_thread.hpp"
#include "support/sql/side_effects.hpp"

namespace qv::pg {

void ConnDeleter::operator()(pg_conn* conn) const noexcept { PQfinish(conn); }
void ResultDeleter::operator()(pg_result* result) const noexcept { PQclear(result); }
void CancelDeleter::operator()(pg_cancel* cancel) const noexcept { PQfreeCancel(cancel); }

namespace {

std::string trim_text(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
    text.pop_back();
  }
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\n')) ++start;
  return text.substr(start);
}

std::optional<std::string> field(const pg_result* result, int code) {
  const char* value = PQresultErrorField(result, code);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// libpq reports connection-time failures as text only; the server's authentication refusals
// are recognisable by their standard wording.
std::string connect_failure_sqlstate(std::string_view text) {
  if (text.find("password authentication failed") != std::string_view::npos) return "28P01";
  if (text.find("authentication failed") != std::string_view::npos) return "28000";
  if (text.find("no pg_hba.conf entry") != std::string_view::npos) return "28000";
  if (text.find("does not exist") != std::string_view::npos &&
      text.find("database") != std::string_view::npos) {
    return "3D000";
  }
  return {};
}

}  // namespace

PgError error_from_result(const pg_result* result, pg_conn* conn) {
  if (result != nullptr) {
    auto sqlstate = field(result, PG_DIAG_SQLSTATE);
    if (sqlstate) {
      std::string primary = field(result, PG_DIAG_MESSAGE_PRIMARY).value_or("");
      PgError error(PgErrorKind::Server, "error returned from database: " + primary);
      error.sqlstate = *sqlstate;
      error.primary = primary;
      error.context = field(result, PG_DIAG_CONTEXT);
      error.source_file = field(result, PG_DIAG_SOURCE_FILE);
      error.source_function = field(result, PG_DIAG_SOURCE_FUNCTION);
      return error;
    }
  }
  std::string text;
  if (result != nullptr) text = trim_text(PQresultErrorMessage(result));
  if (text.empty() && conn != nullptr) text = trim_text(PQerrorMessage(conn));
  if (text.empty()) text = "unknown error";
  bool broken = conn == nullptr || PQstatus(conn) == CONNECTION_BAD;
  return PgError(broken ? PgErrorKind::Io : PgErrorKind::Protocol, text);
}

int PgResult::rows() const { return result_ ? PQntuples(result_.get()) : 0; }
int PgResult::columns() const { return result_ ? PQnfields(result_.get()) : 0; }
std::string PgResult::column_name(int col) const {
  const char* name = PQfname(result_.get(), col);
  return name != nullptr ? name : "";
}
std::uint32_t PgResult::column_type(int col) const { return PQftype(result_.get(), col); }
int PgResult::column_index(std::string_view name) const {
  for (int i = 0; i < columns(); ++i) {
    if (column_name(i) == name) return i;
  }
  return -1;
}
bool PgResult::is_null(int row, int col) const {
  return PQgetisnull(result_.get(), row, col) != 0;
}
std::string_view PgResult::text(int row, int col) const {
  return std::string_view(PQgetvalue(result_.get(), row, col),
                          static_cast<std::size_t>(PQgetlength(result_.get(), row, col)));
}
std::uint64_t PgResult::affected() const {
  if (!result_) return 0;
  const char* text = PQcmdTuples(result_.get());
  if (text == nullptr || *text == '\0') return 0;
  return std::strtoull(text, nullptr, 10);
}

PgResult PgResult::copy() const {
  return PgResult(ResultPtr(PQcopyResult(result_.get(), PG_COPYRES_ATTRS | PG_COPYRES_TUPLES)));
}

std::string_view PgResult::command_status() const {
  if (!result_) return {};
  const char* tag = PQcmdStatus(result_.get());
  return tag != nullptr ? std::string_view(tag) : std::string_view();
}

struct CancelToken::State {
  explicit State(CancelPtr c) : cancel(std::move(c)) {}
  const CancelPtr cancel;
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t returned = 0;  // statements returned so far
  std::uint64_t in_flight = 0;  // requests sent whose delivery is not yet known
};

namespace {

bool send_cancel(pg_cancel* cancel) {
  char buffer[256];
  return PQcancel(cancel, buffer, sizeof buffer) == 1;
}

}  // namespace

CancelToken::CancelToken(CancelPtr cancel) : state_(std::make_shared<State>(std::move(cancel))) {}

bool CancelToken::cancel() const {
  if (!state_->cancel) return false;
  // PQcancel answers only once the server has closed the request's connection, which comes
  // well after the statement has stopped.
  struct Request {
    bool done = false;
    bool sent = false;
  };
  auto request = std::make_shared<Request>();
  std::uint64_t returned_before = 0;
  {
    std::lock_guard lock(state_->mutex);
    returned_before = state_->returned;
  }
  OwnerThread thread;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->in_flight;
  }
  try {
    thread = OwnerThread::start("qv-pg-cancel", 256 * 1024, [state = state_, request] {
      const bool sent = send_cancel(state->cancel.get());
      {
        std::lock_guard lock(state->mutex);
        request->done = true;
        request->sent = sent;
        --state->in_flight;
      }
      state->cv.notify_all();
    });
  } catch (const std::system_error&) {
    const bool sent = send_cancel(state_->cancel.get());
    {
      std::lock_guard lock(state_->mutex);
      --state_->in_flight;
    }
    state_->cv.notify_all();
    return sent;
  }
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return request->done || state_->returned != returned_before; });
  const bool sent = request->done ? request->sent : true;
  const bool joinable = request->done;
  lock.unlock();
  // A request still waiting for the close ends on its own.
  if (joinable) thread.join_for(std::chrono::seconds(1));
  return sent;
}

bool CancelToken::cancel_until_returned(std::chrono::milliseconds every, int again) const {
  std::uint64_t returned_before = 0;
  {
    std::lock_guard lock(state_->mutex);
    returned_before = state_->returned;
  }
  bool sent = cancel();
  for (int i = 0; sent && i < again; ++i) {
    {
      std::unique_lock lock(state_->mutex);
      if (state_->cv.wait_for(lock, every, [&] { return state_->returned != returned_before; })) break;
    }
    cancel();
  }
  return sent;
}

bool CancelToken::requests_delivered(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->in_flight == 0; });
}

void CancelToken::statement_returned() const {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->returned;
  }
  state_->cv.notify_all();
}

std::optional<std::string> param_value(const ConnectParams& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void set_param(ConnectParams& params, std::string_view key, std::string value) {
  for (auto& [k, v] : params) {
    if (k == key) {
      std::fill(v.begin(), v.end(), '\0');
      v = std::move(value);
      return;
    }
  }
  params.emplace_back(std::string(key), std::move(value));
}

void wipe_params(ConnectParams& params) noexcept {
  for (auto& [k, v] : params) std::fill(v.begin(), v.end(), '\0');
  params.clear();
}

ConnectParams parse_connect_string(std::string_view text) {
  char* error = nullptr;
  std::string owned(text);
  PQconninfoOption* options = PQconninfoParse(owned.c_str(), &error);
  std::fill(owned.begin(), owned.end(), '\0');
  if (options == nullptr) {
    std::string message = error != nullptr ? trim_text(error) : "out of memory";
    if (error != nullptr) PQfreemem(error);
    throw PgError(PgErrorKind::Config, message);
  }
  ConnectParams params;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) params.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(options);
  return params;
}

namespace {

// A row past this size leaves libpq's input buffer that large: its connection is not lent again.
constexpr std::size_t kLargeRowBytes = 16u << 20;

bool holds_large_row(const PGresult* result) {
  if (PQresultMemorySize(result) <= kLargeRowBytes) return false;
  const int rows = PQntuples(result);
  const int columns = PQnfields(result);
  if (rows <= 1) return true;
  for (int r = 0; r < rows; ++r) {
    std::size_t bytes = 0;
    for (int c = 0; c < columns; ++c) bytes += static_cast<std::size_t>(PQgetlength(result, r, c));
    if (bytes > kLargeRowBytes) return true;
  }
  return false;
}

// Notes, whichever call read the result, every error of the server that ends the session (FATAL,
// PANIC) and every row large enough to leave the input buffer grown.
int watch_results(PGEventId id, void* info, void* pass) {
  if (id != PGEVT_RESULTCREATE) return 1;
  const PGresult* result = static_cast<PGEventResultCreate*>(info)->result;
  auto& watch = *static_cast<PgConnection::ResultWatch*>(pass);
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
    watch.server_ended = true;
  }
  if (!watch.large_row && holds_large_row(result)) watch.large_row = true;
  return 1;
}

}  // namespace

PgConnection::PgConnection(ConnPtr conn, Flavour flavour)
    : conn_(std::move(conn)), flavour_(flavour), created_(Clock::now()), last_used_(created_) {
  cancel_ = std::make_shared<CancelToken>(CancelPtr(PQgetCancel(conn_.get())));
  if (PQregisterEventProc(conn_.get(), watch_results, "qv_result_watch", &watch_) != 1) {
    unusable_ = true;
  }
}

PgConnection::~PgConnection() = default;

std::string distinct_attempt_causes(std::string_view text) {
  constexpr std::string_view kAttempt = "connection to server ";
  // Attempts begin with kAttempt at the start of a line; anything before the first is kept.
  std::vector<std::string_view> attempts;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t eol = text.find('\n', pos);
    const std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    if (next < text.size() && text.substr(next, kAttempt.size()) == kAttempt) {
      attempts.push_back(text.substr(start, next - start));
      start = next;
    }
    pos = next;
  }
  attempts.push_back(text.substr(start));
  auto cause = [&](std::string_view attempt) {
    while (!attempt.empty() && (attempt.back() == '\n' || attempt.back() == ' ')) attempt.remove_suffix(1);
    if (attempt.substr(0, kAttempt.size()) != kAttempt) return attempt;
    const std::size_t failed = attempt.find(" failed: ");
    return failed == std::string_view::npos ? attempt : attempt.substr(failed + 9);
  };
  std::vector<std::string_view> seen;
  std::string out;
  for (std::string_view attempt : attempts) {
    const std::string_view c = cause(attempt);
    if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
    seen.push_back(c);
    out += attempt;
  }
  return trim_text(std::move(out));
}

namespace {

// The servers a connect may try one after the other, each for the whole connect time-out.
long host_count(const ConnectParams& params) {
  long hosts = 1;
  for (const char* key : {"host", "hostaddr"}) {
    if (auto text = param_value(params, key)) hosts = std::max<long>(hosts, std::ranges::count(*text, ',') + 1);
  }
  return hosts;
}

// Connects as PQconnectdbParams does, with the connect time-out (libpq's floor of 2 s, given to
// each server tried) as the deadline, and stops at once when the program begins its exit. A failed
// connect comes back for its text; the deadline and the exit throw PgError(Io).
ConnPtr connect_stoppable(const char* const* keys, const char* const* values, long timeout_seconds, long hosts) {
  ConnPtr conn(PQconnectStartParams(keys, values, 0));
  if (!conn) throw PgError(PgErrorKind::Io, "out of memory");
  if (PQstatus(conn.get()) == CONNECTION_BAD) return conn;
  // A clean-up the exit waits for connects all the same: a signal that never fires stands in.
  const CancelSignalPtr exiting = exit_stops_connects() ? exit_signal() : make_cancel_signal();
  const SignalWakeFd wake(*exiting);
  const bool bounded = timeout_seconds > 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(timeout_seconds, 2L) * hosts);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    if (exiting->fired()) throw PgError(PgErrorKind::Io, "the connect was stopped: the program is exiting");
    int wait_ms = -1;
    if (bounded) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        const char* host = PQhost(conn.get());
        const char* port = PQport(conn.get());
        throw PgError(PgErrorKind::Io, std::string("connection to server at \"") + (host ? host : "") + "\", port " +
                                           (port ? port : "") + " failed: timeout expired");
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    if (wake.fd() < 0) wait_ms = wait_ms < 0 ? 100 : std::min(wait_ms, 100);
    pollfd fds[2] = {{PQsocket(conn.get()), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                     {wake.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) throw PgError(PgErrorKind::Io, std::string("poll: ") + std::strerror(errno));
    if (ready <= 0 || fds[1].revents != 0) continue;
    state = PQconnectPoll(conn.get());
  }
  return conn;
}

}  // namespace

std::unique_ptr<PgConnection> PgConnection::open(const ConnectParams& params, Flavour flavour) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The session's set-up keeps to the connect time-out too (libpq's own bound ends with the login).
  const auto started = Clock::now();
  long seconds = 0;
  if (auto text = param_value(params, "connect_timeout")) {
    std::from_chars(text->data(), text->data() + text->size(), seconds);
  }
  std::chrono::seconds limit{seconds};
  if (limit <= std::chrono::seconds(0)) limit = kDefaultSetupTimeout;
  ConnPtr conn = connect_stoppable(keys.data(), values.data(), seconds, host_count(params));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    std::string text = distinct_attempt_causes(trim_text(PQerrorMessage(conn.get())));
    std::string state = connect_failure_sqlstate(text);
    PgError error(state.empty() ? PgErrorKind::Io : PgErrorKind::Server, text);
    error.sqlstate = state;
    error.primary = text;
    throw error;
  }
  std::unique_ptr<PgConnection> connection(new PgConnection(std::move(conn), flavour));
  connection->setup_session(started + std::max<Clock::duration>(limit, std::chrono::seconds(2)));
  return connection;
}

namespace {

// Results are read in text form: ISO dates, exact float digits, standard interval text.
struct SessionSetting {
  const char* name;
  const char* value;
};
constexpr SessionSetting kSessionSettings[] = {
    {"DateStyle", "ISO, MDY"},
    {"extra_float_digits", "3"},
    {"IntervalStyle", "postgres"},
};

std::string set_command(const SessionSetting& s) { return std::string("SET ") + s.name + " = '" + s.value + "'"; }

// The probe of a session's state. Behind a statement, in one transaction of their own, RESET ALL
// puts every setting back to its value at the session's start (it passes over the settings
// nothing changed, custom ones included), and the probe makes the program's own settings again and
// tells what the provider's own reads depend on: the current and the session user and temporary
// objects (a temporary table is found before pg_catalog's); it also lets go of advisory locks
// (nothing of the program's holds one across uses) and tells what only later statements can meet:
// prepared statements made in SQL (as the statements that close them), listened channels and
// cursors held past their transaction. Every name is the catalogue's own and every operator
// qualified, so that nothing a statement put before pg_catalog on the search path answers in their
// place. The probe is the protocol's unnamed statement, which SQL can neither make nor replace:
// parsed when anything else used that statement last, else only bound (no parse, no plan).
// RESET ALL is a statement prepared through the protocol; SQL's PREPARE takes no utility
// statement, so one under its name that answers RESET is the program's own.
constexpr const char* kResetText = "RESET ALL";
constexpr const char* kResetTag = "RESET";

std::string make_probe_text() {
  std::string text = "SELECT pg_catalog.concat(pg_catalog.set_config('client_encoding', 'UTF8', false)";
  for (const SessionSetting& s : kSessionSettings) {
    text += std::string(", pg_catalog.set_config('") + s.name + "', '" + s.value + "', false)";
  }
  text +=
      "), current_user, session_user, pg_catalog.pg_advisory_unlock_all(), "
      "CASE WHEN pg_catalog.pg_my_temp_schema() OPERATOR(pg_catalog.=) '0'::pg_catalog.oid THEN false ELSE "
      "EXISTS (SELECT FROM pg_catalog.pg_depend WHERE refclassid OPERATOR(pg_catalog.=) "
      "'pg_catalog.pg_namespace'::pg_catalog.regclass AND refobjid OPERATOR(pg_catalog.=) "
      "pg_catalog.pg_my_temp_schema()) END, "
      "(SELECT pg_catalog.string_agg(pg_catalog.concat('DEALLOCATE ', pg_catalog.quote_ident(name)), '; ') "
      "FROM pg_catalog.pg_prepared_statements WHERE from_sql), "
      "EXISTS (SELECT FROM pg_catalog.pg_listening_channels()), "
      "EXISTS (SELECT FROM pg_catalog.pg_cursors WHERE is_holdable)";
  return text;
}

const std::string& probe_text() {
  static const std::string text = make_probe_text();
  return text;
}

constexpr int kProbeColumns = 8;

// The statements that close the prepared statements made in SQL, or NULL.
constexpr const char* kSqlStatements =
    "SELECT pg_catalog.string_agg(pg_catalog.concat('DEALLOCATE ', pg_catalog.quote_ident(name)), '; ') "
    "FROM pg_catalog.pg_prepared_statements WHERE from_sql";

std::optional<std::string> cell(const pg_result* r, int col) {
  if (PQgetisnull(r, 0, col) != 0) return std::nullopt;
  return std::string(PQgetvalue(r, 0, col), static_cast<std::size_t>(PQgetlength(r, 0, col)));
}

// A set-up command answers no rows; a peer that sends more than a few is refused before it can
// fill the memory.
constexpr int kSetupRows = 16;

// The next result of the command in flight, waiting for it until the deadline at most. Throws
// PgError when the deadline passes first or the connection breaks.
ResultPtr next_result_by(pg_conn* conn, std::chrono::steady_clock::time_point deadline, const char* text) {
  while (PQisBusy(conn) != 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{PQsocket(conn), POLLIN, 0};
    const int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      throw PgError(PgErrorKind::Io, std::string("the server did not answer the session set-up (") + text +
                                         ") within the connect time-out");
    }
    if (n < 0 || PQconsumeInput(conn) == 0) throw error_from_result(nullptr, conn);
  }
  return ResultPtr(PQgetResult(conn));
}

// Runs one set-up command in single-row mode, so that its answer is never held whole; answers
// the server's refusal, if any. Throws PgError when the connection broke, the answer has rows past
// kSetupRows or does not end by the deadline.
std::optional<PgError> run_setup_command(pg_conn* conn, const char* text,
                                         std::chrono::steady_clock::time_point deadline) {
  if (PQsendQuery(conn, text) != 1) throw error_from_result(nullptr, conn);
  if (PQsetSingleRowMode(conn) != 1) throw PgError(PgErrorKind::Protocol, "could not switch to single-row mode");
  std::optional<PgError> refused;
  int rows = 0;
  while (ResultPtr r = next_result_by(conn, deadline, text)) {
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_SINGLE_TUPLE) {
      if (++rows > kSetupRows) {
        throw PgError(PgErrorKind::Protocol,
                      std::string("the server answered the session set-up (") + text + ") with rows past " +
                          std::to_string(kSetupRows));
      }
    } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !refused) {
      refused = error_from_result(r.get(), conn);
    }
    if (PQstatus(conn) != CONNECTION_OK) throw error_from_result(r.get(), conn);
  }
  if (PQstatus(conn) != CONNECTION_OK) throw error_from_result(nullptr, conn);
  return refused;
}

// The next result of the pipeline the session probe ends, waiting for it until the deadline at
// most when one is given. Throws PgError when the deadline passes first or the connection breaks.
ResultPtr next_probe_result(pg_conn* conn, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (deadline) return next_result_by(conn, *deadline, "the session probe");
  return ResultPtr(PQgetResult(conn));
}

}  // namespace

void PgConnection::setup_session(Clock::time_point deadline) {
  // Server notices (NOTICE, WARNING) are not written to the program's stderr.
  PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);
  // The server reports the encoding it switched to, and libpq reads its text in it from then on.
  if (auto refused = run_setup_command(replacing_unnamed(), "SET client_encoding TO 'UTF8'", deadline)) throw *refused;
  for (const SessionSetting& setting : kSessionSettings) {
    // An engine without the setting keeps its default.
    run_setup_command(replacing_unnamed(), set_command(setting).c_str(), deadline);
  }
  // Who the session's users are when nothing changed them; an engine that cannot answer the probe
  // has its sessions reset after every use instead.
  if (flavour_ != Flavour::PostgreSql) return;
  send_probe();
  ResultPtr row = read_probe(false, deadline);
  leave_pipeline();
  if (row) baseline_ = std::make_pair(cell(row.get(), 1).value_or(""), cell(row.get(), 2).value_or(""));
}

void PgConnection::send_probe() {
  pg_conn* c = conn_.get();
  if (PQpipelineStatus(c) == PQ_PIPELINE_OFF && PQenterPipelineMode(c) != 1) throw error_from_result(nullptr, c);
  bool sent = true;
  if (reset_name_.empty()) {
    // A new name each time: one of the program's that was not seen to answer may still be there.
    reset_name_ = "qv_r" + std::to_string(++next_statement_);
    reset_preparing_ = true;
    sent = PQsendPrepare(c, reset_name_.c_str(), kResetText, 0, nullptr) == 1;
  }
  sent = sent && PQsendQueryPrepared(c, reset_name_.c_str(), 0, nullptr, nullptr, nullptr, 0) == 1;
  if (unnamed_ == Unnamed::Probe) {
    sent = sent && PQsendQueryPrepared(c, "", 0, nullptr, nullptr, nullptr, 0) == 1;
  } else {
    sent = sent && PQsendQueryParams(replacing_unnamed(), probe_text().c_str(), 0, nullptr, nullptr, nullptr,
                                     nullptr, 0) == 1;
    unnamed_ = Unnamed::ProbeSent;
  }
  if (!sent || PQpipelineSync(c) != 1) throw error_from_result(nullptr, c);
}

ResultPtr PgConnection::read_probe(bool after_statement, std::optional<Clock::time_point> deadline) {
  pg_conn* c = conn_.get();
  const bool preparing = std::exchange(reset_preparing_, false);
  const int queries = preparing ? 3 : 2;
  ResultPtr row;
  bool refused = false;
  bool reset_ran = false;
  int rows = 0;
  int syncs = after_statement ? 2 : 1;
  // A query's results end with a null result; the Syncs' do not. More nulls than the queries give
  // means the answer is not the probe's. Every query's rows come one by one, so that they are
  // never held whole; only the last query answers a row.
  int ends = 0;
  if (!after_statement) PQsetSingleRowMode(c);
  while (syncs > 0) {
    ResultPtr r = next_probe_result(c, deadline);
    if (PQstatus(c) != CONNECTION_OK) throw error_from_result(r.get(), c);
    if (!r) {
      if (++ends > queries) throw PgError(PgErrorKind::Protocol, "the server's answer to the session probe ended early");
      rows = 0;
      if (ends < queries) PQsetSingleRowMode(c);
      continue;
    }
    switch (PQresultStatus(r.get())) {
      case PGRES_PIPELINE_SYNC:
        // What follows the probe's own Sync is not the probe's.
        if (--syncs > 0) PQsetSingleRowMode(c);
        break;
      case PGRES_COMMAND_OK:
        if (ends == queries - 2) reset_ran = std::strcmp(PQcmdStatus(r.get()), kResetTag) == 0;
        break;
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK:
        if (PQntuples(r.get()) == 0) break;
        if ((rows += PQntuples(r.get())) > 1) {
          throw PgError(PgErrorKind::Protocol, "the server answered the session probe with more than one row");
        }
        // A row of a query before the last is not the probe's answer.
        if (ends < queries - 1) refused = true;
        row = std::move(r);
        break;
      default: refused = true;
    }
  }
  const bool answered = !refused && reset_ran && row && PQnfields(row.get()) == kProbeColumns;
  // Gone (DEALLOCATE, DISCARD ALL) or not the program's: prepared again under a new name.
  if (!reset_ran) reset_name_.clear();
  // Only a probe seen to answer through the unnamed statement is bound there again.
  if (!answered) {
    unnamed_ = Unnamed::Other;
    return nullptr;
  }
  if (unnamed_ == Unnamed::ProbeSent) unnamed_ = Unnamed::Probe;
  return row;
}

namespace {

// Every probe reads the server's list of prepared statements, texts included, so the statement
// cache is bounded by its texts' bytes as well as by their number; a text past the limit is never
// kept (a few such texts would clear the cache each time).
constexpr std::size_t kCachedStatements = 200;
constexpr std::size_t kCachedBytes = 128 * 1024;
constexpr std::size_t kCachedTextLimit = 16 * 1024;

// A statement's identity on the server: its text and its declared parameter types.
std::string statement_key(std::string_view sql, const PgParams& params) {
  std::string key;
  key.reserve(sql.size() + 1 + params.types.size() * 5);
  key.append(sql);
  key.push_back('\x1f');
  char digits[16];
  for (std::uint32_t oid : params.types) {
    auto r = std::to_chars(digits, digits + sizeof digits, oid);
    key.append(digits, static_cast<std::size_t>(r.ptr - digits));
    key.push_back(',');
  }
  return key;
}

}  // namespace

std::string PgConnection::prepared_name(std::string_view sql, const PgParams& params) {
  // Inside a transaction block a cached name that SQL closed (DEALLOCATE, DISCARD, a function
  // doing either) would fail the block: the text is parsed anew into the unnamed statement, which
  // SQL cannot close.
  const bool in_block = in_transaction_block();
  std::string key = statement_key(sql, params);
  if (!in_block) {
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
  }
  // Too large to keep: parsed into the unnamed statement, which the caller binds next.
  const bool kept = !in_block && key.size() <= kCachedTextLimit;
  if (kept && (cache_.size() >= kCachedStatements || cached_bytes_ + key.size() > kCachedBytes)) {
    clear_statement_cache();
  }
  std::string name = kept ? "qv_s" + std::to_string(++next_statement_) : std::string();
  ResultPtr r(PQprepare(kept ? conn_.get() : replacing_unnamed(), name.c_str(), std::string(sql).c_str(),
                        static_cast<int>(params.size()),
                        params.types.empty() ? nullptr
                                             : reinterpret_cast<const Oid*>(params.types.data())));
  if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    throw error_from_result(r.get(), conn_.get());
  }
  if (kept) {
    cached_bytes_ += key.size();
    cache_.emplace(std::move(key), name);
  }
  return name;
}

namespace {

struct ParamArrays {
  std::vector<const char*> values;
  explicit ParamArrays(const PgParams& params) {
    for (const auto& v : params.values) values.push_back(v ? v->c_str() : nullptr);
  }
  const char* const* data() const { return values.empty() ? nullptr : values.data(); }
};

bool is_client_copy(const pg_result* r) {
  if (r == nullptr) return false;
  const ExecStatusType s = PQresultStatus(r);
  return s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH;
}

constexpr const char* kClientCopyRefused =
    "COPY to or from the client (STDOUT, STDIN) is not run here; export or import the table instead";

// A COPY to or from the client the server started, which the program never serves: it is ended at
// once, no data sent and what the server sends dropped (a copy out is cancelled first, so that a
// large one ends soon). The connection stays usable. Answers the statement's error.
PgError end_client_copy(pg_conn* conn, const CancelToken& cancel, const pg_result* started) {
  const ExecStatusType status = PQresultStatus(started);
  if (status != PGRES_COPY_IN) cancel.cancel();
  if (status != PGRES_COPY_OUT) PQputCopyEnd(conn, kClientCopyRefused);
  if (status != PGRES_COPY_IN) {
    char* data = nullptr;
    while (PQgetCopyData(conn, &data, 0) > 0) {
      PQfreemem(data);
      data = nullptr;
    }
  }
  return PgError(PgErrorKind::Protocol, kClientCopyRefused);
}

// The answer a PQexec call gave, unless it stopped at a COPY to or from the client: that copy is
// then ended, the rest of the answer read, and the copy's error thrown.
ResultPtr exec_answer(pg_conn* conn, const CancelToken& cancel, ResultPtr r) {
  if (!is_client_copy(r.get())) return r;
  PgError refused = end_client_copy(conn, cancel, r.get());
  r.reset();
  while (ResultPtr next{PQgetResult(conn)}) {
    if (is_client_copy(next.get())) end_client_copy(conn, cancel, next.get());
    if (PQstatus(conn) == CONNECTION_BAD) break;
  }
  throw refused;
}

bool ok_status(const pg_result* r) {
  if (r == nullptr) return false;
  ExecStatusType s = PQresultStatus(r);
  return s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK || s == PGRES_EMPTY_QUERY;
}

// The answer of the statement sent last in pipeline mode, read to its end as PQexec gives it: its
// error, or else its last result.
ResultPtr collect_statement(pg_conn* conn) {
  ResultPtr kept;
  ResultPtr failed;
  while (ResultPtr r{PQgetResult(conn)}) {
    if (!ok_status(r.get())) {
      if (!failed) failed = std::move(r);
    } else {
      kept = std::move(r);
    }
    if (PQstatus(conn) == CONNECTION_BAD) break;
  }
  return failed ? std::move(failed) : std::move(kept);
}

}  // namespace

PgResult PgConnection::execute(std::string_view sql, const PgParams& params) {
  const bool behind = note(sql);
  return run_execute(sql, params, behind);
}

PgResult PgConnection::catalogue(std::string_view sql, const PgParams& params) {
  auto cached = cache_.find(statement_key(sql, params));
  if (!probe_due_ || unusable_ || cached == cache_.end() || !repeated_name_.empty()) {
    settle();
    return run_execute(sql, params, false);
  }
  // The read goes behind the probe on its way, in the same pipeline, and its answer counts when
  // the probe finds the session clean: the probe has set the settings back before it runs (else
  // it runs again on the reset session), and when it finds no prepared statement of SQL either
  // (one may have taken the cached statement's name).
  probe_due_ = false;
  const bool after_statement = std::exchange(statement_sync_due_, false);
  ParamArrays arrays(params);
  bool probe_clean = false;
  ResultPtr answer;
  try {
    if (PQsendQueryPrepared(conn_.get(), cached->second.c_str(), static_cast<int>(params.size()), arrays.data(),
                            nullptr, nullptr, 0) != 1 ||
        PQpipelineSync(conn_.get()) != 1) {
      throw error_from_result(nullptr, conn_.get());
    }
    probe_clean = clean(read_probe(after_statement, std::nullopt).get());
    answer = collect_statement(conn_.get());
    ResultPtr sync(PQgetResult(conn_.get()));
    if (PQstatus(conn_.get()) != CONNECTION_OK) throw error_from_result(answer.get(), conn_.get());
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
      throw PgError(PgErrorKind::Protocol, "the catalogue read behind the session probe did not end");
    }
    leave_pipeline();
  } catch (...) {
    unusable_ = true;
    throw;
  }
  touch();
  if (!probe_clean) {
    restore();
    return run_execute(sql, params, false);
  }
  if (ok_status(answer.get())) return PgResult(std::move(answer));
  PgError error = error_from_result(answer.get(), conn_.get());
  const std::string name = cached->second;
  if (prepare_again(error, name, 0)) return run_execute(sql, params, false);
  throw error;
}

PgResult PgConnection::run_execute(std::string_view sql, const PgParams& params, bool behind) {
  release_repeated();
  ParamArrays arrays(params);
  for (int attempt = 0;; ++attempt) {
    std::string name = prepared_name(sql, params);
    ResultPtr r;
    if (behind) {
      enter_pipeline();
      r = answer_behind(PQsendQueryPrepared(conn_.get(), name.c_str(), static_cast<int>(params.size()), arrays.data(),
                                            nullptr, nullptr, 0));
    } else {
      r = exec_answer(conn_.get(), *cancel_,
                      ResultPtr(PQexecPrepared(conn_.get(), name.c_str(), static_cast<int>(params.size()),
                                               arrays.data(), nullptr, nullptr, 0)));
    }
    touch();
    if (ok_status(r.get())) return PgResult(std::move(r));
    PgError error = error_from_result(r.get(), conn_.get());
    if (prepare_again(error, name, attempt)) continue;
    throw error;
  }
}

bool PgConnection::prepare_again(const PgError& error, const std::string& name, int attempt) {
  if (error.sqlstate != "26000") return false;
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second == name) {
      cached_bytes_ -= it->first.size();
      cache_.erase(it);
      break;
    }
  }
  // Nothing ran; a transaction block the refusal failed takes no statement.
  if (attempt > 0 || PQtransactionStatus(conn_.get()) == PQTRANS_INERROR) return false;
  // The probe that went behind the refused statement answers first.
  settle();
  return true;
}

PgResult PgConnection::execute_unnamed(std::string_view sql, const PgParams& params) {
  const bool behind = note(sql);
  release_repeated();
  ParamArrays arrays(params);
  std::string text(sql);
  const Oid* types = params.types.empty() ? nullptr : reinterpret_cast<const Oid*>(params.types.data());
  ResultPtr r;
  if (behind) {
    enter_pipeline();
    r = answer_behind(PQsendQueryParams(replacing_unnamed(), text.c_str(), static_cast<int>(params.size()), types,
                                        arrays.data(), nullptr, nullptr, 0));
  } else {
    r = exec_answer(conn_.get(), *cancel_,
                    ResultPtr(PQexecParams(replacing_unnamed(), text.c_str(), static_cast<int>(params.size()), types,
                                           arrays.data(), nullptr, nullptr, 0)));
  }
  touch();
  if (ok_status(r.get())) return PgResult(std::move(r));
  throw error_from_result(r.get(), conn_.get());
}

PgResult PgConnection::execute_repeated(std::string_view sql, const PgParams& params) {
  note(sql);
  if (!repeated_.matches(sql, params) && !last_write_.matches(sql, params)) {
    PgResult r = execute_unnamed(sql, params);
    last_write_.sql.assign(sql);
    last_write_.types = params.types;
    return r;
  }
  ParamArrays arrays(params);
  for (int attempt = 0;; ++attempt) {
    if (!repeated_.matches(sql, params)) {
      release_repeated();
      std::string name = "qv_w" + std::to_string(++next_statement_);
      ResultPtr r(PQprepare(conn_.get(), name.c_str(), std::string(sql).c_str(), static_cast<int>(params.size()),
                            params.types.empty() ? nullptr : reinterpret_cast<const Oid*>(params.types.data())));
      touch();
      if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) throw error_from_result(r.get(), conn_.get());
      repeated_.sql.assign(sql);
      repeated_.types = params.types;
      repeated_name_ = std::move(name);
    }
    ResultPtr r = exec_answer(conn_.get(), *cancel_,
                              ResultPtr(PQexecPrepared(conn_.get(), repeated_name_.c_str(),
                                                       static_cast<int>(params.size()), arrays.data(), nullptr,
                                                       nullptr, 0)));
    touch();
    if (ok_status(r.get())) return PgResult(std::move(r));
    PgError error = error_from_result(r.get(), conn_.get());
    // Closed behind our back (DEALLOCATE or DISCARD ALL in the editor): nothing ran; prepare it again once.
    if (attempt == 0 && error.sqlstate == "26000" && !in_transaction_block()) {
      repeated_.clear();
      repeated_name_.clear();
      continue;
    }
    throw error;
  }
}

void PgConnection::release_repeated() {
  last_write_.clear();
  if (repeated_name_.empty() || PQtransactionStatus(conn_.get()) == PQTRANS_INERROR) return;
  const std::string name = std::move(repeated_name_);
  repeated_name_.clear();
  repeated_.clear();
  ResultPtr r(PQexec(replacing_unnamed(), ("DEALLOCATE " + name).c_str()));
  touch();
  // Already gone (closed behind our back) is as good as closed; a broken connection shows at its
  // next statement.
}

PgResult PgConnection::command(std::string_view sql) {
  note(sql);
  release_repeated();
  std::string text(sql);
  ResultPtr r = exec_answer(conn_.get(), *cancel_, ResultPtr(PQexec(replacing_unnamed(), text.c_str())));
  touch();
  if (ok_status(r.get())) return PgResult(std::move(r));
  throw error_from_result(r.get(), conn_.get());
}

std::uint64_t PgConnection::copy_in(std::string_view sql, const std::function<bool(std::string&)>& next_data) {
  note(sql);
  release_repeated();
  std::string text(sql);
  ResultPtr started(PQexec(replacing_unnamed(), text.c_str()));
  touch();
  if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
    started = exec_answer(conn_.get(), *cancel_, std::move(started));
    if (ok_status(started.get())) return PgResult(std::move(started)).affected();
    throw error_from_result(started.get(), conn_.get());
  }
  started.reset();
  // The server's answer to the end of the data, after every result of the copy has been read.
  auto finish = [this](const char* abort_message) -> std::uint64_t {
    if (PQputCopyEnd(conn_.get(), abort_message) != 1) {
      unusable_ = true;
      throw error_from_result(nullptr, conn_.get());
    }
    std::optional<PgError> failure;
    std::uint64_t stored = 0;
    while (true) {
      ResultPtr r(PQgetResult(conn_.get()));
      if (!r) break;
      if (ok_status(r.get())) {
        stored = PgResult(std::move(r)).affected();
      } else if (!failure) {
        failure = error_from_result(r.get(), conn_.get());
      }
    }
    touch();
    if (failure) throw *failure;
    return stored;
  };
  std::string chunk;
  try {
    while (true) {
      chunk.clear();
      if (!next_data(chunk)) break;
      if (chunk.empty()) continue;
      if (PQputCopyData(conn_.get(), chunk.data(), static_cast<int>(chunk.size())) != 1) {
        // The server ended the copy (an error); its answer comes with the end.
        break;
      }
    }
  } catch (...) {
    try {
      finish("the client stopped sending the data");
    } catch (...) {
      // The copy's own failure is the one rethrown.
    }
    throw;
  }
  return finish(nullptr);
}

void PgConnection::stream(std::string_view sql, const PgParams& params,
                          const std::function<void(const PgResult&)>& on_row,
                          const std::function<void(const PgResult&)>& on_end) {
  const bool behind = note(sql);
  release_repeated();
  ParamArrays arrays(params);
  const bool in_block = in_transaction_block();
  for (int attempt = 0;; ++attempt) {
    const std::string name = prepared_name(sql, params);
    if (behind) enter_pipeline();
    if (PQsendQueryPrepared(conn_.get(), name.c_str(), static_cast<int>(params.size()), arrays.data(), nullptr,
                            nullptr, 0) != 1) {
      if (behind) unusable_ = true;
      throw error_from_result(nullptr, conn_.get());
    }
    // A statement refused before its first row ran nothing.
    bool answered = false;
    try {
      read_rows(
          [&](const PgResult& row) {
            answered = true;
            on_row(row);
          },
          on_end, in_block, behind);
      return;
    } catch (const PgError& error) {
      if (answered || !prepare_again(error, name, attempt)) throw;
    }
  }
}

void PgConnection::stream_unnamed(std::string_view sql, const PgParams& params,
                                  const std::function<void(const PgResult&)>& on_row,
                                  const std::function<void(const PgResult&)>& on_end) {
  const bool behind = note(sql);
  release_repeated();
  ParamArrays arrays(params);
  std::string text(sql);
  const bool in_block = in_transaction_block();
  if (behind) enter_pipeline();
  if (PQsendQueryParams(replacing_unnamed(), text.c_str(), static_cast<int>(params.size()),
                        params.types.empty() ? nullptr : reinterpret_cast<const Oid*>(params.types.data()),
                        arrays.data(), nullptr, nullptr, 0) != 1) {
    if (behind) unusable_ = true;
    throw error_from_result(nullptr, conn_.get());
  }
  read_rows(on_row, on_end, in_block, behind);
}

void PgConnection::read_rows(const std::function<void(const PgResult&)>& on_row,
                             const std::function<void(const PgResult&)>& on_end, bool in_block, bool behind) {
  if (PQsetSingleRowMode(conn_.get()) != 1) {
    unusable_ = true;
    throw PgError(PgErrorKind::Protocol, "could not switch to single-row mode");
  }
  if (behind) probe_behind_statement();
  std::optional<PgError> failure;
  while (true) {
    ResultPtr r(PQgetResult(conn_.get()));
    if (!r) break;
    ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_SINGLE_TUPLE) {
      if (failure) continue;
      PgResult row(std::move(r));
      try {
        on_row(row);
      } catch (...) {
        cancel_->cancel();
        // Inside a transaction block the connection is kept when the statement ends within
        // the wait; otherwise (or past it) it is never handed out again.
        if (!in_block || !discard_answer(Clock::now() + kDiscardWait)) {
          unusable_ = true;
          if (in_block) close_socket();
        }
        throw;
      }
    } else if (is_client_copy(r.get())) {
      PgError refused = end_client_copy(conn_.get(), *cancel_, r.get());
      if (!failure) failure = std::move(refused);
    } else if (status == PGRES_TUPLES_OK && on_end && !failure) {
      on_end(PgResult(std::move(r)));
    } else if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK ||
               status == PGRES_EMPTY_QUERY) {
      continue;
    } else if (!failure) {
      failure = error_from_result(r.get(), conn_.get());
      if (PQstatus(conn_.get()) == CONNECTION_BAD) break;
    }
  }
  touch();
  if (failure) {
    if (behind) settle_after_failure(failure->sqlstate);
    throw *failure;
  }
}

bool PgConnection::discard_answer(Clock::time_point deadline) noexcept {
  pg_conn* c = conn_.get();
  while (true) {
    while (PQisBusy(c) == 0) {
      ResultPtr r(PQgetResult(c));
      if (!r) return PQstatus(c) == CONNECTION_OK;
      if (Clock::now() >= deadline) return false;
    }
    if (PQstatus(c) != CONNECTION_OK) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{PQsocket(c), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || PQconsumeInput(c) == 0) return false;
  }
}

void PgConnection::close_socket() noexcept {
  unusable_ = true;
  const int fd = PQsocket(conn_.get());
  // libpq sees the end of the connection at its next read and reports it; the server rolls back
  // what the connection had open.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

std::uint64_t PgConnection::write_unnamed(std::string_view sql, const PgParams& params) {
  const bool behind = note(sql);
  release_repeated();
  ParamArrays arrays(params);
  std::string text(sql);
  if (behind) enter_pipeline();
  if (PQsendQueryParams(replacing_unnamed(), text.c_str(), static_cast<int>(params.size()),
                        params.types.empty() ? nullptr : reinterpret_cast<const Oid*>(params.types.data()),
                        arrays.data(), nullptr, nullptr, 0) != 1) {
    if (behind) unusable_ = true;
    throw error_from_result(nullptr, conn_.get());
  }
  if (PQsetSingleRowMode(conn_.get()) != 1) {
    unusable_ = true;
    throw PgError(PgErrorKind::Protocol, "could not switch to single-row mode");
  }
  if (behind) probe_behind_statement();
  std::optional<PgError> failure;
  std::uint64_t affected = 0;
  while (ResultPtr r{PQgetResult(conn_.get())}) {
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_SINGLE_TUPLE || status == PGRES_EMPTY_QUERY) continue;
    if (is_client_copy(r.get())) {
      PgError refused = end_client_copy(conn_.get(), *cancel_, r.get());
      if (!failure) failure = std::move(refused);
    } else if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      affected = PgResult(std::move(r)).affected();
    } else if (!failure) {
      failure = error_from_result(r.get(), conn_.get());
      if (PQstatus(conn_.get()) == CONNECTION_BAD) break;
    }
  }
  touch();
  if (failure) {
    if (behind) settle_after_failure(failure->sqlstate);
    throw *failure;
  }
  return affected;
}

namespace {

// The one result of the command sent last, read to its end. Throws PgError.
ResultPtr read_reply(pg_conn* conn) {
  ResultPtr kept;
  std::optional<PgError> failure;
  while (ResultPtr r{PQgetResult(conn)}) {
    ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      if (!kept && !failure) kept = std::move(r);
    } else if (!failure) {
      failure = error_from_result(r.get(), conn);
      if (PQstatus(conn) == CONNECTION_BAD) break;
    }
  }
  if (failure) throw *failure;
  if (!kept) throw error_from_result(nullptr, conn);
  return kept;
}

}  // namespace

void PgConnection::read_cursor(std::string_view query, const PgParams& params,
                               const std::function<std::size_t(std::size_t, std::size_t)>& fetch_size,
                               const std::function<void(const PgResult&)>& on_first,
                               const std::function<void(const PgResult&)>& on_rows) {
  note(query);
  release_repeated();
  const std::string name = "qv_stream_" + std::to_string(++next_cursor_);
  {
    ParamArrays arrays(params);
    // Redshift's DECLARE takes no scroll option; forward-only is the default elsewhere too.
    const char* form = flavour_ == Flavour::PostgreSql ? " NO SCROLL CURSOR FOR " : " CURSOR FOR ";
    std::string declare = "DECLARE " + name + form + std::string(query);
    ResultPtr r(PQexecParams(replacing_unnamed(), declare.c_str(), static_cast<int>(params.size()),
                             params.types.empty() ? nullptr : reinterpret_cast<const Oid*>(params.types.data()),
                             arrays.data(), nullptr, nullptr, 0));
    touch();
    if (!ok_status(r.get())) throw error_from_result(r.get(), conn_.get());
  }
  bool in_flight = false;
  auto send_fetch = [&](std::size_t rows) {
    std::string fetch = "FETCH FORWARD " + std::to_string(std::max<std::size_t>(rows, 1)) + " FROM " + name;
    if (PQsendQuery(replacing_unnamed(), fetch.c_str()) != 1) throw error_from_result(nullptr, conn_.get());
    in_flight = true;
  };
  // A read stopped by its caller: the fetch in flight is dropped and the cursor closed, or the
  // connection is given up.
  auto abandon = [&] {
    try {
      if (in_flight) read_reply(conn_.get());
      ResultPtr closed(PQexec(replacing_unnamed(), ("CLOSE " + name).c_str()));
      if (!ok_status(closed.get())) unusable_ = true;
    } catch (const PgError& e) {
      // A fetch the server cancelled failed the block, whose end closes the cursor.
      if (e.sqlstate != "57014" || PQstatus(conn_.get()) != CONNECTION_OK) unusable_ = true;
    }
  };
  std::size_t k = 0;
  std::size_t asked = fetch_size(0, 0);
  send_fetch(asked);
  while (true) {
    PgResult rows(read_reply(conn_.get()));
    in_flight = false;
    touch();
    const bool last = static_cast<std::size_t>(rows.rows()) < std::max<std::size_t>(asked, 1);
    try {
      if (k == 0) on_first(rows);
      if (!last) {
        // What a row of this fetch holds sizes the next one.
        const std::size_t row_bytes =
            rows.rows() > 0 ? PQresultMemorySize(rows.raw()) / static_cast<std::size_t>(rows.rows()) : 0;
        asked = fetch_size(++k, row_bytes);
        send_fetch(asked);
      }
      on_rows(rows);
    } catch (...) {
      abandon();
      throw;
    }
    if (last) break;
  }
  ResultPtr closed(PQexec(replacing_unnamed(), ("CLOSE " + name).c_str()));
  touch();
  if (!ok_status(closed.get())) throw error_from_result(closed.get(), conn_.get());
}

std::vector<std::pair<std::string, std::uint32_t>> PgConnection::describe(std::string_view sql,
                                                                        const PgParams& params) {
  settle();
  release_repeated();
  ResultPtr r;
  for (int attempt = 0;; ++attempt) {
    const std::string name = prepared_name(sql, params);
    r.reset(PQdescribePrepared(conn_.get(), name.c_str()));
    if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK) break;
    PgError error = error_from_result(r.get(), conn_.get());
    if (!prepare_again(error, name, attempt)) throw error;
  }
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (int i = 0; i < PQnfields(r.get()); ++i) out.emplace_back(PQfname(r.get(), i), PQftype(r.get(), i));
  return out;
}

std::vector<std::pair<std::uint32_t, int>> PgConnection::result_origins(std::string_view sql) {
  settle();
  release_repeated();
  const std::string text(sql);
  ResultPtr prepared(PQprepare(replacing_unnamed(), "", text.c_str(), 0, nullptr));
  if (!ok_status(prepared.get())) throw error_from_result(prepared.get(), conn_.get());
  ResultPtr r(PQdescribePrepared(conn_.get(), ""));
  touch();
  if (!ok_status(r.get())) throw error_from_result(r.get(), conn_.get());
  std::vector<std::pair<std::uint32_t, int>> out;
  for (int i = 0; i < PQnfields(r.get()); ++i) out.emplace_back(PQftable(r.get(), i), PQftablecol(r.get(), i));
  return out;
}

void PgConnection::clear_statement_cache() {
  settle();
  if (cache_.empty() && repeated_name_.empty()) return;
  cache_.clear();
  cached_bytes_ = 0;
  last_write_.clear();
  repeated_.clear();
  repeated_name_.clear();
  reset_name_.clear();
  ResultPtr r(PQexec(replacing_unnamed(), "DEALLOCATE ALL"));
  if (!ok_status(r.get())) {
    unusable_ = true;
    throw error_from_result(r.get(), conn_.get());
  }
}

bool PgConnection::note(std::string_view sql) {
  settle();
  used_ = true;
  if (session_changed_) return false;
  sql::SessionEffect effect = sql::SessionEffect::MayChange;
  try {
    effect = sql::postgres_session_effect(sql);
  } catch (...) {
    // Text the rule cannot read may change the session.
  }
  session_changed_ = effect == sql::SessionEffect::MayChange;
  // Transaction control may open a block, inside which the probe must not let go of the locks.
  return effect == sql::SessionEffect::None && probe_behind_ && baseline_ && !reset_always_ &&
         PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
}

void PgConnection::enter_pipeline() {
  if (PQenterPipelineMode(conn_.get()) != 1) throw error_from_result(nullptr, conn_.get());
}

void PgConnection::leave_pipeline() {
  if (PQexitPipelineMode(conn_.get()) != 1) throw PgError(PgErrorKind::Protocol, "the session probe's answer did not end");
}

bool PgConnection::clean(const pg_result* r) const {
  return r != nullptr && baseline_ && cell(r, 1) == baseline_->first && cell(r, 2) == baseline_->second &&
         cell(r, 4) == "f" && !cell(r, 5) && cell(r, 6) == "f" && cell(r, 7) == "f";
}


ResultPtr PgConnection::answer_behind(int sent) {
  if (sent != 1) {
    unusable_ = true;
    throw error_from_result(nullptr, conn_.get());
  }
  probe_behind_statement();
  ResultPtr r = collect_statement(conn_.get());
  if (!ok_status(r.get()) && r) {
    const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    settle_after_failure(state != nullptr ? state : "");
  }
  return r;
}

void PgConnection::probe_behind_statement() {
  try {
    if (PQpipelineSync(conn_.get()) != 1) throw error_from_result(nullptr, conn_.get());
    send_probe();
  } catch (...) {
    unusable_ = true;
    throw;
  }
  probe_due_ = true;
  statement_sync_due_ = true;
  used_ = false;
}

void PgConnection::settle() {
  if (!probe_due_) return;
  probe_due_ = false;
  const bool after_statement = std::exchange(statement_sync_due_, false);
  // A connection given up mid-answer is never lent again: its answer is not waited for.
  if (unusable_) return;
  bool is_clean = true;
  try {
    is_clean = clean(read_probe(after_statement, std::nullopt).get());
    leave_pipeline();
  } catch (...) {
    unusable_ = true;
    throw;
  }
  touch();
  if (!is_clean) restore();
}

void PgConnection::settle_after_failure(std::string_view sqlstate) noexcept {
  if (sqlstate != "57014") return;
  try {
    settle();
  } catch (...) {
    unusable_ = true;
  }
}

void PgConnection::reset_session() {
  // The probe that went behind the last statement is read before the next one.
  if (probe_due_ && !used_ && !session_changed_ && !reset_always_) return;
  settle();
  if (reset_always_ || session_changed_ || (used_ && !baseline_)) {
    restore();
    return;
  }
  if (!used_) return;
  try {
    send_probe();
  } catch (...) {
    unusable_ = true;
    throw;
  }
  used_ = false;
  probe_due_ = true;
}

void PgConnection::restore() {
  // What DISCARD ALL does, less DEALLOCATE ALL (the statement cache stays valid), as one
  // round trip; RESET ALL goes back to the values of the startup packet, and the set-up's
  // settings are made again. Then the prepared statements made in SQL, named by the reset's last
  // statement, are closed.
  std::string text =
      "SET SESSION AUTHORIZATION DEFAULT; RESET ALL; CLOSE ALL; UNLISTEN *; "
      "SELECT pg_advisory_unlock_all(); DISCARD TEMP; DISCARD SEQUENCES; SET client_encoding TO 'UTF8'";
  for (const SessionSetting& setting : kSessionSettings) {
    text += "; ";
    text += set_command(setting);
  }
  if (flavour_ == Flavour::PostgreSql) {
    text += "; ";
    text += kSqlStatements;
  }
  try {
    ResultPtr r(PQexec(replacing_unnamed(), text.c_str()));
    touch();
    if (!ok_status(r.get())) throw error_from_result(r.get(), conn_.get());
    if (flavour_ == Flavour::PostgreSql && PQntuples(r.get()) == 1 && PQnfields(r.get()) == 1) {
      if (std::optional<std::string> close = cell(r.get(), 0)) {
        ResultPtr closed(PQexec(replacing_unnamed(), close->c_str()));
        if (!ok_status(closed.get())) throw error_from_result(closed.get(), conn_.get());
      }
    }
  } catch (...) {
    unusable_ = true;
    throw;
  }
  session_changed_ = false;
  used_ = false;
}

bool PgConnection::ping() noexcept {
  try {
    settle();
  } catch (const PgError&) {
    return false;
  }
  ResultPtr r(PQexec(replacing_unnamed(), "SELECT 1"));
  touch();
  return r && PQresultStatus(r.get()) == PGRES_TUPLES_OK;
}

int PgConnection::backend_pid() const { return PQbackendPID(conn_.get()); }

std::string PgConnection::database() const {
  const char* name = PQdb(conn_.get());
  return name != nullptr ? name : "";
}

bool PgConnection::reusable() const {
  // A cancel that lands after its statement has returned would stop the next borrower's.
  if (!cancel_->requests_delivered(Clock::now() + std::chrono::seconds(1))) return false;
  // A session whose probe is on its way is idle once its reply has been read.
  const PGTransactionStatusType status = PQtransactionStatus(conn_.get());
  return !unusable_ && !watch_.server_ended && !watch_.large_row && PQstatus(conn_.get()) == CONNECTION_OK &&
         (status == PQTRANS_IDLE || (probe_due_ && status == PQTRANS_ACTIVE));
}

bool PgConnection::in_transaction_block() const {
  PGTransactionStatusType s = PQtransactionStatus(conn_.get());
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

bool PgConnection::transaction_open() const { return PQtransactionStatus(conn_.get()) == PQTRANS_INTRANS; }

}  // namespace qv::pg
