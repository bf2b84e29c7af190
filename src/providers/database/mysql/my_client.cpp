#include "providers/database/mysql/my_client.hpp"
#include "support/errors/errors.hpp"
#include "support/files/input_file.hpp"

#include <mysql.h>
#include <errmsg.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "runtime/blocking_pool.hpp"
#include "runtime/timer_service.hpp"
#include "support/sql/side_effects.hpp"
#include "support/text/ascii.hpp"
#include "support/text/percent.hpp"
#include "support/time.hpp"

namespace qv::my {

void ConnDeleter::operator()(st_mysql* conn) const noexcept { mysql_close(conn); }
void StmtDeleter::operator()(st_mysql_stmt* stmt) const noexcept { mysql_stmt_close(stmt); }

namespace {

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

std::string percent_decode(std::string_view s) {
  auto decoded = percent_decode_strict(s);
  if (!decoded) throw MyError(MyErrorKind::Config, "invalid percent-encoding in connection URL");
  return std::move(*decoded);
}

// Session values spliced into the set-up statement are restricted to plain tokens.
bool plain_token(std::string_view s, std::string_view extra) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || extra.find(c) != std::string_view::npos;
  });
}

TlsMode parse_tls_mode(std::string_view value) {
  std::string v = ascii_lower(value);
  if (v == "disabled") return TlsMode::Disabled;
  if (v == "preferred") return TlsMode::Preferred;
  if (v == "required") return TlsMode::Required;
  if (v == "verify_ca") return TlsMode::VerifyCa;
  if (v == "verify_identity") return TlsMode::VerifyIdentity;
  throw MyError(MyErrorKind::Config, "error with configuration: unknown value " + std::string(value) +
                                         " for `ssl_mode`");
}

}  // namespace

void ConnectParams::wipe() noexcept {
  std::fill(password.begin(), password.end(), '\0');
  password.clear();
}

ConnectParams parse_connection_url(std::string_view url) {
  ConnectParams p;
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) throw MyError(MyErrorKind::Config, "relative URL without a base");
  std::string scheme = ascii_lower(url.substr(0, scheme_end));
  if (scheme != "mysql" && scheme != "mariadb") {
    throw MyError(MyErrorKind::Config, "unsupported URL scheme '" + scheme + "'");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      p.user = percent_decode(userinfo.substr(0, colon));
      p.password = percent_decode(userinfo.substr(colon + 1));
    } else {
      p.user = percent_decode(userinfo);
    }
  }
  std::string_view hostport = rest;
  std::string_view port_text;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) throw MyError(MyErrorKind::Config, "invalid IPv6 address");
    p.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw MyError(MyErrorKind::Config, "invalid port number");
      port_text = after.substr(1);
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    p.host = percent_decode(hostport.substr(0, colon));
    port_text = hostport.substr(colon + 1);
  } else {
    p.host = percent_decode(hostport);
  }
  if (p.host.empty()) p.host = "localhost";
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
      throw MyError(MyErrorKind::Config, "invalid port number");
    }
    p.port = static_cast<std::uint16_t>(value);
  }
  if (!path.empty()) p.database = percent_decode(path);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query = pair.size() < query.size() ? query.substr(pair.size() + 1) : std::string_view{};
    if (pair.empty()) continue;
    std::string_view key = pair.substr(0, pair.find('='));
    std::string value = key.size() < pair.size() ? percent_decode(pair.substr(key.size() + 1)) : std::string();
    std::string k = ascii_lower(key);
    if (k == "sslmode" || k == "ssl-mode") {
      p.tls = parse_tls_mode(value);
    } else if (k == "sslca" || k == "ssl-ca") {
      p.ssl_ca = value;
    } else if (k == "sslcert" || k == "ssl-cert") {
      p.ssl_cert = value;
    } else if (k == "sslkey" || k == "ssl-key") {
      p.ssl_key = value;
    } else if (k == "charset") {
      if (!plain_token(value, "")) throw MyError(MyErrorKind::Config, "invalid value for `charset`");
      p.charset = value;
    } else if (k == "collation") {
      if (!plain_token(value, "")) throw MyError(MyErrorKind::Config, "invalid value for `collation`");
      p.collation = value;
    } else if (k == "socket") {
      p.socket = value;
    } else if (k == "timezone" || k == "time-zone") {
      if (!plain_token(value, "+-:/")) throw MyError(MyErrorKind::Config, "invalid value for `timezone`");
      p.time_zone = value;
    } else if (k == "statement-cache-capacity") {
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size()) {
        throw MyError(MyErrorKind::Config, "invalid value for `statement-cache-capacity`");
      }
      p.statement_cache_capacity = n;
    }
  }
  return p;
}

std::string url_with_database(std::string_view url, std::string_view database) {
  std::size_t scheme_end = url.find("://");
  std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t query = url.find('?', start);
  std::size_t authority_end = std::min(url.find('/', start), query);
  std::string out(url.substr(0, std::min(authority_end, url.size())));
  out += "/" + percent_encode(database);
  if (query != std::string_view::npos) out += url.substr(query);
  return out;
}

