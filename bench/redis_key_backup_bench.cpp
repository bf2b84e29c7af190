// The Redis key-level backup (backups_start through the real qv-ipc process) of 1,000,000 small
// keys against `redis-cli --rdb` of the same database, in the same run: interleaved rounds (the
// side that goes first alternates), the median of each and their ratio (the goal is at most 5),
// with the machine's load at each round. Then qv-ipc's peak resident memory (VmHWM of a fresh
// process) over a backup of the same number of keys with 16-byte values and with larger ones: it
// should follow the keys, not the values.
//
// The keys live in a private redis-server on a free loopback port, its directory under a fresh
// /tmp/backupbench-redis-* (stopped and removed at the end); one key in ten has a TTL. The server
// starts a snapshot for a replica at once (repl-diskless-sync-delay 0), not after its default
// five seconds' wait for more replicas.
// QV_BENCH_KEYS sets the keys (default 1,000,000), QV_BENCH_LARGE_VALUE the larger values' bytes
// (default 256).
//
// usage: redis_key_backup_bench [ROUNDS] (default 5)
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "runtime/process_runner.hpp"
#include "support/ipc_process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qv::Json;

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// A redis-server of our own, stopped with the object.
class PrivateRedis {
 public:
  explicit PrivateRedis(const fs::path& dir) : port_(free_port()) {
    std::vector<std::string> args{"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                  "--dir", dir.string(), "--logfile", (dir / "redis.log").string(), "--save", "",
                                  "--appendonly", "no", "--repl-diskless-sync-delay", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("redis-server does not start");
    }
    for (int i = 0; i < 100; ++i) {
      if (cli({"PING"}) == "PONG\n") return;
      std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("redis-server does not answer");
  }
  ~PrivateRedis() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  int port() const { return port_; }
  std::vector<std::string> cli_args() const { return {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)}; }

  // redis-cli's standard output; empty when it fails.
  std::string cli(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    qv::CliProcessRequest r;
    r.program = "redis-cli";
    r.arguments = {"-h", "127.0.0.1", "-p", std::to_string(port_)};
    r.arguments.insert(r.arguments.end(), args.begin(), args.end());
    r.input = std::move(input);
    try {
      const qv::CliProcessOutput out = qv::run_cli_process(r);
      return out.exit_code == 0 ? out.stdout_text : std::string();
    } catch (const std::exception&) {
      return {};
    }
  }

