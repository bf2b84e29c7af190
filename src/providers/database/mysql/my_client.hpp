#pragma once
// A small client over MariaDB Connector/C for MySQL and MariaDB servers: the connection URL,
// owned connection and statement handles, a per-connection prepared-statement cache, the text
// and the binary protocol with collected or unbuffered (row by row) results, and the errors of
// the wire client.
//
// Thread-safety: a MyConnection is used by one thread at a time. `connection_id` and
// `abort_socket` may be called from another thread while a statement runs (that is what the
// client-side deadline uses).
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct st_mysql;
struct st_mysql_stmt;

namespace qv::my {

struct ConnDeleter {
  void operator()(st_mysql* conn) const noexcept;
};
struct StmtDeleter {
  void operator()(st_mysql_stmt* stmt) const noexcept;
};
using ConnPtr = std::unique_ptr<st_mysql, ConnDeleter>;
using StmtPtr = std::unique_ptr<st_mysql_stmt, StmtDeleter>;

enum class MyErrorKind : std::uint8_t {
  Server,       // an error packet of the server (error number and SQLSTATE)
  Io,           // the connection broke or could not be opened
  Tls,          // the TLS handshake or the certificate check failed
  Config,       // a URL or an option that the client refuses
  PoolTimeout,  // no pooled connection within the acquire time-out
  PoolClosed,   // the pool was closed
  Protocol,     // a client-side failure that is none of the above
};

// The wire client's error. `text` is what messages embed after their fixed prefix.
class MyError : public std::exception {
 public:
  MyError(MyErrorKind kind, std::string text, unsigned number = 0, std::string sqlstate = {})
      : kind_(kind), text_(std::move(text)), number_(number), sqlstate_(std::move(sqlstate)) {}

  MyErrorKind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }
  // The MySQL error number (0 when none) and SQLSTATE (empty when none).
  unsigned number() const noexcept { return number_; }
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  bool is_server() const noexcept { return kind_ == MyErrorKind::Server; }

 private:
  MyErrorKind kind_;
  std::string text_;
  unsigned number_;
  std::string sqlstate_;
};

enum class TlsMode : std::uint8_t { Disabled, Preferred, Required, VerifyCa, VerifyIdentity };

// What a connection URL says. Secrets: `password`.
struct ConnectParams {
  std::string host = "localhost";
  std::uint16_t port = 3306;
  std::string user;
  std::string password;
  std::optional<std::string> database;
  TlsMode tls = TlsMode::Preferred;
  std::optional<std::string> ssl_ca;
  std::optional<std::string> ssl_cert;
  std::optional<std::string> ssl_key;
  std::string charset = "utf8mb4";
  std::optional<std::string> collation;
  std::optional<std::string> socket;
  std::string time_zone = "+00:00";
  std::size_t statement_cache_capacity = 100;
  std::chrono::milliseconds connect_timeout{10000};
  // Every transaction of the session is read-only (the connection is marked read-only).
  bool read_only = false;

  void wipe() noexcept;
};

// Reads "mysql://user:password@host:port/database?params" (also "mariadb://"). Throws
// MyError(Config) with a text that never holds the password.
ConnectParams parse_connection_url(std::string_view url);
// The URL with its path (the database) replaced, the name percent-encoded.
std::string url_with_database(std::string_view url, std::string_view database);

// A bound parameter in the client's terms. `type` is the protocol type code.
struct MyParam {
  enum class Kind : std::uint8_t { Null, Int, UInt, Double, Float, Text, Bytes, Decimal, Date, Time, DateTime };
  Kind kind = Kind::Null;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string text;  // Text, Bytes, Decimal
  // Date, Time, DateTime
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  unsigned long microsecond = 0;
  bool negative = false;  // Time: a negative duration
  bool tiny = false;  // Int sent as a one-byte TINYINT (a boolean)
};
using MyParams = std::vector<MyParam>;

