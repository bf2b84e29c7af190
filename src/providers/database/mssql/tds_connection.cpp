/*
 * Runs one client session over a wire: connects, negotiates encryption, logs in, then sends one
 * request at a time and hands its answer out piece by piece. begin() frames and writes a request;
 * next() pulls bytes through the packet reader and the token reader until something the caller
 * wants appears. A new request first cancels and drains an unfinished answer. Another thread may
 * cut an answer short with an attention, after which tokens are dropped up to its acknowledgement.
 * Flags record when client and wire are out of step, and later requests are refused.
 */
#include "providers/database/mssql/tds_connection.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "domain/database/result_ceiling.hpp"
#include "providers/database/mssql/ms_transport.hpp"
#include "providers/database/mssql/tds/tds_bytes.hpp"
#include "providers/database/mssql/tds/tds_collation.hpp"
#include "providers/database/mssql/tds/tds_login.hpp"
#include "providers/database/mssql/tds/tds_packet.hpp"
#include "providers/database/mssql/tds/tds_request.hpp"
#include "providers/database/mssql/tds/tds_tokens.hpp"
#include "support/text/unicode.hpp"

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

// Caps only what is stored in errors; note_message() looks at the class of later messages all the
// same, so a fatal one past the cap is still latched.
constexpr std::size_t kMaxMessages = 64;
// The longest row kept when the caller sets no bound of its own.
constexpr std::uint64_t kDefaultRowBound = std::uint64_t{1} << 30;
// How often a read with no deadline looks whether an attention went out meanwhile.
constexpr std::chrono::milliseconds kAttentionPoll{200};

std::string short_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

TdsException protocol_error(std::string message) {
  TdsError e;
  e.kind = TdsErrorKind::Protocol;
  e.message = std::move(message);
  return TdsException(e);
}

TdsError server_error(const tds::ServerMessage& m) {
  TdsError e;
  e.kind = TdsErrorKind::Server;
  e.number = m.number;
  e.state = m.state;
  e.cls = m.cls;
  e.message = m.message;
  e.server = m.server;
  e.procedure = m.procedure;
  e.line = m.line;
  return e;
}

// Folds wire types into the caller's types. The nullable money and date kinds share one type byte
// for two widths, so the maximum length decides: kMoneyN with 4 bytes is SmallMoney, with 8 it is
// Money. A byte not listed is reported as NVarChar; the caller still finds the raw byte in
// driver_type.
TdsType type_of(const tds::TypeInfo& t) {
  using namespace tds;
  switch (t.type) {
    case kNull: return TdsType::Null;
    case kInt1: case kInt2: case kInt4: case kInt8: case kIntN: return TdsType::IntN;
    case kBit: case kBitN: return TdsType::BitN;
    case kFlt4: case kFlt8: case kFltN: return TdsType::FltN;
    case kMoney: return TdsType::Money;
    case kMoney4: return TdsType::SmallMoney;
    case kMoneyN: return t.max_length == 4 ? TdsType::SmallMoney : TdsType::Money;
    case kDateTime: return TdsType::DateTimN;
    case kDateTim4: return TdsType::SmallDateTime;
    case kDateTimN: return t.max_length == 4 ? TdsType::SmallDateTime : TdsType::DateTimN;
    case kDecimal: case kDecimalN: return TdsType::DecimalN;
    case kNumeric: case kNumericN: return TdsType::NumericN;
    case kGuid: return TdsType::Guid;
    case kDateN: return TdsType::DateN;
    case kTimeN: return TdsType::TimeN;
    case kDateTime2N: return TdsType::DateTime2N;
    case kDateTimeOffsetN: return TdsType::DateTimeOffsetN;
    case kBigVarBinary: case kVarBinary: return TdsType::BigVarBinary;
    case kBigBinary: case kBinary: return TdsType::BigBinary;
    case kBigVarChar: case kVarChar: return TdsType::BigVarChar;
    case kBigChar: case kChar: return TdsType::BigChar;
    case kNVarChar: return TdsType::NVarChar;
    case kNChar: return TdsType::NChar;
    case kXml: return TdsType::Xml;
    case kUdt: return TdsType::Udt;
    case kText: return TdsType::Text;
    case kImage: return TdsType::Image;
    case kNText: return TdsType::NText;
    case kSsVariant: return TdsType::SqlVariant;
    default: return TdsType::NVarChar;
  }
}

// A DONE token with its attention bit at the start of a packet.
bool is_attention_ack(std::string_view payload) {
  // Thirteen bytes make up a whole DONE: one of token, two of status, two of command and eight of
  // row count. The status is little-endian and the attention bit, 0x20, lies in its low byte, so
  // payload[1] is enough.
  return payload.size() >= 13 && static_cast<std::uint8_t>(payload[0]) == tds::kTokenDone &&
         (static_cast<std::uint8_t>(payload[1]) & tds::kDoneAttention) != 0;
}

TdsError conversion_error(std::string message) {
  TdsError e;
  e.kind = TdsErrorKind::Conversion;
  e.message = std::move(message);
  return e;
}

}  // namespace