  // `keys` strings of `value_bytes` each, one in ten with a TTL of an hour, through --pipe.
  void fill(std::uint64_t keys, std::size_t value_bytes) const {
    static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint64_t seed = 0x9e3779b97f4a7c15ull;
    cli({"FLUSHALL"});
    auto bulk = [](std::string& out, const std::string& s) {
      out += "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
    };
    for (std::uint64_t from = 0; from < keys; from += 100000) {
      std::string stream;
      for (std::uint64_t i = from; i < std::min(keys, from + 100000); ++i) {
        const std::string key = "bench:key:" + std::to_string(i);
        // Letters that do not repeat, so that the dump's compression keeps their size.
        std::string value = std::to_string(i) + ":";
        while (value.size() < value_bytes) {
          seed ^= seed << 13;
          seed ^= seed >> 7;
          seed ^= seed << 17;
          value += kLetters[seed % 64];
        }
        const bool ttl = i % 10 == 0;
        stream += ttl ? "*5\r\n" : "*3\r\n";
        bulk(stream, "SET");
        bulk(stream, key);
        bulk(stream, value);
        if (ttl) {
          bulk(stream, "PX");
          bulk(stream, "3600000");
        }
      }
      if (cli({"--pipe"}, std::move(stream)).empty()) throw std::runtime_error("redis-cli --pipe failed");
    }
    const std::string size = cli({"DBSIZE"});
    if (std::strtoull(size.c_str(), nullptr, 10) != keys) throw std::runtime_error("DBSIZE answered " + size);
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

std::string connect(qv::test::IpcProcess& ipc, int port) {
  const Json form{{"name", "bench redis"},
                  {"type", "redis"},
                  {"config", {{"type", "redis"}, {"host", "127.0.0.1"}, {"port", port}}}};
  return ipc.ok("connections_create", {{"data", form}})["id"];
}

struct Run {
  double seconds = 0;
  std::uintmax_t bytes = 0;
};

Run key_backup(qv::test::IpcProcess& ipc, const std::string& connection, const fs::path& out, bool show = false) {
  const auto start = Clock::now();
  const Json result = ipc.ok("backups_start", {{"config", {{"connectionId", connection}, {"outputPath", out.string()},
                                                              {"redis", {{"databaseNumber", 0}}}}}},
                             1800s);
  Run r{std::chrono::duration<double>(Clock::now() - start).count(), 0};
  if (!result.value("success", false)) throw std::runtime_error("backups_start: " + result.dump().substr(0, 600));
  std::error_code ec;
  r.bytes = fs::file_size(out, ec);
  fs::remove(out, ec);
  if (show) std::printf("backups_start answered %s\n", result.dump().substr(0, 400).c_str());
  return r;
}

Run rdb(const PrivateRedis& redis, const fs::path& out, const fs::path& log) {
  std::vector<std::string> args = redis.cli_args();
  args.insert(args.end(), {"--rdb", out.string()});
  const auto start = Clock::now();
  const bool ok = qv::bench::run_program(args, log);
  Run r{std::chrono::duration<double>(Clock::now() - start).count(), 0};
  if (!ok) throw std::runtime_error("redis-cli --rdb failed; see " + log.string());
  std::error_code ec;
  r.bytes = fs::file_size(out, ec);
  fs::remove(out, ec);
  return r;
}

// qv-ipc's peak memory over one backup in a fresh process.
void memory_case(const PrivateRedis& redis, const fs::path& dir, std::uint64_t keys, std::size_t value_bytes) {
  redis.fill(keys, value_bytes);
  qv::test::IpcProcess ipc(dir / "data-memory", dir / "qv-ipc-memory.log");
  const std::string connection = connect(ipc, redis.port());
  const std::size_t before = ipc.peak_rss_kb();
  const Run r = key_backup(ipc, connection, dir / "memory.json");
  std::printf("  %ju keys of %zu-byte values: qv-ipc peak %.1f MiB (%.1f MiB before), %.2f s, file %ju bytes\n",
              static_cast<std::uintmax_t>(keys), value_bytes, ipc.peak_rss_kb() / 1024.0, before / 1024.0, r.seconds,
              r.bytes);
  std::fflush(stdout);
  ipc.finish();
  std::error_code ec;
  fs::remove_all(dir / "data-memory", ec);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* keys_text = std::getenv("QV_BENCH_KEYS");
  const std::uint64_t keys = keys_text != nullptr ? std::strtoull(keys_text, nullptr, 10) : 1000000;
  const char* large_text = std::getenv("QV_BENCH_LARGE_VALUE");
  const std::size_t large = large_text != nullptr ? std::strtoull(large_text, nullptr, 10) : 256;
  const qv::bench::ScratchDir scratch("backupbench-redis");
  const fs::path& dir = scratch.path();
  int status = 0;
  try {
    PrivateRedis redis(dir);
    redis.fill(keys, 16);
    qv::test::IpcProcess ipc(dir / "data", dir / "qv-ipc.log");
    const std::string connection = connect(ipc, redis.port());
    const fs::path ours = dir / "keys.json", theirs = dir / "dump.rdb", log = dir / "rdb.log";
    key_backup(ipc, connection, ours, true);
    rdb(redis, theirs, log);
    std::vector<double> a, b;
    Run x, y;
    for (int r = 0; r < rounds; ++r) {
      const std::string load_before = qv::bench::load_average();
      if (r % 2 == 0) {
        x = key_backup(ipc, connection, ours);
        y = rdb(redis, theirs, log);
      } else {
        y = rdb(redis, theirs, log);
        x = key_backup(ipc, connection, ours);
      }
      a.push_back(x.seconds);
      b.push_back(y.seconds);
      std::printf("round %d: key-level backup %.2f s, redis-cli --rdb %.2f s, ratio %.2f, load %s -> %s\n", r + 1,
                  x.seconds, y.seconds, x.seconds / y.seconds, load_before.c_str(), qv::bench::load_average().c_str());
      std::fflush(stdout);
    }
    const double am = qv::bench::median(a), bm = qv::bench::median(b);
    std::printf("%ju keys of 16 bytes, median of %d rounds: key-level backup %.2f s, redis-cli --rdb %.2f s, ratio "
                "%.2f (goal <= 5); files %ju and %ju bytes; qv-ipc peak memory %.1f MiB\n",
                static_cast<std::uintmax_t>(keys), rounds, am, bm, am / bm, x.bytes, y.bytes,
                ipc.peak_rss_kb() / 1024.0);
    std::fflush(stdout);
    ipc.finish();
    std::printf("memory over the values:\n");
    memory_case(redis, dir, keys, 16);
    memory_case(redis, dir, keys, large);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  return status;
}
