#pragma once
// One scripted wire peer (tests/fixtures/mongodb/wire_mock.py) per test, on a free port.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_servers.hpp"

extern char** environ;

namespace qv::mongo {

inline bool mockupdb_available() {
  return std::system("/usr/bin/python3 -c 'import mockupdb' >/dev/null 2>&1") == 0;
}

// One wire_mock.py process (or another script of the fixture folder); its stdout gives the port
// and the commands it received.
class WirePeer {
 public:
  explicit WirePeer(const std::string& mode, const std::string& script_name = "wire_mock.py") {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string script = std::string(QV_TEST_FIXTURES) + "/mongodb/" + script_name;
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"),
                               const_cast<char*>(script.c_str()),
                               const_cast<char*>(mode.c_str()), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    // Unbuffered, so that drain() can poll the pipe for what is left.
    if (out_ != nullptr) setvbuf(out_, nullptr, _IONBF, 0);
    const std::string first = next_line();
    if (first.rfind("LISTENING ", 0) == 0) port_ = std::stoi(first.substr(10));
  }
  WirePeer(const WirePeer&) = delete;
  WirePeer& operator=(const WirePeer&) = delete;
  ~WirePeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }

  int port() const { return port_; }
  std::string uri(const std::string& database = "app") const {
    return "mongodb://127.0.0.1:" + std::to_string(port_) + "/" + database +
           "?directConnection=true&socketTimeoutMS=3000&serverSelectionTimeoutMS=3000";
  }
  std::string next_line() {
    char buffer[65536];
    if (out_ == nullptr || fgets(buffer, sizeof buffer, out_) == nullptr) return {};
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // Every received command that arrives until none has for `quiet`: what the peer was sent by a
  // call that has answered.
  std::vector<std::string> drain(int quiet_ms = 300) {
    std::vector<std::string> out;
    if (out_ == nullptr) return out;
    for (;;) {
      // The stream is unbuffered: what poll sees is all there is.
      pollfd p{fileno(out_), POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) return out;
      const std::string line = next_line();
      if (line.empty()) return out;
      if (line.rfind("RECV ", 0) == 0) out.push_back(line.substr(5));
    }
  }
  // The next received command whose text holds `needle`.
  std::string received(const std::string& needle) {
    for (int i = 0; i < 50; ++i) {
      const std::string line = next_line();
      if (line.empty()) return {};
      if (line.rfind("RECV ", 0) == 0 && line.find(needle) != std::string::npos) return line;
    }
    return {};
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
};

#define QV_REQUIRE_MOCKUPDB()                                                        \
  do {                                                                               \
    if (!::qv::mongo::mockupdb_available()) {                                        \
      if (::qv::test::ci_mode()) {                                                   \
        GTEST_FAIL() << "python3-mockupdb is not installed (scripts/install-deps.sh)"; \
      } else {                                                                       \
        GTEST_SKIP() << "python3-mockupdb is not installed (scripts/install-deps.sh)"; \
      }                                                                              \
    }                                                                                \
  } while (0)

}  // namespace qv::mongo
