#include "providers/database/tunnel/ssh_tunnel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, usable on client sessions

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "domain/database/provider_records.hpp"
#include "providers/database/tunnel/known_hosts.hpp"
#include "providers/database/tunnel/ppk_reader.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancel_signal.hpp"
#include "support/text/unicode.hpp"
#include "support/files/input_file.hpp"
#include "support/files/unique_fd.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

using Fd = UniqueFd;

// How long a release waits for what libssh still holds to leave, and for the server to close
// after the goodbye.
constexpr int kReleaseFlushMs = 200;
constexpr auto kReleaseDrain = std::chrono::milliseconds(300);

// Socket reads of the session per pass of the forwarding loop (libssh reads a few KiB at a time).
constexpr int kSessionReadsPerPass = 64;

void set_tcp_option(int fd, int option) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, option, &one, sizeof one);
}

// Reads and handles what the server sent (channel data into the channels' buffers, replies,
// window changes), also while no channel is open.
class SessionReader {
 public:
  explicit SessionReader(ssh_session session) : session_(session), event_(ssh_event_new()) {
    if (event_ != nullptr && ssh_event_add_session(event_, session_) != SSH_OK) {
      ssh_event_free(event_);
      event_ = nullptr;
    }
  }
  ~SessionReader() {
    if (event_ == nullptr) return;
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  SessionReader(const SessionReader&) = delete;
  SessionReader& operator=(const SessionReader&) = delete;

  // Takes what the socket holds now, a bounded number of reads.
  void read_available(int fd) {
    if (event_ != nullptr) {
      for (int i = 0; i < kSessionReadsPerPass; ++i) {
        if (ssh_event_dopoll(event_, 0) != SSH_OK) break;
      }
    } else {
      ssh_blocking_flush(session_, 0);
    }
    // The server's next packets need not wait for a delayed acknowledgement of these; unless
    // the session failed meanwhile, when libssh has closed the socket and the number is not ours.
    if (ssh_get_fd(session_) == fd) set_tcp_option(fd, TCP_QUICKACK);
  }

 private:
  ssh_session session_;
  ssh_event event_;
};

// The SSH session and the TCP socket it runs on, released together. libssh closes a socket it
// was handed only when the session fails (the number may be another's by the release), never on
// a disconnect; so the release closes the socket itself unless libssh has. A live session's
// release sends the disconnect, half-closes the socket, reads what the server still sends until
// it closes (a close with unread data would reset the connection before the goodbye arrives),
// and closes the socket.
class OwnedSession {
 public:
  OwnedSession() = default;
  OwnedSession(ssh_session session, Fd socket) : session_(session), socket_(std::move(socket)) {
    struct stat st {};
    if (socket_.open() && ::fstat(socket_.get(), &st) == 0) identity_ = {st.st_dev, st.st_ino};
  }
  OwnedSession(OwnedSession&& o) noexcept
      : session_(std::exchange(o.session_, nullptr)), socket_(std::move(o.socket_)), identity_(o.identity_) {}
  OwnedSession& operator=(OwnedSession&& o) noexcept {
    if (this != &o) {
      reset();
      session_ = std::exchange(o.session_, nullptr);
      socket_ = std::move(o.socket_);
      identity_ = o.identity_;
    }
    return *this;
  }
  OwnedSession(const OwnedSession&) = delete;
  OwnedSession& operator=(const OwnedSession&) = delete;
  ~OwnedSession() { reset(); }

  ssh_session get() const { return session_; }
  int fd() const { return socket_.get(); }
  explicit operator bool() const { return session_ != nullptr; }

