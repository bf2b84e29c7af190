#pragma once
// A loopback TCP peer that accepts one connection and says nothing; its wait ends after `hold`
// (then it closes the connection), or when the peer is destroyed. Tests of an exit check that the
// program ended while the peer still held the connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qv::test {

class HoldingPeer {
 public:
  explicit HoldingPeer(std::chrono::milliseconds hold);
  ~HoldingPeer();
  HoldingPeer(const HoldingPeer&) = delete;
  HoldingPeer& operator=(const HoldingPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool accepted() const { return accepted_; }
  // The peer's wait is over: it closed the connection without a word.
  bool ended() const { return ended_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> ended_{false};
};

}  // namespace qv::test
