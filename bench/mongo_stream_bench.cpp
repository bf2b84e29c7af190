// A streamed MongoDB read of many documents from the scripted cursor peer
// (tests/fixtures/mongodb/stream_mock.py in its bench mode, run by Debian's python3-mockupdb):
// the provider's execute_read_streaming walks the cursor batch by batch and the batches are
// dropped once counted, as an export writes them out.
//   mongo_stream_bench [documents]   (default 1000000)
// Goal: peak memory at most 64 MB, independent of the document count.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "providers/database/mongodb/provider/mongodb_provider.hpp"
#include "support/errors/errors.hpp"

// Starts a scripted server as a child process, reads its port from a pipe, and streams a whole
// collection from it through the provider, keeping only counts. Time, CPU use and peak memory are
// sampled around the stream, after connecting. Peer owns the child, and a port of 0 is its one
// sign of failure.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// User plus system time of this process alone; the running peer is not included. 2.25 s user and
// 1.5 s system give 3.75.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A high-water mark, in KiB on Linux: it never falls, so a later reading also covers everything
// before it.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The peer's process; its first line names its port.
struct Peer {
  explicit Peer(std::size_t documents) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> words = {"/usr/bin/python3", std::string(QV_TEST_FIXTURES) + "/mongodb/stream_mock.py",
                                      "bench", std::to_string(documents)};
    // These pointers lead into the strings of words, which must stay unchanged until the spawn
    // returns; the list ends with a null pointer.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // On failure pid is set to -1, so the destructor has nothing to signal.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a child that exits early gives end of file at once
    // instead of a wait for the timeout.
    close(fds[1]);
    std::string line;
    char c = 0;
    // The 30 s limit applies to each byte waited for, not to the whole line.
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    // The prefix is 10 characters long, so "LISTENING 27018" yields 27018; other text leaves port
    // at 0.
    if (line.rfind("LISTENING ", 0) == 0) port = std::atoi(line.c_str() + 10);
  }
  ~Peer() {
    // The guard matters: kill with -1 would signal every process this user may signal. waitpid
    // then reaps the child.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  int port = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t documents = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  // Declared before the provider, so it is destroyed after it and the server stays up while the
  // provider shuts down.
  Peer peer(documents);
  if (peer.port == 0) {
    std::fprintf(stderr, "the scripted peer did not start (python3-mockupdb installed?)\n");
    return 1;
  }
  const std::string uri = "mongodb://127.0.0.1:" + std::to_string(peer.port) +
                          "/app?directConnection=true&socketTimeoutMS=30000";
  qv::MongoDbProvider provider(qv::default_provider_options());
  try {
    provider.connect(uri);
    const long before = peak_rss_kb();
    const auto t0 = Clock::now();
    const double cpu0 = cpu_seconds();
    std::size_t rows = 0;
    std::size_t batches = 0;
    std::size_t columns = 0;
    // The callback takes each batch by value and frees it on return, so rows do not pile up here;
    // columns keeps the last batch's count.
    provider.execute_read_streaming("db.gen.find()", {}, 1000,
                                    [&](qv::QueryResult batch) {
                                      rows += batch.rows.size();
                                      columns = batch.columns.size();
                                      ++batches;
                                    },
                                    std::nullopt);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    const long after = peak_rss_kb();
    std::printf("streamed %zu documents (%zu columns) in %zu batches in %.1f s (%.0f documents/s)\n", rows, columns,
                batches, seconds, static_cast<double>(rows) / seconds);
    std::printf("this process's CPU time: %.1f s (the rest of the wall time is the scripted peer)\n", cpu);
    std::printf("peak RSS: %ld KiB connected, %ld KiB after the stream (%.1f MB; goal <= 64 MB)\n", before, after,
                static_cast<double>(after) / 1024.0);
  } catch (const qv::AppError& e) {
    std::fprintf(stderr, "stream failed: %s %s\n", e.code().c_str(), e.message().c_str());
    return 1;
  }
  return 0;
}
