#include "support/silent_peer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::test {

SilentPeer::SilentPeer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mutex_);
      held_.push_back(c);
    }
  });
}

SilentPeer::~SilentPeer() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
  for (int c : held_) ::close(c);
}

std::size_t SilentPeer::accepted() {
  std::lock_guard lock(mutex_);
  return held_.size();
}

}  // namespace qv::test
