#include "support/tds_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qv::test::tds {

namespace {

constexpr std::uint8_t kPktBatch = 0x01;
constexpr std::uint8_t kPktRpc = 0x03;
constexpr std::uint8_t kPktReply = 0x04;
constexpr std::uint8_t kPktAttention = 0x06;
constexpr std::uint8_t kPktLogin7 = 0x10;
constexpr std::uint8_t kPktPrelogin = 0x12;
constexpr std::size_t kPacketSize = 4096;

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
void put_le(std::string& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_bvarchar(std::string& out, std::string_view utf8) {
  std::string u = utf16le(utf8);
  put_u8(out, static_cast<std::uint8_t>(u.size() / 2));
  out += u;
}
void put_usvarchar(std::string& out, std::string_view utf8) {
  std::string u = utf16le(utf8);
  put_le(out, u.size() / 2, 2);
  out += u;
}
std::uint64_t get_le(std::string_view in, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in.at(at + i))) << (8 * i);
  return v;
}

// The socket of one session, through TLS once the handshake has made a session.
struct Wire {
  int fd = -1;
  SSL* ssl = nullptr;

  Wire() = default;
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  ~Wire() { end_tls(); }
  void end_tls() {
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
  }
  bool write_all(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ssl ? SSL_write(ssl, data, static_cast<int>(size)) : ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool read_exact(char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ssl ? SSL_read(ssl, data, static_cast<int>(size)) : ::recv(fd, data, size, 0);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // Whether a read would find data within the time.
  bool readable(int timeout_ms) {
    if (ssl && SSL_pending(ssl) > 0) return true;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }
};

struct Message {
  std::uint8_t type = 0;
  std::string payload;
};

// One packet: its header and its body.
bool read_packet(Wire& wire, char (&header)[8], std::string& body) {
  if (!wire.read_exact(header, 8)) return false;
  std::size_t len = (static_cast<unsigned char>(header[2]) << 8) | static_cast<unsigned char>(header[3]);
  if (len < 8) return false;
  body.assign(len - 8, '\0');
  return wire.read_exact(body.data(), body.size());
}

// One whole message (packets up to end-of-message).
bool read_message(Wire& wire, Message& msg) {
  msg.payload.clear();
  for (;;) {
    char header[8];
    std::string body;
    if (!read_packet(wire, header, body)) return false;
    msg.type = static_cast<std::uint8_t>(header[0]);
    msg.payload += body;
    if (header[1] & 0x01) return true;
  }
}

std::string hex(std::string_view raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reads one RPC parameter's TYPE_INFO and value at `at`.
Param read_param(std::string_view in, std::size_t& at) {
  Param p;
  std::size_t name_len = static_cast<unsigned char>(in.at(at++));
  p.name = utf8_of_utf16le(in.substr(at, name_len * 2));
  at += name_len * 2;
  at += 1;  // status flags
  p.type = static_cast<std::uint8_t>(in.at(at++));
  std::uint8_t scale = 0;
  auto fixed = [&](int n) {
    std::string_view v = in.substr(at, n);
    at += n;
    return v;
  };
  std::string_view value;
  switch (p.type) {
    case 0x30: value = fixed(1); break;
    case 0x34: value = fixed(2); break;
    case 0x38: value = fixed(4); break;
    case 0x7F: value = fixed(8); break;
    case 0x32: value = fixed(1); break;
    case 0x3B: value = fixed(4); break;
    case 0x3E: value = fixed(8); break;
    case 0x26: case 0x68: case 0x6D: case 0x6E: case 0x6F: case 0x24:
    case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x6A: case 0x6C: {
      if (p.type == 0x29 || p.type == 0x2A || p.type == 0x2B) scale = static_cast<std::uint8_t>(in.at(at++));
      else if (p.type != 0x28) at += 1;  // max length
      if (p.type == 0x6A || p.type == 0x6C) {
        at += 1;  // precision
        scale = static_cast<std::uint8_t>(in.at(at++));
      }
      std::size_t len = static_cast<unsigned char>(in.at(at++));
      if (len == 0) p.is_null = true;
      value = fixed(static_cast<int>(len));
      break;
    }
    case 0xA5: case 0xAD: case 0xA7: case 0xAF: case 0xE7: case 0xEF: {
      std::size_t max = get_le(in, at, 2);
      at += 2;
      if (p.type == 0xA7 || p.type == 0xAF || p.type == 0xE7 || p.type == 0xEF) at += 5;
      if (max == 0xFFFF) {
        std::uint64_t total = get_le(in, at, 8);
        at += 8;
        if (total == ~0ULL) {
          p.is_null = true;
          break;
        }
        std::string joined;
        for (;;) {
          std::size_t chunk = get_le(in, at, 4);
          at += 4;
          if (chunk == 0) break;
          joined += in.substr(at, chunk);
          at += chunk;
        }
        p.text = (p.type == 0xE7 || p.type == 0xEF) ? utf8_of_utf16le(joined) : hex(joined);
        return p;
      }
      std::size_t len = get_le(in, at, 2);
      at += 2;
      if (len == 0xFFFF) {
        p.is_null = true;
        break;
      }
      value = fixed(static_cast<int>(len));
      break;
    }
    case 0x23: case 0x63: case 0x22: {
      at += 4;  // max length
      if (p.type != 0x22) at += 5;
      std::size_t len = get_le(in, at, 4);
      at += 4;
      if (len == 0xFFFFFFFF) {
        p.is_null = true;
        break;
      }
      value = fixed(static_cast<int>(len));
      break;
    }
    default:
      throw std::runtime_error("fake: unknown parameter type " + std::to_string(p.type));
  }
  if (p.is_null) return p;
  switch (p.type) {
    case 0x30: case 0x34: case 0x38: case 0x7F: case 0x26: {
      std::uint64_t raw = get_le(value, 0, static_cast<int>(value.size()));
      int bits = static_cast<int>(value.size()) * 8;
      std::int64_t v = bits == 64 ? static_cast<std::int64_t>(raw)
                                  : static_cast<std::int64_t>(raw << (64 - bits)) >> (64 - bits);
      if (value.size() == 1) v = static_cast<std::int64_t>(raw);  // tinyint is unsigned
      p.text = std::to_string(v);
      break;
    }
    case 0x32: case 0x68: p.text = value.at(0) ? "1" : "0"; break;
    case 0x3B: case 0x3E: case 0x6D: {
      char buf[40];
      if (value.size() == 4) {
        float f;
        std::memcpy(&f, value.data(), 4);
        std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
      } else {
        double d;
        std::memcpy(&d, value.data(), 8);
        std::snprintf(buf, sizeof buf, "%.17g", d);
      }
      p.text = buf;
      break;
    }
    case 0xE7: case 0xEF: case 0x63: p.text = utf8_of_utf16le(value); break;
    case 0xA7: case 0xAF: p.text = std::string(value); break;
    case 0x6A: case 0x6C: {
      // sign byte, then a little-endian magnitude (only the low 8 bytes are rendered)
      std::uint64_t mag = get_le(value, 1, static_cast<int>(std::min<std::size_t>(8, value.size() - 1)));
      std::string digits = std::to_string(mag);
      if (scale > 0) {
        if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
        digits.insert(digits.size() - scale, ".");
      }
      p.text = (value.at(0) == 0 ? "-" : "") + digits;
      break;
    }
    default:
      p.text = hex(value);
      if (p.type == 0x29 || p.type == 0x2A || p.type == 0x2B) p.text += "/s" + std::to_string(scale);
  }
  return p;
}

// "EXEC sp_executesql N'stmt'[, N'decl'[, @P1 = literal...]]" as an RPC request.
void parse_exec(Request& req) {
  std::string text = req.sql.substr(19);
  std::size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
  };
  auto nstring = [&]() {
    std::string out;
    i += 2;  // N'
    while (i < text.size()) {
      if (text[i] == '\'') {
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          out.push_back('\'');
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      out.push_back(text[i++]);
    }
    return out;
  };
  req.kind = Request::Kind::Rpc;
  req.proc_id = 10;
  std::string sql = nstring();
  skip();
  if (i < text.size() && text[i] == 'N') req.declarations = nstring();
  while (true) {
    skip();
    if (i >= text.size() || text[i] != '@') break;
    Param p;
    std::size_t eq = text.find(" = ", i);
    p.name = text.substr(i, eq - i);
    i = eq + 3;
    if (text.compare(i, 2, "N'") == 0) {
      p.type = 0xE7;
      p.text = nstring();
    } else {
      std::size_t end = text.find(',', i);
      std::string lit = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? text.size() : end;
      if (lit == "NULL") p.is_null = true;
      else if (lit.rfind("0x", 0) == 0) {
        p.type = 0xA5;
        p.text = lit.substr(2);
      } else if (lit.size() > 2 && lit.compare(lit.size() - 2, 2, "E0") == 0) {
        p.type = 0x6D;
        p.text = lit.substr(0, lit.size() - 2);
      } else {
        p.type = 0x26;
        p.text = lit;
      }
    }
    req.params.push_back(std::move(p));
  }
  req.sql = sql;
}

Request parse_request(const Message& msg) {
  Request req;
  std::string_view in = msg.payload;
  std::size_t at = 0;
  if (in.size() >= 4) {
    std::size_t headers = get_le(in, 0, 4);
    if (headers >= 4 && headers <= in.size()) at = headers;
  }
  if (msg.type == kPktBatch) {
    req.kind = Request::Kind::Batch;
    req.sql = utf8_of_utf16le(in.substr(at));
    constexpr std::string_view kExec = "EXEC sp_executesql ";
    if (req.sql.rfind(kExec, 0) == 0) parse_exec(req);
    return req;
  }
  req.kind = Request::Kind::Rpc;
  std::size_t name_len = get_le(in, at, 2);
  at += 2;
  if (name_len == 0xFFFF) {
    req.proc_id = static_cast<std::uint16_t>(get_le(in, at, 2));
    at += 2;
  } else {
    std::string name = utf8_of_utf16le(in.substr(at, name_len * 2));
    at += name_len * 2;
    if (name == "sp_executesql") req.proc_id = 10;
  }
  at += 2;  // option flags
  std::vector<Param> all;
  while (at < in.size()) all.push_back(read_param(in, at));
  if (!all.empty()) req.sql = all[0].text;
  if (all.size() > 1) req.declarations = all[1].text;
  for (std::size_t i = 2; i < all.size(); ++i) req.params.push_back(all[i]);
  return req;
}

class SessionImpl final : public Session {
 public:
  SessionImpl(int fd, Server& server) : server_(server) { wire_.fd = fd; }

  void send(Reply& reply) override {
    pending_ += reply.bytes();
    reply.clear();
    while (pending_.size() > kPacketSize - 8) {
      if (!packet(std::string_view(pending_).substr(0, kPacketSize - 8), false)) {
        pending_.clear();
        return;
      }
      pending_.erase(0, kPacketSize - 8);
    }
  }

  void send_all(Reply& reply) override {
    send(reply);
    if (!pending_.empty()) packet(pending_, false);
    pending_.clear();
  }

  void finish(Reply& reply) override {
    send(reply);
    packet(pending_, true);
    pending_.clear();
    finished_ = true;
  }

  bool wait_attention(std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!wire_.readable(static_cast<int>(left.count()))) continue;
      Message msg;
      if (!read_message(wire_, msg)) {
        dropped_ = true;
        return false;
      }
      if (msg.type == kPktAttention) {
        server_.note_attention();
        attention_ = true;
        return true;
      }
    }
  }

  void drop() override {
    ::shutdown(wire_.fd, SHUT_RDWR);
    dropped_ = true;
  }

  Wire& wire() { return wire_; }

  // The TLS handshake, its records carried in prelogin packets both ways. Afterwards the session
  // reads and writes through TLS; with login_only the login alone is read that way.
  bool start_tls(ssl_ctx_st* ctx, bool login_only) {
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    for (;;) {
      int rc = SSL_do_handshake(ssl);
      std::string flight;
      char buf[4096];
      for (int n; (n = BIO_read(out, buf, sizeof buf)) > 0;) flight.append(buf, static_cast<std::size_t>(n));
      if (!flight.empty()) {
        for (std::size_t at = 0; at < flight.size(); at += kPacketSize - 8) {
          std::string_view part = std::string_view(flight).substr(at, kPacketSize - 8);
          if (!packet(part, at + part.size() >= flight.size(), kPktPrelogin)) break;
        }
      }
      if (rc == 1) break;
      if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) {
        SSL_free(ssl);
        return false;
      }
      char header[8];
      std::string body;
      if (!read_packet(wire_, header, body)) {
        SSL_free(ssl);
        return false;
      }
      BIO_write(in, body.data(), static_cast<int>(body.size()));
    }
    // From here the records travel bare on the socket.
    BIO* sock = BIO_new_socket(wire_.fd, BIO_NOCLOSE);
    SSL_set_bio(ssl, sock, sock);
    wire_.ssl = ssl;
    login_only_ = login_only;
    server_.note_tls();
    return true;
  }
  // After the login of a session that encrypted only the login.
  void after_login() {
    if (login_only_) wire_.end_tls();
    login_only_ = false;
  }

