#pragma once
// The token stream of a server's reply, read from whatever bytes have arrived: COLMETADATA, ROW
// and NBCROW with their values (PLP and long values read in pieces as they come), DONE,
// DONEPROC and DONEINPROC, ERROR and INFO, ENVCHANGE, LOGINACK, RETURNSTATUS, RETURNVALUE,
// ORDER, TABNAME, COLINFO, FEATUREEXTACK and the session tokens a server may add.
//
// Every length the peer sends is checked against the protocol's bounds and the reader's limits
// before anything is kept: a row whose values pass the row limit is not kept (RowTooLarge, then
// its bytes are skipped), and with rows dropped no value is kept at all. What waits in the
// reader is at most one token's fixed part and the bytes of one packet.
//
// Pure; used by one thread. Malformed input throws ProtocolError; the reader is then unusable.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/mssql/tds/tds_types.hpp"

namespace qv::ms::tds {

inline constexpr std::uint8_t kTokenColMetadata = 0x81;
inline constexpr std::uint8_t kTokenRow = 0xD1;
inline constexpr std::uint8_t kTokenNbcRow = 0xD2;
inline constexpr std::uint8_t kTokenDone = 0xFD;
inline constexpr std::uint8_t kTokenDoneProc = 0xFE;
inline constexpr std::uint8_t kTokenDoneInProc = 0xFF;
inline constexpr std::uint8_t kTokenError = 0xAA;
inline constexpr std::uint8_t kTokenInfo = 0xAB;
inline constexpr std::uint8_t kTokenEnvChange = 0xE3;
inline constexpr std::uint8_t kTokenLoginAck = 0xAD;
inline constexpr std::uint8_t kTokenReturnStatus = 0x79;
inline constexpr std::uint8_t kTokenReturnValue = 0xAC;
inline constexpr std::uint8_t kTokenOrder = 0xA9;
inline constexpr std::uint8_t kTokenTabName = 0xA4;
inline constexpr std::uint8_t kTokenColInfo = 0xA5;
inline constexpr std::uint8_t kTokenFeatureExtAck = 0xAE;
inline constexpr std::uint8_t kTokenSspi = 0xED;
inline constexpr std::uint8_t kTokenFedAuthInfo = 0xEE;
inline constexpr std::uint8_t kTokenSessionState = 0xE4;

// DONE status bits.
inline constexpr std::uint16_t kDoneMore = 0x0001;
inline constexpr std::uint16_t kDoneError = 0x0002;
inline constexpr std::uint16_t kDoneInTransaction = 0x0004;
inline constexpr std::uint16_t kDoneCount = 0x0010;
inline constexpr std::uint16_t kDoneAttention = 0x0020;
inline constexpr std::uint16_t kDoneServerError = 0x0100;

// ENVCHANGE types the client acts on.
inline constexpr std::uint8_t kEnvDatabase = 1;
inline constexpr std::uint8_t kEnvPacketSize = 4;
inline constexpr std::uint8_t kEnvCollation = 7;
inline constexpr std::uint8_t kEnvBeginTransaction = 8;
inline constexpr std::uint8_t kEnvCommitTransaction = 9;
inline constexpr std::uint8_t kEnvRollbackTransaction = 10;
inline constexpr std::uint8_t kEnvTransactionEnded = 17;
inline constexpr std::uint8_t kEnvRouting = 20;

// The most columns a result may have, and the longest token of a length-prefixed kind read whole.
inline constexpr std::size_t kMaxColumns = 4096;
inline constexpr std::size_t kMaxWholeToken = 1 << 20;

struct ColumnInfo {
  std::string name;
  TypeInfo type;
  std::uint16_t flags = 0;
};

struct ServerMessage {
  bool error = false;
  std::int32_t number = 0;
  std::uint8_t state = 0;
  std::uint8_t cls = 0;
  std::string message;
  std::string server;
  std::string procedure;
  std::int32_t line = 0;
};

struct DoneInfo {
  std::uint8_t token = kTokenDone;
  std::uint16_t status = 0;
  std::uint16_t command = 0;
  std::uint64_t rows = 0;
};

struct EnvChange {
  std::uint8_t type = 0;
  std::string new_value;  // text for text kinds, raw bytes for the others
  std::string old_value;
  std::string routing_host;
  std::uint16_t routing_port = 0;
};

struct LoginAck {
  std::uint8_t interface = 0;
  std::uint32_t tds_version = 0;
  std::string program;
};

enum class Token : std::uint8_t {
  Columns,       // columns() holds the new metadata
  Row,           // row() holds the values, raw as the wire carries them but UTF-16 text as UTF-8 (NULL absent)
  RowTooLarge,   // the values of the row passed the row limit: it is skipped, no Row follows
  Done,          // done()
  Message,       // message()
  EnvChange,     // env()
  LoginAck,      // login_ack()
  ReturnStatus,  // return_status()
  ReturnValue,   // an output parameter, read and dropped
  Other,         // ORDER, TABNAME, COLINFO, FEATUREEXTACK, SSPI and session tokens: skipped
};

class TokenReader {
 public:
  void feed(std::string_view bytes);
  // The next token, or none until more bytes arrive. Throws ProtocolError.
  std::optional<Token> next();

