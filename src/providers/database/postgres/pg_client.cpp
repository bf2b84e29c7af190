#include "providers/database/postgres/pg_client.hpp"

#include <charconv>

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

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

PgConnection::PgConnection(ConnPtr conn, Flavour flavour)
    : conn_(std::move(conn)), flavour_(flavour), created_(Clock::now()), last_used_(created_) {
  cancel_ = std::make_shared<CancelToken>(CancelPtr(PQgetCancel(conn_.get())));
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
  std::chrono::seconds limit{0};
  if (auto text = param_value(params, "connect_timeout")) {
    long seconds = 0;
    std::from_chars(text->data(), text->data() + text->size(), seconds);
    limit = std::chrono::seconds(seconds);
  }
  if (limit <= std::chrono::seconds(0)) limit = kDefaultSetupTimeout;
  ConnPtr conn(PQconnectdbParams(keys.data(), values.data(), 0));
  if (!conn) throw PgError(PgErrorKind::Io, "out of memory");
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
constexpr const char* kSessionSettings[] = {
    "SET DateStyle = 'ISO, MDY'",
    "SET extra_float_digits = 3",
    "SET IntervalStyle = 'postgres'",
};

// What a statement can leave in a session that outlives it, as the server tells it: the
// settings a session can change (each one's value, with the current and the session user),
// advisory locks (let go of here, as nothing of the program's holds one across uses), temporary
// objects, prepared statements made in SQL (as the statements that close them), listened
// channels and cursors held past their transaction (the probe's own portal is listed too). Every
// name is the catalogue's own and every operator qualified, so that nothing a statement put
// before pg_catalog on the search path answers in their place.
// `names` is the text of the settings' names as an array, checked by plain_names; each is read
// by a call of its own, a tenth of what reading pg_settings costs.
std::string probe_text(std::string_view names) {
  std::string text = "SELECT pg_catalog.md5(pg_catalog.concat_ws(',', current_user, session_user";
  // A function takes at most 100 arguments: the names go in groups.
  constexpr std::size_t kGroup = 90;
  std::size_t count = 0;
  std::size_t start = 1;
  while (start + 1 < names.size()) {
    std::size_t end = names.find(',', start);
    if (end == std::string_view::npos) end = names.size() - 1;
    text += count % kGroup == 0 ? std::string(count == 0 ? "" : ")") + ", pg_catalog.concat_ws(','" : "";
    text += ", pg_catalog.current_setting('";
    text += names.substr(start, end - start);
    text += "', true)";
    ++count;
    start = end + 1;
  }
  if (count > 0) text += ")";
  text +=
      ")), "
      "pg_catalog.pg_advisory_unlock_all(), "
      "EXISTS (SELECT FROM pg_catalog.pg_depend WHERE refclassid OPERATOR(pg_catalog.=) "
      "'pg_catalog.pg_namespace'::pg_catalog.regclass AND refobjid OPERATOR(pg_catalog.=) "
      "pg_catalog.pg_my_temp_schema()), "
      "(SELECT pg_catalog.string_agg(pg_catalog.concat('DEALLOCATE ', pg_catalog.quote_ident(name)), '; ') "
      "FROM pg_catalog.pg_prepared_statements WHERE from_sql), "
      "EXISTS (SELECT FROM pg_catalog.pg_listening_channels()), "
      "EXISTS (SELECT FROM pg_catalog.pg_cursors WHERE is_holdable)";
  return text;
}

// The names of the settings a session can change, as an array's text.
constexpr const char* kSettingNames =
    "SELECT pg_catalog.array_agg(name ORDER BY name)::pg_catalog.text FROM pg_catalog.pg_settings "
    "WHERE context OPERATOR(pg_catalog.=) ANY ('{user,superuser}')";

constexpr int kProbeColumns = 6;

// The statements that close the prepared statements made in SQL, or NULL.
constexpr const char* kSqlStatements =
    "SELECT pg_catalog.string_agg(pg_catalog.concat('DEALLOCATE ', pg_catalog.quote_ident(name)), '; ') "
    "FROM pg_catalog.pg_prepared_statements WHERE from_sql";

std::optional<std::string> cell(const pg_result* r, int col) {
  if (PQgetisnull(r, 0, col) != 0) return std::nullopt;
  return std::string(PQgetvalue(r, 0, col), static_cast<std::size_t>(PQgetlength(r, 0, col)));
}

// The one row of the query sent last, read in single-row mode (a peer answering more rows is
// given up), or none when the server refused it or sent no row. Throws PgError when the
// connection broke or the answer has more than one row.
ResultPtr read_one_row(pg_conn* conn) {
  ResultPtr row;
  bool refused = false;
  int rows = 0;
  while (ResultPtr r{PQgetResult(conn)}) {
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_SINGLE_TUPLE) {
      if (++rows > 1) throw PgError(PgErrorKind::Protocol, "the server answered the session probe with more than one row");
      row = std::move(r);
    } else if (status != PGRES_TUPLES_OK) {
      refused = true;
    }
    if (PQstatus(conn) != CONNECTION_OK) break;
  }
  if (PQstatus(conn) != CONNECTION_OK) throw error_from_result(nullptr, conn);
  if (refused) return nullptr;
  return row;
}

