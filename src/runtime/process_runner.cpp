#include "runtime/process_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "runtime/sigpipe_guard.hpp"
#include "support/text/redact.hpp"
#include "support/text/unicode.hpp"

extern char** environ;

namespace qv {

namespace {

// Whether a member of the process group `group` is still running (neither stopped nor ended).
bool group_runs(pid_t group) {
  for (const ProcessGroupMember& m : process_group_members(group)) {
    if (m.state != 'T' && m.state != 't' && m.state != 'Z' && m.state != 'X') return true;
  }
  return false;
}

constexpr std::chrono::milliseconds kTick{200};
constexpr std::chrono::milliseconds kCallerTick{1000};
constexpr std::size_t kReadChunk = 64 * 1024;
// A line longer than this is handed on in pieces, so one endless line cannot fill the memory.
constexpr std::size_t kMaxLine = 1024 * 1024;

std::string error_text(int err) { return std::strerror(err); }

ProcessError failed(ProcessFailure failure, const std::string& what, int err) {
  return ProcessError(failure, what + error_text(err), err);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose ends lie above the three standard descriptors, so that the child's
// dup2 onto 0, 1 or 2 never meets one of them.
void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw failed(ProcessFailure::start, "Failed to create pipe: ", errno);
  for (int& fd : fds) {
    if (fd <= 2) {
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = moved;
    }
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  if (!read_end.open() || !write_end.open()) throw failed(ProcessFailure::start, "Failed to create pipe: ", errno);
}

// The child and its process group: killed and reaped unless the run reaped it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (reaped_) return;
    kill_group();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  std::int32_t exit_code() const { return exit_code_; }
  // Once the child is reaped its pid may be reused: only its group is signalled then, and only
  // when the caller knows members of it live on (they hold the pipes).
  void kill_group(bool group_lives_on = false) const {
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    } else if (group_lives_on) {
      ::kill(-pid_, SIGKILL);
    }
  }
  // Freezes the child and its group (they are killed afterwards), and waits, a second at the
  // most, until the kernel shows every member stopped: a signal is delivered asynchronously.
  void stop_group() const {
    if (reaped_) return;
    ::kill(-pid_, SIGSTOP);
    ::kill(pid_, SIGSTOP);
    for (int i = 0; i < 500 && group_runs(pid_); ++i) ::usleep(2000);
  }
  // Reaps the child when it has ended (block: waits for it). False while it still runs.
  bool try_reap(bool block) {
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r < 0) throw failed(ProcessFailure::wait, "Failed to wait for process: ", errno);
    reaped_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }
  // Kills, then waits for the end whatever happens (a failed wait is ignored).
  void kill_and_reap(bool group_lives_on = false) {
    kill_group(group_lives_on);
    try {
      try_reap(true);
    } catch (const ProcessError&) {
      reaped_ = true;
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  std::int32_t exit_code_ = -1;
};

// Closes (or, with `at_exec`, marks close-on-exec) every descriptor above the standard three but
// the `kept` ones (ascending, `kept_count` of them). close_range first; where it is refused (an
// older kernel, a seccomp filter), each descriptor /proc/self/fd lists; without /proc, every
// number below the open-file limit. Async-signal-safe: it runs in forked children of a threaded
// process.
bool release_descriptors_above_standard(bool at_exec, const int* kept = nullptr, std::size_t kept_count = 0) {
  const unsigned flags = at_exec ? CLOSE_RANGE_CLOEXEC : 0U;
  const auto range = [&](unsigned first, unsigned last) {
    return first > last || ::syscall(SYS_close_range, first, last, flags) == 0;
  };
  const auto is_kept = [&](int fd) {
    for (std::size_t i = 0; i < kept_count; ++i) {
      if (kept[i] == fd) return true;
    }
    return false;
  };
  bool ranged = true;
  unsigned first = 3U;
  for (std::size_t i = 0; ranged && i < kept_count; ++i) {
    if (kept[i] < static_cast<int>(first)) continue;
    ranged = range(first, static_cast<unsigned>(kept[i]) - 1);
    first = static_cast<unsigned>(kept[i]) + 1;
  }
  if (ranged && range(first, ~0U)) return true;
  const auto release = [&](int fd) {
    if (fd <= 2 || is_kept(fd)) return;
    if (!at_exec) {
      (void)::close(fd);
      return;
    }
    const int fd_flags = ::fcntl(fd, F_GETFD);
    if (fd_flags >= 0 && (fd_flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC);
  };
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
    alignas(8) char buffer[4096];
    bool listed = true;
    while (true) {
      const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        listed = false;
        break;
      }
      for (long at = 0; at < n;) {
        unsigned short length = 0;
        std::memcpy(&length, buffer + at + 16, sizeof length);
        const char* name = buffer + at + 19;
        int fd = 0;
        bool number = *name != '\0';
        for (const char* c = name; *c != '\0'; ++c) {
          if (*c < '0' || *c > '9' || fd > 100000000) {
            number = false;
            break;
          }
          fd = fd * 10 + (*c - '0');
        }
        if (number && fd != dir) release(fd);
        at += length;
      }
    }
    ::close(dir);
    if (listed) return true;
  }
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t end = limit.rlim_cur == RLIM_INFINITY ? 1u << 20 : limit.rlim_cur;
  for (rlim_t fd = 3; fd < end; ++fd) release(static_cast<int>(fd));
  return true;
}

// Ends the child's whole process group (the workers it starts included, which the parent-death
// signal does not reach) when this program dies while the child runs: a small process of its own
// waits on a pipe whose writing end only this program holds. Its end of file means the program is
// gone, and the group is killed; a byte sent when the run is over lets it go quietly. Everything
// in the forked guard is async-signal-safe.
class GroupGuard {
 public:
  explicit GroupGuard(pid_t group) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) watch(fds[0], fds[1], group);
    ::close(fds[0]);
    if (pid < 0) {
      ::close(fds[1]);
      return;
    }
    pid_ = pid;
    write_end_ = fds[1];
  }
  ~GroupGuard() {
    if (pid_ < 0) return;
    const char done = 1;
    ssize_t ignored = ::write(write_end_, &done, 1);
    (void)ignored;
    ::close(write_end_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;

 private:
  [[noreturn]] static void watch(int read_end, int write_end, pid_t group) {
    // Out of the program's process group (a terminal's signals to it do not end the guard), and
    // holding nothing of the program but its pipe's reading end: the writing end above all, or
    // the program's death would never reach it.
    (void)::setpgid(0, 0);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) (void)::signal(sig, SIG_IGN);
    (void)::close(write_end);
    (void)release_descriptors_above_standard(false, &read_end, 1);
    for (int fd = 0; fd <= 2; ++fd) {
      if (fd != read_end) (void)::close(fd);
    }
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(read_end, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 0) ::kill(-group, SIGKILL);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int write_end_ = -1;
};

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (!extra.contains(name)) out.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits one stream into lines (line ends kept) as bytes arrive.
class LineStream {
 public:
  template <typename F>
  void feed(std::string_view bytes, F&& on_line) {
    pending_.append(bytes);
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = pending_.find('\n', start);
      if (nl == std::string::npos) break;
      on_line(std::string_view(pending_).substr(start, nl + 1 - start));
      start = nl + 1;
    }
    pending_.erase(0, start);
    if (pending_.size() >= kMaxLine) {
      on_line(std::string_view(pending_));
      pending_.clear();
    }
  }
  template <typename F>
  void finish(F&& on_line) {
    if (!pending_.empty()) on_line(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

// The paths a bare program name may be at: each folder of the search path (the current folder
// for an empty entry) joined with the name, in order. A name with a slash is itself.
std::vector<std::string> program_candidates(std::string_view program, std::string_view empty_folder) {
  if (program.find('/') != std::string_view::npos) return {std::string(program)};
  const char* path = std::getenv("PATH");
  const std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t colon = folders.find(':', at);
    const std::string_view folder = folders.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
    out.push_back((folder.empty() ? std::string(empty_folder) : std::string(folder) + "/") + std::string(program));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  return out;
}

// The start step that failed in the child, sent with its errno through the report pipe.
enum StartStep : int { kSetUp = 1, kStandardInput, kStandardStreams, kExec };

struct StartReport {
  int step = 0;
  int error = 0;
};

std::string start_cause(const StartReport& report, const std::string& stdin_path) {
  switch (report.step) {
    case kSetUp: return "cannot set up the process: " + error_text(report.error);
    case kStandardInput: return "cannot open standard input '" + stdin_path + "': " + error_text(report.error);
    case kStandardStreams: return "cannot set up the standard streams: " + error_text(report.error);
    default: return error_text(report.error);
  }
}

// Reads the child's report until the pipe closes (at the exec, or when the child ends).
std::optional<StartReport> read_start_report(int fd) {
  StartReport report;
  auto* bytes = reinterpret_cast<char*>(&report);
  std::size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = ::read(fd, bytes + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != sizeof report) return std::nullopt;
  return report;
}

// Everything below runs in the forked child of a threaded process: only async-signal-safe calls
// until execve. The step that failed and its error go to the parent through `report`.
[[noreturn]] void child_fail(int report, StartStep step) {
  const StartReport sent{step, errno};
  ssize_t ignored = ::write(report, &sent, sizeof sent);
  (void)ignored;
  ::_exit(127);
}

// Every descriptor above the standard three is closed at the exec (the report pipe is close on
// exec already) but the `kept` ones the request hands on, which are made to stay open across it:
// the program's connections, sockets and files are not the child's.
bool close_above_standard_at_exec(const int* kept = nullptr, std::size_t kept_count = 0) {
  for (std::size_t i = 0; i < kept_count; ++i) {
    if (::fcntl(kept[i], F_SETFD, 0) != 0) return false;
  }
  return release_descriptors_above_standard(true, kept, kept_count);
}

void default_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
}

[[noreturn]] void exec_candidates(int report, const std::vector<std::string>& candidates, char* const* argv,
                                  char* const* envp) {
  int first_error = ENOENT;
  for (const std::string& candidate : candidates) {
    ::execve(candidate.c_str(), argv, envp);
    // The first reason other than "not there" is the one reported, as the search would.
    if (errno != ENOENT && errno != ENOTDIR && first_error == ENOENT) first_error = errno;
  }
  errno = first_error;
  child_fail(report, kExec);
}

[[noreturn]] void run_child(pid_t parent, int report, int stdin_fd, const char* stdin_path, int stdout_fd,
                            int stderr_fd, const int* kept, std::size_t kept_count,
                            const std::vector<std::string>& candidates, char* const* argv, char* const* envp) {
  // Its own process group, so a kill reaches the helpers it starts as well; and ended with the
  // program: the kernel kills it when the thread that started it goes (a crash, a SIGKILL).
  if (::setpgid(0, 0) != 0) child_fail(report, kSetUp);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report, kSetUp);
  if (::getppid() != parent) ::_exit(127);
  default_signals();
  sigset_t empty;
  sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) child_fail(report, kSetUp);
  if (stdin_fd >= 0) {
    if (::dup2(stdin_fd, STDIN_FILENO) < 0) child_fail(report, kStandardStreams);
  } else {
    const int fd = ::open(stdin_path, O_RDONLY);
    if (fd < 0) child_fail(report, kStandardInput);
    if (fd != STDIN_FILENO) {
      if (::dup2(fd, STDIN_FILENO) < 0) child_fail(report, kStandardStreams);
      ::close(fd);
    }
  }
  if (::dup2(stdout_fd, STDOUT_FILENO) < 0 || ::dup2(stderr_fd, STDERR_FILENO) < 0) {
    child_fail(report, kStandardStreams);
  }
  if (!close_above_standard_at_exec(kept, kept_count)) child_fail(report, kSetUp);
  exec_candidates(report, candidates, argv, envp);
}