  // After the handler: acknowledge an attention or close an unfinished reply.
  void settle() {
    if (dropped_) return;
    if (attention_) {
      if (server_.ack_attention()) {
        // Whole tokens already begun go out before the acknowledgement, as a server sends them.
        std::string ack = std::move(pending_);
        pending_.clear();
        put_u8(ack, 0xFD);
        put_le(ack, 0x0020, 2);
        put_le(ack, 0, 2);
        put_le(ack, 0, 8);
        packet(ack, true);
      }
      attention_ = false;
      return;
    }
    if (!finished_) {
      Reply r;
      if (pending_.empty()) r.done(0, false, false);
      finish(r);
    }
  }

  bool dropped() const { return dropped_; }
  void reset() {
    finished_ = false;
    attention_ = false;
  }
  // Tokens the reply starts with, before the handler's.
  void prefix(std::string tokens) { pending_ = std::move(tokens) + pending_; }
  bool packet(std::string_view body, bool last, std::uint8_t type = kPktReply) {
    std::string out;
    put_u8(out, type);
    put_u8(out, last ? 1 : 0);
    std::size_t len = body.size() + 8;
    put_u8(out, static_cast<std::uint8_t>(len >> 8));
    put_u8(out, static_cast<std::uint8_t>(len & 0xFF));
    put_le(out, 0, 2);
    put_u8(out, static_cast<std::uint8_t>(++packet_id_));
    put_u8(out, 0);
    out += body;
    if (!wire_.write_all(out.data(), out.size())) {
      dropped_ = true;
      return false;
    }
    return true;
  }