// The probe's prepared statement, one of the program's own.
constexpr const char* kProbeName = "qv_probe";

// Sends the query text, or runs the probe's prepared statement when there is none, in
// single-row mode, so that its answer is never held whole. Throws PgError.
void send_single_row(pg_conn* conn, const char* text) {
  const int sent =
      text != nullptr ? PQsendQuery(conn, text) : PQsendQueryPrepared(conn, kProbeName, 0, nullptr, nullptr, nullptr, 0);
  if (sent != 1) throw error_from_result(nullptr, conn);
  if (PQsetSingleRowMode(conn) != 1) throw PgError(PgErrorKind::Protocol, "could not switch to single-row mode");
}

// Whether a settings array's text can stand in a literal as it is (names of letters, digits,
// "_" and ".").
bool plain_names(std::string_view names) {
  if (names.size() < 2 || names.front() != '{' || names.back() != '}') return false;
  for (char c : names) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == ',' || c == '{' || c == '}';
    if (!plain) return false;
  }
  return true;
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

}  // namespace

void PgConnection::setup_session(Clock::time_point deadline) {
  // Server notices (NOTICE, WARNING) are not written to the program's stderr.
  PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);
  // The server reports the encoding it switched to, and libpq reads its text in it from then on.
  if (auto refused = run_setup_command(conn_.get(), "SET client_encoding TO 'UTF8'", deadline)) throw *refused;
  for (const char* setting : kSessionSettings) {
    // An engine without the setting keeps its default.
    run_setup_command(conn_.get(), setting, deadline);
  }
  // What a probe answers for a fresh session; an engine that cannot answer it has its sessions
  // reset after every use instead.
  if (flavour_ != Flavour::PostgreSql) return;
  send_single_row(conn_.get(), kSettingNames);
  ResultPtr names = read_one_row(conn_.get());
  if (!names || PQnfields(names.get()) != 1 || !cell(names.get(), 0) || !plain_names(*cell(names.get(), 0))) return;
  setting_names_ = *cell(names.get(), 0);
  if (!prepare_probe()) return;
  send_single_row(conn_.get(), nullptr);
  ResultPtr row = read_one_row(conn_.get());
  if (row && PQnfields(row.get()) == kProbeColumns) fresh_settings_ = cell(row.get(), 0);
}

bool PgConnection::prepare_probe() {
  if (probe_prepared_) return true;
  ResultPtr r(PQprepare(conn_.get(), kProbeName, probe_text(setting_names_).c_str(), 0, nullptr));
  if (PQstatus(conn_.get()) != CONNECTION_OK) throw error_from_result(r.get(), conn_.get());
  probe_prepared_ = r && PQresultStatus(r.get()) == PGRES_COMMAND_OK;
  return probe_prepared_;
}

namespace {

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
  std::string key = statement_key(sql, params);
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  if (cache_.size() >= 200) clear_statement_cache();
  std::string name = "qv_s" + std::to_string(++next_statement_);
  ResultPtr r(PQprepare(conn_.get(), name.c_str(), std::string(sql).c_str(),
                        static_cast<int>(params.size()),
                        params.types.empty() ? nullptr
                                             : reinterpret_cast<const Oid*>(params.types.data())));
  if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    throw error_from_result(r.get(), conn_.get());
  }
  cache_.emplace(std::move(key), name);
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

