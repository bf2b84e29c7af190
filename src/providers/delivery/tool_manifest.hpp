#pragma once
// The signed catalogue of downloadable bundles: "manifest.json" and its detached Ed25519
// signature "manifest.json.sig" under one base URL, checked strictly before anything in it is
// read, and kept for up to 299 s by the client that fetched it.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "support/errors/errors.hpp"

namespace qv::delivery {

enum class ArchiveFormat : std::uint8_t { Zip, Tgz };

struct ToolRelease {
  std::string url;
  std::string sha256;
  double size_mb = 0;
  ArchiveFormat format = ArchiveFormat::Tgz;
  std::vector<std::string> binaries;
};

struct ToolManifest {
  std::uint32_t schema_version = 0;
  // name -> major (decimal text) -> platform key -> release
  std::map<std::string, std::map<std::string, std::map<std::string, ToolRelease>>> tools;
};

inline constexpr std::string_view kPlatformKey = "linux-x86_64";
// The manifest is a small catalogue; a body beyond this is refused.
inline constexpr std::uint64_t kMaxManifestBytes = 16u << 20;

// Reads a manifest body; throws JsonReadError with the reader's message (line and column).
ToolManifest parse_tool_manifest(std::string_view body);

// True when `signature` (64 bytes) verifies over `message` with `key` (32 bytes), strictly:
// canonical S, no small-order R or key, no cofactor.
bool verify_manifest_signature(std::string_view message, std::string_view signature,
                               const std::array<unsigned char, 32>& key);

std::optional<ToolRelease> find_release(const ToolManifest& manifest, std::string_view name,
                                        std::uint32_t major);

class ToolManifestClient {
 public:
  // Throws AppError(code, "Invalid CLI-tools public key") when the key is not a curve point.
  ToolManifestClient(std::string base_url, const std::array<unsigned char, 32>& key,
                     ErrorCode code);

  // The verified manifest, from the cache when it is at most 299 whole seconds old. A fired
  // `cancel` stops the fetch; the caller words that.
  ToolManifest fetch_manifest(const CancelSignal* cancel = nullptr);

  // For tests: the clock the cache reads.
  void set_clock_for_testing(std::chrono::steady_clock::time_point (*now)()) { now_ = now; }

 private:
  std::string fetch_manifest_file(std::string_view name, const CancelSignal* cancel) const;
  AppError error(std::string message) const { return make_app_error(code_, std::move(message)); }

  std::string base_url_;
  std::array<unsigned char, 32> key_;
  ErrorCode code_;
  std::chrono::steady_clock::time_point (*now_)() = &std::chrono::steady_clock::now;
  mutable std::shared_mutex mutex_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, ToolManifest>> cache_;
};

// A 32-byte key from 64 hexadecimal digits, or none.
std::optional<std::array<unsigned char, 32>> key_from_hex(std::string_view hex);

}  // namespace qv::delivery
