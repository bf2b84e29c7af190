/*
 * Runs SQL batches against SQL Server through FreeTDS's Client-Library and hands each answer back
 * as a stream of items. open() writes a section for the target into a shared configuration file
 * and logs in through it; start_batch() or start_rpc() then sends text, and next() is called until
 * it returns End, filling columns_, row_ and done_count_ on the way. Callbacks run inside the
 * library calls and leave their errors in Impl, from which take_error() picks one to throw.
 * pending_, cancelled_write_ and partial_read_ carry the state of the wire from one batch to the
 * next.
 */
#include "providers/database/mssql/ms_client.hpp"

#include <ctpublic.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "support/files/staged_file.hpp"

namespace qv::ms {

namespace {

constexpr std::string_view kRefuseCancelledWrite =
    "connection was left in an inconsistent state by a cancelled write and can no longer be used; "
    "open a new connection";
constexpr std::string_view kRefusePartialRead =
    "connection was left out of sync with the server by a command timeout (the previous response is "
    "only partly read) and can no longer be used; open a new connection";
constexpr std::string_view kRefuseAttention =
    "an attention on this connection was never acknowledged (part of a response is still on the "
    "wire) and the connection can no longer be used; open a new connection";

// FreeTDS client message numbers that mean the socket failed.
bool is_io_message(int number) {
  switch (number) {
    case 20002: case 20003: case 20004: case 20006: case 20009: case 20017: case 20047: case 20019:
      return true;
    default:
      return false;
  }
}

std::string short_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The configuration file prepared at start-up (prepare_config_file); empty when it was not.
std::string& config_path() {
  static std::string path;
  return path;
}

// FreeTDS reads the encryption level, the CA file, the TDS version and the client character set
// only from its configuration file, so each distinct target gets a section of the one file made
// at start-up; the file is replaced whole (rename) when a section is added.
class ConfFile {
 public:
  static ConfFile& instance() {
    static ConfFile file;
    return file;
  }

  // The section name for the target; throws TdsException for values that cannot be written and
  // when no configuration file was prepared.
  std::string section_for(const TdsConfig& config) {
    // A line break in a value would let the rest be read as another setting, and brackets or
    // comment characters would change the parsing, so such values are refused rather than escaped.
    auto clean = [](std::string_view v, std::string_view what) {
      for (char c : v) {
        if (static_cast<unsigned char>(c) < 0x20 || c == ';' || c == '#' || c == '[' || c == ']') {
          TdsError e;
          e.kind = TdsErrorKind::Protocol;
          e.message = fmt::format("the {} contains a character that cannot be used", what);
          throw TdsException(e);
        }
      }
    };
    if (path_.empty()) {
      TdsError e;
      e.kind = TdsErrorKind::Protocol;
      e.message = "the SQL Server client has no configuration folder (it could not be made at start-up)";
      throw TdsException(e);
    }
    std::string host = config.host.empty() || config.host == "." ? "localhost" : config.host;
    clean(host, "host name");
    std::ostringstream body;
    body << "\thost = " << host << "\n\tport = " << config.port << "\n\ttds version = 7.4\n"
         << "\tclient charset = UTF-8\n\ttext size = 2147483647\n";
    body << "\tencryption = " << (config.encryption == TdsEncryption::Required ? "require" : "off") << "\n";
    // A named CA switches certificate checking on even when trust_server_certificate is set.
    // Without one the system store is used, unless trust_server_certificate asks for no check; in
    // that case neither line is written.
    if (config.trust_cert_ca) {
      clean(*config.trust_cert_ca, "CA certificate path");
      body << "\tca file = " << *config.trust_cert_ca << "\n\tcheck certificate hostname = yes\n";
    } else if (!config.trust_server_certificate) {
      body << "\tca file = system\n\tcheck certificate hostname = yes\n";
    }
    // The lock covers the lookup, the file write and the insert together; otherwise two threads
    // could pick the same section name or overwrite each other's sections.
    std::lock_guard lock(mutex_);
    std::string text = body.str();
    // The section text is itself the key, so connections that differ only in user, password or
    // database share a section, and a repeated target does not touch the file.
    auto it = sections_.find(text);
    if (it != sections_.end()) return it->second;
    // Sections are never removed, so the size plus one is an unused number: with qv1 and qv2
    // present the next is qv3.
    std::string name = fmt::format("qv{}", sections_.size() + 1);
    std::string all;
    for (const auto& [b, n] : sections_) all += "[" + n + "]\n" + b;
    all += "[" + name + "]\n" + text;
    try {
      StagedFile staged = StagedFile::beside(path_, ".tmp", 0666);
      staged.write(all);
      staged.commit(path_);
    } catch (const StagedFileError&) {
      TdsError e;
      e.kind = TdsErrorKind::Protocol;
      e.message = "the SQL Server client configuration could not be written";
      throw TdsException(e);
    }
    // Recorded only once the file is in place. If the write fails the map is unchanged, so a later
    // call for the same target tries again instead of returning a name the file lacks.
    sections_.emplace(std::move(text), name);
    return name;
  }