std::string TdsError::text() const {
  if (kind == TdsErrorKind::Server) {
    return fmt::format("Token error: '{}' on server {} executing {} on line {} (code: {}, state: {}, class: {})",
                       message, server, procedure, line, number, state, cls);
  }
  return message;
}

// Wipes the old secret before the assignment, which may free or reuse its buffer. Without the
// self-assignment test the cleanse would destroy the very value about to be copied.
WipedString& WipedString::operator=(const WipedString& other) {
  if (this != &other) {
    OPENSSL_cleanse(value_.data(), value_.size());
    value_ = other.value_;
  }
  return *this;
}

WipedString::~WipedString() { OPENSSL_cleanse(value_.data(), value_.size()); }

// State of one connection, used by the thread that reads answers and by a thread that sends an
// attention or severs; the two atomics carry the signals between them. Per-request parts are reset
// in begin(), while fatal, transaction, collation, packet_size and decoders live on across
// requests.
struct TdsConnection::Impl {
  std::unique_ptr<TdsTransport> wire;
  tds::PacketReader packets;
  tds::TokenReader tokens;
  std::size_t packet_size = tds::kInitialPacketSize;
  std::uint8_t packet_id = 0;
  tds::TransactionDescriptor transaction{};
  std::uint64_t database_changes = 0;
  tds::Collation collation{};
  // Whether the last packet of the current reply has been taken in. begin() and handshake() clear
  // it once their request is written; left true, next_token() would report the end at once.
  bool eom = true;
  bool dropping = false;
  std::uint64_t row_bound = kDefaultRowBound;
  // Written by the thread that sends the attention and polled by the reading one. A non-zero value
  // also changes how a reply ends: not at its last packet, but at the acknowledgement.
  std::atomic<std::int64_t> attention_at{0};  // steady clock ticks when sent, 0: none
  std::atomic<bool> severed_on_request{false};
  std::vector<TdsError> errors;
  std::optional<FatalError> fatal;
  std::optional<tds::EnvChange> routing;
  // Keyed by charset name and filled on first need. A charset that cannot be opened leaves a null
  // entry, so opening it is not tried again.
  std::map<std::string, std::unique_ptr<CharsetDecoder>> decoders;
  // A failure of the client met while reading (text it cannot decode): the rest of the answer is
  // cancelled and dropped, then the failure is the answer.
  std::optional<TdsError> failure;
  // The longest a reply may keep silent before its statement is cancelled; none: no bound.
  std::optional<std::chrono::milliseconds> read_timeout;
  TdsDeadline request_deadline;  // set while the connection is set up
  TdsClock::time_point last_bytes{};
  bool timed_out = false;
  std::function<bool()> attend;  // sends an attention for the running request
  std::string inbound;

  // The next token of the reply; none once the reply (and, after an attention, its
  // acknowledgement) is over. Throws TdsException and tds::ProtocolError.
  std::optional<tds::Token> next_token(TdsDeadline deadline, bool waiting_attention) {
    // Tokens already buffered come first, then buffered packets, and the socket is read only when
    // both are used up. The end is judged after the tokens, so what the last packet carried is
    // handed out before the reply is called over.
    for (;;) {
      if (auto t = tokens.next()) return t;
      // With an attention out, the last packet of the answer is not the end: the acknowledgement
      // is still to come and must be read here, or the next request would take it for its own
      // answer. Bytes left over at a true end mean a token was cut off.
      if (eom && !waiting_attention && attention_at.load() == 0) {
        if (tokens.buffered() != 0 || tokens.in_row()) throw tds::ProtocolError("the server's reply ended inside a token");
        return std::nullopt;
      }
      if (auto p = packets.next()) {
        if (p->type != static_cast<std::uint8_t>(tds::PacketType::Reply)) {
          throw tds::ProtocolError("the server sent a packet that is not a reply");
        }
        // The acknowledgement of an attention starts a packet of its own, wherever the answer
        // it cut off stood: the token being read is given up.
        if (attention_at.load() != 0 && (tokens.in_row() || tokens.buffered() != 0) && is_attention_ack(p->payload)) {
          tokens.reset();
        }
        eom = p->eom;
        tokens.feed(p->payload);
        continue;
      }
      inbound.clear();
      TdsDeadline wait = deadline;
      const std::int64_t sent = attention_at.load();
      // Once an attention is out, its own bound, counted from the sending, replaces the caller's
      // deadline. With no deadline the wait is cut into short polls, so that an attention sent by
      // another thread is noticed. Say the read time-out is 30 s and the last bytes came 29.9 s
      // ago: the wait is 100 ms, not 200.
      if (sent != 0) {
        wait = TdsClock::time_point(TdsClock::duration(sent)) + kAttentionBound;
      } else if (!wait) {
        wait = TdsClock::now() + kAttentionPoll;
        if (read_timeout && last_bytes + *read_timeout < *wait) wait = last_bytes + *read_timeout;
      }
      if (!wire->read(inbound, wait)) {
        // Read anew, because the attention may have gone out during the wait; its bound can then
        // still lie ahead, and the loop goes on waiting for the rest of it.
        const std::int64_t at = attention_at.load();
        if (at != 0) {
          if (TdsClock::now() < TdsClock::time_point(TdsClock::duration(at)) + kAttentionBound) continue;
          // The server did not acknowledge the attention: the connection is closed, not read on.
          wire->sever();
          TdsError e;
          e.kind = TdsErrorKind::Io;
          e.io_kind = "connection closed";
          e.message = fmt::format(
              "the server did not acknowledge the cancel within {}; the connection was closed",
              short_duration(kAttentionBound));
          throw TdsException(e);
        }
        if (!deadline) {
          // Silent past the read time-out: the statement is cancelled like any other.
          if (read_timeout && attend && TdsClock::now() >= last_bytes + *read_timeout) {
            // Marked before the attention goes out, and turned by next() into the time-out error
            // when the acknowledgement arrives. attend() sets attention_at, so the next pass waits
            // under kAttentionBound.
            timed_out = true;
            attend();
          }
          continue;
        }
        TdsError e;
        e.kind = TdsErrorKind::Io;
        e.io_kind = "timed out";
        e.message = "the server did not answer in time";
        throw TdsException(e);
      }
      last_bytes = TdsClock::now();
      packets.feed(inbound);
    }
  }