MyError classify_error(unsigned number, std::string_view sqlstate, std::string_view text) {
  std::string t(text);
  // The server ends the connection after this one (MariaDB's "Connection was killed").
  if (number == 1927) return MyError(MyErrorKind::Io, std::move(t), number, std::string(sqlstate));
  if (number >= 2000 && number < 3000) {
    switch (number) {
      case CR_CONNECTION_ERROR:
      case CR_CONN_HOST_ERROR:
      case CR_UNKNOWN_HOST:
      case CR_SERVER_GONE_ERROR:
      case CR_SERVER_LOST:
      case CR_SERVER_LOST_EXTENDED:
      case CR_COMMANDS_OUT_OF_SYNC:
        return MyError(MyErrorKind::Io, std::move(t), number, std::string(sqlstate));
      case CR_SSL_CONNECTION_ERROR:
        return MyError(MyErrorKind::Tls, std::move(t), number, std::string(sqlstate));
      default:
        if (t.find("TLS") != std::string::npos || t.find("SSL") != std::string::npos ||
            t.find("certificate") != std::string::npos) {
          return MyError(MyErrorKind::Tls, std::move(t), number, std::string(sqlstate));
        }
        return MyError(MyErrorKind::Protocol, std::move(t), number, std::string(sqlstate));
    }
  }
  return MyError(MyErrorKind::Server, std::move(t), number, std::string(sqlstate));
}

std::string synthesise_type_name(int field_type, unsigned flags, unsigned charsetnr, unsigned long length,
                                 bool json_format) {
  const bool is_unsigned = (flags & UNSIGNED_FLAG) != 0;
  const bool binary = charsetnr == 63;
  auto integer = [&](const char* name) { return std::string(name) + (is_unsigned ? " UNSIGNED" : ""); };
  switch (static_cast<enum_field_types>(field_type)) {
    case MYSQL_TYPE_TINY:
      if (length == 1 && !is_unsigned) return "BOOLEAN";
      return integer("TINYINT");
    case MYSQL_TYPE_SHORT: return integer("SMALLINT");
    case MYSQL_TYPE_INT24: return integer("MEDIUMINT");
    case MYSQL_TYPE_LONG: return integer("INT");
    case MYSQL_TYPE_LONGLONG: return integer("BIGINT");
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2: return "TIME";
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2: return "TIMESTAMP";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      if (json_format) return "JSON";
      return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      if (flags & ENUM_FLAG) return "ENUM";
      if (flags & SET_FLAG) return "SET";
      return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: {
      if (json_format) return "JSON";
      // The server reports every BLOB and TEXT column as BLOB; its length tells them apart.
      const char* size = length <= 255 ? "TINY" : length <= 65535 ? "" : length <= 16777215 ? "MEDIUM" : "LONG";
      if (!binary && length > 65535 && length <= 262140) size = "";  // TEXT in a multi-byte charset
      return std::string(size) + (binary ? "BLOB" : "TEXT");
    }
    default: return binary ? "VARBINARY" : "VARCHAR";
  }
}

// ---- connection ----

MyConnection::MyConnection(ConnPtr conn, std::size_t cache_capacity)
    : conn_(std::move(conn)), cache_capacity_(cache_capacity), created_(Clock::now()), last_used_(created_) {
  if (const char* v = mysql_get_server_info(conn_.get())) server_version_ = v;
}

MyConnection::~MyConnection() {
  // Statements are closed before the connection they belong to.
  cache_.clear();
  lru_.clear();
}

namespace {

using LoginClock = std::chrono::steady_clock;

constexpr std::string_view kReadOnlySession = "SET SESSION TRANSACTION READ ONLY";
constexpr std::string_view kTrackState = "SET session_track_state_change = ON";

// The login's socket shut from the runtime's timers once the deadline has passed: the connector
// runs its TLS handshake, and the reads and writes through TLS after it, on a blocking socket
// inside one non-blocking call, where no poll of ours comes between two of its reads. The watch
// holds a duplicate of the socket, so that the shutdown never reaches a descriptor the connector
// closed and another thread opened since.
struct LoginWatch {
  std::mutex mutex;
  int socket = -1;  // the connector's descriptor the duplicate was made of
  int duplicate = -1;
  bool open = true;
  bool fired = false;

  ~LoginWatch() {
    if (duplicate >= 0) ::close(duplicate);
  }
  void note(int fd) {
    std::lock_guard lock(mutex);
    if (fd == socket) return;
    if (duplicate >= 0) ::close(duplicate);
    socket = fd;
    duplicate = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fired && duplicate >= 0) ::shutdown(duplicate, SHUT_RDWR);
  }
  void fire() {
    std::lock_guard lock(mutex);
    if (!open) return;
    fired = true;
    if (duplicate >= 0) ::shutdown(duplicate, SHUT_RDWR);
  }
  bool expired() {
    std::lock_guard lock(mutex);
    return fired;
  }
  void close_watch() {
    std::lock_guard lock(mutex);
    open = false;
  }
};

// The login runs through the connector's non-blocking calls: its own connect time-out covers
// each read of the handshake but not the whole of it, nor the session set-up after it.
class LoginDeadline {
 public:
  LoginDeadline(MYSQL* m, std::chrono::milliseconds timeout)
      : m_(m), timeout_(timeout), deadline_(LoginClock::now() + timeout), watch_(std::make_shared<LoginWatch>()) {
    timer_ = blocking_timers().after(timeout, [watch = watch_] { watch->fire(); });
  }
  ~LoginDeadline() {
    watch_->close_watch();
    timer_.cancel();
  }
  LoginDeadline(const LoginDeadline&) = delete;
  LoginDeadline& operator=(const LoginDeadline&) = delete;

  // Drives a started non-blocking call to its end; `cont` resumes it with the events that
  // occurred. Past the deadline the socket is shut, the call is driven to its failure, and
  // MyError(Io) is thrown.
  template <typename Cont>
  void drive(int status, const Cont& cont) const {
    while (status != 0) {
      watch_->note(mysql_get_socket(m_));
      const int events = watch_->expired() ? 0 : wait(status);
      if (events == 0) {
        give_up(status, cont);
        throw timed_out();
      }
      status = cont(events);
    }
    watch_->note(mysql_get_socket(m_));
    // The call failed because its socket was shut at the deadline.
    if (watch_->expired()) throw timed_out();
  }

