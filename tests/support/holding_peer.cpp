/*
 * Binds a loopback socket to a port the system picks and accepts one client on a thread, which
 * then waits on a condition variable until the hold passes or the destructor releases it.
 */
#include "support/holding_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::test {

HoldingPeer::HoldingPeer(std::chrono::milliseconds hold) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this, hold] {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    accepted_ = true;
    {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, hold, [this] { return released_; });
    }
    ended_ = true;
    ::close(client);
  });
}

HoldingPeer::~HoldingPeer() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
  // Wakes a thread still blocked in accept when no client came, so the join can end; the
  // descriptor is closed after it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv::test