  // 0: no limit.
  void set_row_limit(std::size_t bytes) { row_limit_ = bytes; }
  // False: rows are read and dropped (no Row, no RowTooLarge), metadata still applies.
  void set_keep_rows(bool keep) { keep_rows_ = keep; }
  // Forgets the columns and any partial token (a new reply).
  void reset();

  const std::vector<ColumnInfo>& columns() const { return columns_; }
  std::vector<std::optional<std::string>>& row() { return row_; }
  const DoneInfo& done() const { return done_; }
  const ServerMessage& message() const { return message_; }
  const EnvChange& env() const { return env_; }
  const LoginAck& login_ack() const { return login_ack_; }
  std::int32_t return_status() const { return return_status_; }
  // Bytes received but not yet read into a token.
  std::size_t buffered() const { return buffer_.size() - at_; }
  // Whether a row is being read (its values may still be arriving).
  bool in_row() const { return row_active_; }

 private:
  enum class Step : std::uint8_t { NeedMore, Emit, Continue };
  enum class Phase : std::uint8_t { Start, Data, PlpChunk };

  std::string_view avail() const { return std::string_view(buffer_).substr(at_); }
  void compact();
  std::optional<Token> read_token();
  Step step_row(Token& out);
  void start_row(bool nbc, bool return_value);
  void parse_column_metadata(std::string_view body_start, std::size_t& consumed);
  void append_bounded(std::string& cell, std::string_view bytes);

  std::string buffer_;
  std::size_t at_ = 0;
  std::size_t row_limit_ = 0;
  bool keep_rows_ = true;

  std::vector<ColumnInfo> columns_;
  bool have_columns_ = false;
  std::vector<std::optional<std::string>> row_;
  DoneInfo done_;
  ServerMessage message_;
  EnvChange env_;
  LoginAck login_ack_;
  std::int32_t return_status_ = 0;

  // The row being read.
  bool row_active_ = false;
  bool row_nbc_ = false;
  bool row_is_return_value_ = false;
  bool row_storing_ = false;
  std::vector<std::uint8_t> null_bitmap_;
  std::vector<ColumnInfo> return_value_column_;
  std::size_t col_ = 0;
  Phase phase_ = Phase::Start;
  bool cell_plp_ = false;
  std::uint64_t remaining_ = 0;
  std::uint64_t plp_seen_ = 0;
  std::size_t row_bytes_ = 0;
  bool cell_unicode_ = false;
  std::uint64_t plp_total_ = 0;
  std::uint64_t cell_total_ = 0;
  std::string carry_;      // bytes of a UTF-16 character not yet whole
  std::string converted_;  // the UTF-8 of the piece being stored
};

}  // namespace qv::ms::tds