 private:
  Wire wire_;
  Server& server_;
  bool login_only_ = false;
  std::string pending_;
  bool finished_ = false;
  bool attention_ = false;
  bool dropped_ = false;
  std::uint8_t packet_id_ = 0;
};

// The ENCRYPTION byte of a client's prelogin; -1 when it has none.
int prelogin_encryption(std::string_view in) {
  for (std::size_t at = 0; at + 5 <= in.size() && static_cast<unsigned char>(in[at]) != 0xFF; at += 5) {
    if (in[at] != 0x01) continue;
    std::size_t offset = (static_cast<unsigned char>(in[at + 1]) << 8) | static_cast<unsigned char>(in[at + 2]);
    if (offset < in.size()) return static_cast<unsigned char>(in[offset]);
  }
  return -1;
}

std::string prelogin_reply(std::uint8_t encryption) {
  // VERSION, ENCRYPTION (not supported), INSTOPT, THREADID, MARS
  const std::uint8_t tokens[] = {0, 1, 2, 3, 4};
  const std::uint16_t lengths[] = {6, 1, 1, 4, 1};
  std::string head, data;
  std::uint16_t offset = 5 * 5 + 1;
  for (int i = 0; i < 5; ++i) {
    put_u8(head, tokens[i]);
    put_u8(head, static_cast<std::uint8_t>(offset >> 8));
    put_u8(head, static_cast<std::uint8_t>(offset & 0xFF));
    put_u8(head, static_cast<std::uint8_t>(lengths[i] >> 8));
    put_u8(head, static_cast<std::uint8_t>(lengths[i] & 0xFF));
    offset = static_cast<std::uint16_t>(offset + lengths[i]);
  }
  put_u8(head, 0xFF);
  data += std::string("\x10\x00\x07\xd0\x00\x00", 6);
  put_u8(data, encryption);
  put_u8(data, 0x00);
  put_le(data, 0, 4);
  put_u8(data, 0x00);
  return head + data;
}

