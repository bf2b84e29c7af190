/*
 * Builds archives, hashes and signatures in memory, and serves registered answers over HTTP on the
 * loopback address from a background thread. Archives go through one libarchive writer that
 * collects its output in a string. Each request looks up its path under a lock, copies the entry
 * found and sends from that copy through content providers, which can slow, chunk or break off the
 * body. The mutex guards the file table and the hit counts, while an atomic flag ends waits and
 * transfers when the server is destroyed.
 */
#include "support/bundle_server.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

namespace qv::test {

SigningKey::SigningKey() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and several keys can be made in one process.
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  crypto_sign_keypair(public_key.data(), secret_key.data());
}

std::string SigningKey::public_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : public_key) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string SigningKey::sign(const std::string& message) const {
  std::string sig(64, '\0');
  // Ed25519 signatures have a fixed length of 64 bytes, so the length output is passed as null.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key.data());
  return sig;
}

namespace {

// libarchive's write callback: `self` is the string given to archive_write_open, and returning `n`
// reports the whole block as taken.
la_ssize_t append(struct archive*, void* self, const void* data, std::size_t n) {
  static_cast<std::string*>(self)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

std::string make_archive(const std::vector<BundleEntry>& entries, bool zip) {
  std::string out;
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // Without this the last block would be padded with zeros to the full block size, and those bytes
  // would count in the bundle's size and hash.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, &append, nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case BundleEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        if (e.sparse_size > 0) {
          archive_entry_set_size(entry, static_cast<la_int64_t>(e.sparse_size));
          // The sparse map is part of the entry's header, so the regions must be added before
          // archive_write_header.
          for (const auto& [offset, bytes] : e.regions) {
            archive_entry_sparse_add_entry(entry, static_cast<la_int64_t>(offset),
                                           static_cast<la_int64_t>(bytes.size()));
          }
        } else {
          archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        }
        break;
      case BundleEntry::Kind::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case BundleEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case BundleEntry::Kind::Hardlink:
        // A hard link is a regular file entry with a target; it gets no size and no data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case BundleEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case BundleEntry::Kind::Device:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == BundleEntry::Kind::File && e.sparse_size > 0) {
      // The writer takes the file's bytes from its start and skips what falls in a hole; the
      // holes after the last region need not be written.
      const std::string zeros(1 << 20, '\0');
      std::uint64_t at = 0;
      // `at` only moves forward, so regions must be ascending and must not overlap. A first region
      // at 1500000 is reached by writing 1048576 and then 451424 zeros.
      for (const auto& [offset, bytes] : e.regions) {
        while (at < offset) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), offset - at));
          archive_write_data(a, zeros.data(), n);
          at += n;
        }
        archive_write_data(a, bytes.data(), bytes.size());
        at += bytes.size();
      }
    } else if (e.kind == BundleEntry::Kind::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing pushes the remaining compressed bytes and the archive's trailer through `append`, so
  // `out` is complete only from here on.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

std::string make_tgz(const std::vector<BundleEntry>& entries) {
  return make_archive(entries, false);
}
std::string make_zip(const std::vector<BundleEntry>& entries) {
  return make_archive(entries, true);
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Sets `n` to 32 for SHA-256, which gives 64 hex digits.
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 15]);
  }
  return out;
}