  void note_message(const tds::ServerMessage& m) {
    if (!m.error || m.cls <= 10) return;  // informational
    if (m.cls >= 20) fatal = FatalError{m.number, m.cls};
    // One answer may carry any number of messages; the first ones say what went wrong.
    if (errors.size() < kMaxMessages) errors.push_back(server_error(m));
  }

  // Applies the session changes the server reports, also while an answer is being dropped, for a
  // transaction may begin or end there. A collation or transaction value of an unexpected length
  // is ignored and the old one stays.
  void note_env(const tds::EnvChange& e, bool& in_transaction) {
    switch (e.type) {
      case tds::kEnvPacketSize: {
        std::size_t size = 0;
        // The size arrives as decimal digits: "4096" grows as 4, 40, 409, 4096. Testing size
        // before each further digit stops a long string of digits from overflowing it, and the
        // range test below catches what the loop let through.
        for (char c : e.new_value) {
          if (c < '0' || c > '9' || size > tds::kMaxPacketSize) throw tds::ProtocolError("the server set an impossible packet size");
          size = size * 10 + static_cast<std::size_t>(c - '0');
        }
        if (size < tds::kMinPacketSize || size > tds::kMaxPacketSize) throw tds::ProtocolError("the server set an impossible packet size");
        packet_size = size;
        break;
      }
      case tds::kEnvCollation:
        if (e.new_value.size() == 5) {
          for (std::size_t i = 0; i < 5; ++i) collation[i] = static_cast<std::uint8_t>(e.new_value[i]);
        }
        break;
      case tds::kEnvBeginTransaction:
        if (e.new_value.size() == 8) {
          for (std::size_t i = 0; i < 8; ++i) transaction[i] = static_cast<std::uint8_t>(e.new_value[i]);
          in_transaction = true;
        }
        break;
      case tds::kEnvCommitTransaction: case tds::kEnvRollbackTransaction: case tds::kEnvTransactionEnded:
        transaction = {};
        in_transaction = false;
        break;
      case tds::kEnvRouting: routing = e; break;
      case tds::kEnvDatabase: ++database_changes; break;
      default: break;
    }
  }

  // Whether the single-byte text of the collation can be decoded; otherwise the failure is kept.
  bool known_collation(const std::array<std::uint8_t, 5>& collation) {
    if (tds::collation_code_page(collation)) return true;
    if (!failure) {
      failure = conversion_error("the server sent text in a collation the client has no code page for (" +
                                 tds::describe_collation(collation) + ")");
    }
    return false;
  }

  // Single-byte text in its collation's code page, as UTF-8.
  std::string decode_bytes(const std::array<std::uint8_t, 5>& collation, std::string raw) {
    const std::optional<std::uint16_t> page = tds::collation_code_page(collation);
    if (!page) {
      // Records the failure; the raw text returned is a filler that must not be handed out, and
      // next() checks failure before it returns a row.
      known_collation(collation);
      return raw;
    }
    if (*page == 65001) return raw;
    bool ascii = true;
    for (char c : raw) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (ascii) return raw;
    std::string name = tds::code_page_charset(*page);
    auto it = decoders.find(name);
    if (it == decoders.end()) it = decoders.emplace(name, CharsetDecoder::open(name)).first;
    if (!it->second) {
      if (!failure) failure = conversion_error(fmt::format("the client cannot decode code page {}", *page));
      return raw;
    }
    return it->second->decode(raw, true);
  }

  std::string text_of(const tds::TypeInfo& t, std::string raw) {
    if (tds::is_unicode_text(t.type)) return raw;  // the reader keeps UTF-16 text as UTF-8
    if (t.type == tds::kSsVariant) return variant_text(std::move(raw));
    if (!tds::is_byte_text(t.type)) return raw;
    return decode_bytes(t.collation, std::move(raw));
  }

