// Our Redis client against redis-cli on the test servers: loading keys with pipelined SETs
// (redis-cli --pipe with the same protocol stream) and walking them with SCAN at the server's
// default COUNT (redis-cli --scan), plain and over TLS. Database 13 of each server belongs to
// this benchmark and is emptied before and after.
//
//   redis_client_bench [keys]      (default 1000000)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "bench_support.hpp"
#include "providers/database/redis/redis_client.hpp"
#include "providers/database/redis/resp.hpp"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

// Loads the same keys and then walks them, once through our client and once through redis-cli, for
// the plain server and, when configured, the TLS one. main describes each server as a Target and
// runs the steps in a fixed order: our load, a flush, redis-cli's load, then both walks over the
// keys that second load left. Each helper returns wall seconds, which main prints side by side
// with their ratio.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Covers this process and not the redis-cli children. The peak never falls, so each printed figure
// includes all the steps before it.
long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// url and cli must lead to the same database; otherwise our flush would not empty the one
// redis-cli loads, and the two walks would count different keys.
struct Target {
  std::string name;
  std::string url;
  std::string cli;  // redis-cli arguments reaching the same server and database
  std::optional<std::string> ca_file;
};

std::unique_ptr<redis::RedisConnection> open(const Target& t) {
  redis::RedisSettings s = redis::parse_redis_url(t.url);
  if (t.ca_file) {
    std::ifstream in(*t.ca_file);
    s.ca_pem = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return redis::RedisConnection::open(s);
}

// Shared by both loaders so that they send identical commands; 42 gives bench:key:42.
std::string key_of(std::size_t i) { return "bench:key:" + std::to_string(i); }

void flush(redis::RedisConnection& c) { c.command({"FLUSHDB"}, Clock::now() + std::chrono::seconds(120)); }

// Sends the SETs in chunks and reads a chunk's replies before sending the next, which bounds the
// buffer whatever n is: 25,000 keys go as 10,000, 10,000 and 5,000. Encoding is part of the
// measured time.
double load_ours(redis::RedisConnection& c, std::size_t n) {
  const auto start = Clock::now();
  constexpr std::size_t kChunk = 10000;
  std::string out;
  for (std::size_t i = 0; i < n; i += kChunk) {
    out.clear();
    const std::size_t end = std::min(n, i + kChunk);
    for (std::size_t j = i; j < end; ++j) redis::encode_command_views({"SET", key_of(j), "value"}, out);
    // end - i is the number of replies to wait for and must equal the number of commands encoded
    // above, or replies would be left over for the next command. The deadline is renewed for each
    // chunk.
    c.exchange(out, end - i, [](redis::RespValue&&) {}, Clock::now() + std::chrono::seconds(120));
  }
  return seconds_since(start);
}

// The protocol stream is written before the clock starts, so the time covers starting redis-cli,
// reading the file and the transfer. A failed run is reported on stderr, but its time is still
// returned.
double load_cli(const Target& t, std::size_t n, const std::string& file) {
  {
    // The block closes the file, which flushes its last buffered bytes before redis-cli reads it.
    std::ofstream f(file, std::ios::binary);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out.clear();
      redis::encode_command_views({"SET", key_of(i), "value"}, out);
      f << out;
    }
  }
  const auto start = Clock::now();
  const std::string cmd = "redis-cli " + t.cli + " --pipe < " + file + " > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::cerr << "redis-cli --pipe failed\n";
  return seconds_since(start);
}

// Cursor 0 both starts a walk and marks its end, so the test comes after the call. A page may be
// empty while the cursor is not 0, and SCAN may repeat a key, so this counts keys returned, not
// distinct ones.
std::pair<double, std::size_t> scan_ours(redis::RedisConnection& c) {
  const auto start = Clock::now();
  std::size_t keys = 0;
  std::string cursor = "0";
  do {
    redis::RespValue r = c.command({"SCAN", cursor}, Clock::now() + std::chrono::seconds(60));
    // An unexpected reply ends the walk early, which shows as a low key count in the table.
    if (r.type != redis::RespType::Array || r.items.size() != 2) break;
    cursor = r.items[0].text;
    keys += r.items[1].items.size();
  } while (cursor != "0");
  return {seconds_since(start), keys};
}

// redis-cli prints one key per line, so the line count is the key count. If the pipe can't be
// opened or gives no number, the count is 0.
std::pair<double, std::size_t> scan_cli(const Target& t) {
  const auto start = Clock::now();
  const std::string cmd = "redis-cli " + t.cli + " --scan | wc -l";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::size_t keys = 0;
  if (p != nullptr) {
    if (std::fscanf(p, "%zu", &keys) != 1) keys = 0;
    ::pclose(p);
  }
  return {seconds_since(start), keys};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
  auto host = bench::server_var("QV_TEST_REDIS_HOST");
  auto port = bench::server_var("QV_TEST_REDIS_PORT");
  auto tls_port = bench::server_var("QV_TEST_REDIS_TLS_PORT");
  auto password = bench::server_var("QV_TEST_REDIS_PASSWORD");
  auto ca = bench::server_var("QV_TEST_REDIS_CA");
  // Missing settings end the run with status 0, so a machine without the server does not count as
  // a failure.
  if (!host || !port || !password) {
    std::cerr << "Redis test server not running (QV_TEST_REDIS_* unset)\n";
    return 0;
  }
  // The -n 13 here and the /13 in the URLs must change together.
  const std::string auth = " --no-auth-warning -a " + *password + " -n 13 -h " + *host;
  std::vector<Target> targets{{"plain", "redis://:" + *password + "@" + *host + ":" + *port + "/13", auth + " -p " + *port, {}}};
  if (tls_port && ca) {
    targets.push_back({"tls", "rediss://:" + *password + "@" + *host + ":" + *tls_port + "/13",
                       auth + " -p " + *tls_port + " --tls --cacert " + *ca, *ca});
  }
  const std::string file = (bench::fresh_dir("qv-redis-bench") / "set.resp").string();
  std::printf("%-6s %-26s %10s %10s %8s %10s\n", "server", "step", "ours s", "cli s", "ratio", "rss MB");
  for (const auto& t : targets) {
    auto conn = open(t);
    flush(*conn);
    const double ours_load = load_ours(*conn, n);
    // Without this flush redis-cli would overwrite our keys instead of filling an empty database
    // as we did.
    flush(*conn);
    const double cli_load = load_cli(t, n, file);
    const long rss_after_load = max_rss_kb();
    // The ratio is ours over redis-cli's: 2.0 s against 2.5 s prints 0.80, so below 1 our client
    // is the faster.
    std::printf("%-6s %-26s %10.2f %10.2f %8.2f %10.1f\n", t.name.c_str(), "load (pipelined SET)", ours_load, cli_load,
                ours_load / cli_load, static_cast<double>(rss_after_load) / 1024);
    auto [ours_scan, ours_keys] = scan_ours(*conn);
    auto [cli_scan, cli_keys] = scan_cli(t);
    std::printf("%-6s %-26s %10.2f %10.2f %8.2f %10.1f   keys %zu / %zu\n", t.name.c_str(), "walk (SCAN, default COUNT)",
                ours_scan, cli_scan, ours_scan / cli_scan, static_cast<double>(max_rss_kb()) / 1024, ours_keys, cli_keys);
    flush(*conn);
  }
  std::remove(file.c_str());
  return 0;
}
