#pragma once
// A scripted TDS server on 127.0.0.1 for tests: prelogin, TLS (the handshake carried in prelogin
// packets, then the whole session or only the login encrypted, as negotiated), login7, SQL
// batches, RPC calls of sp_executesql, the token stream, routing redirects, attention with or
// without its acknowledgement and a stalled handshake. Each accepted connection is served by its
// own thread; the handler is called once per request with the decoded request and a writer for
// the reply.
//
// Thread-safety: the handler runs on the connection threads, several at once; the counters and
// settings may be read and changed from any thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace qv::test::tds {

// Wire type tokens the fake can send in COLMETADATA.
enum class ColType : std::uint8_t {
  Int = 0x26,        // INTN, width 1, 2, 4 or 8
  Bit = 0x68,        // BITN
  Float = 0x6D,      // FLTN, width 4 or 8
  Money = 0x6E,      // MONEYN, width 4 or 8
  DateTime = 0x6F,   // DATETIMN, width 4 or 8
  Decimal = 0x6A,    // DECIMALN
  NVarChar = 0xE7,
  NVarCharMax = 0xFF,  // NVARCHAR(max): 0xE7 with the PLP length, values in chunks
  VarBinary = 0xA5,  // BIGVARBINARY
  Guid = 0x24,
  Date = 0x28,
  Time = 0x29,
  DateTime2 = 0x2A,
  DateTimeOffset = 0x2B,
  Variant = 0x62,    // SSVARIANT: base type, property bytes, value
  VarChar = 0xA7,    // BIGVARCHAR: single-byte text in the column's collation
  Char = 0xAF,       // BIGCHAR
  Text = 0x23,       // TEXT: text pointer, timestamp, 4-byte length
  Udt = 0xF0,        // a CLR type: its bytes as a PLP value
};

// The five collation bytes: LCID (20 bits), flags, version, sort id.
using CollationBytes = std::array<std::uint8_t, 5>;
inline constexpr CollationBytes kLatin1General{0x09, 0x04, 0xD0, 0x00, 0x34};

struct Column {
  std::string name;
  ColType type = ColType::NVarChar;
  std::uint8_t width = 4;      // Int, Float, Money, DateTime
  std::uint8_t precision = 18; // Decimal
  std::uint8_t scale = 0;      // Decimal, Time, DateTime2, DateTimeOffset
  CollationBytes collation = kLatin1General;  // VarChar, Char, Text
};

// One cell, already in its wire form (without the length prefix), or NULL.
struct Cell {
  std::optional<std::string> bytes;
  static Cell null() { return {}; }
  static Cell int_value(std::int64_t v, int width);
  static Cell float_value(double v, int width);
  static Cell bit(bool v);
  static Cell text(std::string_view utf8);
  static Cell binary(std::string_view raw);
  // Scaled integer (value * 10^4).
  static Cell money(std::int64_t scaled, int width);
  // Unscaled integer of the decimal's digits.
  static Cell decimal(std::int64_t unscaled);
  // Days since 0001-01-01.
  static Cell date(std::int32_t days);
  // Time of day in 10^-scale seconds.
  static Cell time(std::uint64_t units, int scale);
  static Cell datetime2(std::int32_t days, std::uint64_t units, int scale);
  static Cell datetimeoffset(std::int32_t days, std::uint64_t units, int scale, std::int16_t minutes);
  // Days since 1900-01-01 and 1/300 s ticks.
  static Cell datetime(std::int32_t days, std::uint32_t ticks);
  // 16 bytes in wire order.
  static Cell guid(std::string_view raw16);
  // A sql_variant holding an INT.
  static Cell variant_int(std::int32_t v);
  // A sql_variant of any base type: its type byte, its property bytes and the value's wire form.
  static Cell variant(std::uint8_t base, std::string_view props, std::string_view value);
};