  // A sql_variant keeps its base type and properties; text in it becomes UTF-8.
  std::string variant_text(std::string raw) {
    if (raw.size() < 2) return raw;
    const auto base = static_cast<std::uint8_t>(raw[0]);
    // The value opens with its base type and the length of its properties, then the properties,
    // then the data. For byte text with 7 property bytes head is 9: the collation is in bytes 2 to
    // 6, the maximum length in 7 and 8, the text from 9 on. A value too short for this is returned
    // as it came.
    const std::size_t head = 2 + static_cast<std::uint8_t>(raw[1]);
    if (raw.size() < head) return raw;
    const bool unicode = tds::is_unicode_text(base);
    if (!unicode && !tds::is_byte_text(base)) return raw;
    if (head < 2 + 7) return raw;  // collation and maximum length
    std::string out = raw.substr(0, head);
    std::string data = raw.substr(head);
    if (unicode) {
      out += tds::utf8_of_utf16le(data);
    } else {
      std::array<std::uint8_t, 5> collation{};
      for (std::size_t i = 0; i < 5; ++i) collation[i] = static_cast<std::uint8_t>(raw[2 + i]);
      out += decode_bytes(collation, std::move(data));
    }
    return out;
  }
};

// The callback lets next_token() cancel a silent statement without knowing the connection. It
// holds this, so the object must stay where it is; open() keeps it behind a unique_ptr.
TdsConnection::TdsConnection() : impl_(std::make_unique<Impl>()) {
  impl_->attend = [this] { return send_attention(); };
}

// Takes the mutex so that an attention or sever under way in another thread finishes with the wire
// before Impl is destroyed.
TdsConnection::~TdsConnection() {
  std::lock_guard lock(wire_mutex_);
  closed_ = true;
}

TdsException TdsConnection::take_error(TdsErrorKind fallback, std::string_view fallback_text) {
  TdsError chosen;
  if (!impl_->errors.empty()) {
    chosen = impl_->errors.front();
  } else {
    chosen.kind = fallback;
    chosen.message = std::string(fallback_text);
  }
  impl_->errors.clear();
  return TdsException(chosen);
}

// begin() puts the default back, so a bound has to be set after the request is started and before
// its rows are read. Zero means the default of 2^30 bytes, not unlimited, unlike the token
// reader's own zero.
void TdsConnection::set_row_bound(std::uint64_t bytes) {
  impl_->row_bound = bytes == 0 ? kDefaultRowBound : bytes;
  impl_->tokens.set_row_limit(static_cast<std::size_t>(impl_->row_bound));
}

namespace {

// The handshake on an open socket: prelogin, TLS as negotiated, login. Throws TdsException.
void handshake(TdsConnection::Impl& impl, const TdsConfig& config, TdsClock::time_point deadline, bool& in_tx) {
  // With encryption off the client still offers it for the login, so the password never travels
  // in clear to a server that can encrypt.
  const std::uint8_t offered = config.encryption == TdsEncryption::Required ? tds::kEncryptRequired : tds::kEncryptOff;
  impl.wire->write(tds::frame_message(tds::PacketType::Prelogin, tds::prelogin_payload(offered), impl.packet_size,
                                      impl.packet_id),
                   deadline);
  // The prelogin answer: one message.
  std::string payload;
  for (;;) {
    if (auto p = impl.packets.next()) {
      payload += p->payload;
      if (payload.size() > 65536) throw tds::ProtocolError("the server's PRELOGIN answer is too long");
      if (p->eom) break;
      continue;
    }
    impl.inbound.clear();
    if (!impl.wire->read(impl.inbound, deadline)) {
      TdsError e;
      e.kind = TdsErrorKind::Io;
      e.io_kind = "timed out";
      throw TdsException(e);
    }
    impl.packets.feed(impl.inbound);
  }
  const tds::PreloginReply reply = tds::parse_prelogin(payload);
  const bool server_encrypts = reply.encryption == tds::kEncryptOn || reply.encryption == tds::kEncryptRequired;
  if (config.encryption == TdsEncryption::Required && !server_encrypts) {
    TdsError e;
    e.kind = TdsErrorKind::Tls;
    e.message = "the server does not offer encryption, and encryption is required (encryption could not be negotiated)";
    throw TdsException(e);
  }
  if (config.encryption != TdsEncryption::Required && reply.encryption == tds::kEncryptRequired) {
    TdsError e;
    e.kind = TdsErrorKind::Tls;
    e.message = "the server requires encryption, and encryption is off in the connection settings";
    throw TdsException(e);
  }
  const bool login_only = !server_encrypts && reply.encryption == tds::kEncryptOff;
  if (server_encrypts || login_only) {
    TlsChecks checks;
    checks.host = config.host.empty() || config.host == "." ? "localhost" : config.host;
    checks.ca_file = config.trust_cert_ca;
    checks.trust_server_certificate = config.trust_server_certificate;
    // Encryption is off in the settings: the login is kept from the wire, the certificate is not
    // a condition of the connection.
    if (login_only) {
      checks.ca_file.reset();
      checks.trust_server_certificate = true;
    }
    impl.wire->start_tls(checks, deadline);
  }
  tds::Login7 login;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  login.host_name = host;
  login.user = config.user;
  login.password = config.password.value();
  login.app_name = "Quorvanta";
  login.server_name = config.host;
  login.database = config.database.value_or("");
  login.packet_size = static_cast<std::uint32_t>(tds::kInitialPacketSize);
  login.client_pid = static_cast<std::uint32_t>(::getpid());
  std::string body = tds::login7_payload(login);
  // The password now lives in body, and after framing in framed too; each copy is wiped as soon as
  // the next one exists, and framed after the write, whether that succeeds or throws.
  OPENSSL_cleanse(login.password.data(), login.password.size());
  std::string framed = tds::frame_message(tds::PacketType::Login7, body, impl.packet_size, impl.packet_id);
  OPENSSL_cleanse(body.data(), body.size());
  try {
    impl.wire->write(framed, deadline);
  } catch (...) {
    OPENSSL_cleanse(framed.data(), framed.size());
    throw;
  }
  OPENSSL_cleanse(framed.data(), framed.size());
  // Only the login went encrypted: the server answers it, and all after it, in clear.
  if (login_only) impl.wire->end_tls();
  impl.eom = false;
  bool acked = false;
  impl.tokens.set_keep_rows(false);
  while (auto t = impl.next_token(deadline, false)) {
    switch (*t) {
      case tds::Token::LoginAck: acked = true; break;
      case tds::Token::Message: impl.note_message(impl.tokens.message()); break;
      case tds::Token::EnvChange: impl.note_env(impl.tokens.env(), in_tx); break;
      default: break;
    }
  }
  impl.tokens.set_keep_rows(true);
  if (!impl.errors.empty()) {
    TdsError e = impl.errors.front();
    impl.errors.clear();
    throw TdsException(e);
  }
  if (!acked && !impl.routing) throw protocol_error("the server ended the login without accepting it");
}

}  // namespace