 private:
  // The path is copied once, at the first instance() call, so prepare_config_file() has to run
  // before the first connection is opened.
  ConfFile() : path_(config_path()) {}
  std::mutex mutex_;
  const std::string path_;
  std::map<std::string, std::string> sections_;
};

}  // namespace

// Creates or empties freetds.conf in the folder, which must already exist. flush() brings out an
// open or write failure; an empty path is then returned and config_path() keeps its old value.
std::filesystem::path prepare_config_file(const std::filesystem::path& folder) {
  std::filesystem::path path = folder / "freetds.conf";
  std::ofstream out(path, std::ios::trunc);
  if (!out.flush()) return {};
  config_path() = path.string();
  return path;
}

std::string TdsError::text() const {
  if (kind == TdsErrorKind::Server) {
    return fmt::format("Token error: '{}' on server {} executing {} on line {} (code: {}, state: {}, class: {})",
                       message, server, procedure, line, number, state, cls);
  }
  return message;
}

// The old bytes are wiped before the assignment because the string may move to a new buffer and
// free the old one with its contents. Without the self-assignment test, assigning a value to
// itself would wipe the bytes about to be copied.
WipedString& WipedString::operator=(const WipedString& other) {
  if (this != &other) {
    OPENSSL_cleanse(value_.data(), value_.size());
    value_ = other.value_;
  }
  return *this;
}

WipedString::~WipedString() { OPENSSL_cleanse(value_.data(), value_.size()); }

// Each connection has a context of its own, whose user data points at this object; that is how the
// callbacks find it. The object must therefore keep its address for as long as the context lives.
struct TdsConnection::Impl {
  CS_CONTEXT* ctx = nullptr;
  CS_CONNECTION* con = nullptr;
  CS_COMMAND* cmd = nullptr;
  bool logging_in = false;
  bool timed_out = false;
  // Atomic because sever() may set it while another thread is blocked in a read, where
  // on_client_message looks at it.
  std::atomic<bool> sever_requested{false};
  std::vector<TdsError> errors;  // collected since the last take
  std::optional<FatalError> fatal;
  // One entry per column, -1 for NULL. ct_bind keeps the addresses of these entries, so the vector
  // must not be resized while a result set is being fetched.
  std::vector<CS_SMALLINT> indicators;
  std::vector<char> scratch;

