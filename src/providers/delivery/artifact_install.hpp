#pragma once
// Bringing one release of a signed manifest onto the disk: the bundle downloaded with progress
// while its SHA-256 is computed, checked against the manifest, unpacked, and installed so that
// the install folder holds the complete old install or the complete new one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/delivery/tool_manifest.hpp"
#include "runtime/cancel_signal.hpp"
#include "support/errors/errors.hpp"

namespace qv::delivery {

struct DownloadProgress {
  std::string phase = "downloading";
  float percent = 0;
  std::optional<std::uint64_t> bytes_downloaded;
  std::optional<std::uint64_t> bytes_total;
  std::string message;
};

using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

// Thrown by download_artifact when its cancel signal fires; the caller words the error.
struct DownloadCancelled {};

struct DownloadTimeouts {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds total{300000};  // from the request to the end of the body
};

// Bounds of what a bundle may unpack to.
struct ExtractLimits {
  std::uint64_t max_total_bytes = 8ull << 30;
  std::uint64_t max_entries = 200000;
};

// Downloads `url` into `archive` (created or truncated), hashing on the way, and checks the
// digest against `expected_sha256`. Answers the bytes received. Throws AppError(code, ...) or
// DownloadCancelled.
std::uint64_t download_artifact(const std::string& url, const std::string& expected_sha256,
                                const std::filesystem::path& archive, const std::string& label,
                                ErrorCode code, const DownloadProgressHandler& on_progress,
                                const CancelSignal* cancel = nullptr,
                                const DownloadTimeouts& timeouts = {});

void verify_sha256(const std::string& computed, const std::string& expected,
                   const std::string& label, ErrorCode code);
std::string format_download_progress(std::uint64_t received, std::optional<std::uint64_t> total);
std::string format_byte_size(std::uint64_t n);

// Unpacks the archive into `destination` (which exists). An entry that would land outside it
// (an absolute path, "..", a path through a link), a link leaving it, a device, FIFO or socket
// entry, or more than the limits allow fails the whole extraction.
void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                     ArchiveFormat format, ErrorCode code, const ExtractLimits& limits = {});

// A name that may not stand for one entry of a folder: empty, ".", holding "/", "\\", ":" or
// "..".
bool unsafe_bundle_name(const std::string& name);

// A fresh private folder "{prefix}XXXXXX" in the system's temporary folder, removed with
// everything in it when the object goes.
class DownloadFolder {
 public:
  // Throws std::system_error when the folder cannot be made.
  explicit DownloadFolder(std::string_view prefix);
  ~DownloadFolder();
  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Installs the unpacked bundle in `extracted` as `install_dir`; answers names.size().
std::size_t install_bundle(const std::filesystem::path& install_dir,
                           const std::filesystem::path& extracted,
                           const std::vector<std::string>& names, ErrorCode code);

}  // namespace qv::delivery