std::string envchange(std::uint8_t type, std::string_view now, std::string_view before) {
  std::string body;
  put_u8(body, type);
  put_bvarchar(body, now);
  put_bvarchar(body, before);
  std::string out;
  put_u8(out, 0xE3);
  put_le(out, body.size(), 2);
  return out + body;
}

std::string login_reply(const Options& options, std::string_view database) {
  std::string out;
  if (options.route_to_port) {
    std::string route;
    put_u8(route, 0);  // TCP
    put_le(route, *options.route_to_port, 2);
    put_usvarchar(route, "127.0.0.1");
    std::string body;
    put_u8(body, 20);
    put_le(body, route.size(), 2);
    body += route;
    put_le(body, 0, 2);
    put_u8(out, 0xE3);
    put_le(out, body.size(), 2);
    out += body;
  }
  out += envchange(1, database, "master");
  {
    // collation
    std::string body;
    put_u8(body, 7);
    put_u8(body, 5);
    body += std::string("\x09\x04\xd0\x00\x34", 5);
    put_u8(body, 0);
    put_u8(out, 0xE3);
    put_le(out, body.size(), 2);
    out += body;
  }
  std::string ack;
  put_u8(ack, 1);
  ack += std::string("\x74\x00\x00\x04", 4);
  put_bvarchar(ack, "Quorvanta fake");
  ack += std::string("\x10\x00\x07\xd0", 4);
  put_u8(out, 0xAD);
  put_le(out, ack.size(), 2);
  out += ack;
  out += envchange(4, "4096", "4096");
  put_u8(out, 0xFD);
  put_le(out, 0, 2);
  put_le(out, 0, 2);
  put_le(out, 0, 8);
  return out;
}