  void reset() {
    if (session_ != nullptr) {
      if (socket_.open() && ssh_get_fd(session_) != socket_.get()) {
        socket_.release();  // the session failed and libssh closed the socket
      } else if (socket_.open() && ssh_is_connected(session_) != 0) {
        ssh_blocking_flush(session_, kReleaseFlushMs);
        // libssh writes only to a socket its own poll saw writable since its last write; without
        // that the goodbye would stay in its buffer.
        SessionReader(session_).read_available(socket_.get());
        if (ssh_get_fd(session_) != socket_.get()) socket_.release();
      }
      ssh_disconnect(session_);
      ssh_free(session_);
      session_ = nullptr;
      // A write failing in the disconnect fails the session, and libssh closes the socket then:
      // what the number names now is ours only if it is still the same socket.
      if (socket_.open() && !still_ours()) socket_.release();
    }
    if (!socket_.open()) return;
    const int fd = socket_.get();
    ::shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + kReleaseDrain;
    char sink[4096];
    while (true) {
      ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      if (n > 0) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
    socket_.reset();
  }

 private:
  bool still_ours() const {
    struct stat st {};
    return ::fstat(socket_.get(), &st) == 0 && std::pair(st.st_dev, st.st_ino) == identity_;
  }

  ssh_session session_ = nullptr;
  Fd socket_;
  std::pair<dev_t, ino_t> identity_{};
};

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

struct ChannelDeleter {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

AppError ssh_error(std::string message) { return make_app_error(ErrorCode::SSH_001, std::move(message)); }

AppError cancelled_error() { return ssh_error("SSH tunnel setup was cancelled"); }

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 0) return 0;
  return static_cast<int>(left);
}

// Waits on one descriptor for at most 100 ms or until the deadline.
void wait_fd(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  ::poll(&p, 1, std::min(100, std::max(1, remaining_ms(deadline))));
}

std::string errno_text(int err) { return std::strerror(err); }

// Resolves the host and tries each address in turn; every attempt shares the one deadline.
Fd tcp_connect(const std::string& host, std::uint16_t port, Clock::time_point deadline, const std::stop_token& stop,
               std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    error = std::string("failed to resolve host: ") + ::gai_strerror(rc);
    return Fd();
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  error = "no address to connect to";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      error = errno_text(errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      error = errno_text(errno);
      continue;
    }
    bool done = false;
    while (!done) {
      if (stop.stop_requested()) throw cancelled_error();
      if (Clock::now() >= deadline) {
        error = "connection timed out";
        return Fd();
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, std::min(100, std::max(1, remaining_ms(deadline))));
      if (n > 0) done = true;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error == 0) return fd;
    error = errno_text(so_error);
  }
  return Fd();
}

// A key file the user names: a regular file of a few MB at most, never a FIFO or a device.
std::string read_text_file(const std::string& path) { return read_input_file(path, kMaxKeyFileBytes); }

// Decodes a private key: PuTTY files through our reader, everything else through libssh
// (OpenSSH, PEM PKCS#1 and PKCS#8, encrypted or not).
KeyPtr decode_private_key(std::string text, const std::optional<std::string>& passphrase) {
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe_string(s); }
  } wipe{text};
  if (!is_valid_utf8(text)) throw std::runtime_error("the key file is not UTF-8 text");
  std::string_view view = text;
  while (!view.empty() && (view.front() == ' ' || view.front() == '\n' || view.front() == '\r' || view.front() == '\t')) {
    view.remove_prefix(1);
  }
  if (view.starts_with("PuTTY-User-Key-File-")) {
    std::string openssh = ppk_to_openssh(view, passphrase);
    struct WipeConverted {
      std::string& s;
      ~WipeConverted() { wipe_string(s); }
    } wipe_converted{openssh};
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(openssh.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || key == nullptr) {
      throw std::runtime_error("the PuTTY key could not be converted");
    }
    return KeyPtr(key);
  }
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(std::string(view).c_str(), passphrase ? passphrase->c_str() : nullptr,
                                         nullptr, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (view.find("ENCRYPTED") != std::string_view::npos || view.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) {
      throw std::runtime_error(passphrase ? "the key could not be decrypted (wrong passphrase?)"
                                          : "the key is encrypted and no passphrase was given");
    }
    throw std::runtime_error(passphrase ? "the key could not be decoded (wrong passphrase or unsupported format)"
                                        : "the key could not be decoded (unsupported format, or encrypted without a passphrase)");
  }
  return KeyPtr(key);
}