bool ok_status(const pg_result* r) {
  if (r == nullptr) return false;
  ExecStatusType s = PQresultStatus(r);
  return s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK || s == PGRES_EMPTY_QUERY;
}

}  // namespace

PgResult PgConnection::execute(std::string_view sql, const PgParams& params) {
  note(sql);
  return run_execute(sql, params);
}

PgResult PgConnection::catalogue(std::string_view sql, const PgParams& params) {
  settle();
  return run_execute(sql, params);
}

PgResult PgConnection::run_execute(std::string_view sql, const PgParams& params) {
  release_repeated();
  ParamArrays arrays(params);
  for (int attempt = 0;; ++attempt) {
    std::string name = prepared_name(sql, params);
    ResultPtr r(PQexecPrepared(conn_.get(), name.c_str(), static_cast<int>(params.size()),
                               arrays.data(), nullptr, nullptr, 0));
    touch();
    if (ok_status(r.get())) return PgResult(std::move(r));
    PgError error = error_from_result(r.get(), conn_.get());
    // A statement closed behind our back (DEALLOCATE in the editor): prepare it again once.
    if (attempt == 0 && error.sqlstate == "26000") {
      for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->second == name) {
          cache_.erase(it);
          break;
        }
      }
      continue;
    }
    throw error;
  }
}

PgResult PgConnection::execute_unnamed(std::string_view sql, const PgParams& params) {
  note(sql);
  release_repeated();
  ParamArrays arrays(params);
  std::string text(sql);
  ResultPtr r(PQexecParams(conn_.get(), text.c_str(), static_cast<int>(params.size()),
                           params.types.empty() ? nullptr
                                                : reinterpret_cast<const Oid*>(params.types.data()),
                           arrays.data(), nullptr, nullptr, 0));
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
    ResultPtr r(PQexecPrepared(conn_.get(), repeated_name_.c_str(), static_cast<int>(params.size()), arrays.data(),
                               nullptr, nullptr, 0));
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
  ResultPtr r(PQexec(conn_.get(), ("DEALLOCATE " + name).c_str()));
  touch();
  // Already gone (closed behind our back) is as good as closed; a broken connection shows at its
  // next statement.
}

PgResult PgConnection::command(std::string_view sql) {
  note(sql);
  release_repeated();
  std::string text(sql);
  ResultPtr r(PQexec(conn_.get(), text.c_str()));
  touch();
  if (ok_status(r.get())) return PgResult(std::move(r));
  throw error_from_result(r.get(), conn_.get());
}

std::uint64_t PgConnection::copy_in(std::string_view sql, const std::function<bool(std::string&)>& next_data) {
  note(sql);
  release_repeated();
  std::string text(sql);
  ResultPtr started(PQexec(conn_.get(), text.c_str()));
  touch();
  if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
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
  note(sql);
  release_repeated();
  std::string name = prepared_name(sql, params);
  ParamArrays arrays(params);
  const bool in_block = in_transaction_block();
  if (PQsendQueryPrepared(conn_.get(), name.c_str(), static_cast<int>(params.size()),
                          arrays.data(), nullptr, nullptr, 0) != 1) {
    throw error_from_result(nullptr, conn_.get());
  }
  read_rows(on_row, on_end, in_block);
}

void PgConnection::stream_unnamed(std::string_view sql, const PgParams& params,
                                  const std::function<void(const PgResult&)>& on_row,
                                  const std::function<void(const PgResult&)>& on_end) {
  note(sql);
  release_repeated();
  ParamArrays arrays(params);
  std::string text(sql);
  const bool in_block = in_transaction_block();
  if (PQsendQueryParams(conn_.get(), text.c_str(), static_cast<int>(params.size()),
                        params.types.empty() ? nullptr : reinterpret_cast<const Oid*>(params.types.data()),
                        arrays.data(), nullptr, nullptr, 0) != 1) {
    throw error_from_result(nullptr, conn_.get());
  }
  read_rows(on_row, on_end, in_block);
}