  // Releases in the reverse order of allocation: command, connection, context. The null checks
  // matter because open() may throw after any of these steps. The forced close and exit do not
  // wait for results still pending.
  ~Impl() {
    if (cmd) ct_cmd_drop(cmd);
    if (con) {
      ct_close(con, CS_FORCE_CLOSE);
      ct_con_drop(con);
    }
    if (ctx) {
      ct_exit(ctx, CS_FORCE_EXIT);
      cs_ctx_drop(ctx);
    }
  }
};

namespace {

constexpr std::size_t kMaxMessages = 64;

TdsConnection::Impl* impl_of(CS_CONTEXT* ctx) {
  TdsConnection::Impl* impl = nullptr;
  CS_INT len = 0;
  cs_config(ctx, CS_GET, CS_USERDATA, &impl, sizeof impl, &len);
  return impl;
}

// The return value steers the library: after a timeout, CS_SUCCEED means keep waiting and CS_FAIL
// means give up. Other messages are classified by number first and by wording second, so an I/O
// number wins even if its text mentions TLS.
CS_RETCODE on_client_message(CS_CONTEXT* ctx, CS_CONNECTION*, CS_CLIENTMSG* msg) {
  TdsConnection::Impl* impl = impl_of(ctx);
  if (!impl) return CS_SUCCEED;
  int number = static_cast<int>(msg->msgnumber);
  if (number == 20012) return CS_SUCCEED;  // lookup chatter
  TdsError e;
  e.number = number;
  e.message = msg->msgstring;
  if (number == 20003) {
    e.kind = TdsErrorKind::Io;
    e.io_kind = "timed out";
    if (impl->logging_in) {
      impl->timed_out = true;
      impl->errors.push_back(e);
      return CS_FAIL;
    }
    // The one-second read tick: keep waiting unless the connection is being cut.
    if (!impl->sever_requested.load()) return CS_SUCCEED;
    e.io_kind = "connection closed";
    e.message = "the connection was closed because its cancel was not acknowledged";
    impl->errors.push_back(e);
    return CS_FAIL;
  } else if (is_io_message(number)) {
    e.kind = TdsErrorKind::Io;
    e.io_kind = "connection failed";
  } else if (e.message.find("ncrypt") != std::string::npos || e.message.find("TLS") != std::string::npos ||
             e.message.find("SSL") != std::string::npos || e.message.find("ertificate") != std::string::npos) {
    e.kind = TdsErrorKind::Tls;
  } else if (e.message.find("onver") != std::string::npos) {
    e.kind = TdsErrorKind::Conversion;
  }
  impl->errors.push_back(e);
  return CS_SUCCEED;
}

CS_RETCODE on_server_message(CS_CONTEXT* ctx, CS_CONNECTION*, CS_SERVERMSG* msg) {
  TdsConnection::Impl* impl = impl_of(ctx);
  if (!impl) return CS_SUCCEED;
  if (msg->severity <= 10) return CS_SUCCEED;  // informational
  TdsError e;
  e.kind = TdsErrorKind::Server;
  e.number = static_cast<std::int32_t>(msg->msgnumber);
  e.state = static_cast<std::uint8_t>(msg->state);
  e.cls = static_cast<std::uint8_t>(msg->severity);
  e.message.assign(msg->text, msg->textlen > 0 ? static_cast<std::size_t>(msg->textlen) : std::strlen(msg->text));
  e.server.assign(msg->svrname, msg->svrnlen > 0 ? static_cast<std::size_t>(msg->svrnlen) : 0);
  e.procedure.assign(msg->proc, msg->proclen > 0 ? static_cast<std::size_t>(msg->proclen) : 0);
  e.line = static_cast<std::int32_t>(msg->line);
  // Latched before the cap below, so a fatal message is noticed even when 64 errors have already
  // been kept. SQL Server treats severity 20 and above as fatal to the connection.
  if (e.cls >= 20) impl->fatal = TdsConnection::FatalError{e.number, e.cls};
  // One answer may carry any number of messages; the first ones say what went wrong.
  if (impl->errors.size() < kMaxMessages) impl->errors.push_back(e);
  return CS_SUCCEED;
}

// The longest sql_variant value (8000 bytes and its type header), fixed by the protocol.
constexpr CS_INT kSqlVariantLength = 8009;

// Integer widths collapse into IntN and float widths into FltN; the real width stays in
// TdsColumn::width. Character codes that are not listed, and unknown codes, are reported as
// NVarChar.
TdsType type_of(const CS_DATAFMT& f) {
  // The client library describes a sql_variant column as CHAR; only its length tells it apart.
  if (f.datatype == CS_CHAR_TYPE && f.maxlength == kSqlVariantLength) return TdsType::SqlVariant;
  switch (f.datatype) {
    case CS_BIT_TYPE: return TdsType::BitN;
    case CS_TINYINT_TYPE: case CS_SMALLINT_TYPE: case CS_INT_TYPE: case CS_BIGINT_TYPE: return TdsType::IntN;
    case CS_REAL_TYPE: case CS_FLOAT_TYPE: return TdsType::FltN;
    case CS_MONEY_TYPE: return TdsType::Money;
    case CS_MONEY4_TYPE: return TdsType::SmallMoney;
    case CS_DECIMAL_TYPE: return TdsType::DecimalN;
    case CS_NUMERIC_TYPE: return TdsType::NumericN;
    case CS_DATETIME_TYPE: return TdsType::DateTimN;
    case CS_DATETIME4_TYPE: return TdsType::SmallDateTime;
    case CS_DATE_TYPE: return TdsType::DateN;
    case CS_TIME_TYPE: case CS_BIGTIME_TYPE: return TdsType::TimeN;
    case CS_BIGDATETIME_TYPE: return TdsType::DateTime2N;
    case CS_UNIQUE_TYPE: return TdsType::Guid;
    case CS_BINARY_TYPE: case CS_VARBINARY_TYPE: case CS_LONGBINARY_TYPE: return TdsType::BigVarBinary;
    case CS_IMAGE_TYPE: return TdsType::Image;
    case CS_TEXT_TYPE: return TdsType::Text;
    case CS_UNITEXT_TYPE: return TdsType::NText;
    case CS_XML_TYPE: return TdsType::Xml;
    default: return TdsType::NVarChar;
  }
}

}  // namespace

TdsConnection::TdsConnection() : impl_(std::make_unique<Impl>()) {}

TdsConnection::~TdsConnection() {
  std::lock_guard lock(wire_mutex_);
  closed_ = true;
}

// Prefers the first server error, then the last I/O error, then the first of the rest: a TLS, an
// I/O and a server error in a row give the server error. With nothing collected the fallback is
// used. The list is emptied, so an error is reported once.
TdsException TdsConnection::take_error(TdsErrorKind fallback, std::string_view fallback_text) {
  TdsError chosen;
  bool found = false;
  for (const TdsError& e : impl_->errors) {
    if (!found || (chosen.kind != TdsErrorKind::Server && e.kind == TdsErrorKind::Io)) {
      chosen = e;
      found = true;
    }
    if (e.kind == TdsErrorKind::Server) {
      chosen = e;
      break;
    }
  }
  impl_->errors.clear();
  if (!found) {
    chosen.kind = fallback;
    chosen.message = std::string(fallback_text);
  }
  return TdsException(chosen);
}

// The context must have its user data and callbacks before ct_connect, or login errors would have
// nowhere to go. conn owns the Impl throughout, so an exception at a later step releases what was
// allocated.
std::unique_ptr<TdsConnection> TdsConnection::open(const TdsConfig& config) {
  std::string section = ConfFile::instance().section_for(config);
  std::unique_ptr<TdsConnection> conn(new TdsConnection());
  Impl& impl = *conn->impl_;
  auto fail = [&](std::string_view what) -> TdsException {
    return conn->take_error(TdsErrorKind::Protocol, what);
  };
  if (cs_ctx_alloc(CS_VERSION_100, &impl.ctx) != CS_SUCCEED) throw fail("could not allocate a client context");
  Impl* self = &impl;
  cs_config(impl.ctx, CS_SET, CS_USERDATA, &self, sizeof self, nullptr);
  if (ct_init(impl.ctx, CS_VERSION_100) != CS_SUCCEED) throw fail("could not initialise the client library");
  ct_callback(impl.ctx, nullptr, CS_SET, CS_CLIENTMSG_CB, reinterpret_cast<CS_VOID*>(&on_client_message));
  ct_callback(impl.ctx, nullptr, CS_SET, CS_SERVERMSG_CB, reinterpret_cast<CS_VOID*>(&on_server_message));
  auto ms = config.handshake_deadline.count();
  // Rounded up to whole seconds with a minimum of one: 1500 ms gives (1500 + 999) / 1000 = 2, and
  // 0 gives 1.
  CS_INT seconds = static_cast<CS_INT>(std::max<long long>(1, (ms + 999) / 1000));
  ct_config(impl.ctx, CS_SET, CS_LOGIN_TIMEOUT, &seconds, CS_UNUSED, nullptr);
  // A read wakes every second so that sever() can end a wait that would never return.
  CS_INT tick = 1;
  ct_config(impl.ctx, CS_SET, CS_TIMEOUT, &tick, CS_UNUSED, nullptr);
  if (ct_con_alloc(impl.ctx, &impl.con) != CS_SUCCEED) throw fail("could not allocate a connection");
  ct_con_props(impl.con, CS_SET, CS_USERNAME, const_cast<char*>(config.user.c_str()), CS_NULLTERM, nullptr);
  ct_con_props(impl.con, CS_SET, CS_PASSWORD, const_cast<char*>(config.password.value().c_str()), CS_NULLTERM,
               nullptr);
  ct_con_props(impl.con, CS_SET, CS_APPNAME, const_cast<char*>("Quorvanta"), CS_NULLTERM, nullptr);
  if (config.database) {
    ct_con_props(impl.con, CS_SET, CS_DATABASE, const_cast<char*>(config.database->c_str()), CS_NULLTERM, nullptr);
  }
  impl.logging_in = true;
  CS_RETCODE rc = ct_connect(impl.con, const_cast<char*>(section.c_str()), CS_NULLTERM);
  impl.logging_in = false;
  if (rc != CS_SUCCEED) {
    if (impl.timed_out) {
      TdsError e;
      e.kind = TdsErrorKind::Io;
      e.io_kind = "timed out";
      e.message = fmt::format(
          "the connection handshake (prelogin, TLS negotiation and login) did not complete within {}; the "
          "server accepted the TCP connection but did not finish the handshake in time (it may have stalled, "
          "or be responding too slowly for the configured bound). Enable debug logging to see which stage was "
          "reached last; the bound is the connection time-out (connect_timeout) of the connection settings.",
          short_duration(config.handshake_deadline));
      impl.errors.clear();
      throw TdsException(e);
    }
    // A refused encryption shows as a failed connection after the prelogin.
    TdsException ex = fail("the connection could not be opened");
    if (config.encryption == TdsEncryption::Required && ex.error().kind != TdsErrorKind::Server &&
        ex.error().number == 20002) {
      TdsError e = ex.error();
      e.kind = TdsErrorKind::Tls;
      e.message += " (encryption is required and could not be negotiated)";
      throw TdsException(e);
    }
    throw ex;
  }
  if (ct_cmd_alloc(impl.con, &impl.cmd) != CS_SUCCEED) throw fail("could not allocate a command");
  impl.errors.clear();
  return conn;
}

std::optional<TdsConnection::FatalError> TdsConnection::latched_fatal() const { return impl_->fatal; }

// Called before start_batch() changes any state, so a flag left by a failed send or a broken read
// blocks later batches too.
void TdsConnection::refuse_if_flagged() {
  std::string_view text;
  if (cancelled_write_) text = kRefuseCancelledWrite;
  else if (partial_read_) text = kRefusePartialRead;
  else if (attention_unacknowledged()) text = kRefuseAttention;
  if (text.empty()) return;
  TdsError e;
  e.kind = TdsErrorKind::Refused;
  e.message = std::string(text);
  throw TdsException(e);
}

// Reads and discards what an unfinished batch left behind, since the connection carries one answer
// at a time. An error thrown with pending_ already cleared belongs to that earlier batch and is
// swallowed.
void TdsConnection::drain_previous() {
  if (!pending_) return;
  try {
    while (next() != Item::End) {
    }
  } catch (const TdsException&) {
    if (pending_) {
      cancelled_write_ = true;
      throw;
    }
  }
}

void TdsConnection::start_batch(std::string_view sql) {
  refuse_if_flagged();
  drain_previous();
  impl_->errors.clear();
  done_count_.reset();
  attention_acked_ = false;
  attention_sent_ = false;
  std::string text(sql);
  // Raised before the send and lowered only after it succeeds: a failure in between leaves it set,
  // and the next start_batch() is refused instead of writing after half a request.
  cancelled_write_ = true;
  if (ct_command(impl_->cmd, CS_LANG_CMD, text.data(), static_cast<CS_INT>(text.size()), CS_UNUSED) != CS_SUCCEED ||
      ct_send(impl_->cmd) != CS_SUCCEED) {
    throw take_error(TdsErrorKind::Io, "the request could not be sent");
  }
  cancelled_write_ = false;
  pending_ = true;
  in_rows_ = false;
}

// The call travels as one batch, "EXEC sp_executesql N'...', N'<declarations>', @P1 = ...": the
// client library would send character parameters as VARCHAR in the server's code page, which
// sp_executesql refuses for its statement and which loses text outside that code page. A batch
// is UTF-16 on the wire, and every value is a typed literal that cannot leave its quotes.
void TdsConnection::start_rpc(std::string_view statement, const std::vector<TdsParam>& params) {
  // Doubles each quote, so it's becomes N'it''s'. The declaration list passes through here as
  // well, since it is a string argument too.
  auto nliteral = [](std::string_view text) {
    std::string out = "N'";
    for (char c : text) {
      out.push_back(c);
      if (c == '\'') out.push_back('\'');
    }
    out.push_back('\'');
    return out;
  };
  std::string batch = "EXEC sp_executesql " + nliteral(statement);
  if (!params.empty()) {
    std::string decl;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (i) decl += ",";
      decl += fmt::format("@P{} {}", i + 1, params[i].declaration);
    }
    batch += ", " + nliteral(decl);
    for (std::size_t i = 0; i < params.size(); ++i) {
      // The literal is inserted as it stands, so it must already be complete, quoted T-SQL. A NULL
      // needs no literal, as its type comes from the declaration.
      batch += fmt::format(", @P{} = {}", i + 1, params[i].is_null ? std::string("NULL") : params[i].literal);
    }
  }
  start_batch(batch);
}