pid_t spawn(const CliProcessRequest& request, int stdin_fd, int stdout_fd, int stderr_fd) {
  const std::string stdin_path = request.input_file ? request.input_file->string() : "/dev/null";
  std::vector<std::string> argv_texts;
  argv_texts.push_back(request.program);
  for (const std::string& a : request.arguments) argv_texts.push_back(a);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<std::string> env_texts = child_environment(request.environment);
  std::vector<char*> envp = pointers(env_texts);
  const std::vector<std::string> candidates = program_candidates(request.program, "");
  std::vector<int> kept;
  for (const int fd : request.inherited_descriptors) {
    if (fd <= 2 || ::fcntl(fd, F_GETFD) < 0) {
      throw ProcessError(ProcessFailure::start,
                         "Failed to start process '" + request.program + "': descriptor " + std::to_string(fd) +
                             " cannot be handed to it",
                         EBADF);
    }
    kept.push_back(fd);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());

  Fd report_r, report_w;
  make_pipe(report_r, report_w);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw failed(ProcessFailure::start, "Failed to start process '" + request.program + "': ", errno);
  if (pid == 0) {
    run_child(parent, report_w.get(), stdin_fd, stdin_path.c_str(), stdout_fd, stderr_fd, kept.data(), kept.size(),
              candidates, argv.data(), envp.data());
  }
  // Set from this side too, so the group exists before any kill of it.
  (void)::setpgid(pid, pid);
  report_w.reset();
  if (const std::optional<StartReport> report = read_start_report(report_r.get())) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw ProcessError(ProcessFailure::start,
                       "Failed to start process '" + request.program + "': " + start_cause(*report, stdin_path),
                       report->error);
  }
  return pid;
}

}  // namespace