// ---- agent ----

bool read_full(int fd, char* data, std::size_t len, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < len) {
    if (Clock::now() >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, std::max(1, remaining_ms(deadline))) <= 0) continue;
    ssize_t n = ::recv(fd, data + got, len - got, 0);
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t be32(const char* p) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[3]));
}

struct AgentIdentity {
  std::string blob;
  bool certificate = false;
};

// Lists the identities of the agent at SSH_AUTH_SOCK (request 11, answer 12).
std::vector<AgentIdentity> list_agent_identities(Clock::time_point deadline) {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  if (sock == nullptr || *sock == '\0') {
    throw ssh_error("No SSH agent available (is SSH_AUTH_SOCK set?): environment variable not found");
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(sock) >= sizeof addr.sun_path) {
    throw ssh_error("No SSH agent available (is SSH_AUTH_SOCK set?): socket path too long");
  }
  std::strcpy(addr.sun_path, sock);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw ssh_error("No SSH agent available (is SSH_AUTH_SOCK set?): " + errno_text(errno));
  }
  const char request[5] = {0, 0, 0, 1, 11};
  if (::send(fd.get(), request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
    throw ssh_error("Failed to list SSH agent identities: " + errno_text(errno));
  }
  char header[4];
  if (!read_full(fd.get(), header, 4, deadline)) {
    throw ssh_error("Failed to list SSH agent identities: no answer from the agent");
  }
  std::uint32_t len = be32(header);
  if (len == 0 || len > 1024 * 1024) throw ssh_error("Failed to list SSH agent identities: malformed answer");
  std::string body(len, '\0');
  if (!read_full(fd.get(), body.data(), len, deadline)) {
    throw ssh_error("Failed to list SSH agent identities: truncated answer");
  }
  if (static_cast<unsigned char>(body[0]) != 12 || body.size() < 5) {
    throw ssh_error("Failed to list SSH agent identities: the agent refused the request");
  }
  std::uint32_t count = be32(body.data() + 1);
  std::size_t pos = 5;
  std::vector<AgentIdentity> out;
  auto read_string = [&](std::string& dest) {
    if (body.size() - pos < 4) return false;
    std::uint32_t n = be32(body.data() + pos);
    pos += 4;
    if (body.size() - pos < n) return false;
    dest.assign(body, pos, n);
    pos += n;
    return true;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    AgentIdentity id;
    std::string comment;
    if (!read_string(id.blob) || !read_string(comment)) {
      throw ssh_error("Failed to list SSH agent identities: malformed answer");
    }
    auto type = parse_public_key_blob(id.blob);
    id.certificate = type && type->ends_with("-cert-v01@openssh.com");
    out.push_back(std::move(id));
  }
  return out;
}

// ---- the session task ----

struct Forward {
  Fd local;
  ChannelPtr channel;
  bool open = false;
  Clock::time_point open_deadline;
  std::string peer_ip;
  std::uint16_t peer_port = 0;
  std::string to_channel;
  std::string to_local;
  bool local_ended = false;
  bool eof_sent = false;
  bool closing = false;  // the channel ended; flush what is left to the local side, then close
  bool done = false;
};

}  // namespace

class TunnelCore {
 public:
  TunnelCore(OwnedSession session, Fd listener, std::uint16_t port, std::string target_host, std::uint16_t target_port,
             std::uint32_t keep_alive_seconds, std::chrono::milliseconds channel_open_timeout)
      : session_(std::move(session)),
        listener_(std::move(listener)),
        port_(port),
        target_host_(std::move(target_host)),
        target_port_(target_port),
        keep_alive_(keep_alive_seconds),
        channel_open_timeout_(channel_open_timeout) {
    wake_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  }

