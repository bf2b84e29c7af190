// A tool bundle downloaded and verified from a loopback HTTP server (download_artifact: the body
// streamed to the archive file and hashed on the way, each chunk's progress written as its event
// payload), beside `curl -s URL | tee FILE |
// sha256sum` of the same file, in the same run, rounds interleaved. Each side runs as its own
// process; ours reports its peak resident memory, once for the big bundle and once for a 1 MiB
// one, so what grows with the body shows as the difference.
//
// usage: tool_download_bench [--dir DIR] [SIZE_MB=1024] [ROUNDS=3]
//        (the bundle lives in DIR, by default a fresh folder under the temporary folder, and is
//        removed at the end)

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "providers/delivery/artifact_install.hpp"
#include "services/backup_restore/tool_downloads.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using qv::bench::load_average;
using qv::bench::median;

// Writes `mb` MiB of bytes that do not compress and answers their SHA-256.
std::string write_bundle(const fs::path& path, std::size_t mb) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<std::uint64_t> block((1u << 20) / 8);
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i < mb; ++i) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    EVP_DigestUpdate(ctx, block.data(), 1 << 20);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex.push_back(kDigits[md[i] >> 4]);
    hex.push_back(kDigits[md[i] & 15]);
  }
  return hex;
}

// Runs the program and waits; answers the wall time in ms and the child's peak memory in KiB.
std::pair<double, long> run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const double ms = qv::bench::ms_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  return {ms, usage.ru_maxrss};
}

int child_download(const std::string& url, const std::string& sha, const std::string& out) {
  try {
    // Each record is written as its event payload, as the download command sends it.
    std::size_t sent = 0;
    qv::delivery::download_artifact(url, sha, out, "bench bundle", qv::ErrorCode::BACKUP_010,
                                    qv::delivery::kMaxBundleBytes, [&sent](const qv::delivery::DownloadProgress& p) {
                                      sent += qv::to_json(p).dump().size();
                                    });
    if (sent == 0) return 1;
  } catch (const qv::AppError& e) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child-download") return child_download(argv[2], argv[3], argv[4]);
  const qv::bench::BenchArgs args = qv::bench::parse_bench_args(argc, argv);
  const std::vector<std::string>& rest = args.rest;
  const std::optional<fs::path>& dir_arg = args.dir;
  const std::size_t mb = rest.size() > 0 ? std::stoul(rest[0]) : 1024;
  const int rounds = rest.size() > 1 ? std::stoi(rest[1]) : 3;
  const fs::path dir = dir_arg ? *dir_arg : qv::bench::fresh_dir("qv-download-bench");
  fs::create_directories(dir);
  const fs::path big = dir / "bundle.bin";
  const fs::path small = dir / "small.bin";
  const fs::path out = dir / "out.bin";
  const std::string big_sha = write_bundle(big, mb);
  const std::string small_sha = write_bundle(small, 1);

  // The server reads the files from disk piece by piece.
  httplib::Server server;
  for (const auto& [route, file] : {std::pair{"/bundle.bin", big}, std::pair{"/small.bin", small}}) {
    const std::string path = file.string();
    server.Get(route, [path](const httplib::Request&, httplib::Response& res) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const auto size = static_cast<std::size_t>(fs::file_size(path));
      auto buffer = std::make_shared<std::vector<char>>(1 << 20);
      res.set_content_provider(
          size, "application/octet-stream",
          [fd, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const ssize_t n = ::pread(fd, buffer->data(), std::min(length, buffer->size()),
                                      static_cast<off_t>(offset));
            return n > 0 && sink.write(buffer->data(), static_cast<std::size_t>(n));
          },
          [fd](bool) { ::close(fd); });
    });
  }
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string self = fs::canonical("/proc/self/exe").string();

  std::printf("bundle %zu MiB, %d rounds, load before %s\n", mb, rounds, load_average().c_str());
  const long small_rss = run({self, "--child-download", base + "/small.bin", small_sha, out.string()}).second;
  fs::remove(out);
  std::vector<double> ours, curl;
  long big_rss = 0;
  const std::string pipeline = "curl -s " + base + "/bundle.bin | tee " + out.string() + " | sha256sum >/dev/null";
  for (int i = 0; i < rounds; ++i) {
    for (int side = 0; side < 2; ++side) {
      const bool our_turn = (side == 0) == (i % 2 == 0);
      if (our_turn) {
        auto [ms, rss] = run({self, "--child-download", base + "/bundle.bin", big_sha, out.string()});
        ours.push_back(ms);
        big_rss = std::max(big_rss, rss);
      } else {
        curl.push_back(run({"sh", "-c", pipeline}).first);
      }
      fs::remove(out);
    }
    std::printf("round %d: ours %.0f ms, curl|tee|sha256sum %.0f ms, load %s\n", i + 1, ours.back(),
                curl.back(), load_average().c_str());
  }
  std::printf("download+verify %zu MiB: ours median %.0f ms (%.0f MiB/s) | curl|tee|sha256sum median %.0f ms "
              "(%.0f MiB/s) | ratio %.3f\n",
              mb, median(ours), static_cast<double>(mb) / median(ours) * 1000, median(curl),
              static_cast<double>(mb) / median(curl) * 1000, median(ours) / median(curl));
  std::printf("peak memory of our download: %.1f MiB for %zu MiB, %.1f MiB for 1 MiB (growth %.1f MiB)\n",
              static_cast<double>(big_rss) / 1024, mb, static_cast<double>(small_rss) / 1024,
              static_cast<double>(big_rss - small_rss) / 1024);
  std::printf("load after %s\n", load_average().c_str());
  server.stop();
  serving.join();
  fs::remove(big);
  fs::remove(small);
  if (!dir_arg) fs::remove_all(dir);
  return 0;
}
