#pragma once
// A loopback TCP peer that serves each accepted connection with a script of the test's: answer
// part of a handshake, then hold the connection silent or drip bytes, for tests of set-up
// deadlines. Closing the peer shuts every connection down, which also ends a client still waiting.
//
// Thread-safety: each connection runs its script on a thread of its own (SIGPIPE blocked there),
// joined by the destructor.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/database/provider_records.hpp"
#include "support/errors/errors.hpp"

namespace qv::test {

class StallingPeer {
 public:
  // The script gets the connection and a flag set once the peer closes.
  using Script = std::function<void(int fd, const std::atomic<bool>& closing)>;
  explicit StallingPeer(Script script);
  ~StallingPeer();
  StallingPeer(const StallingPeer&) = delete;
  StallingPeer& operator=(const StallingPeer&) = delete;

  std::uint16_t port() const { return port_; }

  // Script pieces. Reads and drops what arrives until the client or the peer closes.
  static void hold(int fd, const std::atomic<bool>& closing);
  // Sends head, then one byte of filler each 100 ms until the client or the peer closes.
  static void drip(int fd, std::string_view head, const std::atomic<bool>& closing);
  // Reads what the client sends until it pauses for 50 ms or closes; false when it closed.
  static bool read_request(int fd);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> closing_{false};
  Script script_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// Connects a new Provider to url on a thread of its own and returns the error's code and text, or
// "connected". The product's time-out ends the wait; the guard only keeps a hung connect from
// hanging the test: past it the test fails and unblock() must end the wait.
template <typename Provider>
std::string connect_answer(const std::string& url, const ProviderOptions& options,
                           const std::function<void()>& unblock) {
  auto answer = std::async(std::launch::async, [url, options] {
    Provider p(options);
    try {
      p.connect_with_config(url, options);
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
    return std::string("connected");
  });
  if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the connect did not answer";
    unblock();
  }
  return answer.get();
}

}  // namespace qv::test