// One result column as the server describes it.
struct ColumnInfo {
  std::string name;
  std::string type_name;  // built from the metadata: "BIGINT UNSIGNED", "BOOLEAN", "VARBINARY"
  int field_type = 0;     // the protocol type code
  unsigned flags = 0;
  unsigned charsetnr = 0;
  unsigned long length = 0;
  unsigned decimals = 0;
  // The table column it reads, where it reads one (empty for an expression).
  std::string origin_database, origin_table, origin_column;
};

// The type name of a result column, as the decoding reads it.
std::string synthesise_type_name(int field_type, unsigned flags, unsigned charsetnr, unsigned long length,
                                 bool json_format);

// One cell of a row, valid only during the row callback.
struct Cell {
  enum class Kind : std::uint8_t { Null, Int, UInt, Double, Text, Temporal };
  Kind kind = Kind::Null;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view bytes;  // Text: the raw bytes (text protocol: every non-NULL cell)
  // Temporal
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  unsigned long microsecond = 0;
  bool negative = false;
  bool is_time = false;
  unsigned fraction_digits = 0;  // the column's digits of a second
};

// Called once per row with the columns of that row's result set.
using RowCallback = std::function<void(const std::vector<ColumnInfo>& columns, const std::vector<Cell>& cells)>;

class MyConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens a connection and prepares the session (sql_mode, time zone, character set, and the
  // read-only access mode when asked for).
  static std::unique_ptr<MyConnection> open(const ConnectParams& params);
  ~MyConnection();
  MyConnection(const MyConnection&) = delete;
  MyConnection& operator=(const MyConnection&) = delete;

  // Text protocol: sends the text unchanged; every row of every result set to `on_row`.
  // Answers the affected rows of the last result. Throws MyError.
  //
  // Each statement notes whether it may have changed the session (its text, see
  // sql::may_change_session, a failure, or the server's session-state tracking): reset_session()
  // then restores it.
  std::uint64_t query(std::string_view sql, const RowCallback& on_row);
  // Text protocol, results discarded.
  void command(std::string_view sql);
  // A statement of the client's own that leaves the session as it found it (a transaction's
  // start and end, a kill, a probe): text protocol, results discarded, not noted as a change.
  void control(std::string_view sql);
  // A read of the server's catalogue by the client's own text (information_schema, SHOW, a
  // server function such as DATABASE()): it runs no code of the database's, so it is not noted
  // either. The text protocol without parameters, else the binary one.
  std::uint64_t catalogue(std::string_view sql, const MyParams& params, const RowCallback& on_row);
  // Binary protocol through the statement cache; rows are read one at a time as the server
  // sends them. A throw from the callback abandons the statement: the connection's socket is shut
  // (no close reads the unread rows; the server's next write fails and ends the statement), it is
  // unusable and the exception propagates.
  std::uint64_t execute(std::string_view sql, const MyParams& params, const RowCallback& on_row);
  // The result columns of the statement as the server describes it when it prepares it, without
  // running it (a statement of no result: none).
  std::vector<ColumnInfo> describe(std::string_view sql);
  // The server's connection id as the handshake reported it.
  std::uint64_t thread_id() const;
  // The server's connection id as CONNECTION_ID() answers it (all its bits), asked once for the
  // connection's life. Throws MyError.
  std::uint64_t server_connection_id();
  // The session's database as DATABASE() answers it (none when it has none), asked again only
  // after a statement that may have changed it (see note_statement), a failure or a reset.
  // Throws MyError.
  std::optional<std::string> current_database();

  bool ping() noexcept;
  // Before the pool lends the connection again. A session a statement may have changed is reset
  // (COM_RESET_CONNECTION: user and table locks, temporary tables, user and session variables,
  // transaction characteristics, prepared statements) and set up again as open() did, the
  // database selected again; otherwise, after a statement that names a table (where a view's or
  // a trigger's function may run), a check is sent whose reply is read before the next statement
  // (no wait here): it releases the user locks such a function took, and a session whose tracker
  // was switched off (or, read-only, whose transaction mode was turned) is reset before that
  // statement runs. A read-only session is checked after every statement. Throws MyError; the
  // connection is unusable then.
  void reset_session();
  // Whether a statement since the last reset_session() may have changed the session.
  bool session_changed() const { return session_changed_; }
  // Shuts the socket down so that a blocked call returns; the connection is unusable after.
  void abort_socket() noexcept;
  // Healthy, autocommit on, outside a transaction, not abandoned mid-statement.
  bool reusable() const;
  bool in_transaction() const;
  // Whether the session reads a backslash in a literal as a plain character (NO_BACKSLASH_ESCAPES
  // in its sql_mode), as the server's last reply said.
  bool no_backslash_escapes() const;
  void mark_unusable() { unusable_ = true; }
  bool unusable() const { return unusable_; }
  std::size_t cached_statements() const { return cache_.size(); }
  const std::string& server_version() const { return server_version_; }

  Clock::time_point created_at() const { return created_; }
  Clock::time_point last_used() const { return last_used_; }
  void touch() { last_used_ = Clock::now(); }
  // For tests: pretend the connection has been idle for this long.
  void set_last_used(Clock::time_point t) { last_used_ = t; }

 private:
  explicit MyConnection(ConnPtr conn, std::size_t cache_capacity);
  std::uint64_t run_query(std::string_view sql, const RowCallback& on_row);
  std::uint64_t run_execute(std::string_view sql, const MyParams& params, const RowCallback& on_row);
  // After each statement; never throws.
  void note_statement(std::string_view sql, bool failed) noexcept;
  // Sends the session check without waiting for its reply (none when a reply is due already).
  void send_check();
  // Reads the reply of a command sent without waiting, if one is due; a check that finds the
  // session changed sets it up again before returning.
  void settle();
  // COM_RESET_CONNECTION, then the set-up of open() and the database again.
  void restore();
  st_mysql_stmt* prepared(std::string_view sql);
  // A new statement prepared on the server, owned by the caller. Throws MyError.
  StmtPtr prepare_statement(std::string_view sql);
  void forget(std::string_view sql);
  MyError last_error() const;
  MyError stmt_error(st_mysql_stmt* stmt) const;

  ConnPtr conn_;
  std::size_t cache_capacity_;
  std::list<std::string> lru_;  // most recent first
  std::unordered_map<std::string, std::pair<StmtPtr, std::list<std::string>::iterator>> cache_;
  bool unusable_ = false;
  bool read_only_ = false;
  bool opened_no_backslash_escapes_ = false;
  // The session's sql_mode has IGNORE_SPACE (as set up when it opened).
  bool ignore_space_ = false;
  // The session set-up statements of open(), run again after a reset, and the database to select.
  std::vector<std::string> setup_;
  std::optional<std::string> database_;
  // The server reports session-state changes in its replies (session_track_state_change).
  bool tracks_state_ = false;
  // The check sent after a statement (see open()).
  std::string check_;
  bool session_changed_ = false;
  // A statement since the last reset_session() may have run a function the text does not show.
  bool used_ = false;
  bool reply_due_ = false;
  bool releases_locks_ = true;
  std::uint64_t server_connection_id_ = 0;  // 0 until asked
  // What current_database() answered: the outer optional is unset until asked.
  std::optional<std::optional<std::string>> current_database_;
  // Its answer in the database the session opened in (database_), as every reset leaves it, and
  // whether a statement since the open or the last reset may have left that database.
  std::optional<std::optional<std::string>> home_database_;
  bool left_home_ = false;
  std::string server_version_;
  Clock::time_point created_;
  Clock::time_point last_used_;
};

// A MyError from a client or server error number and text.
MyError classify_error(unsigned number, std::string_view sqlstate, std::string_view text);

}  // namespace qv::my