void serve(int fd, Server& server) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SessionImpl session(fd, server);
  if (server.options().stall_handshake) {
    char buf[512];
    while (!server.stopping() && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    return;
  }
  Message msg;
  // The database the session works on: the login's, then the last USE.
  std::string session_database = server.options().database;
  while (!server.stopping() && read_message(session.wire(), msg)) {
    if (msg.type == kPktPrelogin) {
      // ENCRYPT_OFF (0) offers TLS for the login; ENCRYPT_ON (1) and ENCRYPT_REQ (3) ask for it
      // throughout; ENCRYPT_NOT_SUP (2) is also the answer of a server without TLS.
      const int offered = prelogin_encryption(msg.payload);
      server.note_prelogin(offered);
      std::uint8_t answer = 0x02;
      if (server.tls_context() && offered == 0x00) answer = 0x00;
      else if (server.tls_context() && (offered == 0x01 || offered == 0x03)) answer = 0x01;
      session.packet(prelogin_reply(answer), true);
      if (answer != 0x02 && !session.start_tls(server.tls_context(), answer == 0x00)) return;
    } else if (msg.type == kPktLogin7) {
      server.note_login();
      // ibDatabase and cchDatabase of the login's fixed part.
      if (msg.payload.size() >= 72) {
        const std::size_t at = static_cast<std::size_t>(get_le(msg.payload, 68, 2));
        const std::size_t chars = static_cast<std::size_t>(get_le(msg.payload, 70, 2));
        if (chars > 0 && at + chars * 2 <= msg.payload.size()) {
          session_database = utf8_of_utf16le(std::string_view(msg.payload).substr(at, chars * 2));
        }
      }
      session.after_login();
      session.packet(login_reply(server.options(), session_database), true);
      if (server.options().route_to_port) return;
    } else if (msg.type == kPktAttention) {
      server.note_attention();
      if (server.ack_attention()) {
        std::string ack;
        put_u8(ack, 0xFD);
        put_le(ack, 0x0020, 2);
        put_le(ack, 0, 2);
        put_le(ack, 0, 8);
        session.packet(ack, true);
      }
    } else if (msg.type == kPktBatch || msg.type == kPktRpc) {
      Request req = parse_request(msg);
      std::string moved;
      if (req.kind == Request::Kind::Batch && req.sql.rfind("USE ", 0) == 0) {
        std::string name = req.sql.substr(4);
        while (!name.empty() && (name.back() == ';' || name.back() == ' ' || name.back() == ']')) name.pop_back();
        if (!name.empty() && name.front() == '[') name.erase(0, 1);
        // As a server does, the reply reports the change.
        moved = envchange(1, name, session_database);
        session_database = name;
      }
      req.database = session_database;
      server.record(req);
      session.reset();
      if (!moved.empty()) session.prefix(std::move(moved));
      server.handler()(req, session);
      session.settle();
      if (session.dropped()) return;
    }
  }
}

}  // namespace

std::optional<std::string> tsql_output(std::uint16_t port, std::string_view batch) {
  if (std::system("command -v tsql >/dev/null 2>&1") != 0) return std::nullopt;
  const std::string cmd = "printf '%s\\ngo\\nexit\\n' '" + std::string(batch) +
                          "' | LC_ALL=C.UTF-8 tsql -H 127.0.0.1 -p " + std::to_string(port) + " -U sa -P secret 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

std::string utf16le(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    int n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
    else { cp = c & 0x07; n = 4; }
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put_le(out, 0xD800 + (cp >> 10), 2);
      put_le(out, 0xDC00 + (cp & 0x3FF), 2);
    } else {
      put_le(out, cp, 2);
    }
  }
  return out;
}

