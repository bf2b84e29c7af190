#pragma once
// One scripted streaming peer (tests/fixtures/mongodb/stream_mock.py) per test, on a free port;
// the commands it received are read with a time limit, so a command that never comes fails the
// test instead of hanging it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "wire_peer.hpp"

extern char** environ;

namespace qv::mongo {

class StreamPeer {
 public:
  explicit StreamPeer(std::vector<std::string> args = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> words = {"/usr/bin/python3",
                                      std::string(QV_TEST_FIXTURES) + "/mongodb/stream_mock.py"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fd_ = fds[0];
    const std::string first = next_line(std::chrono::seconds(30));
    if (first.rfind("LISTENING ", 0) == 0) port_ = std::stoi(first.substr(10));
  }
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;
  ~StreamPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  int port() const { return port_; }
  std::string uri(const std::string& database = "app") const {
    return "mongodb://127.0.0.1:" + std::to_string(port_) + "/" + database +
           "?directConnection=true&socketTimeoutMS=3000&serverSelectionTimeoutMS=3000";
  }

  // The next line, or empty once the time is up or the peer has gone.
  std::string next_line(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[65536];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The received commands up to and with the first whose command name is `name` (as parsed
  // JSON documents); the list ends early when none comes in time.
  std::vector<Json> received_until(const std::string& name,
                                   std::chrono::milliseconds within = std::chrono::seconds(10)) {
    std::vector<Json> out;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      const std::string line = next_line(left);
      if (line.empty()) return out;
      if (line.rfind("RECV ", 0) != 0) continue;
      out.push_back(Json::parse(line.substr(5)));
      if (out.back().contains(name)) return out;
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string buffer_;
};

// The commands of a list with this command name, in order.
inline std::vector<Json> commands_named(const std::vector<Json>& received, const std::string& name) {
  std::vector<Json> out;
  for (const Json& command : received) {
    if (!command.empty() && command.begin().key() == name) out.push_back(command);
  }
  return out;
}

}  // namespace qv::mongo