// Pulls the answer one item at a time: for a query Columns, then a Row per call, then Done, and
// End after the last statement. in_rows_ remembers between calls whether to fetch a row or ask for
// the next result. Paths that return End or throw a TdsException have pending_ cleared, so a
// further call answers End without reading.
TdsConnection::Item TdsConnection::next() {
  if (!pending_) return Item::End;
  CS_COMMAND* cmd = impl_->cmd;
  for (;;) {
    if (in_rows_) {
      CS_INT rows = 0;
      CS_RETCODE rc = ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows);
      if (rc == CS_SUCCEED || rc == CS_ROW_FAIL) {
        // Every column is bound to a one-byte buffer for its NULL indicator only (a truncated
        // bind makes the row answer CS_ROW_FAIL); the whole value comes from ct_get_data.
        row_.assign(columns_.size(), std::nullopt);
        bool failed = false;
        for (std::size_t i = 0; i < columns_.size(); ++i) {
          // A NULL column keeps the empty optional set by assign(); an empty string is a present
          // value of length 0.
          if (impl_->indicators[i] == -1) continue;
          std::string value;
          // CS_SUCCEED means more of the same value is to come, so a 150000-byte value arrives as
          // 65536, 65536 and 18928 bytes. The bytes are appended before the code is checked
          // because the last piece comes together with the end code.
          for (;;) {
            CS_INT got = 0;
            CS_RETCODE g = ct_get_data(cmd, static_cast<CS_INT>(i + 1), impl_->scratch.data(),
                                       static_cast<CS_INT>(impl_->scratch.size()), &got);
            if (got > 0) value.append(impl_->scratch.data(), static_cast<std::size_t>(got));
            if (g == CS_SUCCEED) continue;
            if (g != CS_END_ITEM && g != CS_END_DATA) failed = true;
            break;
          }
          row_[i] = std::move(value);
        }
        // CS_ROW_FAIL alone is expected from the one-byte binds; it counts as an error only if
        // reading a value failed or a message was collected.
        if (rc == CS_ROW_FAIL && (failed || !impl_->errors.empty())) {
          in_rows_ = false;
          pending_ = false;
          throw take_error(TdsErrorKind::Protocol, "a row could not be read");
        }
        return Item::Row;
      }
      in_rows_ = false;
      if (rc == CS_END_DATA) continue;
      if (rc == CS_CANCELED) {
        pending_ = false;
        attention_acked_ = true;
        return Item::End;
      }
      pending_ = false;
      partial_read_ = true;
      throw take_error(TdsErrorKind::Io, "the response could not be read");
    }
    CS_INT type = 0;
    CS_RETCODE rc = ct_results(cmd, &type);
    if (rc == CS_END_RESULTS) {
      pending_ = false;
      bool server_error = false;
      // Errors wait until here, so rows and counts of the statements that did run have already
      // been handed out. Kinds other than server and I/O, such as conversion messages, are
      // dropped.
      for (const auto& e : impl_->errors) server_error |= e.kind == TdsErrorKind::Server || e.kind == TdsErrorKind::Io;
      if (server_error) throw take_error(TdsErrorKind::Server, "");
      impl_->errors.clear();
      return Item::End;
    }
    if (rc == CS_CANCELED) {
      pending_ = false;
      attention_acked_ = true;
      impl_->errors.clear();
      return Item::End;
    }
    if (rc != CS_SUCCEED) {
      pending_ = false;
      bool io = false;
      for (const auto& e : impl_->errors) io |= e.kind == TdsErrorKind::Io;
      if (io) partial_read_ = true;
      throw take_error(TdsErrorKind::Io, "the response could not be read");
    }
    switch (type) {
      case CS_ROW_RESULT: {
        CS_INT n = 0;
        ct_res_info(cmd, CS_NUMDATA, &n, CS_UNUSED, nullptr);
        columns_.clear();
        impl_->indicators.assign(static_cast<std::size_t>(n), 0);
        impl_->scratch.resize(65536);
        // The bound bytes are never read, so columns can share slots: column 65 uses slot (65 - 1)
        // % 64 = 0 again.
        static thread_local char sink[64][64];
        for (CS_INT i = 1; i <= n; ++i) {
          CS_DATAFMT f;
          std::memset(&f, 0, sizeof f);
          ct_describe(cmd, i, &f);
          TdsColumn c;
          c.name.assign(f.name, f.namelen > 0 ? static_cast<std::size_t>(f.namelen) : std::strlen(f.name));
          c.driver_type = f.datatype;
          c.type = type_of(f);
          c.scale = f.scale;
          c.width = f.maxlength;
          columns_.push_back(std::move(c));
          // Bound in its own type (a converting bind leaks inside the library on every row):
          // fixed-size values fit the bind buffer, longer ones are truncated there and read
          // whole with ct_get_data.
          CS_DATAFMT b = f;
          bool variable = f.datatype == CS_CHAR_TYPE || f.datatype == CS_LONGCHAR_TYPE || f.datatype == CS_VARCHAR_TYPE ||
                          f.datatype == CS_BINARY_TYPE || f.datatype == CS_LONGBINARY_TYPE ||
                          f.datatype == CS_VARBINARY_TYPE || f.datatype == CS_TEXT_TYPE || f.datatype == CS_IMAGE_TYPE ||
                          f.datatype == CS_UNITEXT_TYPE || f.datatype == CS_XML_TYPE || f.datatype == CS_UNICHAR_TYPE ||
                          f.maxlength > static_cast<CS_INT>(sizeof sink[0]);
          b.maxlength = variable ? 1 : static_cast<CS_INT>(sizeof sink[0]);
          b.count = 1;
          b.format = CS_FMT_UNUSED;
          ct_bind(cmd, i, &b, sink[(i - 1) % 64], nullptr, &impl_->indicators[static_cast<std::size_t>(i - 1)]);
        }
        in_rows_ = true;
        return Item::Columns;
      }
      case CS_CMD_DONE: {
        // Starts at -1 so that a statement without a row count, such as SET, leaves done_count_
        // empty rather than 0.
        CS_INT count = -1;
        ct_res_info(cmd, CS_ROW_COUNT, &count, CS_UNUSED, nullptr);
        if (count >= 0) done_count_ = static_cast<std::uint64_t>(count);
        else done_count_.reset();
        return Item::Done;
      }
      case CS_STATUS_RESULT: case CS_PARAM_RESULT: case CS_COMPUTE_RESULT: {
        CS_INT rows = 0;
        while (ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows) == CS_SUCCEED) {
        }
        continue;
      }
      default:
        continue;  // CS_CMD_SUCCEED, CS_CMD_FAIL (its messages are collected)
    }
  }
}