  // The session task runs on the blocking pool and holds the core; it ends once the listener is
  // closed and the last forward is done, or at once when the pool drains (process exit).
  void start(const std::shared_ptr<TunnelCore>& self) {
    pool_stopping_ = blocking_pool().stopping().subscribe([this] {
      abandon_.store(true);
      wake();
    });
    bool posted = blocking_pool().post([self] {
      self->run();
      self->pool_stopping_.reset();
      self->finished_.fire();
    });
    if (!posted) {
      pool_stopping_.reset();
      session_dead_.store(true);
      finished_.fire();
    }
  }

  // Called by the SshTunnel's destructor: stop accepting; the task ends once the forwards close.
  void stop_accepting() {
    stop_.store(true);
    // New connections are refused from now on; the task closes the descriptor itself.
    {
      std::lock_guard lock(listener_mutex_);
      if (listener_.get() >= 0) ::shutdown(listener_.get(), SHUT_RDWR);
    }
    wake();
    if (forwards_.load() == 0) finished_.wait();
  }

  std::uint16_t port() const { return port_; }
  bool ended() const { return session_dead_.load(); }
  std::size_t forwards() const { return forwards_.load(); }

 private:
  void run();
  void accept_new(std::list<Forward>& forwards);
  void step_forward(Forward& f, std::vector<char>& buffer);
  void drop_session();
  void close_listener() {
    std::lock_guard lock(listener_mutex_);
    listener_.reset();
  }
  void wake() {
    if (wake_.get() >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }
  }

  OwnedSession session_;
  std::mutex listener_mutex_;  // guards closing the listener against the shutdown from outside
  Fd listener_;
  Fd wake_;
  std::uint16_t port_;
  std::string target_host_;
  std::uint16_t target_port_;
  std::uint32_t keep_alive_;
  std::chrono::milliseconds channel_open_timeout_;
  CancelSignal finished_;
  CancelSignal::Subscription pool_stopping_;
  std::atomic<bool> abandon_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> session_dead_{false};
  std::atomic<std::size_t> forwards_{0};
};

void TunnelCore::drop_session() {
  session_dead_.store(true);
}

void TunnelCore::accept_new(std::list<Forward>& forwards) {
  while (true) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      close_listener();  // an accept error ends listening
      return;
    }
    Fd local(fd);
    if (session_dead_.load()) continue;  // closed right after it was accepted
    // Each reply goes out as it arrives: with Nagle's rule the tail of a reply would wait for the
    // provider's delayed acknowledgement.
    set_tcp_option(fd, TCP_NODELAY);
    Forward f;
    char ip[INET6_ADDRSTRLEN] = {0};
    if (peer.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
      f.peer_port = ntohs(in->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
      f.peer_port = ntohs(in6->sin6_port);
    }
    f.peer_ip = ip[0] ? ip : "127.0.0.1";
    f.channel = ChannelPtr(ssh_channel_new(session_.get()));
    if (!f.channel) continue;
    f.local = std::move(local);
    f.open_deadline = Clock::now() + channel_open_timeout_;
    forwards.push_back(std::move(f));
  }
}

