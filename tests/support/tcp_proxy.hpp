#pragma once
// A small TCP forwarder on 127.0.0.1 that stands in for a server going away and coming back: while
// started it forwards every accepted connection to the target; stop() closes the listener and
// every forwarded connection (clients then see the server gone and connects are refused); start()
// listens again on the same port.
// set_silent() may be called from any thread.
//
// Thread-safety: start(), stop() and port() from the test's thread only. Each forwarded
// connection is pumped by a thread of its own, joined by stop().
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class TcpProxy {
 public:
  TcpProxy(std::string target_host, std::uint16_t target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // Listens (on a free port the first time, on the same port after that). Throws
  // std::runtime_error when the port cannot be bound.
  void start();
  // Closes the listener and drops every forwarded connection; waits for their threads.
  void stop();
  std::uint16_t port() const { return port_; }
  // The local ports of the proxy's connections to the target since the last stop (what the
  // server sees as their client ports).
  std::vector<std::uint16_t> upstream_ports();
  bool running() const { return listen_fd_ >= 0; }
  // While silent, connections stay open and new ones are accepted, but nothing passes either
  // way: a server that takes the bytes and never answers.
  void set_silent(bool silent) { silent_.store(silent); }
  // The next connection accepted is held (accepted, nothing passes) until release_held();
  // later ones pass as usual. Any thread.
  void hold_next_connection();
  void release_held();
  // Whether a held connection has been accepted.
  bool holding();

 private:
  void accept_loop(int listen_fd);
  void pump(int client_fd, int upstream_fd);

  std::string target_host_;
  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<int> upstream_fds_;
  std::vector<std::thread> pumps_;
  std::atomic<bool> silent_{false};
  bool hold_next_ = false;
  bool holding_ = false;
  bool released_ = false;
  std::condition_variable held_cv_;
};

}  // namespace qv::test