std::string utf8_of_utf16le(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::uint32_t cp = static_cast<std::uint32_t>(get_le(raw, i, 2));
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < raw.size()) {
      std::uint32_t lo = static_cast<std::uint32_t>(get_le(raw, i + 2, 2));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

Cell Cell::int_value(std::int64_t v, int width) {
  std::string b;
  put_le(b, static_cast<std::uint64_t>(v), width);
  return {b};
}
Cell Cell::float_value(double v, int width) {
  std::string b(static_cast<std::size_t>(width), '\0');
  if (width == 4) {
    float f = static_cast<float>(v);
    std::memcpy(b.data(), &f, 4);
  } else {
    std::memcpy(b.data(), &v, 8);
  }
  return {b};
}
Cell Cell::bit(bool v) { return {std::string(1, v ? '\1' : '\0')}; }
Cell Cell::text(std::string_view utf8) { return {utf16le(utf8)}; }
Cell Cell::binary(std::string_view raw) { return {std::string(raw)}; }
Cell Cell::money(std::int64_t scaled, int width) {
  std::string b;
  if (width == 4) {
    put_le(b, static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled)), 4);
  } else {
    std::uint64_t u = static_cast<std::uint64_t>(scaled);
    put_le(b, u >> 32, 4);
    put_le(b, u & 0xFFFFFFFFu, 4);
  }
  return {b};
}
Cell Cell::decimal(std::int64_t unscaled) {
  std::string b;
  put_u8(b, unscaled < 0 ? 0 : 1);
  std::uint64_t mag = unscaled < 0 ? static_cast<std::uint64_t>(-(unscaled + 1)) + 1 : static_cast<std::uint64_t>(unscaled);
  put_le(b, mag, 8);
  put_le(b, 0, 8);
  return {b};
}
Cell Cell::date(std::int32_t days) {
  std::string b;
  put_le(b, static_cast<std::uint32_t>(days), 3);
  return {b};
}
namespace {
int time_width(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }
}  // namespace
Cell Cell::time(std::uint64_t units, int scale) {
  std::string b;
  put_le(b, units, time_width(scale));
  return {b};
}
Cell Cell::datetime2(std::int32_t days, std::uint64_t units, int scale) {
  std::string b;
  put_le(b, units, time_width(scale));
  put_le(b, static_cast<std::uint32_t>(days), 3);
  return {b};
}
Cell Cell::datetimeoffset(std::int32_t days, std::uint64_t units, int scale, std::int16_t minutes) {
  std::string b = datetime2(days, units, scale).bytes.value();
  put_le(b, static_cast<std::uint16_t>(minutes), 2);
  return {b};
}
Cell Cell::datetime(std::int32_t days, std::uint32_t ticks) {
  std::string b;
  put_le(b, static_cast<std::uint32_t>(days), 4);
  put_le(b, ticks, 4);
  return {b};
}
Cell Cell::guid(std::string_view raw16) { return {std::string(raw16)}; }

Cell Cell::variant_int(std::int32_t v) {
  std::string out("\x38\x00", 2);
  put_le(out, static_cast<std::uint32_t>(v), 4);
  return {out};
}

Cell Cell::variant(std::uint8_t base, std::string_view props, std::string_view value) {
  std::string out;
  put_u8(out, base);
  put_u8(out, static_cast<std::uint8_t>(props.size()));
  out += props;
  out += value;
  return {out};
}

Reply& Reply::raw(std::string_view bytes) {
  bytes_ += bytes;
  return *this;
}

Reply& Reply::done_error() {
  put_u8(bytes_, 0xFD);
  put_le(bytes_, 0x0002, 2);
  put_le(bytes_, 0xC1, 2);
  put_le(bytes_, 0, 8);
  return *this;
}

Reply& Reply::columns(const std::vector<Column>& cols) {
  cols_ = cols;
  put_u8(bytes_, 0x81);
  put_le(bytes_, cols.size(), 2);
  for (const Column& c : cols) {
    put_le(bytes_, 0, 4);
    put_le(bytes_, 0x0001 | 0x0008, 2);
    put_u8(bytes_, c.type == ColType::NVarCharMax ? 0xE7 : static_cast<std::uint8_t>(c.type));
    switch (c.type) {
      case ColType::NVarCharMax:
        put_le(bytes_, 0xFFFF, 2);
        bytes_ += std::string("\x09\x04\xd0\x00\x34", 5);
        break;
      case ColType::Int: case ColType::Float: case ColType::Money: case ColType::DateTime:
        put_u8(bytes_, c.width);
        break;
      case ColType::Bit: put_u8(bytes_, 1); break;
      case ColType::Guid: put_u8(bytes_, 16); break;
      case ColType::Decimal:
        put_u8(bytes_, 17);
        put_u8(bytes_, c.precision);
        put_u8(bytes_, c.scale);
        break;
      case ColType::NVarChar:
        put_le(bytes_, 8000, 2);
        bytes_ += std::string("\x09\x04\xd0\x00\x34", 5);
        break;
      case ColType::VarBinary: put_le(bytes_, 8000, 2); break;
      case ColType::VarChar: case ColType::Char:
        put_le(bytes_, 8000, 2);
        bytes_.append(reinterpret_cast<const char*>(c.collation.data()), 5);
        break;
      case ColType::Text:
        put_le(bytes_, 0x7FFFFFFF, 4);
        bytes_.append(reinterpret_cast<const char*>(c.collation.data()), 5);
        put_u8(bytes_, 1);  // the table's name in one part
        put_usvarchar(bytes_, "t");
        break;
      case ColType::Udt:
        put_le(bytes_, 0xFFFF, 2);
        put_bvarchar(bytes_, "master");
        put_bvarchar(bytes_, "sys");
        put_bvarchar(bytes_, "hierarchyid");
        put_usvarchar(bytes_, "Microsoft.SqlServer.Types.SqlHierarchyId");
        break;
      case ColType::Variant: put_le(bytes_, 8009, 4); break;
      case ColType::Date: break;
      case ColType::Time: case ColType::DateTime2: case ColType::DateTimeOffset:
        put_u8(bytes_, c.scale);
        break;
    }
    put_bvarchar(bytes_, c.name);
  }
  return *this;
}

