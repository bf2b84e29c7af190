#pragma once
// A TDS 7.4 client of our own (the protocol in tds/, the socket and TLS in ms_transport): one
// session per TdsConnection with its handshake bound, SQL batches and sp_executesql calls read
// item by item (column metadata, rows, end of a statement), the request-state flags that decide
// whether a connection may be reused, the latched fatal server error, and an attention that
// another thread can send.
//
// Every answer is bounded: a row is kept only up to the row bound, and once an attention went out
// the rest of the answer is read and dropped token by token until the server acknowledges it; a
// server that does not within kAttentionBound has its connection closed.
//
// Thread-safety: a TdsConnection is used by one thread at a time, except send_attention and
// sever, which may be called from any thread while a request runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::ms {

enum class TdsErrorKind : std::uint8_t {
  Io,          // the socket failed or timed out (io_kind says which)
  Server,      // an ERROR token of the server
  Protocol,    // a client-side failure of the exchange
  Tls,         // encryption could not be negotiated
  Conversion,  // a value could not be converted
  Refused,     // a request-state flag refused the request before sending
};

struct TdsError {
  TdsErrorKind kind = TdsErrorKind::Protocol;
  std::string io_kind;  // "timed out", "broken pipe", ...
  std::int32_t number = 0;
  std::uint8_t state = 0;
  std::uint8_t cls = 0;
  std::string message;
  std::string server;
  std::string procedure;
  std::int32_t line = 0;
  // The text that messages embed after their fixed prefix.
  std::string text() const;
};

class TdsException : public std::exception {
 public:
  explicit TdsException(TdsError error) : error_(std::move(error)), what_(error_.text()) {}
  const TdsError& error() const noexcept { return error_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  TdsError error_;
  std::string what_;
};

// The password is wiped when the configuration is released.
class WipedString {
 public:
  WipedString() = default;
  explicit WipedString(std::string value) : value_(std::move(value)) {}
  WipedString(const WipedString& other) : value_(other.value_) {}
  WipedString& operator=(const WipedString& other);
  ~WipedString();
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// Off: only the login is encrypted, when the server can; Required: the whole session.
enum class TdsEncryption : std::uint8_t { Off = 0x00, Required = 0x03 };

struct TdsConfig {
  std::string host;
  std::uint16_t port = 1433;
  std::optional<std::string> database;
  std::string user;
  WipedString password;
  TdsEncryption encryption = TdsEncryption::Required;
  std::optional<std::string> trust_cert_ca;
  bool trust_server_certificate = false;
  std::chrono::milliseconds handshake_deadline{10000};
  // A reply silent this long has its statement cancelled (an attention); 0: no bound.
  std::chrono::milliseconds read_timeout{0};
};

// The column types as numbered by the value conversion (0 to 34).
enum class TdsType : std::uint8_t {
  Null = 0, Bit, TinyInt, SmallInt, Int, BigInt, SmallDateTime, Real, Float, Money, DateTime,
  SmallMoney, Guid, IntN, BitN, DecimalN, NumericN, FltN, DateTimN, DateN, TimeN, DateTime2N,
  DateTimeOffsetN, BigVarBinary, BigVarChar, BigBinary, BigChar, NVarChar, NChar, Xml, Udt, Text,
  Image, NText, SqlVariant,
};

struct TdsColumn {
  std::string name;
  TdsType type = TdsType::NVarChar;
  int driver_type = 0;  // the TDS type byte
  int scale = 0;
  int width = 0;        // the longest value of the column (its byte width for fixed types)
  int precision = 0;
};

// One cell: text types as UTF-8, every other type in its TDS wire form without its length
// prefix; absent for NULL.
using TdsCell = std::optional<std::string>;

// A parameter value as sent to sp_executesql: its declaration, its TDS type and value, and the
// same value as a typed literal (text as N'...' with quotes doubled, bytes as 0x..., NULL) for a
// batch that declares it as a variable.
struct TdsParam {
  std::string literal;
  std::string declaration;    // SQL type text in the declaration list
  std::uint8_t wire_type = 0; // the TDS type byte (INTN, BITN, FLTN, DECIMALN, NVARCHAR, BIGVARBINARY)
  std::uint8_t width = 0;     // the width of INTN, BITN, FLTN and DECIMALN values
  std::string data;           // wire form; text as UTF-8
  bool is_null = false;
  int precision = 0;
  int scale = 0;
};

// How long the server has to acknowledge an attention before its connection is closed.
inline constexpr std::chrono::milliseconds kAttentionBound{6000};

struct TdsResultSet {
  std::vector<TdsColumn> columns;
  std::vector<std::vector<TdsCell>> rows;
  bool past_max_bytes = false;  // the rows passed the byte bound: none are kept
};

class TdsConnection {
 public:
  enum class Item { Columns, Row, Done, End };