 private:
  MyError timed_out() const {
    return MyError(MyErrorKind::Io,
                   "Connection timed out: the server did not finish the login within " + duration_text(timeout_),
                   CR_SERVER_LOST);
  }

  // The events that occurred, MYSQL_WAIT_TIMEOUT when the connector's own time-out passed, or 0
  // once the deadline has passed.
  int wait(int status) const {
    pollfd pfd{};
    pfd.fd = mysql_get_socket(m_);
    pfd.events = static_cast<short>(((status & MYSQL_WAIT_READ) ? POLLIN : 0) |
                                    ((status & MYSQL_WAIT_WRITE) ? POLLOUT : 0) |
                                    ((status & MYSQL_WAIT_EXCEPT) ? POLLPRI : 0));
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - LoginClock::now()).count();
      if (left <= 0) return 0;
      long long wait_ms = left;
      bool own_timeout = false;
      if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
        const long long asked = mysql_get_timeout_value_ms(m_);
        if (asked < wait_ms) {
          wait_ms = asked;
          own_timeout = true;
        }
      }
      const int rc = ::poll(&pfd, pfd.fd >= 0 ? 1 : 0, static_cast<int>(wait_ms));
      if (rc < 0 && errno == EINTR) continue;
      if (rc > 0) {
        int events = 0;
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) events |= MYSQL_WAIT_READ;
        if (pfd.revents & (POLLOUT | POLLHUP | POLLERR)) events |= MYSQL_WAIT_WRITE;
        if (pfd.revents & POLLPRI) events |= MYSQL_WAIT_EXCEPT;
        return events != 0 ? events : status;
      }
      if (own_timeout) return MYSQL_WAIT_TIMEOUT;
      if (rc < 0) return 0;
    }
  }

  // Shuts the socket so that the suspended call fails at its next read or write, then resumes
  // it until it returns (a few rounds at most).
  template <typename Cont>
  void give_up(int status, const Cont& cont) const {
    if (mysql_get_socket(m_) >= 0) mariadb_cancel(m_);
    for (int round = 0; status != 0 && round < 64; ++round) status = cont(status | MYSQL_WAIT_TIMEOUT);
  }

  MYSQL* m_;
  std::chrono::milliseconds timeout_;
  LoginClock::time_point deadline_;
  std::shared_ptr<LoginWatch> watch_;
  TimerHandle timer_;
};

