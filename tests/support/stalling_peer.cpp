#include "support/stalling_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::test {

StallingPeer::StallingPeer(Script script) : script_(std::move(script)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mutex_);
      if (closing_) {
        ::close(c);
        return;
      }
      fds_.push_back(c);
      threads_.emplace_back([this, c] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        script_(c, closing_);
      });
    }
  });
}

StallingPeer::~StallingPeer() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (int c : fds_) ::shutdown(c, SHUT_RDWR);
  }
  ::shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(fd_);
  for (std::thread& t : threads_) t.join();
  for (int c : fds_) ::close(c);
}

void StallingPeer::hold(int fd, const std::atomic<bool>& closing) {
  char buf[4096];
  while (!closing && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

void StallingPeer::drip(int fd, std::string_view head, const std::atomic<bool>& closing) {
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
  char buf[4096];
  while (!closing) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      // Anything more from the client is dropped; its close ends the drip.
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
      continue;
    }
    if (::send(fd, "A", 1, MSG_NOSIGNAL) < 0) return;
  }
}

bool StallingPeer::read_request(int fd) {
  char buf[4096];
  bool got = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, got ? 50 : -1);
    if (rc == 0) return true;
    if (rc < 0) return false;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return false;
    got = true;
  }
}

}  // namespace qv::test
