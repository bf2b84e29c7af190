#pragma once
// qv-ipc as a child process for tests: pipes on its standard input and output, its standard
// error in a file, optionally under a limit of its data memory (RLIMIT_DATA: heap, anonymous
// mappings and thread stacks). Lines of standard output are read with a time-out, so a child that
// stops answering fails the test instead of hanging it.
//
// Thread-safety: one thread drives an IpcProcess.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace qv::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
// Built with the address or thread sanitizer: its shadow memory counts against any limit of address
// space or data, and the address sanitizer's quarantine (the thread sanitizer's history) holds freed
// memory, so memory limits and resident sizes are checked only without them.
inline constexpr bool kMemoryLimitsWaived = kAddressSanitizer || kThreadSanitizer;

class IpcProcess {
 public:
  IpcProcess(const std::filesystem::path& data_dir, const std::filesystem::path& errors,
             std::optional<std::size_t> data_limit_bytes = std::nullopt,
             const std::vector<std::string>& extra_flags = {});
  ~IpcProcess();
  IpcProcess(const IpcProcess&) = delete;
  IpcProcess& operator=(const IpcProcess&) = delete;

  void send(const Json& request);
  // The requests as lines written with one write, as a caller that sends a burst does.
  void send_all(const std::vector<Json>& requests);
  // The next line of standard output; none at its end or when none came within the time.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The answer to the call `id`: among the lines read so far, else reading on until it comes;
  // null when the output ends or the time passes first.
  Json answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends `cmd` under a fresh id (from 1000 on), forgets the lines read so far once its answer came,
  // and answers its "ok" value; throws std::runtime_error with the answer when it is not ok or does
  // not come in time.
  Json ok(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Creates and connects a SQLite connection on `file` as calls 1 and 2; its id, empty on failure.
  std::string connect_sqlite(const std::filesystem::path& file);
  // Ends the input without waiting for the child.
  void end_input();
  // Ends the input and waits for the exit status (-1 when it did not exit normally).
  int finish();
  // Whether the child is still running.
  bool alive() const;
  // The child's resident memory now and at its peak, in KiB (0 when unreadable).
  std::size_t rss_kb() const;
  std::size_t peak_rss_kb() const;
  // The child's thread count now (0 when unreadable).
  std::size_t threads() const { return status_kb("Threads:"); }
  pid_t pid() const { return pid_; }

  std::vector<std::string> lines;

 private:
  std::size_t status_kb(const char* key) const;

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  bool ended_ = false;
  int next_id_ = 1000;
};

}  // namespace qv::test