// A session set-up statement within the login deadline; a result set or an error fails it.
void login_command(MYSQL* m, const LoginDeadline& deadline, const std::string& sql) {
  int err = 0;
  deadline.drive(mysql_real_query_start(&err, m, sql.data(), static_cast<unsigned long>(sql.size())),
                 [&](int events) { return mysql_real_query_cont(&err, m, events); });
  auto fail = [&] {
    if (mysql_errno(m) != 0) return classify_error(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    return MyError(MyErrorKind::Protocol, "unexpected result set while the session was set up");
  };
  if (err != 0 || mysql_field_count(m) != 0) throw fail();
  while (mysql_more_results(m)) {
    int next = 0;
    deadline.drive(mysql_next_result_start(&next, m), [&](int events) { return mysql_next_result_cont(&next, m, events); });
    if (next > 0 || mysql_field_count(m) != 0) throw fail();
    if (next == -1) break;
  }
}

// A session set-up read of one value within the login deadline: the first column of the first
// row, none for NULL or no row. Throws MyError.
std::optional<std::string> login_value(MYSQL* m, const LoginDeadline& deadline, const std::string& sql) {
  int err = 0;
  deadline.drive(mysql_real_query_start(&err, m, sql.data(), static_cast<unsigned long>(sql.size())),
                 [&](int events) { return mysql_real_query_cont(&err, m, events); });
  if (err != 0) throw classify_error(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
  MYSQL_RES* res = nullptr;
  deadline.drive(mysql_store_result_start(&res, m), [&](int events) { return mysql_store_result_cont(&res, m, events); });
  if (res == nullptr) throw MyError(MyErrorKind::Protocol, "no result set while the session was set up");
  std::optional<std::string> value;
  MYSQL_ROW row = mysql_fetch_row(res);
  if (row != nullptr && mysql_num_fields(res) >= 1 && row[0] != nullptr) value = row[0];
  mysql_free_result(res);
  return value;
}

}  // namespace

std::unique_ptr<MyConnection> MyConnection::open(const ConnectParams& p) {
  library_init();
  ConnPtr conn(mysql_init(nullptr));
  if (!conn) throw MyError(MyErrorKind::Protocol, "out of memory");
  MYSQL* m = conn.get();
  unsigned timeout = static_cast<unsigned>(
      std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(p.connect_timeout).count()));
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // The login's calls are non-blocking; the connection's later calls block as usual. The TLS
  // handshake runs on the connector's own stack for these calls: a roomy one.
  std::size_t login_stack = 256 * 1024;
  if (mysql_optionsv(m, MYSQL_OPT_NONBLOCK, &login_stack) != 0) throw MyError(MyErrorKind::Protocol, "out of memory");
  const LoginDeadline deadline(m, std::max(p.connect_timeout, std::chrono::milliseconds(1)));
  my_bool on = 1, off = 0;
  mysql_optionsv(m, MYSQL_REPORT_DATA_TRUNCATION, &on);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, p.charset.c_str());
  if (p.tls != TlsMode::Disabled) {
    // The connector opens these files itself: a FIFO or a device there would hold the connect.
    for (const auto* file : {&p.ssl_cert, &p.ssl_key, &p.ssl_ca}) {
      if (!*file || (*file)->empty()) continue;
      try {
        refuse_special_file(**file);
      } catch (const InputFileError& e) {
        throw make_app_error(ErrorCode::SYS_001, "Failed to read TLS file '" + **file + "': " + e.what());
      }
    }
    if (p.ssl_cert) mysql_optionsv(m, MYSQL_OPT_SSL_CERT, p.ssl_cert->c_str());
    if (p.ssl_key) mysql_optionsv(m, MYSQL_OPT_SSL_KEY, p.ssl_key->c_str());
    if (p.tls >= TlsMode::VerifyCa) {
      // The server's chain is checked against the given CA, else against the system's.
      if (p.ssl_ca) {
        mysql_optionsv(m, MYSQL_OPT_SSL_CA, p.ssl_ca->c_str());
      } else {
        mysql_optionsv(m, MYSQL_OPT_SSL_CAPATH, "/etc/ssl/certs");
      }
    }
    // TLS is asked for in every mode but "disabled"; "preferred" falls back to plain text when
    // the server offers none, "required" is checked after the handshake. This client checks
    // the chain only together with the host name, so "verify_ca" checks both.
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, p.tls >= TlsMode::VerifyCa ? &on : &off);
  }
  unsigned long flags = CLIENT_FOUND_ROWS | CLIENT_MULTI_RESULTS | CLIENT_PS_MULTI_RESULTS;
  const char* host = p.socket ? "localhost" : p.host.c_str();
  const char* socket = p.socket ? p.socket->c_str() : nullptr;
  const char* db = p.database && !p.database->empty() ? p.database->c_str() : nullptr;
  MYSQL* connected = nullptr;
  deadline.drive(mysql_real_connect_start(&connected, m, host, p.user.c_str(), p.password.c_str(), db,
                                          p.socket ? 0 : p.port, socket, flags),
                 [&](int events) { return mysql_real_connect_cont(&connected, m, events); });
  if (connected == nullptr) throw classify_error(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
  if (p.tls >= TlsMode::Required && mysql_get_ssl_cipher(m) == nullptr && !p.socket) {
    throw MyError(MyErrorKind::Tls, "TLS was required but the server did not start it");
  }
  std::string setup =
      "SET sql_mode = (SELECT CONCAT(@@sql_mode, ',PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION')), time_zone = '" +
      p.time_zone + "'";
  if (p.collation) setup += ", NAMES " + p.charset + " COLLATE " + *p.collation;
  std::vector<std::string> steps{setup};
  login_command(m, deadline, setup);
  // Autocommitted statements and START TRANSACTION without a mode then run as read-only
  // transactions; the server refuses to change the mode inside one (a stored function cannot).
  if (p.read_only) {
    steps.emplace_back(kReadOnlySession);
    login_command(m, deadline, steps.back());
  }
  // Replies then say when a statement changed the session (variables, temporary tables,
  // prepared statements), also from inside a stored function. A server without it has every
  // statement reset after it.
  bool tracks = false;
  try {
    login_command(m, deadline, std::string(kTrackState));
    tracks = true;
    // A reset sets it again in the same statement as the rest of the set-up.
    steps.front() += ", session_track_state_change = ON";
  } catch (const MyError& e) {
    if (!e.is_server()) throw;
  }
  // Without IGNORE_SPACE a built-in's name with a space before its "(" calls a stored function.
  const bool ignore_space =
      login_value(m, deadline, "SELECT @@session.sql_mode").value_or("").find("IGNORE_SPACE") != std::string::npos;
  auto out = std::unique_ptr<MyConnection>(new MyConnection(std::move(conn), p.statement_cache_capacity));
  out->read_only_ = p.read_only;
  out->ignore_space_ = ignore_space;
  // The check after a statement that may have run code the text does not show: it lets go of the
  // user locks such code took, and says whether the tracker is still on and the session still
  // read-only (MariaDB names the variable tx_read_only, MySQL transaction_read_only).
  const bool mariadb = out->server_version_.find("MariaDB") != std::string::npos;
  out->check_ = "SELECT RELEASE_ALL_LOCKS(), ";
  out->check_ += tracks ? "@@session.session_track_state_change" : "1";
  out->check_ += mariadb ? ", @@session.tx_read_only" : ", @@session.transaction_read_only";
  out->opened_no_backslash_escapes_ = out->no_backslash_escapes();
  out->setup_ = std::move(steps);
  if (db != nullptr) out->database_ = *p.database;
  out->tracks_state_ = tracks;
  return out;
}

namespace {

// On an open connection a TLS failure is the connection breaking.
MyError established(MyError e) {
  if (e.kind() != MyErrorKind::Tls) return e;
  return MyError(MyErrorKind::Io, e.text(), e.number(), e.sqlstate());
}

}  // namespace

MyError MyConnection::last_error() const {
  return established(classify_error(mysql_errno(conn_.get()), mysql_sqlstate(conn_.get()), mysql_error(conn_.get())));
}

MyError MyConnection::stmt_error(st_mysql_stmt* stmt) const {
  // Some failures while rows are read are reported on the connection only.
  if (mysql_stmt_errno(stmt) == 0) return last_error();
  return established(classify_error(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt)));
}

std::uint64_t MyConnection::thread_id() const { return mysql_thread_id(conn_.get()); }

std::optional<std::string> MyConnection::current_database() {
  // A session that may have changed is asked again.
  if (current_database_ && !session_changed_) return *current_database_;
  // A session as a reset leaves it is in the database it opened in (selected again).
  const bool home = database_ && !left_home_ && !session_changed_;
  if (home && home_database_) return *home_database_;
  std::optional<std::string> name;
  catalogue("SELECT DATABASE()", {}, [&](const std::vector<ColumnInfo>&, const std::vector<Cell>& cells) {
    if (!cells.empty() && cells[0].kind == Cell::Kind::Text) name = std::string(cells[0].bytes);
  });
  current_database_ = name;
  if (home) home_database_ = name;
  return name;
}

