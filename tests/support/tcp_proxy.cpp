#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qv::test {

namespace {

int connect_upstream(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Copies what one side has to the other (drops it when silent); false at the end of either.
bool forward(int from, int to, bool silent) {
  char buffer[16384];
  ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  if (silent) return true;
  ssize_t sent = 0;
  while (sent < n) {
    ssize_t w = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += w;
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(std::string target_host, std::uint16_t target_port)
    : target_host_(std::move(target_host)), target_port_(target_port) {}

TcpProxy::~TcpProxy() { stop(); }

void TcpProxy::start() {
  if (listen_fd_ >= 0) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("proxy: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("proxy: cannot listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  acceptor_ = std::thread([this, fd] { accept_loop(fd); });
}

void TcpProxy::accept_loop(int listen_fd) {
  while (true) {
    int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;  // the listener was shut down
    }
    int upstream = connect_upstream(target_host_, target_port_);
    if (upstream < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    open_fds_.push_back(client);
    open_fds_.push_back(upstream);
    upstream_fds_.push_back(upstream);
    const bool held = hold_next_;
    if (held) {
      hold_next_ = false;
      holding_ = true;
      released_ = false;
      held_cv_.notify_all();
    }
    pumps_.emplace_back([this, client, upstream, held] {
      if (held) {
        std::unique_lock wait(mutex_);
        held_cv_.wait(wait, [&] { return released_ || listen_fd_ < 0; });
      }
      pump(client, upstream);
    });
  }
}

std::vector<std::uint16_t> TcpProxy::upstream_ports() {
  std::lock_guard lock(mutex_);
  std::vector<std::uint16_t> ports;
  for (int fd : upstream_fds_) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.ss_family == AF_INET) {
      ports.push_back(ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port));
    } else if (addr.ss_family == AF_INET6) {
      ports.push_back(ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port));
    }
  }
  return ports;
}

void TcpProxy::hold_next_connection() {
  std::lock_guard lock(mutex_);
  hold_next_ = true;
}

void TcpProxy::release_held() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    holding_ = false;
  }
  held_cv_.notify_all();
}

bool TcpProxy::holding() {
  std::lock_guard lock(mutex_);
  return holding_;
}

void TcpProxy::pump(int client_fd, int upstream_fd) {
  pollfd fds[2] = {{client_fd, POLLIN, 0}, {upstream_fd, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0 && !forward(client_fd, upstream_fd, silent_.load())) break;
    if (fds[1].revents != 0 && !forward(upstream_fd, client_fd, silent_.load())) break;
  }
  // Either side ended: the other learns at once.
  ::shutdown(client_fd, SHUT_RDWR);
  ::shutdown(upstream_fd, SHUT_RDWR);
}

void TcpProxy::stop() {
  if (listen_fd_ < 0) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    listen_fd_ = -1;
    released_ = true;
  }
  held_cv_.notify_all();
  std::vector<int> fds;
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mutex_);
    fds.swap(open_fds_);
    upstream_fds_.clear();
    pumps.swap(pumps_);
  }
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : pumps) t.join();
  for (int fd : fds) ::close(fd);
}

}  // namespace qv::test
