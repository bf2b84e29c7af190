#pragma once
// One release brought onto the disk: downloaded into a private download folder while its
// SHA-256 is computed, checked, unpacked and installed, with a progress record at each step
// ("downloading" 0-70, "extracting" 75, "installing" 90). What was installed before stays until
// the new install is complete; a failed or cancelled one leaves it as it was.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/delivery/artifact_install.hpp"
#include "providers/delivery/tool_manifest.hpp"
#include "runtime/cancel_signal.hpp"
#include "support/errors/errors.hpp"

namespace qv::delivery {

// Where the bundle comes from and how it is checked.
struct ReleaseSource {
  std::string url;
  ArchiveFormat format = ArchiveFormat::Tgz;
  std::uint64_t max_bytes = kMaxBundleBytes;
  std::string label;                                // names the bundle in the digest's error
  std::string archive_name = "archive";             // its file in the download folder
  std::string_view folder_prefix = kToolsDownloadPrefix;
};

// Where the unpacked bundle goes.
struct ReleaseTarget {
  enum class Layout : std::uint8_t {
    Bundle,    // the whole bundle becomes the folder `path`; every name is a file of its top level
    Programs,  // each name found anywhere in the bundle is put in the folder `path` (mode 0755)
  };
  std::filesystem::path path;
  Layout layout = Layout::Bundle;
  std::string none_found;  // Programs: the error when the bundle holds none of the names
};

// The codes and texts of one kind of download.
struct ReleaseSteps {
  ErrorCode code = ErrorCode::BACKUP_010;
  ErrorCode unpack_code = ErrorCode::BACKUP_010;  // failures while unpacking
  std::string extracting = "Extracting archive...";
  std::string installing = "Installing tools...";
  // The records after the download carry the length the answer declared (none when it declared
  // none) rather than the bytes received.
  bool declared_total = false;
};

struct InstalledRelease {
  std::size_t files = 0;
  std::uint64_t bytes = 0;                   // received
  std::optional<std::uint64_t> bytes_total;  // as the records after the download carry it
};

// Throws AppError(steps.code or steps.unpack_code, ...), or DownloadCancelled when `cancel`
// fires during the download; the caller words the cancel and sends the "done" record.
InstalledRelease install_release(const ReleaseSource& source, const std::string& sha256,
                                 const ReleaseTarget& target, const std::vector<std::string>& names,
                                 const ReleaseSteps& steps, const DownloadProgressHandler& progress,
                                 const CancelSignal* cancel);

}  // namespace qv::delivery