std::uint64_t MyConnection::server_connection_id() {
  if (server_connection_id_ != 0) return server_connection_id_;
  std::uint64_t id = 0;
  catalogue("SELECT CONNECTION_ID()", {}, [&](const std::vector<ColumnInfo>&, const std::vector<Cell>& cells) {
    if (!cells.empty() && cells[0].kind == Cell::Kind::Text) {
      std::from_chars(cells[0].bytes.data(), cells[0].bytes.data() + cells[0].bytes.size(), id);
    }
  });
  server_connection_id_ = id;
  return id;
}

bool MyConnection::ping() noexcept {
  if (unusable_) return false;
  try {
    settle();
  } catch (const MyError&) {
    return false;
  }
  return mysql_ping(conn_.get()) == 0;
}

void MyConnection::send_check() {
  if (unusable_ || reply_due_) return;
  if (mysql_send_query(conn_.get(), check_.data(), static_cast<unsigned long>(check_.size())) != 0) {
    unusable_ = true;
    throw last_error();
  }
  reply_due_ = true;
}

void MyConnection::settle() {
  if (!reply_due_) return;
  reply_due_ = false;
  MYSQL* m = conn_.get();
  if (mysql_read_query_result(m) != 0) {
    MyError e = last_error();
    if (!e.is_server()) {
      unusable_ = true;
      throw e;
    }
    // A server without the check's functions: its sessions are reset after every statement.
    releases_locks_ = false;
    session_changed_ = true;
    return;
  }
  bool kept = false;
  if (MYSQL_RES* res = mysql_store_result(m)) {
    MYSQL_ROW row = mysql_fetch_row(res);
    auto is_one = [&](unsigned i) { return row != nullptr && row[i] != nullptr && row[i][0] == '1' && row[i][1] == 0; };
    kept = is_one(1) && (!read_only_ || is_one(2));
    mysql_free_result(res);
  }
  while (mysql_more_results(m) && mysql_next_result(m) == 0) {
    if (MYSQL_RES* extra = mysql_store_result(m)) mysql_free_result(extra);
  }
  if (kept) return;
  // Something the text did not show switched the tracker off or the session to read-write: the
  // session is set up again before anything else runs on it; inside a transaction (which cannot
  // be reset) the read-only mode and the tracker are set again and the reset waits for the return.
  session_changed_ = true;
  if (!in_transaction()) {
    restore();
    return;
  }
  try {
    if (read_only_) run_query(kReadOnlySession, nullptr);
    if (tracks_state_) run_query(kTrackState, nullptr);
  } catch (...) {
    unusable_ = true;
    throw;
  }
}

void MyConnection::restore() {
  MYSQL* m = conn_.get();
  try {
    if (mysql_reset_connection(m) != 0) throw last_error();
    // The reset closed the server's prepared statements.
    cache_.clear();
    lru_.clear();
    for (const std::string& step : setup_) run_query(step, nullptr);
    if (database_ && mysql_select_db(m, database_->c_str()) != 0) throw last_error();
  } catch (...) {
    unusable_ = true;
    throw;
  }
  session_changed_ = false;
  used_ = false;
  current_database_.reset();
  left_home_ = false;
}

void MyConnection::reset_session() {
  settle();
  if (!session_changed_ && (!used_ || releases_locks_)) {
    // A read-only session was checked after its last statement already.
    if (used_ && !read_only_) send_check();
    used_ = false;
    return;
  }
  restore();
}

void MyConnection::abort_socket() noexcept {
  unusable_ = true;
  mariadb_cancel(conn_.get());
}

