#pragma once
// A small client over libpq: owned handles, one connection with its prepared-statement cache,
// collected and single-row (streamed) results, and the errors of the wire client.
//
// Thread-safety: a PgConnection is used by one thread at a time. Its CancelToken may be used
// from any thread while the connection runs a statement (that is what it is for).
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace qv::pg {

struct ConnDeleter {
  void operator()(pg_conn* conn) const noexcept;
};
struct ResultDeleter {
  void operator()(pg_result* result) const noexcept;
};
struct CancelDeleter {
  void operator()(pg_cancel* cancel) const noexcept;
};
using ConnPtr = std::unique_ptr<pg_conn, ConnDeleter>;
using ResultPtr = std::unique_ptr<pg_result, ResultDeleter>;
using CancelPtr = std::unique_ptr<pg_cancel, CancelDeleter>;

enum class PgErrorKind : std::uint8_t {
  Server,       // an error response of the server (has a SQLSTATE)
  Io,           // the connection broke or could not be opened
  Config,       // connect options that libpq refuses
  PoolTimeout,  // no pooled connection within the acquire time-out
  PoolClosed,   // the pool was closed
  Protocol,     // an answer libpq or we could not make sense of
};

// The wire client's error. `text` is what messages embed after their fixed prefix.
class PgError : public std::exception {
 public:
  PgError(PgErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  PgErrorKind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  // Server error fields (empty when absent).
  std::string sqlstate;
  std::string primary;
  std::optional<std::string> context;
  std::optional<std::string> source_file;
  std::optional<std::string> source_function;

  bool is_server() const noexcept { return kind_ == PgErrorKind::Server; }

 private:
  PgErrorKind kind_;
  std::string text_;
};

// The error of a failed result, or of the connection when there is no result.
PgError error_from_result(const pg_result* result, pg_conn* conn);
// libpq's text of a failed connect, one paragraph per attempt ("connection to server at … failed:
// CAUSE"), with each attempt whose cause an earlier one already gave left out.
std::string distinct_attempt_causes(std::string_view text);

// Parameters in text format with their declared type OIDs (0 = left to the server).
struct PgParams {
  std::vector<std::uint32_t> types;
  std::vector<std::optional<std::string>> values;

  void add(std::uint32_t oid, std::optional<std::string> value) {
    types.push_back(oid);
    values.push_back(std::move(value));
  }
  std::size_t size() const { return values.size(); }
};

// A collected result (all rows in one libpq result) or one streamed row.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(ResultPtr result) : result_(std::move(result)) {}

  int rows() const;
  int columns() const;
  std::string column_name(int col) const;
  std::uint32_t column_type(int col) const;
  int column_index(std::string_view name) const;  // -1 when absent
  bool is_null(int row, int col) const;
  std::string_view text(int row, int col) const;
  // Rows affected by a write ("INSERT 0 3" gives 3); 0 when the command reports none.
  std::uint64_t affected() const;
  // The command tag ("SELECT 3", "COMMIT", "ROLLBACK").
  std::string_view command_status() const;
  pg_result* raw() const { return result_.get(); }
  // A result of its own holding the same columns and rows.
  PgResult copy() const;
  explicit operator bool() const { return static_cast<bool>(result_); }

 private:
  ResultPtr result_;
};

// Sends the protocol cancel request for the connection it was taken from; usable from another
// thread and after the connection closed (it then reaches nothing).
class CancelToken {
 public:
  explicit CancelToken(CancelPtr cancel);
  // True when the request was delivered to the server. The request runs on a thread of its own;
  // a tracked statement on the connection that returns meanwhile ends the wait (the server has
  // acted), and the request's own wait for the server's close goes on without the caller.
  bool cancel() const;
  // The same for a tracked statement, sent again while the statement has not returned within
  // `every` of the request, `again` times at most: a request that reaches the backend between two
  // of the statement's messages (a cursor's fetches) is dropped by the server.
  bool cancel_until_returned(std::chrono::milliseconds every, int again) const;
  // A tracked statement on the connection has returned from the server.
  void statement_returned() const;
  // Waits until every request sent has been delivered; false when one is still on its way at
  // the deadline. A request still on its way may stop whatever statement runs when it lands.
  bool requests_delivered(std::chrono::steady_clock::time_point deadline) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The connect keywords and values given to libpq, in order.
using ConnectParams = std::vector<std::pair<std::string, std::string>>;
std::optional<std::string> param_value(const ConnectParams& params, std::string_view key);
void set_param(ConnectParams& params, std::string_view key, std::string value);
void wipe_params(ConnectParams& params) noexcept;

enum class Flavour : std::uint8_t { PostgreSql = 0, CockroachDb = 1, Redshift = 2 };

class PgConnection {
 public:
  // What every result read on the connection told: the server reported an error that ends the
  // session (its backend is gone or going), or a row so large that libpq's input buffer, which
  // never shrinks, would keep its size for the connection's life.
  struct ResultWatch {
    bool server_ended = false;
    bool large_row = false;
  };

  using Clock = std::chrono::steady_clock;

  // Opens a connection and prepares the session (UTF-8, ISO dates, exact floats). Throws PgError.
  static std::unique_ptr<PgConnection> open(const ConnectParams& params, Flavour flavour);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs a statement over the extended protocol as a cached prepared statement (a text too large
  // to keep as the unnamed statement) and collects every row (text format). Throws PgError.
  PgResult execute(std::string_view sql, const PgParams& params);
  // A read of the server's catalogue by the program's own text (pg_catalog relations and the
  // server's functions): it runs no code of the database's, so it is neither noted nor followed
  // by a probe. Otherwise as execute(). Throws PgError.
  PgResult catalogue(std::string_view sql, const PgParams& params);
  // The same without the statement cache (an unnamed statement).
  PgResult execute_unnamed(std::string_view sql, const PgParams& params);
  // An unnamed write whose answered rows (RETURNING) are read one by one and dropped; answers
  // the rows affected. Throws PgError.
  std::uint64_t write_unnamed(std::string_view sql, const PgParams& params);
  // A write that may repeat (the chunks of an import): run unnamed the first time; the same
  // text with the same parameter types run again right after is prepared once and then run by
  // name. The connection keeps one such statement, and closes it on the server before it runs
  // anything else (a large prepared INSERT holds megabytes of server memory). Throws PgError.
  PgResult execute_repeated(std::string_view sql, const PgParams& params);
  // Simple-protocol command (BEGIN, COMMIT, SET ...). Throws PgError.
  PgResult command(std::string_view sql);
  // Runs COPY ... FROM STDIN, sending what next_data appends until it answers false; answers the
  // rows stored. A throw from next_data ends the copy with an error on the server (the
  // transaction is then aborted) and propagates. Throws PgError.
  std::uint64_t copy_in(std::string_view sql, const std::function<bool(std::string&)>& next_data);
  // Streams the rows one by one (single-row mode): `on_row` gets a one-row result per row. A
  // throw from the callback stops the statement: the server is asked to cancel it and the
  // exception propagates. Inside a transaction block the rest of the answer is read and dropped
  // for at most kDiscardWait, keeping the connection (its transaction then as the cancel left
  // it); outside one, or past that wait, the connection is marked unusable, and inside one its
  // socket is shut, which ends the transaction on the server. `on_end`, when given, gets the
  // row set's closing result (its columns, no rows).
  void stream(std::string_view sql, const PgParams& params,
              const std::function<void(const PgResult&)>& on_row,
              const std::function<void(const PgResult&)>& on_end = nullptr);
  // The same without the statement cache (an unnamed statement).
  void stream_unnamed(std::string_view sql, const PgParams& params,
                      const std::function<void(const PgResult&)>& on_row,
                      const std::function<void(const PgResult&)>& on_end = nullptr);
  // Reads a query's rows through a server-side cursor inside the current transaction block (the
  // caller opens and ends it), one fetch at a time: fetch k asks for fetch_size(k, row_bytes) rows
  // (at least one), row_bytes what a row of the fetch before holds in memory (its result's bytes
  // over its rows; 0 for the first),
  // and the fetch that comes back short (perhaps empty) is the last. `on_first` gets the
  // first fetch while the connection is idle (it may run statements of its own); then every
  // fetch goes to `on_rows`, the next fetch already on its way while it runs. A throw from a
  // callback stops the read: the fetch in flight is read and dropped, the cursor closed, and the
  // exception propagates. Throws PgError (the transaction is then aborted).
  void read_cursor(std::string_view query, const PgParams& params,
                   const std::function<std::size_t(std::size_t, std::size_t)>& fetch_size,
                   const std::function<void(const PgResult&)>& on_first,
                   const std::function<void(const PgResult&)>& on_rows);
  // The result columns (name, type OID) of a statement, preparing it when needed.
  std::vector<std::pair<std::string, std::uint32_t>> describe(std::string_view sql,
                                                              const PgParams& params);
  // The table (OID, 0 when none) and column number each result column of a statement comes
  // from, as the server describes it unrun.
  std::vector<std::pair<std::uint32_t, int>> result_origins(std::string_view sql);
  // Closes every cached prepared statement (the repeated write's too) on the server and forgets
  // them. Throws PgError.
  void clear_statement_cache();
  std::size_t cached_statements() const { return cache_.size(); }
  // Whether a repeated write is prepared on the server now.
  bool holds_repeated_statement() const { return !repeated_name_.empty(); }

  // Returns the session to its state after open (settings back to the startup values, role,
  // advisory locks, cursors, listens, temporary objects, prepared statements made in SQL),
  // keeping the statement cache: after every use when reset_always is set, at once after a
  // statement whose text may have changed the session (sql::may_change_session). After any
  // other use a probe of the session is sent without waiting: it sets every setting back to its
  // start value (and the program's own again), lets go of advisory locks and tells what else
  // differs; its reply is read before the next statement, and a session the server says changed
  // is reset then. A failure marks the connection unusable. Throws PgError.
  void reset_session();
  void set_reset_always(bool always) { reset_always_ = always; }
  // The probe goes out behind each statement sent outside a transaction block (in the same
  // pipeline, after the statement's own Sync) whose text is a plain query, row change or other
  // statement the text rule passes, instead of when the session is given back: for a pooled
  // session reset on its return.
  void set_probe_behind(bool behind) { probe_behind_ = behind; }
  // Whether a statement since the last reset may have changed the session.
  bool session_changed() const { return session_changed_; }
  // Whether a probe's reply is still to be read.
  bool probe_due() const { return probe_due_; }

  // How long a stopped statement's answer is read and dropped before the connection is given up:
  // the cancel's own connection and the server's end of the statement, on a busy machine or
  // through a tunnel, before the open transaction is lost with the connection.
  static constexpr std::chrono::milliseconds kDiscardWait{10000};
  // Reads and drops the rest of the answer in flight until it ends or the deadline passes; true
  // when it ended and the connection is usable.
  bool discard_answer(Clock::time_point deadline) noexcept;
  // Shuts the socket and marks the connection unusable.
  void close_socket() noexcept;

  bool ping() noexcept;
  int backend_pid() const;
  // The database the connection was opened on.
  std::string database() const;
  std::shared_ptr<CancelToken> cancel_token() const { return cancel_; }
  // Healthy, idle (outside any transaction), not abandoned mid-statement, and no error of the
  // server has ended its session.
  bool reusable() const;
  bool in_transaction_block() const;
  // Inside a transaction block that has not failed.
  bool transaction_open() const;
  void mark_unusable() { unusable_ = true; }
  // Marked unusable (a statement abandoned mid-answer, a failed end): never lent again.
  bool abandoned() const { return unusable_; }
  Flavour flavour() const { return flavour_; }

  Clock::time_point created_at() const { return created_; }
  Clock::time_point last_used() const { return last_used_; }
  void touch() { last_used_ = Clock::now(); }
  pg_conn* raw() const { return conn_.get(); }

 private:
  PgConnection(ConnPtr conn, Flavour flavour);
  // The name of the statement's cached prepared statement, prepared when new; empty for a text
  // too large to keep or run inside a transaction block, then just parsed into the unnamed
  // statement for the caller to bind.
  std::string prepared_name(std::string_view sql, const PgParams& params);
  // Whether a statement refused with `error` runs again: the cached statement `name` was closed
  // behind the program's back (DEALLOCATE or DISCARD ALL in SQL) and is forgotten; it runs again
  // (prepared anew) when this was the first attempt and no failed transaction block refuses it.
  bool prepare_again(const PgError& error, const std::string& name, int attempt);
  // `behind`: the probe goes out behind the statement (what note() answered).
  PgResult run_execute(std::string_view sql, const PgParams& params, bool behind);
  // Runs the session's set-up statements, each answered by the deadline. Throws PgError.
  void setup_session(Clock::time_point deadline);
  // The set-up's bound when the connect options give no time-out.
  static constexpr std::chrono::seconds kDefaultSetupTimeout{30};
  // Closes the repeated write's prepared statement (kept while a failed transaction refuses it).
  void release_repeated();
  // Reads a pending probe's reply first; notes whether the statement's text may change the
  // session. Answers whether the probe may go behind the statement: set_probe_behind is on, the
  // session is idle and as clean as it was opened, and the text is neither transaction control
  // (which may open a block) nor one that may change the session. Throws PgError when the probe's
  // reply or the reset it called for failed.
  bool note(std::string_view sql);
  // Reads the probe's reply, if one is due, and resets the session it says changed.
  void settle();
  // After a statement that went out with the probe behind it failed: a cancelled one (57014) has
  // ended on the server only once its Sync is answered (its backend then shows it gone and its
  // work undone), so the probe's reply is read before the failure is reported.
  void settle_after_failure(std::string_view sqlstate) noexcept;
  // The reset itself, whatever the session's state.
  void restore();
  // Sends the probe and its Sync in pipeline mode (entered when it is off). Throws PgError.
  void send_probe();
  // Reads the rest of the probe's pipeline (first the Sync of the statement it went behind, when
  // `after_statement`); answers the probe's row, or none when the server refused it or the answer
  // is not the program's own statements'. Throws PgError when the connection broke, the answer
  // does not end as the probe's or the deadline, when given, passed.
  ResultPtr read_probe(bool after_statement, std::optional<Clock::time_point> deadline);
  // The connection, for every call that sends a simple query or parses the unnamed statement:
  // either drops what that statement held, so the probe is parsed again before it is bound.
  pg_conn* replacing_unnamed() {
    unnamed_ = Unnamed::Other;
    return conn_.get();
  }
  void enter_pipeline();
  // Leaves pipeline mode once every answer in it has been read. Throws PgError.
  void leave_pipeline();
  // Whether the probe's row says the session is as it was opened.
  bool clean(const pg_result* row) const;
  // After a statement's messages in pipeline mode: its Sync and the probe go out; the statement's
  // answer is read next, the probe's before anything else runs.
  void probe_behind_statement();
  // For a statement just sent in pipeline mode (`sent`: libpq's answer to the send): the probe
  // goes behind it and the statement's own answer is read.
  ResultPtr answer_behind(int sent);

  ConnPtr conn_;
  Flavour flavour_;
  std::shared_ptr<CancelToken> cancel_;
  // The statement cache (text and parameter types to the name prepared on the server) and the
  // bytes of its keys.
  std::unordered_map<std::string, std::string> cache_;
  std::size_t cached_bytes_ = 0;
  std::uint64_t next_statement_ = 0;
  std::uint64_t next_cursor_ = 0;
  // A statement's identity on the server: its text and its declared parameter types.
  struct StatementShape {
    std::string sql;
    std::vector<std::uint32_t> types;
    bool matches(std::string_view text, const PgParams& params) const {
      return !sql.empty() && text == sql && params.types == types;
    }
    void clear() {
      sql.clear();
      types.clear();
    }
  };
  StatementShape last_write_;  // the last unnamed repeatable write
  StatementShape repeated_;    // the prepared repeated write, with its name
  std::string repeated_name_;
  bool unusable_ = false;
  ResultWatch watch_;
  // `in_block`: the statement was sent inside a transaction block; `behind`: in pipeline mode,
  // the probe to go behind it.
  void read_rows(const std::function<void(const PgResult&)>& on_row,
                 const std::function<void(const PgResult&)>& on_end, bool in_block, bool behind);
  bool reset_always_ = false;
  bool session_changed_ = false;
  // A statement ran since the last reset or probe.
  bool used_ = false;
  bool probe_due_ = false;
  // The probe went behind a statement whose Sync is still to be read.
  bool statement_sync_due_ = false;
  bool probe_behind_ = false;
  // What the unnamed statement holds: something else, the probe parsed and not yet seen to
  // answer, the probe.
  enum class Unnamed { Other, ProbeSent, Probe };
  Unnamed unnamed_ = Unnamed::Other;
  // The name RESET ALL is prepared under (empty: to be prepared with the next probe), and whether
  // the probe in flight prepares it.
  std::string reset_name_;
  bool reset_preparing_ = false;
  // The current and the session user of the session as opened; none where the engine cannot
  // answer the probe (its sessions are then reset after every use).
  std::optional<std::pair<std::string, std::string>> baseline_;
  Clock::time_point created_;
  Clock::time_point last_used_;
};

// The libpq keyword/value pairs of a connection URI or key=value string. Throws PgError(Config).
ConnectParams parse_connect_string(std::string_view text);

}  // namespace qv::pg