CliProcessOutput run_cli_process(const CliProcessRequest& request) {
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (request.stdout_descriptor < 0) make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  const bool streamed = !request.input && !request.input_file && request.input_source;
  if (request.input || streamed) make_pipe(in_r, in_w);

  SigpipeGuard sigpipe;  // a write to a child that has gone fails instead of raising SIGPIPE
  Child child(spawn(request, in_r.get(), out_w.open() ? out_w.get() : request.stdout_descriptor, err_w.get()));
  const GroupGuard guard(child.pid());
  out_w.reset();
  err_w.reset();
  in_r.reset();
  // A blocking write to a child that reads nothing would hang the run.
  if (in_w.open()) {
    const int flags = ::fcntl(in_w.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in_w.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      throw failed(ProcessFailure::input, "Failed to write to process stdin: ", errno);
    }
  }
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));

  std::string stdout_raw;
  std::string stderr_text;
  LineStream out_lines, err_lines;
  const auto on_err_line = [&](std::string_view raw) {
    std::string line = redact_secrets(lossy_utf8(raw));
    if (request.on_line) request.on_line(std::string(trim_ascii(line)));
    stderr_text += line;
  };
  const auto on_out_line = [&](std::string_view raw) {
    if (request.on_line) request.on_line(std::string(trim_ascii(redact_secrets(lossy_utf8(raw)))));
  };
  std::size_t input_written = 0;
  std::string source_chunk;
  const std::string& input = request.input ? *request.input : source_chunk;
  // The next bytes of a streamed input once the last are written; none left closes the pipe.
  const auto refill_input = [&] {
    while (streamed && input_written >= source_chunk.size()) {
      source_chunk.clear();
      input_written = 0;
      if (!request.input_source(source_chunk)) break;
    }
  };
  refill_input();
  if (in_w.open() && input.empty()) in_w.reset();

  char buffer[kReadChunk];
  auto next_tick = std::chrono::steady_clock::now() + kCallerTick;
  while (true) {
    pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
    if (out_r.open()) { out_i = static_cast<int>(n); fds[n++] = {out_r.get(), POLLIN, 0}; }
    if (err_r.open()) { err_i = static_cast<int>(n); fds[n++] = {err_r.get(), POLLIN, 0}; }
    if (in_w.open()) { in_i = static_cast<int>(n); fds[n++] = {in_w.get(), POLLOUT, 0}; }
    if (pidfd.open() && !child.reaped()) { pid_i = static_cast<int>(n); fds[n++] = {pidfd.get(), POLLIN, 0}; }
    auto timeout = kTick;
    if (request.on_tick) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - std::chrono::steady_clock::now());
      timeout = std::max(std::chrono::milliseconds(0), std::min(timeout, left));
    }
    if (request.deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*request.deadline -
                                                                             std::chrono::steady_clock::now());
      timeout = std::max(std::chrono::milliseconds(0), std::min(timeout, left + std::chrono::milliseconds(1)));
    }
    const int ready = ::poll(fds, n, static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR) throw failed(ProcessFailure::wait, "Failed to wait for process: ", errno);
    if (ready > 0) {
      const auto drain = [&](Fd& fd, int index, LineStream& lines, auto& on_line, std::string* raw_copy) {
        if (index < 0 || (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0) {
          const std::string_view bytes(buffer, static_cast<std::size_t>(got));
          if (raw_copy) raw_copy->append(bytes);
          lines.feed(bytes, on_line);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          lines.finish(on_line);
          fd.reset();
        }
      };
      auto out_callback = [&](std::string_view line) {
        if (request.stdout_lines_to_callback) on_out_line(line);
      };
      drain(out_r, out_i, out_lines, out_callback, &stdout_raw);
      drain(err_r, err_i, err_lines, on_err_line, nullptr);
      if (in_i >= 0 && fds[in_i].revents != 0) {
        const ssize_t put = ::write(in_w.get(), input.data() + input_written, input.size() - input_written);
        if (put < 0 && errno == EPIPE) {
          // The child closed its input (it may have exited): what it says and its exit code
          // are still read to the end, they tell why.
          in_w.reset();
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
          const int e = errno;
          child.kill_and_reap();
          throw failed(ProcessFailure::input, "Failed to write to process stdin: ", e);
        }
        if (put > 0) input_written += static_cast<std::size_t>(put);
        if (in_w.open()) refill_input();
        if (in_w.open() && input_written >= input.size()) in_w.reset();
      }
    }
    if (request.cancelled && request.cancelled()) {
      if (request.before_cancel_kill && !child.reaped()) {
        child.stop_group();
        try {
          request.before_cancel_kill(static_cast<int>(child.pid()));
        } catch (...) {
        }
      }
      child.kill_and_reap(out_r.open() || err_r.open());
      throw ProcessError(ProcessFailure::cancelled, "Process cancelled");
    }
    if (request.on_tick && !child.reaped() && std::chrono::steady_clock::now() >= next_tick) {
      request.on_tick();
      next_tick = std::chrono::steady_clock::now() + kCallerTick;
    }
    if (request.deadline && std::chrono::steady_clock::now() >= *request.deadline) {
      child.kill_and_reap(out_r.open() || err_r.open());
      throw ProcessError(ProcessFailure::timed_out, "Process timed out");
    }
    if (!child.reaped() && (!pidfd.open() || (pid_i >= 0 && fds[pid_i].revents != 0) || ready == 0)) {
      child.try_reap(false);
    }
    if (child.reaped() && !out_r.open() && !err_r.open()) break;
    if (child.reaped() && in_w.open()) in_w.reset();
  }
  return CliProcessOutput{lossy_utf8(stdout_raw), std::move(stderr_text), child.exit_code()};
}

