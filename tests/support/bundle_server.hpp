#pragma once
// Loopback server of signed manifests and bundles for the download tests: files served by path,
// a manifest signed with a key pair made for the test, and tar.gz / zip bundles built from entry
// lists (hostile ones too: climbing paths, links, FIFOs, devices).
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace qv::test {

// An Ed25519 key pair and detached signatures.
struct SigningKey {
  SigningKey();
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret_key{};
  std::string public_hex() const;
  std::string sign(const std::string& message) const;  // 64 raw bytes
};

struct BundleEntry {
  enum class Kind { File, Folder, Symlink, Hardlink, Fifo, Device };
  std::string path;
  Kind kind = Kind::File;
  std::string content;  // a file's bytes, a link's target
  unsigned mode = 0644;
  // A sparse file (tgz only): its full size and its data regions (offset, bytes) in order; the
  // rest is holes and `content` is unused.
  std::uint64_t sparse_size = 0;
  std::vector<std::pair<std::uint64_t, std::string>> regions;
};

// A gzip-compressed tar, or a zip (deflate).
std::string make_tgz(const std::vector<BundleEntry>& entries);
std::string make_zip(const std::vector<BundleEntry>& entries);
std::string sha256_hex(const std::string& bytes);
// Bytes that do not compress, so a bundle is as large as its content.
std::string incompressible(std::size_t n);

class BundleServer {
 public:
  struct File {
    std::string body;
    int status = 200;
    bool chunked = false;                            // no Content-Length
    std::size_t piece = 64 * 1024;                   // bytes per write
    std::chrono::milliseconds wait{0};               // before each piece but the first
    std::chrono::milliseconds stall_after_first{0};  // a pause after the first piece
    std::string location;                            // the Location of a 3xx answer
    std::uint64_t endless = 0;  // more than 0: a body of that many zero bytes, made as it is sent
  };

  BundleServer();
  ~BundleServer();
  BundleServer(const BundleServer&) = delete;
  BundleServer& operator=(const BundleServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  void put(const std::string& path, File file);
  void put(const std::string& path, std::string body) { put(path, File{std::move(body)}); }
  // "{dir}/manifest.json" and its signature by `key`.
  void put_manifest(const std::string& dir, const std::string& manifest, const SigningKey& key);
  std::size_t hits(const std::string& path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A manifest naming one release: tools[name][major]["linux-x86_64"].
std::string manifest_with(const std::string& name, std::uint32_t major, const std::string& url,
                          const std::string& sha256, const std::string& format,
                          const std::vector<std::string>& binaries);

}  // namespace qv::test