void PgConnection::read_rows(const std::function<void(const PgResult&)>& on_row,
                             const std::function<void(const PgResult&)>& on_end, bool in_block) {
  if (PQsetSingleRowMode(conn_.get()) != 1) {
    unusable_ = true;
    throw PgError(PgErrorKind::Protocol, "could not switch to single-row mode");
  }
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
  if (failure) throw *failure;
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
  note(sql);
  release_repeated();
  ParamArrays arrays(params);
  std::string text(sql);
  if (PQsendQueryParams(conn_.get(), text.c_str(), static_cast<int>(params.size()),
                        params.types.empty() ? nullptr : reinterpret_cast<const Oid*>(params.types.data()),
                        arrays.data(), nullptr, nullptr, 0) != 1) {
    throw error_from_result(nullptr, conn_.get());
  }
  if (PQsetSingleRowMode(conn_.get()) != 1) {
    unusable_ = true;
    throw PgError(PgErrorKind::Protocol, "could not switch to single-row mode");
  }
  std::optional<PgError> failure;
  std::uint64_t affected = 0;
  while (ResultPtr r{PQgetResult(conn_.get())}) {
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_SINGLE_TUPLE || status == PGRES_EMPTY_QUERY) continue;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      affected = PgResult(std::move(r)).affected();
    } else if (!failure) {
      failure = error_from_result(r.get(), conn_.get());
      if (PQstatus(conn_.get()) == CONNECTION_BAD) break;
    }
  }
  touch();
  if (failure) throw *failure;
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
                               const std::function<std::size_t(std::size_t)>& fetch_size,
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
    ResultPtr r(PQexecParams(conn_.get(), declare.c_str(), static_cast<int>(params.size()),
                             params.types.empty() ? nullptr : reinterpret_cast<const Oid*>(params.types.data()),
                             arrays.data(), nullptr, nullptr, 0));
    touch();
    if (!ok_status(r.get())) throw error_from_result(r.get(), conn_.get());
  }
  bool in_flight = false;
  auto send_fetch = [&](std::size_t rows) {
    std::string fetch = "FETCH FORWARD " + std::to_string(std::max<std::size_t>(rows, 1)) + " FROM " + name;
    if (PQsendQuery(conn_.get(), fetch.c_str()) != 1) throw error_from_result(nullptr, conn_.get());
    in_flight = true;
  };
  // A read stopped by its caller: the fetch in flight is dropped and the cursor closed, or the
  // connection is given up.
  auto abandon = [&] {
    try {
      if (in_flight) read_reply(conn_.get());
      ResultPtr closed(PQexec(conn_.get(), ("CLOSE " + name).c_str()));
      if (!ok_status(closed.get())) unusable_ = true;
    } catch (const PgError&) {
      unusable_ = true;
    }
  };
  std::size_t k = 0;
  std::size_t asked = fetch_size(0);
  send_fetch(asked);
  while (true) {
    PgResult rows(read_reply(conn_.get()));
    in_flight = false;
    touch();
    const bool last = static_cast<std::size_t>(rows.rows()) < std::max<std::size_t>(asked, 1);
    try {
      if (k == 0) on_first(rows);
      if (!last) {
        asked = fetch_size(++k);
        send_fetch(asked);
      }
      on_rows(rows);
    } catch (...) {
      abandon();
      throw;
    }
    if (last) break;
  }
  ResultPtr closed(PQexec(conn_.get(), ("CLOSE " + name).c_str()));
  touch();
  if (!ok_status(closed.get())) throw error_from_result(closed.get(), conn_.get());
}

std::vector<std::pair<std::string, std::uint32_t>> PgConnection::describe(std::string_view sql,
                                                                        const PgParams& params) {
  settle();
  release_repeated();
  std::string name = prepared_name(sql, params);
  ResultPtr r(PQdescribePrepared(conn_.get(), name.c_str()));
  if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) throw error_from_result(r.get(), conn_.get());
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (int i = 0; i < PQnfields(r.get()); ++i) out.emplace_back(PQfname(r.get(), i), PQftype(r.get(), i));
  return out;
}

std::vector<std::pair<std::uint32_t, int>> PgConnection::result_origins(std::string_view sql) {
  settle();
  release_repeated();
  const std::string text(sql);
  ResultPtr prepared(PQprepare(conn_.get(), "", text.c_str(), 0, nullptr));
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
  last_write_.clear();
  repeated_.clear();
  repeated_name_.clear();
  probe_prepared_ = false;
  ResultPtr r(PQexec(conn_.get(), "DEALLOCATE ALL"));
  if (!ok_status(r.get())) {
    unusable_ = true;
    throw error_from_result(r.get(), conn_.get());
  }
}

