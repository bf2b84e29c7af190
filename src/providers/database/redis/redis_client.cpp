/*
 * Turns a Redis URL into settings, opens a plain or TLS socket from them and carries RESP commands
 * and replies over it. The socket is non-blocking: reads and writes report which poll event they
 * lack, and one loop sends, feeds the parser and waits until the caller's deadline. Opening runs
 * name lookup, connect, optional TLS handshake and login in that order before the connection is
 * handed out. Failures inside an exchange go through one function that marks the connection broken
 * and shuts its socket down, while an abort shuts the socket down to wake a waiting command.
 */
#include "providers/database/redis/redis_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "runtime/exit_signal.hpp"
#include "runtime/sigpipe_guard.hpp"
#include "support/text/percent.hpp"

namespace qv::redis {

namespace {

using Clock = RedisConnection::Clock;

// Empties OpenSSL's error queue for this thread, joining its entries with "; ". Entries left by an
// earlier call would be joined in too, which is why callers clear the queue before the operation
// they may have to report on.
std::string openssl_error_text() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

// This deleter and the four after it let unique_ptr own OpenSSL objects, so that the many throws
// in make_context and open release whatever was built up to then.
struct CtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The BIO reads the string's own memory without copying it, so the PEM text must outlive the
// returned BIO. Callers pass fields of the settings, which stay in place for the whole of
// make_context.
BioPtr memory_bio(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw RedisError(RedisErrorKind::Config, "out of memory");
  return bio;
}

// open uses the answer twice: a literal is left out of the TLS server name, and it is matched
// against the certificate's IP entries instead of its host names.
bool is_ip_literal(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Builds the client context with TLS 1.2 as the floor. Partial writes let SSL_write return after a
// part of a large buffer, so exchange can read replies between the parts.
std::unique_ptr<SSL_CTX, CtxFree> make_context(const RedisSettings& s) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw RedisError(RedisErrorKind::Config, openssl_error_text());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (s.verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A given root replaces the system's roots: the default paths are loaded only in the other
    // branch, so a server signed by a public authority fails unless that authority is in the PEM
    // text.
    if (s.ca_pem) {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
      BioPtr bio = memory_bio(*s.ca_pem);
      int added = 0;
      // One text may hold several certificates. The loop ends when the reader finds no further PEM
      // block, which also queues an OpenSSL error; it is cleared below so that it does not turn up
      // in a later message.
      while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
      }
      ERR_clear_error();
      if (added == 0) throw RedisError(RedisErrorKind::Config, "the root certificate is not a PEM certificate");
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      throw RedisError(RedisErrorKind::Config, openssl_error_text());
    }
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  // A client certificate is presented only when both the chain and the key are set. The first
  // certificate in the text is the client's own, and those after it are sent as its chain.
  if (s.cert_pem && s.key_pem) {
    BioPtr bio = memory_bio(*s.cert_pem);
    X509Ptr leaf{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
    if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
      ERR_clear_error();
      throw RedisError(RedisErrorKind::Config, "the client certificate chain is not a PEM certificate");
    }
    while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // On success the context takes ownership of the extra certificate, so it is freed here only
      // when it was refused.
      if (SSL_CTX_add_extra_chain_cert(ctx.get(), extra) != 1) X509_free(extra);
    }
    ERR_clear_error();
    BioPtr kbio = memory_bio(*s.key_pem);
    std::unique_ptr<EVP_PKEY, PkeyFree> key{PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr)};
    // The last check compares the key with the certificate loaded above, so the certificate has to
    // be set first.
    if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
      ERR_clear_error();
      throw RedisError(RedisErrorKind::Config, "the client private key is not a PEM key matching the certificate");
    }
  }
  return ctx;
}

// Milliseconds for poll, which takes an int. A passed deadline gives 0, so poll looks once and
// returns; a distant one is capped at 1,000,000,000 ms (about 11.5 days), which fits an int.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

std::string error_reply_text(const RespValue& v) { return v.text; }

}  // namespace

