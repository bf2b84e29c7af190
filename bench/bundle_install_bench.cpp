// A tool bundle unpacked and installed (extract_archive of the tgz into an extraction folder,
// then install_bundle into tools/{family}-{major}) beside `tar -xzf` of the same file, in the
// same run, rounds interleaved. The outputs are removed between runs, outside the timings.
//
// usage: bundle_install_bench [--dir DIR] [TGZ_MB=500] [ROUNDS=3]
//        (the bundle lives in DIR, by default a fresh folder under the temporary folder, and is
//        removed at the end)

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "providers/delivery/artifact_install.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using qv::bench::load_average;
using qv::bench::median;

// A bundle shaped like a tool release: one versioned folder with programs and libraries of a few
// MiB each and a tree of small files. The bytes are drawn from 16 letters, so gzip halves them
// about as it does machine code; files are added until the archive reaches `tgz_mb`.
std::size_t write_bundle(const fs::path& path, std::size_t tgz_mb, std::size_t& files) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  std::uint64_t x = 88172645463325252ull;
  auto add = [&](const std::string& name, std::size_t size, unsigned mode) {
    std::string body(size, '\0');
    for (char& c : body) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>('a' + (x & 15));
    }
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, mode);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_write_header(a, e);
    archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
    ++files;
  };
  std::size_t unpacked = 0;
  add("tools-1.0/bin0", 4 << 20, 0755);
  unpacked += 4 << 20;
  for (std::size_t i = 1; fs::file_size(path) < tgz_mb << 20; ++i) {
    if (i % 4 == 0) {
      for (int j = 0; j < 64; ++j) add("tools-1.0/share/" + std::to_string(i) + "/f" + std::to_string(j), 16 << 10, 0644);
      unpacked += 64 * (16 << 10);
    } else {
      add("tools-1.0/lib/lib" + std::to_string(i) + ".so", 6 << 20, 0755);
      unpacked += 6 << 20;
    }
  }
  archive_write_close(a);
  archive_write_free(a);
  return unpacked;
}

}  // namespace

int main(int argc, char** argv) {
  const qv::bench::BenchArgs args = qv::bench::parse_bench_args(argc, argv);
  const std::vector<std::string>& rest = args.rest;
  const std::optional<fs::path>& dir_arg = args.dir;
  const std::size_t tgz_mb = rest.size() > 0 ? std::stoul(rest[0]) : 500;
  const int rounds = rest.size() > 1 ? std::stoi(rest[1]) : 3;
  const fs::path dir = dir_arg ? *dir_arg : qv::bench::fresh_dir("qv-install-bench");
  fs::create_directories(dir);
  const fs::path tgz = dir / "bundle.tgz";
  std::size_t files = 0;
  const std::size_t unpacked = write_bundle(tgz, tgz_mb, files);
  std::printf("bundle %.0f MiB tgz, %.0f MiB in %zu files unpacked, %d rounds, load before %s\n",
              static_cast<double>(fs::file_size(tgz)) / (1 << 20), static_cast<double>(unpacked) / (1 << 20), files,
              rounds, load_average().c_str());

  const fs::path extracted = dir / "extracted";
  const fs::path install = dir / "data" / "tools" / "bench-1";
  const fs::path tar_out = dir / "tar-out";
  std::vector<double> ours, tar;
  for (int i = 0; i < rounds; ++i) {
    for (int side = 0; side < 2; ++side) {
      const bool our_turn = (side == 0) == (i % 2 == 0);
      const auto start = Clock::now();
      if (our_turn) {
        fs::create_directories(extracted);
        try {
          qv::delivery::extract_archive(tgz, extracted, qv::delivery::ArchiveFormat::Tgz, qv::ErrorCode::BACKUP_001);
          qv::delivery::install_bundle(install, extracted, {"bin0"}, qv::ErrorCode::BACKUP_010);
        } catch (const qv::AppError& e) {
          std::fprintf(stderr, "%s\n", e.message().c_str());
          return 1;
        }
        ours.push_back(qv::bench::ms_since(start));
        fs::remove_all(extracted);
        fs::remove_all(dir / "data");
      } else {
        fs::create_directories(tar_out);
        if (!qv::bench::run_program({"tar", "-xzf", tgz.string(), "-C", tar_out.string()})) {
          std::fprintf(stderr, "tar failed\n");
          return 1;
        }
        tar.push_back(qv::bench::ms_since(start));
        fs::remove_all(tar_out);
      }
    }
    std::printf("round %d: ours %.0f ms, tar -xzf %.0f ms, load %s\n", i + 1, ours.back(), tar.back(),
                load_average().c_str());
  }
  std::printf("extract+install: ours median %.0f ms | tar -xzf median %.0f ms | ratio %.3f\n", median(ours),
              median(tar), median(ours) / median(tar));
  std::printf("load after %s\n", load_average().c_str());
  fs::remove(tgz);
  if (!dir_arg) fs::remove_all(dir);
  return 0;
}