Reply& Reply::row(const std::vector<Cell>& cells) {
  put_u8(bytes_, 0xD1);
  for (std::size_t i = 0; i < cells.size() && i < cols_.size(); ++i) {
    const Cell& cell = cells[i];
    if (cols_[i].type == ColType::Text) {
      if (!cell.bytes) {
        put_u8(bytes_, 0);
        continue;
      }
      put_u8(bytes_, 16);
      bytes_.append(16, '\x01');  // text pointer
      bytes_.append(8, '\x02');   // timestamp
      put_le(bytes_, cell.bytes->size(), 4);
      bytes_ += *cell.bytes;
      continue;
    }
    if (cols_[i].type == ColType::NVarCharMax || cols_[i].type == ColType::Udt) {
      if (!cell.bytes) {
        put_le(bytes_, ~0ULL, 8);
        continue;
      }
      put_le(bytes_, cell.bytes->size(), 8);
      if (!cell.bytes->empty()) {
        put_le(bytes_, cell.bytes->size(), 4);
        bytes_ += *cell.bytes;
      }
      put_le(bytes_, 0, 4);
      continue;
    }
    bool wide = cols_[i].type == ColType::NVarChar || cols_[i].type == ColType::VarBinary ||
                cols_[i].type == ColType::VarChar || cols_[i].type == ColType::Char;
    if (cols_[i].type == ColType::Variant) {
      put_le(bytes_, cell.bytes ? cell.bytes->size() : 0, 4);
      if (cell.bytes) bytes_ += *cell.bytes;
      continue;
    }
    if (!cell.bytes) {
      if (wide) put_le(bytes_, 0xFFFF, 2);
      else put_u8(bytes_, 0);
      continue;
    }
    if (wide) put_le(bytes_, cell.bytes->size(), 2);
    else put_u8(bytes_, static_cast<std::uint8_t>(cell.bytes->size()));
    bytes_ += *cell.bytes;
  }
  return *this;
}

Reply& Reply::plp_row_start() {
  put_u8(bytes_, 0xD1);
  put_le(bytes_, ~0ULL - 1, 8);  // length unknown
  return *this;
}

Reply& Reply::plp_chunk(std::string_view raw) {
  put_le(bytes_, raw.size(), 4);
  bytes_ += raw;
  return *this;
}

Reply& Reply::plp_end() {
  put_le(bytes_, 0, 4);
  return *this;
}

Reply& Reply::done(std::uint64_t rows, bool more, bool count) {
  put_u8(bytes_, 0xFD);
  put_le(bytes_, (more ? 0x0001 : 0) | (count ? 0x0010 : 0), 2);
  put_le(bytes_, 0xC1, 2);
  put_le(bytes_, rows, 8);
  return *this;
}

Reply& Reply::done_in_proc(std::uint64_t rows) {
  put_u8(bytes_, 0xFF);
  put_le(bytes_, 0x0011, 2);
  put_le(bytes_, 0xC1, 2);
  put_le(bytes_, rows, 8);
  return *this;
}

Reply& Reply::return_status(std::int32_t status) {
  put_u8(bytes_, 0x79);
  put_le(bytes_, static_cast<std::uint32_t>(status), 4);
  return *this;
}

Reply& Reply::done_proc(bool more) {
  put_u8(bytes_, 0xFE);
  put_le(bytes_, more ? 0x0001 : 0, 2);
  put_le(bytes_, 0xE0, 2);
  put_le(bytes_, 0, 8);
  return *this;
}

namespace {
void message_token(std::string& out, std::uint8_t token, std::int32_t number, std::uint8_t state,
                   std::uint8_t cls, std::string_view message, std::int32_t line) {
  std::string body;
  put_le(body, static_cast<std::uint32_t>(number), 4);
  put_u8(body, state);
  put_u8(body, cls);
  put_usvarchar(body, message);
  put_bvarchar(body, "fake");
  put_bvarchar(body, "");
  put_le(body, static_cast<std::uint32_t>(line), 4);
  put_u8(out, token);
  put_le(out, body.size(), 2);
  out += body;
}
}  // namespace