bool MyConnection::in_transaction() const {
  unsigned status = 0;
  mariadb_get_infov(conn_.get(), MARIADB_CONNECTION_SERVER_STATUS, &status);
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

bool MyConnection::reusable() const {
  if (unusable_) return false;
  unsigned status = 0;
  if (mariadb_get_infov(conn_.get(), MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  // A session whose statement changed how it reads backslashes is not lent again: the pool's
  // sessions keep the reading they opened with.
  const bool no_backslash = (status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0;
  return (status & SERVER_STATUS_IN_TRANS) == 0 && (status & SERVER_STATUS_AUTOCOMMIT) != 0 &&
         no_backslash == opened_no_backslash_escapes_;
}

bool MyConnection::no_backslash_escapes() const {
  unsigned status = 0;
  if (mariadb_get_infov(conn_.get(), MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0;
}

namespace {

std::vector<ColumnInfo> describe_fields(MYSQL_FIELD* fields, unsigned count) {
  std::vector<ColumnInfo> cols;
  cols.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    const MYSQL_FIELD& f = fields[i];
    ColumnInfo c;
    c.name.assign(f.name, f.name_length);
    c.field_type = f.type;
    c.flags = f.flags;
    c.charsetnr = f.charsetnr;
    c.length = f.length;
    c.decimals = f.decimals;
    if (f.db != nullptr) c.origin_database.assign(f.db, f.db_length);
    if (f.org_table != nullptr) c.origin_table.assign(f.org_table, f.org_table_length);
    if (f.org_name != nullptr) c.origin_column.assign(f.org_name, f.org_name_length);
    MARIADB_CONST_STRING format{nullptr, 0};
    bool json = mariadb_field_attr(&format, &f, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 && format.length == 4 &&
                std::memcmp(format.str, "json", 4) == 0;
    c.type_name = synthesise_type_name(f.type, f.flags, f.charsetnr, f.length, json);
    cols.push_back(std::move(c));
  }
  return cols;
}

enum class Fetch : std::uint8_t { Int, Double, Temporal, Bytes };

Fetch fetch_form(int type) {
  switch (static_cast<enum_field_types>(type)) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG: return Fetch::Int;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: return Fetch::Double;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return Fetch::Temporal;
    default: return Fetch::Bytes;
  }
}

enum_field_types temporal_bind_type(int type) {
  switch (static_cast<enum_field_types>(type)) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return MYSQL_TYPE_DATE;
    case MYSQL_TYPE_TIME: return MYSQL_TYPE_TIME;
    case MYSQL_TYPE_TIMESTAMP: return MYSQL_TYPE_TIMESTAMP;
    default: return MYSQL_TYPE_DATETIME;
  }
}

// The result buffers of one prepared statement's result set.
struct ResultBuffers {
  std::vector<MYSQL_BIND> binds;
  std::vector<Fetch> forms;
  std::vector<std::int64_t> ints;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;
  std::vector<std::string> bytes;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;

  void setup(const std::vector<ColumnInfo>& cols) {
    const std::size_t n = cols.size();
    binds.assign(n, MYSQL_BIND{});
    forms.resize(n);
    ints.assign(n, 0);
    doubles.assign(n, 0);
    times.assign(n, MYSQL_TIME{});
    bytes.assign(n, std::string());
    lengths.assign(n, 0);
    nulls.assign(n, 0);
    errors.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      forms[i] = fetch_form(cols[i].field_type);
      b.length = &lengths[i];
      b.is_null = &nulls[i];
      b.error = &errors[i];
      switch (forms[i]) {
        case Fetch::Int:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          b.is_unsigned = (cols[i].flags & UNSIGNED_FLAG) != 0;
          break;
        case Fetch::Double:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case Fetch::Temporal:
          b.buffer_type = temporal_bind_type(cols[i].field_type);
          b.buffer = &times[i];
          break;
        case Fetch::Bytes:
          bytes[i].resize(64);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = bytes[i].data();
          b.buffer_length = bytes[i].size();
          break;
      }
    }
  }
};

void fill_temporal(Cell& c, const MYSQL_TIME& t, unsigned fraction_digits) {
  c.kind = Cell::Kind::Temporal;
  c.year = static_cast<int>(t.year);
  c.month = static_cast<int>(t.month);
  c.day = static_cast<int>(t.day);
  c.hour = static_cast<int>(t.hour);
  c.minute = static_cast<int>(t.minute);
  c.second = static_cast<int>(t.second);
  c.microsecond = t.second_part;
  c.negative = t.neg != 0;
  c.is_time = t.time_type == MYSQL_TIMESTAMP_TIME;
  c.fraction_digits = fraction_digits;
}

std::vector<MYSQL_BIND> param_binds(const MyParams& params, std::vector<MYSQL_TIME>& times,
                                    std::vector<my_bool>& nulls) {
  std::vector<MYSQL_BIND> binds(params.size(), MYSQL_BIND{});
  times.assign(params.size(), MYSQL_TIME{});
  nulls.assign(params.size(), 1);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const MyParam& p = params[i];
    MYSQL_BIND& b = binds[i];
    switch (p.kind) {
      case MyParam::Kind::Null:
        b.buffer_type = MYSQL_TYPE_NULL;
        b.is_null = &nulls[i];
        break;
      case MyParam::Kind::Int:
        b.buffer_type = p.tiny ? MYSQL_TYPE_TINY : MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::int64_t*>(&p.i);
        if (p.tiny) {
          // One byte of the value, in host order (the client reads the first byte).
          b.buffer = const_cast<std::int64_t*>(&p.i);
          b.is_unsigned = 1;
        }
        break;
      case MyParam::Kind::UInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::uint64_t*>(&p.u);
        b.is_unsigned = 1;
        break;
      case MyParam::Kind::Double:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(&p.d);
        break;
      case MyParam::Kind::Float:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(&p.d);
        break;
      case MyParam::Kind::Text:
      case MyParam::Kind::Bytes:
      case MyParam::Kind::Decimal:
        b.buffer_type = p.kind == MyParam::Kind::Bytes     ? MYSQL_TYPE_BLOB
                        : p.kind == MyParam::Kind::Decimal ? MYSQL_TYPE_NEWDECIMAL
                                                           : MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(p.text.data());
        b.buffer_length = p.text.size();
        break;
      case MyParam::Kind::Date:
      case MyParam::Kind::Time:
      case MyParam::Kind::DateTime: {
        MYSQL_TIME& t = times[i];
        t.year = static_cast<unsigned>(p.year);
        t.month = static_cast<unsigned>(p.month);
        t.day = static_cast<unsigned>(p.day);
        t.hour = static_cast<unsigned>(p.hour);
        t.minute = static_cast<unsigned>(p.minute);
        t.second = static_cast<unsigned>(p.second);
        t.second_part = p.microsecond;
        t.neg = p.negative;
        if (p.kind == MyParam::Kind::Time) {
          // The protocol carries a duration as days and hours of one byte.
          t.day = t.hour / 24;
          t.hour %= 24;
        }
        t.time_type = p.kind == MyParam::Kind::Date   ? MYSQL_TIMESTAMP_DATE
                      : p.kind == MyParam::Kind::Time ? MYSQL_TIMESTAMP_TIME
                                                      : MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = p.kind == MyParam::Kind::Date   ? MYSQL_TYPE_DATE
                        : p.kind == MyParam::Kind::Time ? MYSQL_TYPE_TIME
                                                        : MYSQL_TYPE_DATETIME;
        b.buffer = &t;
        break;
      }
    }
  }
  return binds;
}

}  // namespace

void MyConnection::command(std::string_view sql) {
  query(sql, nullptr);
}

void MyConnection::control(std::string_view sql) {
  run_query(sql, nullptr);
}

std::uint64_t MyConnection::catalogue(std::string_view sql, const MyParams& params, const RowCallback& on_row) {
  return params.empty() ? run_query(sql, on_row) : run_execute(sql, params, on_row);
}

namespace {

// Whether the text names a table, view or routine (FROM, JOIN, INTO, UPDATE, TABLE, CALL, or a
// statement that can fire a trigger: INSERT, REPLACE, DELETE, LOAD, as a word anywhere, strings
// and comments included): only then can a function the text does not show run (a view's, a
// trigger's). A text without them, such as SELECT CONNECTION_ID(), cannot.
bool names_a_relation(std::string_view sql);

// Whether any of the words stands in the text as a word (any letter case).
template <std::size_t N>
bool has_word(std::string_view sql, const std::string_view (&words)[N]) {
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$'; };
  std::size_t i = 0;
  while (i < sql.size()) {
    if (!word_char(sql[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < sql.size() && word_char(sql[i])) ++i;
    const std::string_view word = sql.substr(start, i - start);
    for (std::string_view w : words) {
      if (ascii_iequals(word, w)) return true;
    }
  }
  return false;
}

bool names_a_relation(std::string_view sql) {
  static constexpr std::string_view kWords[] = {"from",   "join",    "into",   "update", "table",
                                                "call",   "insert",  "replace", "delete", "load"};
  return has_word(sql, kWords);
}

// Whether the text may change which database the session is in: USE aside (a session change),
// a database created or dropped, or a routine or prepared text that may do it.
bool may_change_database(std::string_view sql) {
  static constexpr std::string_view kWords[] = {"database", "schema", "call", "execute"};
  return has_word(sql, kWords);
}

}  // namespace

void MyConnection::note_statement(std::string_view sql, bool failed) noexcept {
  if (!used_) used_ = failed || names_a_relation(sql);
  if (failed || may_change_database(sql)) {
    current_database_.reset();
    left_home_ = true;
  }
  // A read-only session is checked after every statement, whatever its text: the check's reply
  // is read, and the session set right, before the next statement runs.
  if (read_only_ && !unusable_) {
    try {
      send_check();
    } catch (...) {
      unusable_ = true;
    }
  }
  if (session_changed_ || unusable_) return;
  unsigned status = 0;
  if (failed || !tracks_state_ || mariadb_get_infov(conn_.get(), MARIADB_CONNECTION_SERVER_STATUS, &status) != 0 ||
      (status & SERVER_SESSION_STATE_CHANGED) != 0) {
    session_changed_ = true;
    return;
  }
  try {
    session_changed_ = sql::may_change_session(sql, ParserDialect::MySql, ignore_space_);
  } catch (...) {
    session_changed_ = true;
  }
}

namespace {

// Notes the statement once it has ended, thrown or not.
template <class Note>
struct AfterStatement {
  Note note;
  int exceptions = std::uncaught_exceptions();
  ~AfterStatement() { note(std::uncaught_exceptions() > exceptions); }
};
// Spelled out for compilers without deduction for aggregates.
template <class Note>
AfterStatement(Note) -> AfterStatement<Note>;

}  // namespace

std::uint64_t MyConnection::query(std::string_view sql, const RowCallback& on_row) {
  AfterStatement after{[&](bool failed) { note_statement(sql, failed); }};
  return run_query(sql, on_row);
}

std::uint64_t MyConnection::execute(std::string_view sql, const MyParams& params, const RowCallback& on_row) {
  AfterStatement after{[&](bool failed) { note_statement(sql, failed); }};
  return run_execute(sql, params, on_row);
}

std::uint64_t MyConnection::run_query(std::string_view sql, const RowCallback& on_row) {
  MYSQL* m = conn_.get();
  settle();
  touch();
  if (mysql_real_query(m, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    MyError e = last_error();
    if (!e.is_server()) unusable_ = true;
    throw e;
  }
  std::uint64_t affected = 0;
  while (true) {
    MYSQL_RES* res = mysql_use_result(m);
    if (res != nullptr) {
      struct Free {
        MYSQL_RES* r;
        ~Free() { mysql_free_result(r); }
      } guard{res};
      unsigned n = mysql_num_fields(res);
      std::vector<ColumnInfo> cols = describe_fields(mysql_fetch_fields(res), n);
      std::vector<Cell> cells(n);
      try {
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
          unsigned long* lengths = mysql_fetch_lengths(res);
          for (unsigned i = 0; i < n; ++i) {
            Cell& c = cells[i];
            if (row[i] == nullptr) {
              c.kind = Cell::Kind::Null;
            } else {
              c.kind = Cell::Kind::Text;
              c.bytes = std::string_view(row[i], lengths[i]);
            }
          }
          if (on_row) on_row(cols, cells);
        }
      } catch (...) {
        // The unread rows stay on the wire: the connection cannot be used again. Its socket is
        // shut at once, so that no close reads the rest of them and the server's next write
        // fails, which ends the statement there.
        abort_socket();
        throw;
      }
      if (mysql_errno(m) != 0) {
        // An error packet ends the result cleanly; anything else leaves the wire out of step.
        MyError e = last_error();
        if (!e.is_server()) unusable_ = true;
        throw e;
      }
    } else if (mysql_field_count(m) != 0) {
      MyError e = last_error();
      if (!e.is_server()) unusable_ = true;
      throw e;
    } else {
      affected = mysql_affected_rows(m);
    }
    int next = mysql_next_result(m);
    if (next == -1) break;
    if (next > 0) {
      MyError e = last_error();
      if (!e.is_server()) unusable_ = true;
      throw e;
    }
  }
  touch();
  return affected;
}

std::vector<ColumnInfo> MyConnection::describe(std::string_view sql) {
  settle();
  touch();
  StmtPtr stmt = prepare_statement(sql);
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt.get());
  if (meta == nullptr) return {};
  struct Free {
    MYSQL_RES* r;
    ~Free() { mysql_free_result(r); }
  } guard{meta};
  return describe_fields(mysql_fetch_fields(meta), mysql_num_fields(meta));
}

StmtPtr MyConnection::prepare_statement(std::string_view sql) {
  StmtPtr stmt(mysql_stmt_init(conn_.get()));
  if (!stmt) throw MyError(MyErrorKind::Protocol, "out of memory");
  if (mysql_stmt_prepare(stmt.get(), sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    MyError e = stmt_error(stmt.get());
    if (!e.is_server()) unusable_ = true;
    throw e;
  }
  return stmt;
}

st_mysql_stmt* MyConnection::prepared(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.second);
    return it->second.first.get();
  }
  StmtPtr stmt = prepare_statement(sql);
  if (cache_capacity_ == 0) {
    // Without a cache the statement lives in a slot of its own, replaced on the next call.
    cache_.clear();
    lru_.clear();
  }
  while (cache_capacity_ > 0 && cache_.size() >= cache_capacity_ && !lru_.empty()) {
    cache_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(key);
  auto [it, inserted] = cache_.emplace(key, std::make_pair(std::move(stmt), lru_.begin()));
  return it->second.first.get();
}

void MyConnection::forget(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) return;
  lru_.erase(it->second.second);
  cache_.erase(it);
}

std::uint64_t MyConnection::run_execute(std::string_view sql, const MyParams& params, const RowCallback& on_row) {
  settle();
  touch();
  st_mysql_stmt* stmt = prepared(sql);
  auto fail = [&](MyError e) -> MyError {
    if (!e.is_server()) unusable_ = true;
    forget(sql);
    return e;
  };
  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    throw MyError(MyErrorKind::Protocol, "expected " + std::to_string(expected) + " parameters, got " +
                                             std::to_string(params.size()));
  }
  std::vector<MYSQL_TIME> times;
  std::vector<my_bool> nulls;
  std::vector<MYSQL_BIND> binds = param_binds(params, times, nulls);
  // A TINYINT parameter reads the first byte of its buffer: keep the value in a byte of its own.
  std::vector<signed char> tiny(params.size(), 0);
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].kind == MyParam::Kind::Int && params[i].tiny) {
      tiny[i] = static_cast<signed char>(params[i].i);
      binds[i].buffer = &tiny[i];
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) throw fail(stmt_error(stmt));
  if (mysql_stmt_execute(stmt) != 0) throw fail(stmt_error(stmt));
  std::uint64_t affected = 0;
  ResultBuffers buffers;
  while (true) {
    unsigned n = mysql_stmt_field_count(stmt);
    if (n > 0) {
      MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
      if (meta == nullptr) throw fail(stmt_error(stmt));
      struct Free {
        MYSQL_RES* r;
        ~Free() { mysql_free_result(r); }
      } guard{meta};
      std::vector<ColumnInfo> cols = describe_fields(mysql_fetch_fields(meta), n);
      buffers.setup(cols);
      if (mysql_stmt_bind_result(stmt, buffers.binds.data()) != 0) throw fail(stmt_error(stmt));
      std::vector<Cell> cells(n);
      try {
        while (true) {
          int rc = mysql_stmt_fetch(stmt);
          if (rc == MYSQL_NO_DATA) break;
          if (rc == 1) throw fail(stmt_error(stmt));
          bool rebind = false;
          for (unsigned i = 0; i < n; ++i) {
            Cell& c = cells[i];
            if (buffers.nulls[i]) {
              c.kind = Cell::Kind::Null;
              continue;
            }
            switch (buffers.forms[i]) {
              case Fetch::Int:
                if (buffers.binds[i].is_unsigned) {
                  c.kind = Cell::Kind::UInt;
                  c.u = static_cast<std::uint64_t>(buffers.ints[i]);
                } else {
                  c.kind = Cell::Kind::Int;
                  c.i = buffers.ints[i];
                }
                break;
              case Fetch::Double:
                c.kind = Cell::Kind::Double;
                c.d = buffers.doubles[i];
                break;
              case Fetch::Temporal: fill_temporal(c, buffers.times[i], cols[i].decimals); break;
              case Fetch::Bytes: {
                unsigned long len = buffers.lengths[i];
                if (len > buffers.bytes[i].size()) {
                  // The value did not fit: grow the buffer and read the column again.
                  buffers.bytes[i].resize(len);
                  MYSQL_BIND& b = buffers.binds[i];
                  b.buffer = buffers.bytes[i].data();
                  b.buffer_length = len;
                  if (mysql_stmt_fetch_column(stmt, &b, i, 0) != 0) throw fail(stmt_error(stmt));
                  rebind = true;
                }
                c.kind = Cell::Kind::Text;
                c.bytes = std::string_view(buffers.bytes[i].data(), len);
                break;
              }
            }
          }
          if (rebind && mysql_stmt_bind_result(stmt, buffers.binds.data()) != 0) throw fail(stmt_error(stmt));
          if (on_row) on_row(cols, cells);
        }
      } catch (const MyError& e) {
        // An error packet ends the rows; the connection stays in step.
        if (!e.is_server()) unusable_ = true;
        throw;
      } catch (...) {
        // Abandoned rows: as in the text protocol, the socket is shut at once.
        abort_socket();
        throw;
      }
    } else {
      affected = mysql_stmt_affected_rows(stmt);
    }
    int next = mysql_stmt_next_result(stmt);
    if (next == -1) break;
    if (next > 0) throw fail(stmt_error(stmt));
  }
  mysql_stmt_free_result(stmt);
  touch();
  return affected;
}

}  // namespace qv::my