void TunnelCore::step_forward(Forward& f, std::vector<char>& buffer) {
  ssh_channel ch = f.channel.get();
  if (!f.open) {
    int rc = ssh_channel_open_forward(ch, target_host_.c_str(), target_port_, f.peer_ip.c_str(), f.peer_port);
    if (rc == SSH_OK) {
      f.open = true;
    } else if (rc == SSH_AGAIN && Clock::now() < f.open_deadline) {
      return;
    } else {
      f.done = true;  // refused, session gone or no answer in time
      return;
    }
  }
  // Local -> channel.
  if (!f.closing && !f.to_channel.empty()) {
    int n = ssh_channel_write(ch, f.to_channel.data(), static_cast<std::uint32_t>(f.to_channel.size()));
    if (n == SSH_ERROR) {
      f.done = true;
      return;
    }
    if (n > 0) f.to_channel.erase(0, static_cast<std::size_t>(n));
  }
  if (!f.closing && f.to_channel.empty() && !f.local_ended) {
    ssize_t n = ::recv(f.local.get(), buffer.data(), buffer.size(), 0);
    if (n > 0) {
      int w = ssh_channel_write(ch, buffer.data(), static_cast<std::uint32_t>(n));
      if (w == SSH_ERROR) {
        f.done = true;
        return;
      }
      if (w < n) f.to_channel.assign(buffer.data() + w, static_cast<std::size_t>(n - w));
    } else if (n == 0) {
      f.local_ended = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      f.done = true;
      return;
    }
  }
  if (f.local_ended && f.to_channel.empty() && !f.eof_sent && !f.closing) {
    ssh_channel_send_eof(ch);  // a failure here does not end the forwarding
    f.eof_sent = true;
  }
  // Channel -> local.
  if (!f.to_local.empty()) {
    ssize_t n = ::send(f.local.get(), f.to_local.data(), f.to_local.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) f.done = true;
      return;
    }
    f.to_local.erase(0, static_cast<std::size_t>(n));
    if (!f.to_local.empty()) return;
  }
  if (f.closing) {
    f.done = true;
    return;
  }
  // Extended data is dropped.
  while (ssh_channel_read_nonblocking(ch, buffer.data(), static_cast<std::uint32_t>(buffer.size()), 1) > 0) {
  }
  // Everything the channel holds goes to the local side now (reading also lets libssh widen the
  // channel's window), until the local socket takes no more.
  while (true) {
    int n = ssh_channel_read_nonblocking(ch, buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0);
    if (n == SSH_ERROR) {
      f.done = true;
      return;
    }
    if (n <= 0) break;
    ssize_t w = ::send(f.local.get(), buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        f.done = true;
        return;
      }
      w = 0;
    }
    if (w < n) {
      f.to_local.assign(buffer.data() + w, static_cast<std::size_t>(n - w));
      return;
    }
  }
  if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) f.done = true;
}