// Only asks for the cancel; the caller must go on calling next() until End to read the
// acknowledgement. Returns false when no batch is pending or the request could not be sent.
bool TdsConnection::send_attention() {
  std::lock_guard lock(wire_mutex_);
  if (closed_ || !pending_) return false;
  attention_sent_ = true;
  return ct_cancel(impl_->con, nullptr, CS_CANCEL_ATTN) == CS_SUCCEED;
}

// Sends nothing itself. A read that is waiting sees the flag at its next one-second tick and
// fails.
void TdsConnection::sever() { impl_->sever_requested = true; }

std::vector<TdsResultSet> collect_result_sets(TdsConnection& conn) {
  std::vector<TdsResultSet> sets;
  for (;;) {
    switch (conn.next()) {
      case TdsConnection::Item::Columns:
        sets.push_back({conn.columns(), {}});
        break;
      case TdsConnection::Item::Row:
        if (sets.empty()) sets.push_back({conn.columns(), {}});
        sets.back().rows.push_back(conn.row());
        break;
      case TdsConnection::Item::Done:
        break;
      case TdsConnection::Item::End:
        return sets;
    }
  }
}

// Keeps the first result set, within the limits, and still reads to End so that nothing of the
// answer is left pending. stop is asked before a row is kept; max_bytes of 0 means no limit.
TdsResultSet collect_first_result_set(TdsConnection& conn, std::optional<std::uint64_t> max_rows,
                                      const std::function<bool()>& stop, std::uint64_t max_bytes) {
  TdsResultSet first;
  bool have_set = false;
  bool keeping = true;
  bool attention = false;
  std::uint64_t kept_bytes = 0;
  auto stop_keeping = [&] {
    keeping = false;
    if (!attention) attention = conn.send_attention();
  };
  for (;;) {
    switch (conn.next()) {
      case TdsConnection::Item::Columns:
        if (!have_set) {
          first.columns = conn.columns();
          have_set = true;
        } else {
          // No attention is sent for a second result set, so later statements of the batch still
          // run; their rows are read and skipped.
          keeping = false;
        }
        break;
      case TdsConnection::Item::Row:
        if (!have_set) {
          first.columns = conn.columns();
          have_set = true;
        }
        if (!keeping) break;
        if (stop && stop()) {
          stop_keeping();
          break;
        }
        first.rows.push_back(conn.row());
        // A row holding a 5-byte cell and a NULL counts (5 + 8) + (0 + 8) = 21 bytes.
        if (max_bytes != 0) {
          // A cell's bytes and about what it takes to hold and to answer it.
          for (const TdsCell& cell : first.rows.back()) kept_bytes += (cell ? cell->size() : 0) + 8;
          if (kept_bytes > max_bytes) {
            // Past the limit the caller gets no partial data: the rows are dropped, and
            // past_max_bytes tells this from an empty result.
            first.rows = {};
            first.past_max_bytes = true;
            stop_keeping();
            break;
          }
        }
        if (max_rows && first.rows.size() >= *max_rows) stop_keeping();
        break;
      case TdsConnection::Item::Done:
        break;
      case TdsConnection::Item::End:
        return first;
    }
  }
}

}  // namespace qv::ms
