/*
 * Carries TDS bytes over a non-blocking TCP socket, with or without TLS, and bounds its socket
 * waits by a deadline. OpenSSL never touches the socket: it reads and writes two memory buffers,
 * and this code moves the encrypted records between them and raw_send or raw_recv. connect comes
 * first; start_tls may then run the handshake inside PRELOGIN packets, after which read and write
 * encrypt until end_tls drops the session. mutex_ guards the TLS session and serialises writers,
 * while sever works without it so that it can interrupt a blocked call.
 */
#include "providers/database/mssql/ms_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "providers/database/mssql/tds_connection.hpp"
#include "providers/database/mssql/tds/tds_bytes.hpp"
#include "providers/database/mssql/tds/tds_packet.hpp"

namespace qv::ms {

namespace {

TdsException io_error(std::string kind, std::string message) {
  TdsError e;
  e.kind = TdsErrorKind::Io;
  e.io_kind = std::move(kind);
  e.message = std::move(message);
  return TdsException(e);
}

// The kind matters to the pool: an Io error makes the connection dead and raises the death
// counter, while a Tls error only makes it Suspect.
TdsException tls_error(std::string message) {
  TdsError e;
  e.kind = TdsErrorKind::Tls;
  e.message = std::move(message);
  return TdsException(e);
}

// Empties OpenSSL's error queue for this thread, so that old entries do not show up in a later
// message. Several reasons are joined with "; ", oldest first.
std::string openssl_reason() {
  std::string out;
  for (unsigned long code; (code = ERR_get_error()) != 0;) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS failure" : out;
}

// Time-out for poll: -1 waits without limit when there is no deadline, and 0 checks once when it
// has passed. The extra millisecond makes up for rounding down, so 250.7 ms left gives 251 and
// poll does not wake just before the deadline.
int wait_ms(const TdsDeadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - TdsClock::now()).count();
  if (left <= 0) return 0;
  return left > 3600000 ? 3600000 : static_cast<int>(left) + 1;
}

}  // namespace

struct TdsTransport::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // records from the server
  BIO* out = nullptr;  // records for the server
  ~Tls() {
    if (ssl) SSL_free(ssl);  // frees both buffers
    if (ctx) SSL_CTX_free(ctx);
  }
  std::string take_output() {
    std::string bytes;
    char buf[16384];
    // An empty memory buffer makes BIO_read return zero or less, which ends the loop.
    for (int n; (n = BIO_read(out, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
    return bytes;
  }
};

TdsTransport::TdsTransport(int fd) : fd_(fd) {}

TdsTransport::~TdsTransport() {
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// Tries the resolved addresses in order and returns the first that connects. The deadline is one
// point in time shared by all of them, not a new allowance for each. If none connects, the last
// recorded failure is thrown.
std::unique_ptr<TdsTransport> TdsTransport::connect(const std::string& host, std::uint16_t port,
                                                    TdsClock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    throw io_error("connection failed", "could not resolve to any address");
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::string last = "could not resolve to any address";
  std::string last_kind = "connection failed";
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Non-blocking from the start, so connect returns EINPROGRESS and the wait is left to poll,
    // which can time out.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, wait_ms(deadline));
      if (n == 0) {
        ::close(fd);
        last_kind = "timed out";
        last = fmt::format("the TCP connection to {}:{} was not accepted in time", host, port);
        continue;
      }
      // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
      // succeeded. The result goes into errno so that the failure branch below can describe it
      // like an immediate error.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      last_kind = "connection failed";
      last = fmt::format("could not connect to {}:{}: {}", host, port, std::strerror(errno));
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    return std::unique_ptr<TdsTransport>(new TdsTransport(fd));
  }
  throw io_error(last_kind, last);
}

// Meant to be called while another thread is reading or writing. The flag is set before the
// shutdown, so a thread woken by it sees a local close and not one by the server. The descriptor
// stays open until the destructor, so its number cannot be reused under that thread.
void TdsTransport::sever() {
  severed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

bool TdsTransport::severed() const { return severed_.load(); }

// Sends everything or throws. The kernel may take only a part at a time, so after a time-out the
// server may already hold the start of the request. MSG_NOSIGNAL turns a closed peer into EPIPE
// where the process would otherwise get SIGPIPE.
void TdsTransport::raw_send(std::string_view bytes, TdsDeadline deadline) {
  while (!bytes.empty()) {
    if (severed_) throw io_error("connection closed", "the connection was closed");
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, wait_ms(deadline));
      if (r == 0) throw io_error("timed out", "the server did not take the request in time");
      continue;
    }
    throw io_error(errno == EPIPE ? "broken pipe" : "connection failed",
                   fmt::format("the request could not be sent: {}", std::strerror(errno)));
  }
}

// Returns 0 only when the deadline passes; a closed connection throws, so callers can take 0 as a
// time-out.
std::size_t TdsTransport::raw_recv(char* buf, std::size_t size, TdsDeadline deadline) {
  for (;;) {
    if (severed_) throw io_error("connection closed", "the connection was closed");
    ssize_t n = ::recv(fd_, buf, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // sever may have run after the check above, and its shutdown also makes recv return 0.
      if (severed_) throw io_error("connection closed", "the connection was closed");
      throw io_error("connection closed", "the server closed the connection");
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, wait_ms(deadline));
      if (r == 0) return 0;
      continue;
    }
    throw io_error("connection failed", fmt::format("the answer could not be read: {}", std::strerror(errno)));
  }
}