void TunnelCore::run() {
  std::list<Forward> forwards;
  std::vector<char> buffer(65536, 0);
  const int session_fd = ssh_get_fd(session_.get());
  std::optional<SessionReader> reader(std::in_place, session_.get());
  auto last_activity = Clock::now();
  auto last_keepalive = Clock::now();
  int unanswered = 0;

  while (!abandon_.load()) {
    if (stop_.load() && listener_.get() >= 0) close_listener();
    if (listener_.get() < 0 && forwards.empty()) break;

    std::vector<pollfd> fds;
    fds.push_back({wake_.get(), POLLIN, 0});
    const bool accepting = listener_.get() >= 0;
    if (accepting) fds.push_back({listener_.get(), POLLIN, 0});
    const std::size_t session_index = fds.size();
    // A session that failed (in a channel write, say) has lost its socket to libssh's close: its
    // number is polled no more.
    if (!session_dead_.load() && ssh_get_fd(session_.get()) != session_fd) drop_session();
    const bool session_alive = !session_dead_.load();
    if (session_alive) {
      short ev = POLLIN;
      if (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) ev |= POLLOUT;
      fds.push_back({session_fd, ev, 0});
    }
    bool opening = false;
    const std::size_t first_forward = fds.size();
    for (auto& f : forwards) {
      short ev = 0;
      if (f.open && !f.closing && !f.local_ended && f.to_channel.empty()) ev |= POLLIN;
      if (!f.to_local.empty()) ev |= POLLOUT;
      if (!f.open) opening = true;
      fds.push_back({f.local.get(), ev, 0});
    }
    // Short waits while a channel opens or data waits in libssh's buffers.
    int timeout = opening ? 10 : 200;
    for (auto& f : forwards) {
      if (!f.to_channel.empty()) timeout = 10;
    }
    ::poll(fds.data(), fds.size(), timeout);

    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &v, sizeof v);
    }
    if (session_alive && (fds[session_index].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) {
      if (fds[session_index].revents & (POLLIN | POLLHUP | POLLERR)) {
        last_activity = Clock::now();
        unanswered = 0;
        reader->read_available(session_fd);
      }
      // Writes what waits.
      if (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) ssh_blocking_flush(session_.get(), 0);
    }
    if (accepting && (fds[1].revents & POLLIN)) accept_new(forwards);

    if (!session_dead_.load()) {
      if (ssh_get_fd(session_.get()) != session_fd || ssh_is_connected(session_.get()) == 0 ||
          (ssh_get_status(session_.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
        drop_session();
      } else if (keep_alive_ > 0) {
        auto now = Clock::now();
        auto interval = std::chrono::seconds(keep_alive_);
        if (now - last_keepalive >= interval && now - last_activity >= interval) {
          if (unanswered >= 3) {
            drop_session();
          } else {
            ssh_send_keepalive(session_.get());
            ++unanswered;
            last_keepalive = now;
          }
        }
      }
    }

    std::size_t index = first_forward;
    for (auto& f : forwards) {
      // A reset local connection that no longer reads can take nothing more.
      const short local_events = index < fds.size() ? fds[index].revents : 0;
      ++index;
      if (session_dead_.load() || (f.local_ended && (local_events & (POLLERR | POLLHUP | POLLNVAL)))) {
        f.done = true;
        continue;
      }
      step_forward(f, buffer);
    }
    // Process incoming packets for every channel once more (data for one channel may arrive
    // while another is read).
    std::size_t live = 0;
    for (auto it = forwards.begin(); it != forwards.end();) {
      if (it->done) {
        it = forwards.erase(it);
      } else {
        ++live;
        ++it;
      }
    }
    forwards_.store(live);
  }
  forwards.clear();  // the channels go before their session
  forwards_.store(0);
  session_dead_.store(true);
  reader.reset();
  session_.reset();
}

SshTunnel::SshTunnel(std::shared_ptr<TunnelCore> core) : core_(std::move(core)) {}

SshTunnel::~SshTunnel() { core_->stop_accepting(); }

std::uint16_t SshTunnel::local_port() const { return core_->port(); }
bool SshTunnel::has_ended() const { return core_->ended(); }
std::size_t SshTunnel::active_forwards() const { return core_->forwards(); }

std::string expand_key_path(const std::string& path) {
  if (path.size() > 1 && path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) home = std::getenv("USERPROFILE");
    if (home != nullptr) return (std::filesystem::path(home) / path.substr(2)).string();
  }
  return path;
}