  // Opens, logs in and returns the connection. Throws TdsException.
  static std::unique_ptr<TdsConnection> open(const TdsConfig& config);
  ~TdsConnection();
  TdsConnection(const TdsConnection&) = delete;
  TdsConnection& operator=(const TdsConnection&) = delete;

  // Requests from now on are sent and answered by this time or fail "timed out"; none: the read
  // time-out alone bounds them.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Starts a request. Throws TdsException (a refusal when a request-state flag is set, or the
  // send failed). A response left unread is cancelled (an attention) and drained first.
  void start_batch(std::string_view sql);
  void start_rpc(std::string_view statement, const std::vector<TdsParam>& params);
  // The next item of the response. Throws TdsException on the first error of the response; the
  // rest of the response is then drained so that the connection stays in step.
  Item next();
  const std::vector<TdsColumn>& columns() const { return columns_; }
  // The cells of the last Row item, until the next call of next().
  const std::vector<TdsCell>& row() const;
  // The affected count of the last Done item, when the server sent one.
  std::optional<std::uint64_t> done_count() const { return done_count_; }
  bool response_pending() const { return pending_; }

  // Any thread: sends an attention for the running request. False when nothing could be sent.
  bool send_attention();
  // Any thread: an attention whose acknowledgement ends the response with an error instead of
  // its end (the request was stopped from outside, its answer is not whole).
  bool abort_request();
  // Any thread: ends the connection; a blocked read returns within about a second.
  void sever();
  // Whether the last response ended with an attention acknowledgement.
  bool attention_acknowledged() const { return attention_acked_; }
  // Whether the request's own last DONE, without an error, came before that acknowledgement
  // (the server completed the request); whether a statement's counted DONE without an error
  // did; and the rows the server counted after the attention went out.
  bool completed_before_attention() const { return completed_before_ack_; }
  bool counted_before_attention() const { return counted_before_ack_; }
  std::uint64_t counted_after_attention() const { return counted_after_attention_; }

  bool cancelled_write() const { return cancelled_write_; }
  bool partial_read() const { return partial_read_; }
  bool attention_unacknowledged() const { return attention_sent_.load() && !attention_acked_; }
  struct FatalError {
    std::int32_t number;
    std::uint8_t cls;
  };
  std::optional<FatalError> latched_fatal() const;
  // How many times the server reported the session's database changed (the login's report
  // included): what was learnt of the database holds while this stays the same.
  std::uint64_t database_changes() const;
  // Whether the server reported an open transaction in its last reply (@@TRANCOUNT > 0).
  bool in_server_transaction() const { return in_transaction_; }
  // The most bytes of one row the response keeps (0: the built-in bound). A longer row makes
  // the client send an attention and drop the rest; next() then fails with row_past_bound().
  void set_row_bound(std::uint64_t bytes);
  bool row_past_bound() const { return row_past_bound_; }

  struct Impl;

 private:
  TdsConnection();
  void refuse_if_flagged();
  void drain_previous();
  void begin(std::string payload, std::uint8_t type);
  Item finish_response();
  TdsException take_error(TdsErrorKind fallback, std::string_view fallback_text);

  std::unique_ptr<Impl> impl_;
  std::vector<TdsColumn> columns_;
  std::optional<std::uint64_t> done_count_;
  std::atomic<bool> pending_{false};
  bool cancelled_write_ = false;
  bool partial_read_ = false;
  std::atomic<bool> attention_sent_{false};
  std::atomic<bool> aborted_{false};
  bool attention_acked_ = false;
  bool completed_before_ack_ = false;
  bool counted_before_ack_ = false;
  std::uint64_t counted_after_attention_ = 0;
  bool in_transaction_ = false;
  bool row_past_bound_ = false;
  std::mutex wire_mutex_;  // guards send_attention/sever against close
  bool closed_ = false;
};

// Collects every result set of the response (Columns opens a set, a row joins the newest).
std::vector<TdsResultSet> collect_result_sets(TdsConnection& conn);
// The first result set of the response with at most `max_rows` of its rows. Past them, past
// `max_bytes` of cell bytes (0: no bound; the rows kept are then dropped and past_max_bytes set),
// or once `stop` answers true (a cancel), an attention is sent and the rest of the answer is read
// and dropped; the rows of later sets are dropped too.
TdsResultSet collect_first_result_set(TdsConnection& conn, std::optional<std::uint64_t> max_rows,
                                      const std::function<bool()>& stop = {}, std::uint64_t max_bytes = 0);

}  // namespace qv::ms
