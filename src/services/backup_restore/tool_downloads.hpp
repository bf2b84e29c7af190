#pragma once
// Downloads of the engines' command-line tools: from the signed manifest of the tool family
// (a whole bundle into tools/{databaseType}-{major}) or, for MongoDB, the vendor's fixed release
// (mongodump and mongorestore copied into tools). Each call reads the manifest anew; a finished
// download empties the tool lookup cache. One download per family and major at a time; the
// running ones are cancelled when the program exits.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "providers/delivery/artifact_install.hpp"
#include "providers/delivery/download_registry.hpp"
#include "runtime/cancel_signal.hpp"
#include "support/json.hpp"

namespace qv {

class CliManager;

struct ToolDownloadSettings {
  std::string base_url;                 // the maker's download host; "/cli-tools" is appended
  std::array<unsigned char, 32> key{};  // verifies the tool manifest
  std::string mongodb_host;             // the MongoDB vendor's download host
  std::string mongodb_sha256;           // of the MongoDB tools bundle, 64 hexadecimal digits
};

inline constexpr std::string_view kMongoToolsRelease = "100.9.5";

// The "backup://download-progress" payload.
Json to_json(const delivery::DownloadProgress& progress);

class ToolDownloadService {
 public:
  ToolDownloadService(ToolDownloadSettings settings, std::shared_ptr<CliManager> locator);

  // The ToolDownloadStatus object; never fails: a manifest that cannot be had gives the fallback.
  // Its manifest read is stopped at exit as a download is (the fallback then answers).
  Json status(const std::string& database_type, std::optional<std::uint32_t> server_major);
  // Downloads, checks and installs; every progress record goes to on_progress. Throws AppError
  // BACKUP_010/BACKUP_001 (BACKUP_005 when cancelled).
  void download(const std::string& database_type, std::optional<std::uint32_t> major,
                const delivery::DownloadProgressHandler& on_progress);
  // At exit: fires every running download and every one that starts later.
  void cancel_all();

  std::string mongodb_tools_url() const;

 private:
  void download_from_manifest(const std::string& database_type, std::uint32_t major,
                              const delivery::DownloadProgressHandler& emit,
                              const CancelSignal& cancel);
  void download_mongodb_tools(const std::string& database_type,
                              const delivery::DownloadProgressHandler& emit,
                              const CancelSignal& cancel);
  ToolDownloadSettings settings_;
  std::shared_ptr<CliManager> locator_;
  delivery::DownloadRegistry running_;
  std::atomic<std::uint64_t> lookups_{0};
};

}  // namespace qv
