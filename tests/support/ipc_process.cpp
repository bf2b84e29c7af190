/*
 * Spawns qv-ipc with pipes on its standard input and output and talks to it in JSON, one value a
 * line. Requests are written at once; output is read only when a caller asks for a line or an
 * answer. Each line handed out is also kept, so an answer that came early is still found later.
 * finish() marks the child as waited for, and the destructor then leaves it alone; otherwise the
 * destructor sees to its end.
 */
#include "support/ipc_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qv::test {

IpcProcess::IpcProcess(const std::filesystem::path& data_dir, const std::filesystem::path& errors,
                       std::optional<std::size_t> data_limit_bytes,
                       const std::vector<std::string>& extra_flags) {
  int in[2];
  int out[2];
  // Close-on-exec, so that a child spawned later holds no end of this child's pipes (its input
  // would never end); the child's own copies on 0 and 1 are made by dup2 and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<std::string> args;
  if (data_limit_bytes && !kMemoryLimitsWaived) {
    // prlimit sets the limit on itself and then becomes qv-ipc.
    args = {"/usr/bin/prlimit", "--data=" + std::to_string(*data_limit_bytes), "--"};
  }
  for (std::string a : {std::string(QV_IPC_BINARY), std::string("--data-dir"), data_dir.string(),
                        std::string("--no-reveal-fallback")}) {
    args.push_back(std::move(a));
  }
  for (const std::string& flag : extra_flags) args.push_back(flag);
  // argv points into the strings of args, so args must be complete by now and stay untouched until
  // the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent then gives up the child's ends; an open out[1] here would keep reads from ever
  // seeing the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The destructor does not run when the constructor throws, so the remaining ends are closed
  // here.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    pid_ = -1;
    throw std::runtime_error("posix_spawn failed");
  }
  to_ = in[1];
  from_ = out[0];
}

IpcProcess::~IpcProcess() {
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  if (pid_ > 0) {
    // A child that does not end with its input is stopped.
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(50000);
    // If the loop already reaped the child, waitpid gives -1 here and no signal is sent; 0 means
    // it still runs after 100 rounds of 50 ms, about 5 s.
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
}

void IpcProcess::send(const Json& request) { send_all({request}); }

void IpcProcess::send_all(const std::vector<Json>& requests) {
  std::string text;
  for (const Json& request : requests) text += request.dump() + "\n";
  std::size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::write(to_, text.data() + at, text.size() - at);
    // A write may take only part of the text, hence the loop. A failed one returns without a word;
    // the caller notices by the missing answer.
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> IpcProcess::line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines go out before the clock is looked at, so even a spent time-out yields them.
    // After a read of "a\nb" the first call gives a, while b waits for its line break or the end
    // of the output.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string text = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      lines.push_back(text);
      return text;
    }
    if (ended_) {
      if (buffer_.empty()) return std::nullopt;
      std::string text = std::move(buffer_);
      buffer_.clear();
      lines.push_back(text);
      return text;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(from_, chunk, sizeof chunk);
    if (n <= 0) {
      ended_ = true;
    } else {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
}

Json IpcProcess::answer(int id, std::chrono::milliseconds timeout) {
  for (const std::string& text : lines) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_object() && value.contains("id") && value["id"] == id) return value;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto text = line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
    Json value = Json::parse(*text, nullptr, false);
    if (value.is_object() && value.contains("id") && value["id"] == id) return value;
  }
  return nullptr;
}

Json IpcProcess::ok(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
  // Counts up first, so the first id is 1001, clear of the fixed 1 and 2 of connect_sqlite.
  const int id = ++next_id_;
  send({{"id", id}, {"cmd", cmd}, {"args", args}});
  Json a = answer(id, timeout);
  lines.clear();
  if (!a.is_object() || !a.contains("ok")) throw std::runtime_error(cmd + " failed: " + a.dump().substr(0, 600));
  return a["ok"];
}

std::string IpcProcess::connect_sqlite(const std::filesystem::path& file) {
  send({{"id", 1},
        {"cmd", "connections_create"},
        {"args",
         {{"data", {{"name", "s"}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", file.string()}}}}}}}});
  Json created = answer(1);
  if (!created.is_object() || !created.contains("ok")) return {};
  const std::string id = created["ok"]["id"];
  send({{"id", 2}, {"cmd", "connections_connect"}, {"args", {{"id", id}}}});
  Json connected = answer(2);
  return connected.is_object() && connected.contains("ok") ? id : std::string();
}

void IpcProcess::end_input() {
  if (to_ >= 0) ::close(to_);
  to_ = -1;
}

int IpcProcess::finish() {
  end_input();
  // Output is drained first, since a child blocked on a full pipe could not exit. The loop also
  // stops after 60 s without a line; the wait below has no limit.
  while (line()) {
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// kill with signal 0 also succeeds for a child that has ended but was not waited for; such a one
// has no VmRSS line, so the size check gives false.
bool IpcProcess::alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && status_kb("VmRSS:") > 0; }

std::size_t IpcProcess::status_kb(const char* key) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string name;
  std::size_t value = 0;
  for (std::string text; std::getline(in, text);) {
    if (text.rfind(key, 0) != 0) continue;
    // For "VmRSS:  1234 kB" the name takes the key and value becomes 1234.
    std::istringstream fields(text);
    fields >> name >> value;
    return value;
  }
  return 0;
}

std::size_t IpcProcess::rss_kb() const { return status_kb("VmRSS:"); }
std::size_t IpcProcess::peak_rss_kb() const { return status_kb("VmHWM:"); }

}  // namespace qv::test