Reply& Reply::error(std::int32_t number, std::uint8_t cls, std::string_view message, std::uint8_t state,
                    std::int32_t line) {
  message_token(bytes_, 0xAA, number, state, cls, message, line);
  return *this;
}

Reply& Reply::info(std::int32_t number, std::string_view message) {
  message_token(bytes_, 0xAB, number, 1, 0, message, 1);
  return *this;
}

Server::Server(Handler handler, Options options)
    : handler_(std::move(handler)), options_(std::move(options)), ack_attention_(options_.ack_attention) {
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error("fake: no TLS context");
    tls_ctx_.reset(ctx, SSL_CTX_free);
    // TLS 1.2, as SQL Server speaks it inside the prelogin exchange; no tickets after the
    // handshake, which would travel outside the prelogin packets.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (SSL_CTX_use_certificate_chain_file(ctx, options_.tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("fake: cannot load the TLS certificate");
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("fake: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Server::~Server() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  std::lock_guard lock(mutex_);
  for (int fd : client_fds_) ::close(fd);
}

void Server::accept_loop() {
  while (!stopping_) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    ++connections_;
    std::lock_guard lock(mutex_);
    client_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      try {
        serve(fd, *this);
      } catch (const std::exception&) {
      }
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

std::string Server::url(std::string_view query) const {
  std::string u = "sqlserver://sa:secret@127.0.0.1:" + std::to_string(port_);
  if (!query.empty()) u += "?" + std::string(query);
  return u;
}

void Server::record(const Request& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
}

std::vector<Request> Server::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void Server::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void BatchScript::rows(std::string prefix, std::vector<Column> columns, std::vector<std::vector<Cell>> rows) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(prefix), std::move(columns), std::move(rows), std::nullopt, {}});
}

void BatchScript::fail(std::string prefix, std::int32_t number, std::string message) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(prefix), {}, {}, std::make_pair(number, std::move(message)), {}});
}

void BatchScript::act(std::string prefix, std::function<void(const std::string&)> action) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(prefix), {}, {}, std::nullopt, std::move(action)});
}

Handler BatchScript::handler() {
  auto self = shared_from_this();
  return [self](const Request& request, Session& session) { self->answer(request, session); };
}

std::vector<std::string> BatchScript::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::vector<std::string> BatchScript::batches_starting(std::string_view prefix) const {
  std::vector<std::string> out;
  for (std::string& b : batches()) {
    if (b.rfind(prefix, 0) == 0) out.push_back(std::move(b));
  }
  return out;
}

void BatchScript::answer(const Request& request, Session& session) {
  Reply reply;
  std::optional<Rule> rule;
  {
    std::lock_guard lock(mutex_);
    batches_.push_back(request.sql);
    for (const Rule& r : rules_) {
      if (request.sql.rfind(r.prefix, 0) == 0) {
        rule = r;
        break;
      }
    }
  }
  if (rule && rule->action) rule->action(request.sql);
  if (!rule || rule->action) {
    reply.done(0, false, false);
  } else if (rule->error) {
    reply.error(rule->error->first, 16, rule->error->second).done(0, false, false);
  } else {
    reply.columns(rule->columns);
    for (const auto& row : rule->rows) reply.row(row);
    reply.done(rule->rows.size());
  }
  session.finish(reply);
}

void answer_header_only(BatchScript& script, std::string_view database) {
  script.rows("RESTORE HEADERONLY",
              {{"BackupName", ColType::NVarChar}, {"BackupType", ColType::Int, 4}, {"ServerName", ColType::NVarChar},
               {"DatabaseName", ColType::NVarChar}},
              {{Cell::text("full"), Cell::int_value(1, 4), Cell::text("sql1"), Cell::text(database)}});
}

void answer_file_list(BatchScript& script, const std::vector<std::array<std::string, 3>>& files) {
  std::vector<std::vector<Cell>> rows;
  for (const auto& f : files) rows.push_back({Cell::text(f[0]), Cell::text(f[1]), Cell::text(f[2]), Cell::int_value(8, 8)});
  script.rows("RESTORE FILELISTONLY",
              {{"LogicalName", ColType::NVarChar}, {"PhysicalName", ColType::NVarChar}, {"Type", ColType::NVarChar},
               {"Size", ColType::Int, 8}},
              std::move(rows));
}

void answer_databases(BatchScript& script, const std::vector<std::optional<std::string>>& names) {
  std::vector<std::vector<Cell>> rows;
  for (const auto& n : names) rows.push_back({n ? Cell::text(*n) : Cell::null()});
  script.rows("SELECT name FROM sys.databases", {{"name", ColType::NVarChar}}, std::move(rows));
}

}  // namespace qv::test::tds