// A token stream under construction.
class Reply {
 public:
  Reply& columns(const std::vector<Column>& cols);
  Reply& row(const std::vector<Cell>& cells);
  // A row whose one column is NVARCHAR(max) of unknown length, sent in pieces: its start, any
  // number of chunks (UTF-16LE bytes), then the end of the value.
  Reply& plp_row_start();
  Reply& plp_chunk(std::string_view raw);
  Reply& plp_end();
  // Bytes as they are, a token cut anywhere included.
  Reply& raw(std::string_view bytes);
  // DONE with its error bit and no ERROR token before it.
  Reply& done_error();
  // DONE (or DONEINPROC) with a row count.
  Reply& done(std::uint64_t rows, bool more = false, bool count = true);
  Reply& done_in_proc(std::uint64_t rows);
  // The end of a procedure: RETURNSTATUS, then DONEPROC without a count.
  Reply& return_status(std::int32_t status);
  Reply& done_proc(bool more = false);
  Reply& error(std::int32_t number, std::uint8_t cls, std::string_view message,
               std::uint8_t state = 1, std::int32_t line = 1);
  Reply& info(std::int32_t number, std::string_view message);
  std::string& bytes() { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  void clear() { bytes_.clear(); }

 private:
  std::vector<Column> cols_;
  std::string bytes_;
};

struct Param {
  std::string name;
  std::uint8_t type = 0;  // wire type token
  bool is_null = false;
  std::string text;       // a readable rendering: number, UTF-8 text, hex bytes, ...
};

struct Request {
  enum class Kind { Batch, Rpc } kind = Kind::Batch;
  std::string sql;                 // batch text, or the statement of sp_executesql
  std::string declarations;        // sp_executesql's parameter declarations
  std::vector<Param> params;       // the values after the two fixed arguments
  std::uint16_t proc_id = 0;
  std::string database;            // the session's: the login's, or the last USE batch's
};

class Session {
 public:
  virtual ~Session() = default;
  // Sends bytes of the reply as full packets, holding back the last partial packet.
  virtual void send(Reply& reply) = 0;
  // Sends the rest with end-of-message.
  virtual void finish(Reply& reply) = 0;
  // Sends every byte now, the last packet without end-of-message: a reply that stops there.
  virtual void send_all(Reply& reply) = 0;
  // Waits for an attention packet; true when one arrived in time.
  virtual bool wait_attention(std::chrono::milliseconds timeout) = 0;
  // Drops the TCP connection at once.
  virtual void drop() = 0;
};

using Handler = std::function<void(const Request&, Session&)>;

struct TlsFiles {
  std::string cert_file;  // PEM
  std::string key_file;   // PEM
};

struct Options {
  bool stall_handshake = false;    // accept, never answer the prelogin
  // Without it the prelogin answers that the server cannot encrypt. With it a client that asks
  // for encryption gets the whole session encrypted, one that offers it only the login.
  std::optional<TlsFiles> tls;
  bool ack_attention = true;       // answer an attention with DONE(ATTN)
  // When set, the login is answered with a routing ENVCHANGE to this port on 127.0.0.1.
  std::optional<std::uint16_t> route_to_port;
  std::string database = "master";
};

class Server {
 public:
  Server(Handler handler, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view query = "encrypt=off") const;
  void set_ack_attention(bool ack) { ack_attention_ = ack; }
  int logins() const { return logins_.load(); }
  int attentions() const { return attentions_.load(); }
  int connections() const { return connections_.load(); }
  // Sessions whose TLS handshake completed, and the ENCRYPTION byte of the last prelogin.
  int tls_sessions() const { return tls_sessions_.load(); }
  int last_client_encryption() const { return last_client_encryption_.load(); }
  // Every request seen, in arrival order.
  std::vector<Request> requests() const;
  void clear_requests();

  // internal
  bool ack_attention() const { return ack_attention_.load(); }
  const Options& options() const { return options_; }
  const Handler& handler() const { return handler_; }
  void note_login() { ++logins_; }
  void note_attention() { ++attentions_; }
  void note_prelogin(int encryption) { last_client_encryption_ = encryption; }
  void note_tls() { ++tls_sessions_; }
  ssl_ctx_st* tls_context() const { return tls_ctx_.get(); }
  void record(const Request& request);
  bool stopping() const { return stopping_.load(); }

 private:
  void accept_loop();

  Handler handler_;
  Options options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ack_attention_{true};
  std::atomic<int> logins_{0};
  std::atomic<int> attentions_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> tls_sessions_{0};
  std::atomic<int> last_client_encryption_{-1};
  std::shared_ptr<ssl_ctx_st> tls_ctx_;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> client_fds_;
  std::vector<Request> requests_;
};

// Batches answered by rule: the first rule whose text starts the batch gives its rows or its
// server error; any other batch gets an empty DONE. The texts of the batches are kept in arrival
// order (the login's own batches too). Thread-safe; the handler keeps the script alive.
class BatchScript : public std::enable_shared_from_this<BatchScript> {
 public:
  void rows(std::string prefix, std::vector<Column> columns, std::vector<std::vector<Cell>> rows);
  void fail(std::string prefix, std::int32_t number, std::string message);
  // Runs `action` with the batch text (as the server's side effect), then answers DONE.
  void act(std::string prefix, std::function<void(const std::string&)> action);
  Handler handler();
  std::vector<std::string> batches() const;
  // The batches that start with `prefix`.
  std::vector<std::string> batches_starting(std::string_view prefix) const;

 private:
  struct Rule {
    std::string prefix;
    std::vector<Column> columns;
    std::vector<std::vector<Cell>> rows;
    std::optional<std::pair<std::int32_t, std::string>> error;
    std::function<void(const std::string&)> action;
  };
  void answer(const Request& request, Session& session);
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<std::string> batches_;
};

// The answers of the backup catalogue statements: RESTORE HEADERONLY's header naming the
// database, RESTORE FILELISTONLY's rows (logical name, physical name, type) and sys.databases
// names (a none cell is NULL).
void answer_header_only(BatchScript& script, std::string_view database);
void answer_file_list(BatchScript& script, const std::vector<std::array<std::string, 3>>& files);
void answer_databases(BatchScript& script, const std::vector<std::optional<std::string>>& names);

// What FreeTDS's tsql prints for one batch sent to the server on 127.0.0.1:port as sa (in UTF-8);
// none when tsql is not installed.
std::optional<std::string> tsql_output(std::uint16_t port, std::string_view batch);

// UTF-16LE of UTF-8 text (BMP and surrogate pairs) and back.
std::string utf16le(std::string_view utf8);
std::string utf8_of_utf16le(std::string_view raw);

}  // namespace qv::test::tds