// Needs mutex_ held and a TLS session in place.
void TdsTransport::flush_tls_locked(TdsDeadline deadline) {
  std::string records = tls_->take_output();
  if (!records.empty()) raw_send(records, deadline);
}

// Sends no closing alert; later reads and writes carry plain bytes on the same socket.
void TdsTransport::end_tls() {
  std::lock_guard lock(mutex_);
  tls_.reset();
}

// The lock is held for the whole message, so two writers cannot mix their bytes.
void TdsTransport::write(std::string_view bytes, TdsDeadline deadline) {
  std::lock_guard lock(mutex_);
  if (!tls_) {
    raw_send(bytes, deadline);
    return;
  }
  while (!bytes.empty()) {
    // A TLS record holds at most 16384 bytes of plain data, so 40000 bytes go out as 16384, 16384
    // and 7232, each flushed before the next.
    const int chunk = bytes.size() > 16384 ? 16384 : static_cast<int>(bytes.size());
    const int n = SSL_write(tls_->ssl, bytes.data(), chunk);
    if (n <= 0) throw tls_error("the request could not be encrypted: " + openssl_reason());
    bytes.remove_prefix(static_cast<std::size_t>(n));
    flush_tls_locked(deadline);
  }
}

// Appends what is available to out and returns false, with out unchanged, when the deadline passes
// first.
bool TdsTransport::read(std::string& out, TdsDeadline deadline) {
  char buf[65536];
  if (!tls_) {
    const std::size_t n = raw_recv(buf, sizeof buf, deadline);
    if (n == 0) return false;
    out.append(buf, n);
    return true;
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Tried before waiting on the socket, because a complete record may already be buffered and
      // the server might send nothing more.
      const int n = SSL_read(tls_->ssl, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        // Reading can itself produce records for the server, so the output buffer is flushed here
        // and before the wait.
        flush_tls_locked(deadline);
        return true;
      }
      const int err = SSL_get_error(tls_->ssl, n);
      if (err != SSL_ERROR_WANT_READ) {
        if (err == SSL_ERROR_ZERO_RETURN) throw io_error("connection closed", "the server closed the connection");
        throw tls_error("the answer could not be decrypted: " + openssl_reason());
      }
      flush_tls_locked(deadline);
    }
    // Waits without the lock, so that another thread can write in the meantime, for instance to
    // send an attention.
    const std::size_t got = raw_recv(buf, sizeof buf, deadline);
    if (got == 0) return false;
    std::lock_guard lock(mutex_);
    BIO_write(tls_->in, buf, static_cast<int>(got));
  }
}