std::unique_ptr<TdsConnection> TdsConnection::open(const TdsConfig& config) {
  TdsConfig target = config;
  // At most two rounds: the first may be answered with a redirection, the second may not. Each
  // builds a fresh connection and deadline, and target keeps the user, database and encryption
  // settings while host and port change, so the certificate check uses the routed host.
  for (int hop = 0;; ++hop) {
    std::unique_ptr<TdsConnection> conn(new TdsConnection());
    Impl& impl = *conn->impl_;
    if (target.read_timeout.count() > 0) impl.read_timeout = target.read_timeout;
    const std::string host = target.host.empty() || target.host == "." ? "localhost" : target.host;
    // One bound for the TCP connect, the handshake and the session's set-up.
    const auto deadline = TdsClock::now() + target.handshake_deadline;
    impl.wire = TdsTransport::connect(host, target.port, deadline);
    try {
      handshake(impl, target, deadline, conn->in_transaction_);
    } catch (const TdsException& e) {
      if (e.error().kind == TdsErrorKind::Io && e.error().io_kind == "timed out") {
        TdsError t;
        t.kind = TdsErrorKind::Io;
        t.io_kind = "timed out";
        t.message = fmt::format(
            "the connection handshake (prelogin, TLS negotiation and login) did not complete within {}; the "
            "server accepted the TCP connection but did not finish the handshake in time (it may have stalled, "
            "or be responding too slowly for the configured bound). Enable debug logging to see which stage was "
            "reached last; the bound is the connection time-out (connect_timeout) of the connection settings.",
            short_duration(target.handshake_deadline));
        throw TdsException(t);
      }
      throw;
    } catch (const tds::ProtocolError& e) {
      throw protocol_error(std::string("the login failed: ") + e.what());
    }
    if (!impl.routing) {
      // Values of max types come whole: the server's default would cut them at 4 KB.
      try {
        // request_deadline bounds this batch by what is left of the handshake's time, and is
        // cleared afterwards so that ordinary requests run under the read time-out instead.
        conn->set_deadline(deadline);
        conn->start_batch("SET TEXTSIZE 2147483647");
        while (conn->next() != Item::End) {
        }
        conn->set_deadline(std::nullopt);
      } catch (const TdsException& e) {
        TdsError failed = e.error();
        failed.message = "the session could not be set up: " + e.error().text();
        // text() has already worked number and line into the message; as a Server error it would
        // be wrapped a second time.
        if (failed.kind == TdsErrorKind::Server) failed.kind = TdsErrorKind::Protocol;
        throw TdsException(failed);
      }
      return conn;
    }
    if (hop > 0) throw protocol_error("the server routed the connection a second time");
    target.host = impl.routing->routing_host;
    target.port = impl.routing->routing_port;
  }
}

std::optional<TdsConnection::FatalError> TdsConnection::latched_fatal() const { return impl_->fatal; }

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