// A xorshift generator with a fixed seed, keeping the low byte of each state: the same `n` gives
// the same bytes on each run, and a shorter result is a prefix of a longer one.
std::string incompressible(std::size_t n) {
  std::string out(n, '\0');
  // The seed must not be 0, because shifts and xors of 0 stay 0 and the output would compress very
  // well.
  std::uint64_t x = 88172645463325252ull;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

struct BundleServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::map<std::string, File> files;
  std::map<std::string, std::size_t> hits;
  std::atomic<bool> stopping{false};

  // Sleeps in 5 ms steps so that a long stall ends soon after `stopping` is set.
  void sleep_for(std::chrono::milliseconds d) const {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stopping && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

BundleServer::BundleServer() : impl_(std::make_unique<Impl>()) {
  // The handler keeps this raw pointer; it stays valid because the destructor joins the server
  // thread before Impl is freed.
  Impl* impl = impl_.get();
  impl->server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    File file;
    {
      std::lock_guard lock(impl->mutex);
      // Counted before the lookup, so requests answered with 404 count too.
      ++impl->hits[req.path];
      auto it = impl->files.find(req.path);
      if (it == impl->files.end()) {
        res.status = 404;
        return;
      }
      // Copied so that the lock is not held during a slow transfer and a later put does not change
      // an answer under way.
      file = it->second;
    }
    res.status = file.status;
    if (!file.location.empty()) res.set_header("Location", file.location);
    if (file.status < 200 || file.status > 299) return;
    // Takes precedence over `body`, and ignores `piece`, `wait` and `stall_after_first`.
    if (file.endless > 0) {
      const std::uint64_t total = file.endless;
      static const std::string zeros(256 * 1024, '\0');
      auto piece = [impl, total](std::uint64_t offset, httplib::DataSink& sink) {
        if (impl->stopping) return false;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), total - offset));
        if (!sink.write(zeros.data(), n)) return false;
        // `done` is tested first because it may be unset when the length was declared up front.
        if (offset + n >= total && sink.done) sink.done();
        return true;
      };
      if (file.chunked) {
        // The position sits behind a shared_ptr because the lambda's own captures are const, yet
        // it must advance from call to call.
        auto offset = std::make_shared<std::uint64_t>(0);
        res.set_chunked_content_provider(
            "application/octet-stream", [piece, offset, total](std::size_t, httplib::DataSink& sink) {
              const std::uint64_t at = *offset;
              *offset += std::min<std::uint64_t>(zeros.size(), total - at);
              return piece(at, sink);
            });
      } else {
        res.set_content_provider(total, "application/octet-stream",
                                 [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   return piece(offset, sink);
                                 });
      }
      return;
    }
    auto body = std::make_shared<std::string>(std::move(file.body));
    // Writes the piece at `offset`; its length, or none to drop the connection.
    auto write = [impl, body, file](std::size_t offset,
                                    httplib::DataSink& sink) -> std::optional<std::size_t> {
      // With a 200000-byte body and 65536-byte pieces the offsets are 0, 65536, 131072 and 196608.
      // The first goes out at once, the others wait, and only 65536 also gets the stall; the last
      // piece has 3392 bytes.
      if (offset > 0) impl->sleep_for(file.wait);
      if (offset > 0 && offset <= file.piece) impl->sleep_for(file.stall_after_first);
      // Checked after the sleeps, since stopping may be what ended them.
      if (impl->stopping) return std::nullopt;
      const std::size_t n = std::min(file.piece, body->size() - offset);
      if (n > 0 && !sink.write(body->data() + offset, n)) return std::nullopt;
      return n;
    };
    if (file.chunked) {
      auto offset = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider("application/octet-stream",
                                       [write, offset, body](std::size_t, httplib::DataSink& sink) {
                                         // An empty body yields a length of 0 rather than none, so
                                         // it still reaches done() and ends as a proper empty
                                         // answer.
                                         auto n = write(*offset, sink);
                                         if (!n) return false;
                                         *offset += *n;
                                         if (*offset >= body->size()) sink.done();
                                         return true;
                                       });
      return;
    }
    res.set_content_provider(body->size(), "application/octet-stream",
                             [write](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return write(offset, sink).has_value();
                             });
  });
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  // The port is bound before the thread starts, and the constructor returns only once the server
  // runs, so clients can connect at once.
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

BundleServer::~BundleServer() {
  // Set before stop() so that handlers leave their waits and transfers; otherwise the join could
  // last as long as a stall.
  impl_->stopping = true;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string BundleServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Replaces an earlier answer for the path but keeps its hit count.
void BundleServer::put(const std::string& path, File file) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[path] = std::move(file);
}

void BundleServer::put_manifest(const std::string& dir, const std::string& manifest,
                                const SigningKey& key) {
  put(dir + "/manifest.json", manifest);
  // Signs the very string that is served; any change to the manifest's bytes needs a new
  // signature.
  put(dir + "/manifest.json.sig", key.sign(manifest));
}

std::size_t BundleServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

// `sha256` is written as given, not checked against a bundle, and `sizeMb` is fixed. A major of 16
// becomes the key "16".
std::string manifest_with(const std::string& name, std::uint32_t major, const std::string& url,
                          const std::string& sha256, const std::string& format,
                          const std::vector<std::string>& binaries) {
  Json release = {{"url", url},
                  {"sha256", sha256},
                  {"sizeMb", 1.5},
                  {"format", format},
                  {"binaries", binaries}};
  Json m = {{"schemaVersion", 1},
            {"tools", {{name, {{std::to_string(major), {{"linux-x86_64", release}}}}}}}};
  return m.dump(2);
}

}  // namespace qv::test