// Cuts the text from its outer ends inward: fragment, query, path, credentials, then host and
// port. After the scheme, bob:pw@cache:6380/2?protocol=3#insecure gives verify off, protocol 3,
// database 2, user bob, password pw, host cache and port 6380. Parts that are absent or empty
// leave the defaults of RedisSettings, except the host, which is required.
RedisSettings parse_redis_url(std::string_view url) {
  RedisSettings s;
  std::string_view rest;
  if (url.rfind("redis://", 0) == 0) {
    rest = url.substr(8);
  } else if (url.rfind("rediss://", 0) == 0) {
    rest = url.substr(9);
    s.tls = true;
  } else {
    throw RedisError(RedisErrorKind::Config, "the URL scheme must be redis:// or rediss://");
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (rest.substr(hash + 1) == "insecure") s.verify = false;
    rest = rest.substr(0, hash);
  }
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
  // The last @ divides credentials from host, so an unescaped @ in a password still parses:
  // a@b@cache gives the credentials a@b and the host cache.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = info.find(':');
    std::string_view user = colon == std::string_view::npos ? info : info.substr(0, colon);
    // Decoding comes after the split at the colon, so an escaped colon in a user name does not
    // move the boundary. An empty user, as in :pw@cache, leaves the name unset, and login then
    // sends the password alone.
    if (!user.empty()) s.username = percent_decode(user);
    if (colon != std::string_view::npos) {
      std::string_view pw = info.substr(colon + 1);
      if (!pw.empty()) s.password = percent_decode(pw);
    }
  }
  std::string_view port;
  // An IPv6 address contains colons itself, so it must stand in brackets; after the closing one
  // only nothing or a colon and a port may follow.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) throw RedisError(RedisErrorKind::Config, "unterminated IPv6 address in the URL");
    s.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw RedisError(RedisErrorKind::Config, "invalid host in the URL");
      port = after.substr(1);
    }
  } else {
    auto colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      rest = rest.substr(0, colon);
    }
    s.host = percent_decode(rest);
  }
  if (s.host.empty()) throw RedisError(RedisErrorKind::Config, "the URL has no host");
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // The whole text must be digits: 6380x stops the parse before the end and is refused, as are 0
    // and 65536. The range check also keeps the narrowing below from losing bits.
    if (ec != std::errc{} || p != port.data() + port.size() || v == 0 || v > 65535) {
      throw RedisError(RedisErrorKind::Config, "invalid port in the URL");
    }
    s.port = static_cast<std::uint16_t>(v);
  }
  if (!path.empty()) {
    std::uint64_t db = 0;
    auto [p, ec] = std::from_chars(path.data(), path.data() + path.size(), db);
    if (ec != std::errc{} || p != path.data() + path.size()) {
      throw RedisError(RedisErrorKind::Config, "invalid database number in the URL");
    }
    s.database = db;
  }
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair == "protocol=3" || pair == "protocol=resp3") s.protocol = 3;
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return s;
}

// Owns the socket and its TLS state. SSL_set_fd leaves the descriptor's ownership with the caller,
// so the destructor closes it itself, after the SSL object that refers to it is gone.
struct RedisConnection::Impl {
  int fd = -1;
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  ~Impl() {
    ssl.reset();
    if (fd >= 0) ::close(fd);
  }
};

RedisConnection::RedisConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defaulted here and not in the class, because destroying the unique_ptr needs the complete Impl.
RedisConnection::~RedisConnection() = default;

// Does not return. An abort takes precedence over the given kind: the shutdown in abort makes a
// waiting read see the end of the stream, and that must reach the caller as Cancelled, not as an
// Io error.
void RedisConnection::fail(RedisErrorKind kind, std::string text) {
  broken_ = true;
  // Closed at once, so that the server ends a command still waiting there (a blocking pop at
  // the deadline would otherwise take the next pushed element for a reader that is gone).
  if (impl_ && impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
  if (aborted_.load()) throw RedisError(RedisErrorKind::Cancelled, "the command was cancelled");
  throw RedisError(kind, std::move(text));
}

// Meant to be called while another thread waits in a command. The flag is set before the shutdown,
// so the thread that the shutdown wakes already finds it. The descriptor is not closed here, since
// its number could be reused while that thread still polls it.
void RedisConnection::abort() noexcept {
  aborted_.store(true);
  if (impl_ && impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
}

// True when poll reports anything, an error or hang-up included; the next read or write then finds
// out what it was. False means the deadline passed, and the caller decides whether that is a
// failure. An interrupted poll starts again with the time still left.
bool RedisConnection::wait(short events, Clock::time_point deadline) {
  for (;;) {
    if (aborted_.load()) fail(RedisErrorKind::Cancelled, "the command was cancelled");
    pollfd p{impl_->fd, events, 0};
    const int ms = remaining_ms(deadline);
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) fail(RedisErrorKind::Io, fmt::format("poll failed: {}", std::strerror(errno)));
  }
}

// Returns the number of bytes taken, or -1 after adding to want the event to wait for. Other
// errors leave through fail. Under TLS a write may have to wait for input, so want is not always
// POLLOUT.
long RedisConnection::write_some(const char* data, std::size_t n, short& want) {
  if (impl_->ssl) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL, which the plain path below passes to
    // send, so a closed peer would otherwise raise SIGPIPE.
    SigpipeGuard no_sigpipe;
    ERR_clear_error();
    const int rc = SSL_write(impl_->ssl.get(), data, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
    if (rc > 0) return rc;
    const int e = SSL_get_error(impl_->ssl.get(), rc);
    if (e == SSL_ERROR_WANT_WRITE) { want |= POLLOUT; return -1; }
    if (e == SSL_ERROR_WANT_READ) { want |= POLLIN; return -1; }
    fail(RedisErrorKind::Io, e == SSL_ERROR_SYSCALL && errno != 0 ? fmt::format("write failed: {}", std::strerror(errno))
                                                                   : "TLS write failed: " + openssl_error_text());
  }
  for (;;) {
    const ssize_t rc = ::send(impl_->fd, data, n, MSG_NOSIGNAL);
    if (rc >= 0) return static_cast<long>(rc);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) { want |= POLLOUT; return -1; }
    fail(RedisErrorKind::Io, fmt::format("write failed: {}", std::strerror(errno)));
  }
}