// Ends an answer the caller left unread. An error that closes that answer in good order is
// swallowed, as it belongs to the old request; only one that leaves the wire out of step is passed
// on and marks the connection for refusal.
void TdsConnection::drain_previous() {
  if (!pending_) return;
  // The rest is not wanted: an attention ends it, so the drain is bounded like any other.
  send_attention();
  try {
    while (next() != Item::End) {
    }
  } catch (const TdsException&) {
    if (pending_ || partial_read_ || attention_unacknowledged()) {
      cancelled_write_ = true;
      throw;
    }
  }
}

void TdsConnection::begin(std::string payload, std::uint8_t type) {
  refuse_if_flagged();
  drain_previous();
  refuse_if_flagged();
  Impl& m = *impl_;
  m.errors.clear();
  m.tokens.reset();
  m.tokens.set_keep_rows(true);
  m.tokens.set_row_limit(static_cast<std::size_t>(kDefaultRowBound));
  m.row_bound = kDefaultRowBound;
  m.dropping = false;
  m.failure.reset();
  m.timed_out = false;
  m.last_bytes = TdsClock::now();
  m.attention_at = 0;
  done_count_.reset();
  attention_acked_ = false;
  completed_before_ack_ = false;
  counted_before_ack_ = false;
  counted_after_attention_ = 0;
  attention_sent_ = false;
  aborted_ = false;
  row_past_bound_ = false;
  columns_.clear();
  std::string framed = tds::frame_message(static_cast<tds::PacketType>(type), payload, m.packet_size, m.packet_id);
  // Stays true if the write throws: part of the message may be on the wire, and the next begin()
  // then refuses. pending_ is set only after the whole message is out, so an attention asked for
  // in between is declined and cannot land inside the request.
  cancelled_write_ = true;
  m.wire->write(framed, m.request_deadline);
  cancelled_write_ = false;
  m.eom = false;
  pending_ = true;
}

void TdsConnection::set_deadline(TdsDeadline deadline) { impl_->request_deadline = deadline; }

void TdsConnection::start_batch(std::string_view sql) {
  begin(tds::sql_batch_payload(sql, impl_->transaction), static_cast<std::uint8_t>(tds::PacketType::SqlBatch));
}

// Runs the statement with parameters named by position: declarations "int" and "nvarchar(20)" give
// the list "@P1 int,@P2 nvarchar(20)", so the statement must refer to @P1 and @P2.
void TdsConnection::start_rpc(std::string_view statement, const std::vector<TdsParam>& params) {
  std::string decl;
  std::vector<tds::RpcValue> values;
  values.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) decl += ",";
    decl += fmt::format("@P{} {}", i + 1, params[i].declaration);
    const TdsParam& p = params[i];
    tds::RpcValue v;
    v.type = p.wire_type;
    v.width = p.width;
    v.precision = static_cast<std::uint8_t>(p.precision);
    v.scale = static_cast<std::uint8_t>(p.scale);
    v.is_null = p.is_null;
    v.data = p.wire_type == tds::kNVarChar ? tds::utf16le(p.data) : p.data;
    values.push_back(std::move(v));
  }
  begin(tds::rpc_executesql_payload(statement, decl, values, impl_->transaction, impl_->collation),
        static_cast<std::uint8_t>(tds::PacketType::Rpc));
}

// Ends an answer that ran to its last packet with no attention. A failure of the client goes
// before the server's errors. Those surface only now, when the rows sent before them have already
// been handed out.
TdsConnection::Item TdsConnection::finish_response() {
  pending_ = false;
  if (impl_->failure) {
    impl_->errors.clear();
    throw TdsException(*impl_->failure);
  }
  bool server = false;
  for (const TdsError& e : impl_->errors) server |= e.kind == TdsErrorKind::Server;
  if (server) throw take_error(TdsErrorKind::Server, "");
  impl_->errors.clear();
  return Item::End;
}

