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
#include <utility>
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

inline DownloadProgress progress_record(std::string phase, float percent, std::uint64_t done,
                                        std::optional<std::uint64_t> total, std::string message) {
  DownloadProgress p;
  p.phase = std::move(phase);
  p.percent = percent;
  p.bytes_downloaded = done;
  p.bytes_total = total;
  p.message = std::move(message);
  return p;
}

// Thrown by download_artifact when its cancel signal fires; the caller words the error.
struct DownloadCancelled {};

struct DownloadTimeouts {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds total{300000};  // from the request to the end of the body
};

// The most a bundle body may bring when its release declares no size, and in any case.
inline constexpr std::uint64_t kMaxBundleBytes = 4ull << 30;
// The body bound of a release declaring `size_mb` megabytes: that size with a small margin, or
// kMaxBundleBytes when it declares none (zero, negative, not finite) or more.
std::uint64_t bundle_byte_bound(double size_mb);

// Bounds of what a bundle may unpack to; a sparse entry counts at its full size.
struct ExtractLimits {
  std::uint64_t max_total_bytes = 8ull << 30;
  std::uint64_t max_entries = 200000;
  // The links' bounds: how many, how long a target, and the whole work of checking where they
  // lead (each component looked up counts once per folder above it).
  std::size_t max_links = 10000;
  std::size_t max_link_target = 4095;
  std::uint64_t max_link_lookups = 2000000;
};

// Downloads `url` into `archive` (created or truncated), hashing on the way, and checks the
// digest against `expected_sha256`. A body declared or grown past `max_bytes` stops the download
// ("Download stream error: ..."). Answers the bytes received. Throws AppError(code, ...) or
// DownloadCancelled.
std::uint64_t download_artifact(const std::string& url, const std::string& expected_sha256,
                                const std::filesystem::path& archive, const std::string& label,
                                ErrorCode code, std::uint64_t max_bytes,
                                const DownloadProgressHandler& on_progress,
                                const CancelSignal* cancel = nullptr,
                                const DownloadTimeouts& timeouts = {});

void verify_sha256(const std::string& computed, const std::string& expected,
                   const std::string& label, ErrorCode code);
std::string format_download_progress(std::uint64_t received, std::optional<std::uint64_t> total);
std::string format_byte_size(std::uint64_t n);

// Unpacks the archive into `destination` (which exists). An entry that would land outside it
// (an absolute path, "..", a path through a link), a link any step of whose target leaves it
// (followed through the links unpacked before it, and checked again once all are there), a
// device, FIFO or socket entry, or more than the limits allow fails the whole extraction, and so
// does damage: data that does not match its CRC or its declared size, a gzip stream whose trailer
// is wrong. Files get their full size (holes stay holes) and lose group/other write and set-id
// bits. A fired `cancel` ends the work with DownloadCancelled.
void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                     ArchiveFormat format, ErrorCode code, const ExtractLimits& limits = {},
                     const CancelSignal* cancel = nullptr);

// A name that may not stand for one entry of a folder: empty, ".", holding "/", "\\", ":" or
// "..".
bool unsafe_bundle_name(const std::string& name);

// The mode an installed file gets from its archive mode: no group/other write, no set-id bits.
inline unsigned installed_mode(unsigned mode) { return mode & 0755u; }

// Copies the whole of `from_fd` into `to_fd` (both at offset 0, `to_fd` empty): the data regions
// only, so holes stay holes, and the size set to the source's. Throws std::system_error.
void copy_file_keeping_holes(int from_fd, int to_fd);

// The prefixes of the download folders below.
inline constexpr std::string_view kToolsDownloadPrefix = "qv-tools-";
inline constexpr std::string_view kDriverDownloadPrefix = "qv-driver-";

// A fresh private folder "{prefix}XXXXXX" in the system's temporary folder, removed with
// everything in it (whatever modes its folders hold) by remove() or when the object goes, and
// locked while it lives so that a settle of leftovers (below) never takes it. Making one first
// settles the leftovers of earlier runs.
class DownloadFolder {
 public:
  // Throws std::system_error when the folder cannot be made.
  explicit DownloadFolder(std::string_view prefix);
  ~DownloadFolder();
  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Removes the folder now; throws std::system_error naming what could not be removed.
  void remove();

 private:
  std::filesystem::path path_;
  int lock_fd_ = -1;
  bool removed_ = false;
};

// Settles what an install into `folder` (a tools or drivers folder) cut short by a crash left:
// a ".bak-" folder whose install folder is missing goes back in its place, and ".staging-" and
// ".bak-" entries older than this process and not in use are removed. Errors are ignored.
void settle_install_leftovers(const std::filesystem::path& folder);
// Removes the download folders (both prefixes) of this user in the system's temporary folder
// that are older than this process and not in use. Errors are ignored.
void settle_download_folders();

// Test builds only: called at each named point of a download and install ("downloading" after
// the first chunk is written, "extracting" after the first file is unpacked, "copying" after the
// first file is copied into the staging folder, "swapping" between the two renames, "installed"
// after them); a crash test pauses there. Not thread-safe against running installs.
using InstallPointHook = std::function<void(std::string_view point)>;
void set_install_point_hook_for_tests(InstallPointHook hook);

// Installs the unpacked bundle in `extracted` as `install_dir`; answers names.size(). The
// previous install waits in a ".bak-XXXXXX" folder of the parent under its own name while the new
// one is switched in, so a settle after a crash knows where it belongs.
std::size_t install_bundle(const std::filesystem::path& install_dir,
                           const std::filesystem::path& extracted,
                           const std::vector<std::string>& names, ErrorCode code);

}  // namespace qv::delivery