// Returns the bytes read, 0 when the peer has closed, or -1 with the event to wait for added to
// want. A TLS close notice is mapped to 0, so callers handle both transports alike.
long RedisConnection::read_some(char* data, std::size_t n, short& want) {
  if (impl_->ssl) {
    SigpipeGuard no_sigpipe;
    ERR_clear_error();
    const int rc = SSL_read(impl_->ssl.get(), data, static_cast<int>(n));
    if (rc > 0) return rc;
    const int e = SSL_get_error(impl_->ssl.get(), rc);
    if (e == SSL_ERROR_WANT_READ) { want |= POLLIN; return -1; }
    if (e == SSL_ERROR_WANT_WRITE) { want |= POLLOUT; return -1; }
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_SYSCALL && errno == 0) return 0;
    fail(RedisErrorKind::Io, e == SSL_ERROR_SYSCALL ? fmt::format("read failed: {}", std::strerror(errno))
                                                    : "TLS read failed: " + openssl_error_text());
  }
  for (;;) {
    const ssize_t rc = ::recv(impl_->fd, data, n, 0);
    if (rc >= 0) return static_cast<long>(rc);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) { want |= POLLIN; return -1; }
    fail(RedisErrorKind::Io, fmt::format("read failed: {}", std::strerror(errno)));
  }
}

// Sends the bytes and hands over exactly the given number of replies in order. Reading goes on
// while part of the request is unsent: with a long pipeline the server may stop reading until its
// replies are taken, and a loop that only wrote would then stall. A timeout breaks the connection,
// because a late reply would be taken for the next command's.
void RedisConnection::exchange(std::string_view bytes, std::size_t replies,
                               const std::function<void(RespValue&&)>& on_reply, Clock::time_point deadline) {
  if (broken()) fail(RedisErrorKind::Io, "the connection is closed");
  std::size_t written = 0;
  std::size_t got = 0;
  char buf[65536];
  for (;;) {
    while (got < replies) {
      std::optional<RespValue> v;
      try {
        v = parser_.next();
      } catch (const RespTooLarge& e) {
        fail(RedisErrorKind::TooLarge, e.what());
      } catch (const RespProtocolError& e) {
        fail(RedisErrorKind::Protocol, fmt::format("protocol error: {}", e.what()));
      }
      // The parser holds no complete value yet; what it has stays there until more bytes are fed.
      if (!v) break;
      // Out-of-band data (an invalidation, a message) is no command's reply.
      if (v->type == RespType::Push) continue;
      ++got;
      on_reply(std::move(*v));
    }
    if (got >= replies && written >= bytes.size()) return;
    bool progress = false;
    short want = 0;
    bool just_sent = false;
    if (written < bytes.size()) {
      const long n = write_some(bytes.data() + written, bytes.size() - written, want);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        progress = true;
        // Only for a plain socket: under TLS, decrypted bytes may already wait inside the SSL
        // object, where poll on the descriptor does not see them.
        just_sent = written == bytes.size() && !impl_->ssl && got < replies;
      }
    }
    if (just_sent) {
      // The answer cannot be there yet: wait for it instead of asking the socket first.
      if (!wait(POLLIN, deadline)) fail(RedisErrorKind::Timeout, "timed out waiting for the server");
      continue;
    }
    if (got < replies) {
      const long n = read_some(buf, sizeof buf, want);
      if (n == 0) fail(RedisErrorKind::Io, "the server closed the connection");
      if (n > 0) {
        parser_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        progress = true;
      }
    }
    // Any bytes moved may have completed a reply or made room for more, so the loop tries again
    // and waits only once both directions are stuck.
    if (progress) continue;
    if (!wait(want == 0 ? POLLIN : want, deadline)) fail(RedisErrorKind::Timeout, "timed out waiting for the server");
  }
}