void PgConnection::note(std::string_view sql) {
  settle();
  used_ = true;
  if (session_changed_) return;
  try {
    session_changed_ = sql::may_change_session(sql, ParserDialect::PostgreSql);
  } catch (...) {
    session_changed_ = true;
  }
}

void PgConnection::settle() {
  if (!probe_due_) return;
  probe_due_ = false;
  ResultPtr row;
  try {
    row = read_one_row(conn_.get());
  } catch (...) {
    unusable_ = true;
    throw;
  }
  touch();
  const pg_result* r = row.get();
  // A refused probe may have lost its prepared statement (a DEALLOCATE ALL).
  if (r == nullptr) probe_prepared_ = false;
  const bool clean = r != nullptr && PQnfields(r) == kProbeColumns && cell(r, 0) == fresh_settings_ &&
                     cell(r, 2) == "f" && !cell(r, 3) && cell(r, 4) == "f" && cell(r, 5) == "f";
  if (!clean) restore();
}

void PgConnection::reset_session() {
  settle();
  if (reset_always_ || session_changed_ || (used_ && !fresh_settings_)) {
    restore();
    return;
  }
  if (!used_) return;
  try {
    if (!prepare_probe()) {
      restore();
      return;
    }
    send_single_row(conn_.get(), nullptr);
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
  // settings are made again. Then the prepared statements made in SQL are closed: named by the
  // probe, whose answer for the clean session is what later probes compare with (a reloaded
  // server configuration may have changed a default), or, for a session reset after every use
  // and never probed, by the reset's last statement.
  std::string text =
      "SET SESSION AUTHORIZATION DEFAULT; RESET ALL; CLOSE ALL; UNLISTEN *; "
      "SELECT pg_advisory_unlock_all(); DISCARD TEMP; DISCARD SEQUENCES; SET client_encoding TO 'UTF8'";
  for (const char* setting : kSessionSettings) {
    text += "; ";
    text += setting;
  }
  const bool probed = fresh_settings_ && !reset_always_;
  if (!probed && flavour_ == Flavour::PostgreSql) {
    text += "; ";
    text += kSqlStatements;
  }
  try {
    ResultPtr r(PQexec(conn_.get(), text.c_str()));
    touch();
    if (!ok_status(r.get())) throw error_from_result(r.get(), conn_.get());
    std::optional<std::string> close;
    if (probed) {
      if (!prepare_probe()) throw PgError(PgErrorKind::Protocol, "the server refused the session probe");
      send_single_row(conn_.get(), nullptr);
      ResultPtr row = read_one_row(conn_.get());
      if (!row || PQnfields(row.get()) != kProbeColumns) {
        throw PgError(PgErrorKind::Protocol, "the server refused the session probe");
      }
      fresh_settings_ = cell(row.get(), 0);
      close = cell(row.get(), 3);
    } else if (flavour_ == Flavour::PostgreSql && PQntuples(r.get()) == 1 && PQnfields(r.get()) == 1) {
      close = cell(r.get(), 0);
    }
    if (close) {
      ResultPtr closed(PQexec(conn_.get(), close->c_str()));
      if (!ok_status(closed.get())) throw error_from_result(closed.get(), conn_.get());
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
  ResultPtr r(PQexec(conn_.get(), "SELECT 1"));
  touch();
  return r && PQresultStatus(r.get()) == PGRES_TUPLES_OK;
}

int PgConnection::backend_pid() const { return PQbackendPID(conn_.get()); }

bool PgConnection::reusable() const {
  // A cancel that lands after its statement has returned would stop the next borrower's.
  if (!cancel_->requests_delivered(Clock::now() + std::chrono::seconds(1))) return false;
  // A session whose probe is on its way is idle once its reply has been read.
  const PGTransactionStatusType status = PQtransactionStatus(conn_.get());
  return !unusable_ && PQstatus(conn_.get()) == CONNECTION_OK &&
         (status == PQTRANS_IDLE || (probe_due_ && status == PQTRANS_ACTIVE));
}

bool PgConnection::in_transaction_block() const {
  PGTransactionStatusType s = PQtransactionStatus(conn_.get());
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

bool PgConnection::transaction_open() const { return PQtransactionStatus(conn_.get()) == PQTRANS_INTRANS; }

}  // namespace qv::pg