// Yields one item per call, and End once nothing is pending. Tokens that only change state, such
// as messages and environment changes, are absorbed by the loop. A cancel from inside goes the
// same way as one from another thread: send the attention, loop on, drop tokens, and throw the
// reason when the acknowledgement comes.
TdsConnection::Item TdsConnection::next() {
  if (!pending_) return Item::End;
  Impl& m = *impl_;
  try {
    for (;;) {
      const bool waiting = attention_sent_.load();
      if (waiting && !m.dropping) {
        // Everything after the attention is read and dropped up to its acknowledgement.
        m.dropping = true;
        m.tokens.set_keep_rows(false);
      }
      std::optional<tds::Token> t = m.next_token(m.request_deadline, waiting);
      if (!t) return finish_response();
      switch (*t) {
        case tds::Token::Columns: {
          if (m.dropping) break;
          const auto& cols = m.tokens.columns();
          columns_.clear();
          columns_.reserve(cols.size());
          for (const tds::ColumnInfo& c : cols) {
            TdsColumn out;
            out.name = c.name;
            out.type = type_of(c.type);
            out.driver_type = c.type.type;
            out.scale = c.type.scale;
            out.precision = c.type.precision;
            out.width = static_cast<int>(c.type.max_length);
            columns_.push_back(std::move(out));
            if (tds::is_byte_text(c.type.type) && c.type.has_collation) m.known_collation(c.type.collation);
          }
          if (m.failure) {
            send_attention();
            break;
          }
          return Item::Columns;
        }
        case tds::Token::Row: {
          if (m.dropping) break;
          // The reader's cells are the row; only single-byte text (a sql_variant's too) is
          // turned into UTF-8 in place.
          auto& cells = m.tokens.row();
          const auto& cols = m.tokens.columns();
          for (std::size_t i = 0; i < cells.size(); ++i) {
            const std::uint8_t type = cols[i].type.type;
            if (cells[i] && (type == tds::kSsVariant || tds::is_byte_text(type))) {
              *cells[i] = m.text_of(cols[i].type, std::move(*cells[i]));
            }
          }
          if (m.failure) {
            send_attention();
            break;
          }
          return Item::Row;
        }
        case tds::Token::RowTooLarge:
          if (m.dropping) break;
          row_past_bound_ = true;
          send_attention();
          break;
        case tds::Token::Done: {
          const tds::DoneInfo& d = m.tokens.done();
          // The acknowledgement: the wire is in step again, whatever was dropped. pending_ is
          // cleared before the throws so that the handler below passes them on unchanged. The
          // first reason that holds is thrown; with none set, a plain send_attention() ends
          // quietly as End.
          if (d.status & tds::kDoneAttention) {
            attention_acked_ = true;
            cancelled_write_ = false;
            m.errors.clear();
            pending_ = false;
            if (row_past_bound_) {
              throw protocol_error(fmt::format("a row of the answer is longer than {} bytes", m.row_bound));
            }
            if (m.failure) throw TdsException(*m.failure);
            if (m.timed_out) {
              TdsError e;
              e.kind = TdsErrorKind::Protocol;
              e.io_kind = "timed out";
              e.message = fmt::format("the server sent nothing for {} (the read time-out); the statement was cancelled",
                                      short_duration(*m.read_timeout));
              throw TdsException(e);
            }
            if (aborted_.exchange(false)) {
              TdsError e;
              e.kind = TdsErrorKind::Protocol;
              e.message = "the statement was stopped before its answer ended";
              throw TdsException(e);
            }
            return Item::End;
          }
          {
            // The server may end the request before it sees an attention: its last DONE (not one
            // inside a procedure, nothing more to follow, no error) says it completed, a counted
            // one without an error that its statement did.
            const bool failed = (d.status & (tds::kDoneError | tds::kDoneServerError)) != 0 || !m.errors.empty();
            // Runs before the dropping test, since these facts matter most for an answer cut off.
            // While dropping, a kTokenDone with status 0x0010 and 3 rows adds 3 and marks the
            // request completed; 0x0011 also has the more bit, so it counts its rows but completes
            // nothing.
            if ((d.status & tds::kDoneCount) && !failed) {
              counted_before_ack_ = true;
              if (m.dropping) counted_after_attention_ += d.rows;
            }
            if (d.token != tds::kTokenDoneInProc && !(d.status & tds::kDoneMore) && !failed) {
              completed_before_ack_ = true;
            }
          }
          if (m.dropping) break;
          if ((d.status & (tds::kDoneError | tds::kDoneServerError)) && m.errors.empty()) {
            // The statement failed, and the server said no more about it.
            TdsError e;
            e.kind = TdsErrorKind::Server;
            e.cls = 16;
            e.message = "the server ended the statement with an error it did not describe";
            m.errors.push_back(e);
          }
          // The row count means something only with the count bit; without it an earlier
          // statement's count must not linger.
          if (d.status & tds::kDoneCount) done_count_ = d.rows;
          else done_count_.reset();
          return Item::Done;
        }
        case tds::Token::Message: m.note_message(m.tokens.message()); break;
        case tds::Token::EnvChange: m.note_env(m.tokens.env(), in_transaction_); break;
        default: break;
      }
    }
  } catch (const TdsException& e) {
    // Not pending means the answer was already closed in order, by finish_response() or an
    // acknowledgement, and the exception is its result. Otherwise the reading broke off midway,
    // and after an Io or Tls failure the place in the stream is lost.
    if (!pending_) throw;
    pending_ = false;
    if (e.error().kind == TdsErrorKind::Io || e.error().kind == TdsErrorKind::Tls) partial_read_ = true;
    // A fatal error closes the session: the server's text says why, not the closed socket.
    if (e.error().kind == TdsErrorKind::Io && m.fatal && !m.errors.empty()) throw take_error(TdsErrorKind::Io, "");
    if (m.severed_on_request.load() && e.error().kind == TdsErrorKind::Io) {
      TdsError closed = e.error();
      closed.io_kind = "connection closed";
      closed.message = "the connection was closed because its cancel was not acknowledged";
      throw TdsException(closed);
    }
    throw;
  } catch (const tds::ProtocolError& e) {
    pending_ = false;
    partial_read_ = true;
    m.wire->sever();
    throw protocol_error(std::string("the server's reply could not be read: ") + e.what());
  }
}