// An error reply from the server is returned as a value, not thrown; the caller checks is_error,
// as login does.
RespValue RedisConnection::command(const std::vector<std::string>& args, Clock::time_point deadline) {
  std::string out;
  encode_command(args, out);
  RespValue reply;
  exchange(out, 1, [&](RespValue&& v) { reply = std::move(v); }, deadline);
  return reply;
}

// The commands go out as one buffer, and reply i belongs to command i. One command's error reply
// does not stop the ones after it.
std::vector<RespValue> RedisConnection::pipeline(const std::vector<std::vector<std::string>>& commands,
                                                 Clock::time_point deadline) {
  std::string out;
  for (const auto& c : commands) encode_command(c, out);
  std::vector<RespValue> replies;
  replies.reserve(commands.size());
  exchange(out, commands.size(), [&](RespValue&& v) { replies.push_back(std::move(v)); }, deadline);
  return replies;
}

// Waits for one value without sending anything. Unlike exchange it also returns push values, and a
// passed deadline gives nullopt and leaves the connection usable: a half-received value stays in
// the parser for the next call.
std::optional<RespValue> RedisConnection::read_value(Clock::time_point deadline) {
  if (broken()) fail(RedisErrorKind::Io, "the connection is closed");
  char buf[65536];
  for (;;) {
    try {
      if (auto v = parser_.next()) return v;
    } catch (const RespProtocolError& e) {
      fail(RedisErrorKind::Protocol, fmt::format("protocol error: {}", e.what()));
    }
    short want = 0;
    const long n = read_some(buf, sizeof buf, want);
    if (n == 0) fail(RedisErrorKind::Io, "the server closed the connection");
    if (n > 0) {
      parser_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (!wait(want, deadline)) return std::nullopt;
  }
}

void RedisConnection::write_all(std::string_view bytes, Clock::time_point deadline) {
  // With no replies expected, exchange returns once the last byte is written and reads nothing.
  exchange(bytes, 0, [](RespValue&&) {}, deadline);
}

// Authenticates first and selects the database after, since a server that requires a password
// refuses SELECT before it. A refusal carries the server's own text as a Connect error, which open
// passes on unchanged.
void RedisConnection::login(const RedisSettings& s, Clock::time_point deadline) {
  user_ = s.username.value_or("default");
  auto refuse = [&](const RespValue& reply) {
    broken_ = true;
    throw RedisError(RedisErrorKind::Connect, error_reply_text(reply));
  };
  if (s.protocol == 3) {
    std::vector<std::string> hello{"HELLO", "3"};
    if (s.password) {
      // AUTH inside HELLO takes both a user and a password, so an unset user becomes "default";
      // the plain AUTH below may leave the user out.
      hello.insert(hello.end(), {"AUTH", s.username.value_or("default"), *s.password});
    }
    RespValue r = command(hello, deadline);
    if (r.is_error()) refuse(r);
    protocol_ = 3;
  } else if (s.password) {
    std::vector<std::string> auth{"AUTH"};
    if (s.username) auth.push_back(*s.username);
    auth.push_back(*s.password);
    RespValue r = command(auth, deadline);
    if (r.is_error()) refuse(r);
  }
  // A new connection starts in database 0, so that one needs no command.
  if (s.database != 0) {
    RespValue r = command({"SELECT", std::to_string(s.database)}, deadline);
    if (r.is_error()) refuse(r);
  }
}

std::unique_ptr<RedisConnection> RedisConnection::open(const RedisSettings& s) {
  // One deadline covers the connects, the handshake and the login together: with 10 seconds
  // allowed and 4 spent on connecting, 6 are left for the rest.
  const auto deadline = Clock::now() + s.connect_timeout;
  auto timeout = [&] {
    return RedisError(RedisErrorKind::Timeout,
                      fmt::format("Redis connection timeout after {} seconds",
                                  std::chrono::duration_cast<std::chrono::seconds>(s.connect_timeout).count()));
  };
  // The program's exit stops the connect at once, whichever step waits on the server.
  const CancelSignalPtr exiting = exit_signal();
  const SignalWakeFd wake(*exiting);
  auto stopped = [] { return RedisError(RedisErrorKind::Connect, "the connect was stopped: the program is exiting"); };
  // Polls `fd` for `events` until the deadline: >0 ready, 0 timed out.
  auto wait_for = [&](int fd, short events) {
    for (;;) {
      if (exiting->fired()) throw stopped();
      int ms = remaining_ms(deadline);
      // Without a wake descriptor the exit signal cannot interrupt poll, so the wait is cut into
      // slices of at most 100 ms and the signal is checked between them. poll ignores the negative
      // descriptor in the second entry.
      if (wake.fd() < 0) ms = std::min(ms, 100);
      pollfd p[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
      const int rc = ::poll(p, 2, ms);
      if (rc < 0 && errno == EINTR) continue;
      // Only the wake descriptor is ready; going round again reaches the check of the signal.
      if (rc > 0 && p[0].revents == 0) continue;
      // Only a slice has ended, not the deadline.
      if (rc == 0 && wake.fd() < 0 && remaining_ms(deadline) > 0) continue;
      return rc;
    }
  };
  auto impl = std::make_unique<Impl>();
  if (s.tls) impl->ctx = make_context(s);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(s.port);
  if (int rc = ::getaddrinfo(s.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    throw RedisError(RedisErrorKind::Connect, fmt::format("cannot resolve {}: {}", s.host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  std::string last_error = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    // The socket is non-blocking, so EINPROGRESS is the usual answer, and the socket becomes
    // writable once the connect has succeeded or failed.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
      int rc = 0;
      // Until impl takes it over, the descriptor is a bare int that nothing closes, so it is
      // closed here before the exception goes on.
      try {
        rc = wait_for(fd, POLLOUT);
      } catch (...) {
        ::close(fd);
        throw;
      }
      // The deadline is shared by all addresses, so a timeout ends the whole attempt, whereas a
      // refused connect moves on to the next address.
      if (rc == 0) {
        ::close(fd);
        throw timeout();
      }
      // Being writable does not mean connected; SO_ERROR holds the outcome, and 0 is success.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (rc > 0 && err == 0) {
        impl->fd = fd;
        break;
      }
      last_error = std::strerror(err != 0 ? err : errno);
    } else {
      last_error = std::strerror(errno);
    }
    ::close(fd);
  }
  if (impl->fd < 0) {
    throw RedisError(RedisErrorKind::Connect, fmt::format("cannot connect to {}:{}: {}", s.host, s.port, last_error));
  }
  // Without TCP_NODELAY a small command could be held back until the server acknowledges the one
  // before.
  int one = 1;
  ::setsockopt(impl->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(impl->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);

  if (s.tls) {
    impl->ssl.reset(SSL_new(impl->ctx.get()));
    if (!impl->ssl) throw RedisError(RedisErrorKind::Config, openssl_error_text());
    SSL* ssl = impl->ssl.get();
    SSL_set_fd(ssl, impl->fd);
    const bool ip = is_ip_literal(s.host);
    if (!ip) SSL_set_tlsext_host_name(ssl, s.host.c_str());
    // Verification in the context covers the certificate's chain; the name or address it must be
    // issued for is set here, and has to be set before the handshake.
    if (s.verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, s.host.c_str());
      else SSL_set1_host(ssl, s.host.c_str());
    }
    SigpipeGuard no_sigpipe;
    for (;;) {
      ERR_clear_error();
      const int rc = SSL_connect(ssl);
      if (rc == 1) break;
      const int e = SSL_get_error(ssl, rc);
      // The handshake asks for the direction it is waiting on; any other result ends it, and the
      // verification result, when it holds one, explains more than the error queue.
      short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (events == 0) {
        std::string text = "TLS handshake failed: ";
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) text += X509_verify_cert_error_string(verify);
        else text += openssl_error_text();
        throw RedisError(RedisErrorKind::Connect, text);
      }
      if (wait_for(impl->fd, events) == 0) throw timeout();
    }
  }
  std::unique_ptr<RedisConnection> conn(new RedisConnection(std::move(impl)));
  try {
    // The callback holds a bare pointer to the connection. The subscription is declared after conn
    // and lives only in this block, so it is gone before the connection is returned or destroyed.
    const CancelSignal::Subscription stop = exiting->subscribe([c = conn.get()] { c->abort(); });
    conn->login(s, deadline);
  } catch (const RedisError& e) {
    // An exit during login shows up as a cancelled command, so the signal is checked first.
    // Timeouts get the text with the configured seconds, and the remaining kinds become Connect,
    // since to the caller they all mean that no connection was made.
    if (exiting->fired()) throw stopped();
    if (e.kind() == RedisErrorKind::Timeout) throw timeout();
    if (e.kind() == RedisErrorKind::Connect) throw;
    throw RedisError(RedisErrorKind::Connect, e.what());
  }
  return conn;
}

}  // namespace qv::redis