// Builds the session in a local object and stores it in tls_ only after the handshake. A failure
// therefore frees it and leaves the transport without TLS.
void TdsTransport::start_tls(const TlsChecks& checks, TdsClock::time_point deadline) {
  auto tls = std::make_unique<Tls>();
  tls->ctx = SSL_CTX_new(TLS_client_method());
  if (!tls->ctx) throw tls_error("no TLS context: " + openssl_reason());
  // TLS 1.2: records after the handshake (such as 1.3 session tickets) would travel outside
  // the PRELOGIN packets that carry it.
  SSL_CTX_set_max_proto_version(tls->ctx, TLS1_2_VERSION);
  // A CA file turns verification on even when trust_server_certificate is set.
  const bool verify = checks.ca_file || !checks.trust_server_certificate;
  if (checks.ca_file) {
    if (SSL_CTX_load_verify_locations(tls->ctx, checks.ca_file->c_str(), nullptr) != 1) {
      throw tls_error(fmt::format("the CA certificate file {} could not be read: {}", *checks.ca_file, openssl_reason()));
    }
  } else if (verify) {
    SSL_CTX_set_default_verify_paths(tls->ctx);
  }
  SSL_CTX_set_verify(tls->ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  tls->ssl = SSL_new(tls->ctx);
  tls->in = BIO_new(BIO_s_mem());
  tls->out = BIO_new(BIO_s_mem());
  if (!tls->ssl || !tls->in || !tls->out) throw tls_error("no TLS session: " + openssl_reason());
  SSL_set_bio(tls->ssl, tls->in, tls->out);
  in6_addr addr6{};
  in_addr addr4{};
  // An IP address is not allowed as a TLS server name and is matched against the certificate's
  // address entries, so both steps below depend on this test.
  const bool is_ip = ::inet_pton(AF_INET, checks.host.c_str(), &addr4) == 1 ||
                     ::inet_pton(AF_INET6, checks.host.c_str(), &addr6) == 1;
  if (!is_ip) SSL_set_tlsext_host_name(tls->ssl, checks.host.c_str());
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(tls->ssl);
    if (is_ip) X509_VERIFY_PARAM_set1_ip_asc(param, checks.host.c_str());
    else X509_VERIFY_PARAM_set1_host(param, checks.host.c_str(), 0);
  }
  SSL_set_connect_state(tls->ssl);
  std::uint8_t packet_id = 0;
  tds::PacketReader packets;
  char buf[16384];
  for (;;) {
    const int rc = SSL_do_handshake(tls->ssl);
    const std::string flight = tls->take_output();
    // Sent before rc is examined, so that the client's last records, or an alert about a failure,
    // still reach the server.
    if (!flight.empty()) {
      raw_send(tds::frame_message(tds::PacketType::Prelogin, flight, tds::kInitialPacketSize, packet_id), deadline);
    }
    if (rc == 1) break;
    if (SSL_get_error(tls->ssl, rc) != SSL_ERROR_WANT_READ) {
      // Looked at first because a rejected certificate gives a clearer reason than the general
      // handshake error.
      const long result = SSL_get_verify_result(tls->ssl);
      if (result != X509_V_OK) {
        throw tls_error(fmt::format("the server's certificate is not trusted: {}", X509_verify_cert_error_string(result)));
      }
      throw tls_error("the TLS handshake failed: " + openssl_reason());
    }
    // The next handshake records, inside PRELOGIN packets.
    for (;;) {
      std::optional<tds::Packet> p;
      try {
        // A packet may be split over several receives, or several may arrive in one. The reader
        // keeps what is left, so buffered packets are used before the socket is read again.
        p = packets.next();
      } catch (const tds::ProtocolError& e) {
        throw tls_error(std::string("the TLS handshake failed: ") + e.what());
      }
      if (p) {
        BIO_write(tls->in, p->payload.data(), static_cast<int>(p->payload.size()));
        break;
      }
      const std::size_t n = raw_recv(buf, sizeof buf, deadline);
      // Here a time-out has to be an error, since a half-finished handshake is not resumed.
      if (n == 0) throw io_error("timed out", "the TLS handshake did not complete in time");
      packets.feed(std::string_view(buf, n));
    }
  }
  std::lock_guard lock(mutex_);
  tls_ = std::move(tls);
}

}  // namespace qv::ms