// May be called from another thread while next() reads; the mutex keeps it apart from sever() and
// the destructor. At most one attention goes out for a request: a second call finds
// attention_sent_ set and returns true without writing. False means there was nothing to cancel or
// the write failed.
bool TdsConnection::send_attention() {
  std::lock_guard lock(wire_mutex_);
  if (closed_ || !pending_) return false;
  if (attention_sent_.exchange(true)) return true;
  std::uint8_t id = 0;
  // Marked before the write: the reader may meet the acknowledgement as soon as the packet is out.
  impl_->attention_at = TdsClock::now().time_since_epoch().count();
  try {
    impl_->wire->write(tds::frame_message(tds::PacketType::Attention, {}, tds::kInitialPacketSize, id),
                       TdsClock::now() + kAttentionBound);
  } catch (const TdsException&) {
    return false;
  }
  return true;
}

// Marked first, so the acknowledgement cannot be handled before the reason is known. With it
// next() throws that the statement was stopped, where a bare send_attention() ends in End.
bool TdsConnection::abort_request() {
  aborted_ = true;
  return send_attention();
}

// The flag goes up before the wire is cut, because the reader may wake at once and looks at it to
// explain its error.
void TdsConnection::sever() {
  std::lock_guard lock(wire_mutex_);
  if (closed_) return;
  impl_->severed_on_request = true;
  impl_->wire->sever();
}

// These are the token reader's own cells, reused for following rows: copy what must outlive the
// next call of next().
const std::vector<TdsCell>& TdsConnection::row() const { return impl_->tokens.row(); }

std::uint64_t TdsConnection::database_changes() const { return impl_->database_changes; }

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

// Gathers the first result set and reads on through the rest of the answer, since an error after
// it must still reach the caller. A row or byte bound is enforced by an attention, after which
// next() drops the remainder and returns End.
TdsResultSet collect_first_result_set(TdsConnection& conn, std::optional<std::uint64_t> max_rows,
                                      const std::function<bool()>& stop, std::uint64_t max_bytes) {
  TdsResultSet first;
  bool have_set = false;
  bool keeping = true;
  bool attention = false;
  bool stopped = false;
  std::uint64_t kept_bytes = 0;
  std::uint64_t later_rows = 0;
  std::uint64_t later_bytes = 0;
  conn.set_row_bound(max_bytes);
  auto stop_keeping = [&] {
    keeping = false;
    if (!attention) attention = conn.send_attention();
  };
  auto row_bytes = [&] {
    std::uint64_t n = 0;
    for (const TdsCell& cell : conn.row()) n += (cell ? cell->size() : 0) + 8;
    return n;
  };
  for (;;) {
    TdsConnection::Item item;
    try {
      item = conn.next();
    } catch (const TdsException&) {
      // A caller's stop is reported as the error it ended in. A row past the reader's bound
      // becomes the same result as a set past max_bytes: no rows and the flag.
      if (stopped) throw;
      if (conn.row_past_bound()) {
        first.rows = {};
        first.past_max_bytes = true;
        return first;
      }
      // The server ignored the attention and the connection was closed: what was kept is whole.
      if (attention && conn.attention_unacknowledged()) return first;
      throw;
    }
    switch (item) {
      case TdsConnection::Item::Columns:
        if (!have_set) {
          first.columns = conn.columns();
          have_set = true;
        } else {
          keeping = false;
        }
        break;
      case TdsConnection::Item::Row:
        if (!have_set) {
          first.columns = conn.columns();
          have_set = true;
        }
        if (stop && stop()) {
          stopped = true;
          stop_keeping();
          break;
        }
        if (!keeping) {
          // Rows of later sets are dropped, and count towards the bounds all the same.
          if (attention) break;
          ++later_rows;
          later_bytes += row_bytes();
          // Later sets have counters of their own: with max_rows 100, a first set of 40 rows and a
          // second of 500, the attention goes out at the second's 100th row and the 40 are
          // returned.
          if ((max_rows && later_rows >= *max_rows) || (max_bytes != 0 && later_bytes > max_bytes)) stop_keeping();
          break;
        }
        first.rows.push_back(conn.row());
        if (max_bytes != 0) {
          // What the row takes as held (each cell's object and heap) and its text in the answer.
          const auto& row = first.rows.back();
          // One byte for the row and three a cell around its text: cells "abc" and NULL give 1 + 6
          // + 3 = 10.
          std::uint64_t text = 1;
          for (const TdsCell& cell : row) {
            const std::size_t size = cell ? cell->size() : 0;
            kept_bytes += sizeof(TdsCell) + held_text_bytes(size);
            text += size + 3;
          }
          // The vector's capacity, not its size, is counted because spare cells take memory too.
          // The row is already in the set when the sum is tested; if it passes the bound the set
          // is emptied, not cut short.
          kept_bytes += 2 * sizeof(row) + row.capacity() * sizeof(TdsCell) + result_text_row_bytes(text, row.size(), false);
          if (kept_bytes > max_bytes) {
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
