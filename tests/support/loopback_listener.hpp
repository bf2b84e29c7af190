#pragma once
// A TCP listener on a loopback address that counts the connections it is offered and closes
// them: a test's stand-in for "somewhere else" that a tool must never reach.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qv::test {

class LoopbackListener {
 public:
  // Port 0 takes a free one; a failed bind or listen is a test failure (ok() is false).
  explicit LoopbackListener(const std::string& address, std::uint16_t port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return fd_ >= 0 && port_ != 0; }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A loopback address of the process's own (127.<pid-derived>.2), so that tests running at once
// can listen on the same port.
std::string own_loopback_address();

}  // namespace qv::test