namespace {

struct Opening {
  ssh_session session;
  Clock::time_point deadline;
  const std::stop_token& stop;
  int fd;
};

// Runs a non-blocking libssh step until it stops answering "again".
template <typename Step>
int drive(const Opening& o, int again, Step step) {
  while (true) {
    int rc = step();
    if (rc != again) return rc;
    if (o.stop.stop_requested()) throw cancelled_error();
    if (Clock::now() >= o.deadline) return again;
    short ev = POLLIN;
    if (ssh_get_poll_flags(o.session) & SSH_WRITE_PENDING) ev |= POLLOUT;
    wait_fd(o.fd, ev, o.deadline);
  }
}

void check_auth_outcome(int rc, ssh_session session, bool timed_out) {
  if (rc == SSH_AUTH_SUCCESS) return;
  if (timed_out) throw ssh_error("SSH authentication error: timed out waiting for the server");
  if (rc == SSH_AUTH_ERROR) throw ssh_error(std::string("SSH authentication error: ") + ssh_get_error(session));
  throw ssh_error("SSH authentication rejected (check username and credentials)");
}

void authenticate_ssh_session(const Opening& o, const SSHTunnelConfig& config) {
  ssh_session session = o.session;
  const char* user = config.username.c_str();
  switch (config.auth_method) {
    case SshAuthMethod::Password: {
      if (!config.password) throw ssh_error("SSH password auth selected but no password was provided");
      int rc = drive(o, SSH_AUTH_AGAIN, [&] { return ssh_userauth_password(session, user, config.password->c_str()); });
      check_auth_outcome(rc, session, rc == SSH_AUTH_AGAIN);
      return;
    }
    case SshAuthMethod::PrivateKey: {
      KeyPtr key;
      if (config.private_key_path && !config.private_key_path->empty()) {
        const std::string& configured = *config.private_key_path;
        try {
          key = decode_private_key(read_text_file(expand_key_path(configured)), config.passphrase);
        } catch (const std::exception& e) {
          throw ssh_error("Failed to load SSH private key from " + configured + ": " + e.what());
        }
      } else {
        if (!config.private_key || config.private_key->empty()) {
          throw ssh_error("SSH key auth selected but no private key was provided");
        }
        try {
          key = decode_private_key(*config.private_key, config.passphrase);
        } catch (const std::exception& e) {
          throw ssh_error(std::string("Failed to parse SSH private key: ") + e.what());
        }
      }
      // libssh picks the RSA signature hash from the server's "server-sig-algs" itself.
      int rc = drive(o, SSH_AUTH_AGAIN, [&] { return ssh_userauth_publickey(session, user, key.get()); });
      check_auth_outcome(rc, session, rc == SSH_AUTH_AGAIN);
      return;
    }
    case SshAuthMethod::Agent: {
      auto identities = list_agent_identities(o.deadline);
      if (identities.empty()) throw ssh_error("SSH agent has no identities loaded");
      bool any_plain = false;
      for (const auto& id : identities) any_plain = any_plain || !id.certificate;
      if (!any_plain) throw ssh_error("SSH agent authentication rejected (no identity accepted)");
      int rc = drive(o, SSH_AUTH_AGAIN, [&] { return ssh_userauth_agent(session, user); });
      if (rc == SSH_AUTH_SUCCESS) return;
      if (rc == SSH_AUTH_AGAIN) throw ssh_error("SSH agent authentication error: timed out waiting for the server");
      if (rc == SSH_AUTH_ERROR) throw ssh_error(std::string("SSH agent authentication error: ") + ssh_get_error(session));
      throw ssh_error("SSH agent authentication rejected (no identity accepted)");
    }
  }
}

std::optional<SshPublicKey> server_key(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) return std::nullopt;
  KeyPtr owned(key);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return std::nullopt;
  std::string text(b64);
  ssh_string_free_char(b64);
  auto blob = base64_decode(text);
  if (!blob) return std::nullopt;
  auto type = parse_public_key_blob(*blob);
  if (!type) return std::nullopt;
  return SshPublicKey{*type, *blob};
}

// Accepts or refuses the server's key; a refusal leaves its reason in `note`.
bool verify_server_host_key(const SSHTunnelConfig& config, const SshPublicKey& key, const HostKeyQuestion& prompt,
                            const std::stop_token& stop, std::string& note) {
  const std::string where = config.host + ":" + std::to_string(config.port);
  KnownHostStatus status = lookup_known_host_key(config.host, config.port, key);
  if (status == KnownHostStatus::Trusted) return true;
  if (status == KnownHostStatus::Changed) {
    note = "host key for " + where +
           " does not match the one recorded in known_hosts (possible man-in-the-middle or key rotation)";
    return false;
  }
  if (status == KnownHostStatus::Revoked) {
    note = "host key for " + where + " is marked as revoked in known_hosts";
    return false;
  }
  if (!prompt) {
    note = "host key for " + where + " is not in known_hosts and no trust prompt is available";
    return false;
  }
  if (!prompt(config.host, config.port, sha256_fingerprint(key), stop)) {
    note = "host key for " + where + " was not trusted";
    return false;
  }
  try {
    remember_host_key(config.host, config.port, key);
  } catch (const std::exception&) {
    // Trusted for this session only; the next one asks again.
  }
  return true;
}

}  // namespace