void start_detached_process(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv_texts;
  argv_texts.push_back(program);
  for (const std::string& a : arguments) argv_texts.push_back(a);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<std::string> env_texts = child_environment({});
  std::vector<char*> envp = pointers(env_texts);
  const std::vector<std::string> candidates = program_candidates(program, "");
  const std::string start_failed = "Failed to start process '" + program + "': ";

  Fd report_r, report_w;
  make_pipe(report_r, report_w);
  const pid_t pid = ::fork();
  if (pid < 0) throw failed(ProcessFailure::start, start_failed, errno);
  if (pid == 0) {
    // A session of its own, then a second child that the first leaves at once: the program
    // ends up adopted by init, with no terminal and out of our process group.
    const int report = report_w.get();
    if (::setsid() < 0) child_fail(report, kSetUp);
    const pid_t grandchild = ::_Fork();
    if (grandchild < 0) child_fail(report, kSetUp);
    if (grandchild > 0) ::_exit(0);
    default_signals();
    sigset_t empty;
    sigemptyset(&empty);
    if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) child_fail(report, kSetUp);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) child_fail(report, kStandardStreams);
    for (int fd = 0; fd <= 2; ++fd) {
      if (null_fd != fd && ::dup2(null_fd, fd) < 0) child_fail(report, kStandardStreams);
    }
    if (null_fd > 2) ::close(null_fd);
    if (!close_above_standard_at_exec()) child_fail(report, kSetUp);
    exec_candidates(report, candidates, argv.data(), envp.data());
  }
  report_w.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (const std::optional<StartReport> report = read_start_report(report_r.get())) {
    throw ProcessError(ProcessFailure::start, start_failed + start_cause(*report, "/dev/null"), report->error);
  }
}

// Each /proc/<pid>/stat reads "pid (comm) state ppid pgrp ...", comm may hold any byte; one
// whose process ended meanwhile fails to open or read and is skipped.
std::vector<ProcessGroupMember> process_group_members(int group) {
  std::vector<ProcessGroupMember> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (*name < '1' || *name > '9') continue;
    const std::string path = std::string("/proc/") + name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char* close_paren = std::strrchr(buf, ')');
    if (close_paren == nullptr) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp != group) continue;
    out.push_back({static_cast<int>(std::strtol(name, nullptr, 10)), state});
  }
  ::closedir(dir);
  return out;
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view program) {
  if (program.empty() || program.find('\0') != std::string_view::npos) return std::nullopt;
  for (const std::string& candidate : program_candidates(program, "./")) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return std::filesystem::path(candidate);
    }
  }
  return std::nullopt;
}

}  // namespace qv