std::unique_ptr<SshTunnel> open_ssh_tunnel(const SSHTunnelConfig& config, const HostKeyQuestion& prompt,
                                           const std::string& target_host, std::uint16_t target_port,
                                           const TunnelOpenOptions& options) {
  const std::stop_token& stop = options.stop;
  const TunnelTimings& t = options.timings;
  const std::string where = config.host + ":" + std::to_string(config.port);
  auto connect_failed = [&](const std::string& error) {
    return ssh_error("SSH connect to " + where + " failed: " + error);
  };
  if (stop.stop_requested()) throw cancelled_error();

  std::string error;
  Fd tcp = tcp_connect(config.host, config.port, Clock::now() + t.tcp_connect, stop, error);
  if (tcp.get() < 0) throw connect_failed(error);

  OwnedSession session(ssh_new(), std::move(tcp));
  if (!session) throw connect_failed("out of memory");
  ssh_session s = session.get();
  int no = 0;
  int verbosity = SSH_LOG_NOLOG;
  std::uint64_t rekey_data = 1073741824ULL;
  std::uint32_t rekey_time = 3600;
  bool process_config = false;
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_options_set(s, SSH_OPTIONS_HOST, config.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, config.username.c_str());
  unsigned int port = config.port;
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  // No delay on the SSH connection either: a small request written while the last window
  // change is unacknowledged would otherwise wait for the server's delayed acknowledgement (a
  // stream through the tunnel then takes about twice as long). libssh applies its own option
  // only to sockets it connects, so the socket gets it directly.
  set_tcp_option(session.fd(), TCP_NODELAY);
  ssh_options_set(s, SSH_OPTIONS_GSSAPI_AUTH, &no);
  ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_data);
  ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_time);
  // The host-key algorithms in ssh's order for the types known_hosts records for the host, so
  // that the server signs with a recorded key whenever it has one; libssh's own reading of
  // known_hosts is left out.
  const std::string host_keys = host_key_algorithms_for(recorded_host_key_types(config.host, config.port));
  if (ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, host_keys.c_str()) != SSH_OK) {
    throw connect_failed(ssh_get_error(s));
  }
  socket_t raw = session.fd();
  ssh_options_set(s, SSH_OPTIONS_FD, &raw);
  const int fd = session.fd();
  ssh_set_blocking(s, 0);

  Opening handshake{s, Clock::now() + t.handshake, stop, fd};
  int rc = drive(handshake, SSH_AGAIN, [&] { return ssh_connect(s); });
  if (rc == SSH_AGAIN) throw connect_failed("timed out waiting for the SSH identification and key exchange");
  if (rc != SSH_OK) throw connect_failed(ssh_get_error(s));

  auto key = server_key(s);
  if (!key) throw connect_failed("the server's host key could not be read");
  std::string note;
  if (!verify_server_host_key(config, *key, prompt, stop, note)) {
    if (stop.stop_requested()) throw cancelled_error();
    if (!note.empty()) throw ssh_error(note);
    throw connect_failed("host key refused");
  }
  if (stop.stop_requested()) throw cancelled_error();

  Opening auth{s, Clock::now() + t.auth, stop, fd};
  authenticate_ssh_session(auth, config);

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) throw ssh_error("Failed to bind local SSH-tunnel port: " + errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 128) != 0) {
    throw ssh_error("Failed to bind local SSH-tunnel port: " + errno_text(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw ssh_error("Failed to read local SSH-tunnel address: " + errno_text(errno));
  }
  const std::uint16_t local_port = ntohs(addr.sin_port);
  std::uint32_t keep_alive = config.keep_alive_interval.value_or(0);
  auto core = std::make_shared<TunnelCore>(std::move(session), std::move(listener), local_port, target_host,
                                           target_port, keep_alive, t.channel_open);
  core->start(core);
  return std::make_unique<SshTunnel>(std::move(core));
}

}  // namespace qv
