#include "services/backup_restore/tool_downloads.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "providers/backup_restore/utils/cli_manager.hpp"
#include "providers/delivery/tool_manifest.hpp"
#include "support/errors/errors.hpp"
#include "support/files/staged_file.hpp"
#include "support/text/unicode.hpp"

namespace fs = std::filesystem;

namespace qv {
namespace {

using delivery::DownloadProgress;
using delivery::ToolRelease;

using FoundRelease = std::optional<std::pair<std::uint32_t, ToolRelease>>;

DownloadProgress progress(std::string phase, float percent, std::uint64_t done,
                          std::optional<std::uint64_t> total, std::string message) {
  DownloadProgress p;
  p.phase = std::move(phase);
  p.percent = percent;
  p.bytes_downloaded = done;
  p.bytes_total = total;
  p.message = std::move(message);
  return p;
}

// One major key of a family: its number and the release for this platform.
FoundRelease release_for_major_key(const std::string& key,
                                   const std::map<std::string, ToolRelease>& platforms) {
  const auto major = parse_major(key);
  if (!major) return std::nullopt;
  const auto it = platforms.find(std::string(delivery::kPlatformKey));
  if (it == platforms.end()) return std::nullopt;
  return std::make_pair(*major, it->second);
}

FoundRelease latest_release(const delivery::ToolManifest& manifest, const std::string& name) {
  const auto family = manifest.tools.find(name);
  if (family == manifest.tools.end()) return std::nullopt;
  FoundRelease best;
  for (const auto& [key, platforms] : family->second) {
    auto found = release_for_major_key(key, platforms);
    if (found && (!best || found->first > best->first)) best = std::move(found);
  }
  return best;
}

std::string install_instructions(const std::string& type) {
  if (type == "postgresql") {
    return "Ubuntu/Debian:\n  sudo apt install postgresql-client\nFedora/RHEL:\n  sudo dnf install "
           "postgresql";
  }
  if (type == "mysql") {
    return "Ubuntu/Debian:\n  sudo apt install mysql-client\nFedora/RHEL (MariaDB-compatible):\n  "
           "sudo dnf install mariadb";
  }
  if (type == "mariadb") {
    return "Ubuntu/Debian:\n  sudo apt install mariadb-client\nFedora/RHEL:\n  sudo dnf install "
           "mariadb";
  }
  if (type == "mongodb") {
    // Only given when this build cannot fetch the vendor's bundle itself.
    return "Ubuntu/Debian:\n  sudo apt install mongodb-database-tools\nFedora/RHEL:\n  sudo dnf "
           "install mongodb-database-tools";
  }
  return {};
}

std::string main_tool(const std::string& type) {
  if (type == "mongodb") return "mongodump";
  if (type == "postgresql") return "pg_dump";
  if (type == "mysql") return "mysqldump";
  if (type == "mariadb") return "mariadb-dump";
  return "native";
}

Json size_json(double size_mb) { return std::isfinite(size_mb) ? Json(size_mb) : Json(nullptr); }

// `mongodb_source`: whether this build can fetch the MongoDB vendor's bundle (it knows its digest).
Json fallback_tool_status(const std::string& type, bool mongodb_source) {
  Json j = Json::object();
  if (type == "mongodb" && !mongodb_source) {
    j["downloadable"] = false;
    j["databaseType"] = type;
    j["toolName"] = main_tool(type);
    j["version"] = std::string();
    j["installInstructions"] = install_instructions(type);
    return j;
  }
  const bool mongodb = type == "mongodb";
  j["downloadable"] = mongodb;
  j["databaseType"] = type;
  j["toolName"] = main_tool(type);
  j["version"] = mongodb ? std::string(kMongoToolsRelease) : std::string();
  if (mongodb) j["downloadSizeMb"] = 70.0;
  if (auto text = install_instructions(type); !text.empty() && !mongodb)
    j["installInstructions"] = text;
  return j;
}

// The first entry named `name` in a depth-first walk; links to folders are not followed, so the
// walk ends on every tree.
std::optional<fs::path> find_file_named(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const fs::file_status own = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(own)) {
      if (auto hit = find_file_named(it->path(), name)) return hit;
      continue;
    }
    const std::string file = it->path().filename().string();
    if (is_valid_utf8(file) && file == name) return it->path();
  }
  return std::nullopt;
}

// Puts a copy of `from` at `to` with mode 0755 by a rename over it, so a program that is running
// or being replaced by another download is never seen half written. The copy is staged as
// ".staging-XXXXXX" in the tools folder, which a settle after a crash removes.
void place_program(const fs::path& from, const fs::path& to, const std::string& name) {
  auto fail = [&](const std::string& what, const std::string& why) {
    throw make_app_error(ErrorCode::BACKUP_001, fmt::format("{} {}: {}", what, name, why));
  };
  try {
    StagedFile staged(to.parent_path().string(), ".staging-", "");
    ::flock(staged.fd(), LOCK_EX);  // in use: no settle takes it
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail("Failed to copy", std::error_code(errno, std::generic_category()).message());
    try {
      delivery::copy_file_keeping_holes(in, staged.fd());
    } catch (const std::system_error& e) {
      ::close(in);
      fail("Failed to copy", e.code().message());
    }
    ::close(in);
    if (::fchmod(staged.fd(), 0755) != 0)
      fail("Failed to set permissions for", std::error_code(errno, std::generic_category()).message());
    staged.commit(to.string());
  } catch (const StagedFileError& e) {
    fail("Failed to copy", e.what());
  }
}

std::optional<delivery::DownloadFolder> make_download_folder(ErrorCode code) {
  try {
    return std::optional<delivery::DownloadFolder>(std::in_place, delivery::kToolsDownloadPrefix);
  } catch (const std::system_error& e) {
    throw make_app_error(code, "Failed to create temp directory: " + e.code().message());
  }
}

fs::path make_extraction_folder(const fs::path& temp, ErrorCode code) {
  const fs::path extracted = temp / "extracted";
  std::error_code ec;
  fs::create_directories(extracted, ec);
  if (ec) throw make_app_error(code, "Failed to create extraction directory: " + ec.message());
  return extracted;
}

}  // namespace

Json to_json(const DownloadProgress& p) {
  Json j = Json::object();
  j["phase"] = p.phase;
  j["percent"] = p.percent;
  if (p.bytes_downloaded) j["bytesDownloaded"] = *p.bytes_downloaded;
  if (p.bytes_total) j["bytesTotal"] = *p.bytes_total;
  j["message"] = p.message;
  return j;
}

ToolDownloadService::ToolDownloadService(ToolDownloadSettings settings,
                                         std::shared_ptr<CliManager> locator)
    : settings_(std::move(settings)), locator_(std::move(locator)) {
  while (!settings_.base_url.empty() && settings_.base_url.back() == '/')
    settings_.base_url.pop_back();
  settings_.base_url += "/cli-tools";
  while (!settings_.mongodb_host.empty() && settings_.mongodb_host.back() == '/')
    settings_.mongodb_host.pop_back();
}

std::string ToolDownloadService::mongodb_tools_url() const {
  return fmt::format("{}/tools/db/mongodb-database-tools-ubuntu2204-x86_64-{}.tgz",
                     settings_.mongodb_host, kMongoToolsRelease);
}

Json ToolDownloadService::status(const std::string& database_type,
                                 std::optional<std::uint32_t> server_major) const {
  const bool mongodb_source = !settings_.mongodb_sha256.empty();
  // Without the bundle's digest the MongoDB tools cannot be fetched, whatever a manifest lists.
  if (database_type == "mongodb" && !mongodb_source) return fallback_tool_status(database_type, false);
  FoundRelease found;
  try {
    delivery::ToolManifestClient client(settings_.base_url, settings_.key, ErrorCode::BACKUP_010);
    const delivery::ToolManifest manifest = client.fetch_manifest();
    if (server_major) {
      if (auto release = delivery::find_release(manifest, database_type, *server_major))
        found = std::make_pair(*server_major, std::move(*release));
    } else {
      found = latest_release(manifest, database_type);
    }
  } catch (const std::exception&) {
    found.reset();  // key, fetch, signature or parse: the fallback answers
  }
  if (!found) return fallback_tool_status(database_type, mongodb_source);
  Json j = Json::object();
  j["downloadable"] = true;
  j["databaseType"] = database_type;
  j["toolName"] = main_tool(database_type);
  j["version"] = std::to_string(found->first);
  j["downloadSizeMb"] = size_json(found->second.size_mb);
  j["serverMajor"] = found->first;
  return j;
}

CancelSignalPtr ToolDownloadService::claim(const std::string& key, ErrorCode code,
                                           const std::string& what) {
  CancelSignalPtr token = make_cancel_signal();
  std::lock_guard lock(mutex_);
  if (!running_.emplace(key, token).second)
    throw make_app_error(code, fmt::format("A {} tool download is already in progress", what));
  return token;
}

void ToolDownloadService::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  running_.erase(key);
}

void ToolDownloadService::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& [key, token] : running_) token->fire();
}

void ToolDownloadService::download(const std::string& database_type,
                                   std::optional<std::uint32_t> major,
                                   const delivery::DownloadProgressHandler& on_progress) {
  const delivery::DownloadProgressHandler emit = [&](const DownloadProgress& p) {
    if (on_progress) on_progress(p);
  };
  std::optional<std::uint32_t> chosen;
  if (database_type != "mongodb") {
    chosen = major;
    if (!chosen) {
      try {
        delivery::ToolManifestClient client(settings_.base_url, settings_.key,
                                            ErrorCode::BACKUP_010);
        if (auto latest = latest_release(client.fetch_manifest(), database_type))
          chosen = latest->first;
      } catch (const std::exception&) {
        chosen.reset();
      }
    }
  }
  const bool manifest_source = chosen.has_value();
  if (!manifest_source && database_type != "mongodb") {
    // The MongoDB source refuses every other type.
    throw make_app_error(ErrorCode::BACKUP_001,
                         "Automatic download is not available for " + database_type);
  }
  const ErrorCode code = manifest_source ? ErrorCode::BACKUP_010 : ErrorCode::BACKUP_001;
  const std::string key =
      manifest_source ? fmt::format("{}:{}", database_type, *chosen) : database_type;
  const std::string what =
      manifest_source ? fmt::format("{} {}", database_type, *chosen) : database_type;
  CancelSignalPtr token = claim(key, code, what);
  struct Release {
    ToolDownloadService* self;
    const std::string& key;
    ~Release() { self->release(key); }
  } release_on_exit{this, key};
  const auto cancelled = [&] {
    return make_app_error(ErrorCode::BACKUP_005,
                          fmt::format("The {} tool download was cancelled", what));
  };
  try {
    if (manifest_source) {
      download_from_manifest(database_type, *chosen, emit, *token);
    } else {
      download_mongodb_tools(database_type, emit, *token);
    }
  } catch (const delivery::DownloadCancelled&) {
    throw cancelled();
  } catch (const AppError&) {
    // A manifest fetch stopped by the token reads as the cancel, not as a network failure.
    if (token->fired()) throw cancelled();
    throw;
  }
}

void ToolDownloadService::download_from_manifest(const std::string& database_type,
                                                 std::uint32_t major,
                                                 const delivery::DownloadProgressHandler& emit,
                                                 const CancelSignal& cancel) {
  constexpr ErrorCode code = ErrorCode::BACKUP_010;
  delivery::ToolManifestClient client(settings_.base_url, settings_.key, code);
  const delivery::ToolManifest manifest = client.fetch_manifest(&cancel);
  const auto release = delivery::find_release(manifest, database_type, major);
  if (!release) {
    throw make_app_error(
        code, fmt::format("No downloadable {} {} toolset for this platform (linux x86_64)",
                          database_type, major));
  }
  auto temp = make_download_folder(code);
  const fs::path archive =
      temp->path() / (release->format == delivery::ArchiveFormat::Zip ? "tools.zip" : "tools.tgz");
  emit(progress("downloading", 0, 0, std::nullopt, "Starting download..."));
  const std::uint64_t n = delivery::download_artifact(
      release->url, release->sha256, archive,
      fmt::format("Downloaded {} {} archive", database_type, major), code,
      delivery::bundle_byte_bound(release->size_mb), emit, &cancel);
  emit(progress("extracting", 75, n, n, "Extracting archive..."));
  const fs::path extracted = make_extraction_folder(temp->path(), code);
  delivery::extract_archive(archive, extracted, release->format, ErrorCode::BACKUP_001);
  emit(progress("installing", 90, n, n, "Installing tools..."));
  // The family name becomes a folder name: it may not climb out of the tools folder.
  if (delivery::unsafe_bundle_name(database_type))
    throw make_app_error(code, "Invalid install directory");
  const std::size_t count = delivery::install_bundle(
      locator_->tools_dir() / fmt::format("{}-{}", database_type, major), extracted,
      release->binaries, code);
  locator_->clear_cache();
  emit(progress("done", 100, n, n, fmt::format("Installed {} tool(s) successfully", count)));
}

void ToolDownloadService::download_mongodb_tools(const std::string& database_type,
                                                 const delivery::DownloadProgressHandler& emit,
                                                 const CancelSignal& cancel) {
  constexpr ErrorCode code = ErrorCode::BACKUP_001;
  if (database_type != "mongodb")
    throw make_app_error(code, "Automatic download is not available for " + database_type);
  // A build without the bundle's digest could only fetch it to refuse it.
  if (settings_.mongodb_sha256.empty())
    throw make_app_error(code, "Automatic download is not available for " + database_type);
  const std::string url = mongodb_tools_url();
  const bool tgz = url.size() >= 4 && url.compare(url.size() - 4, 4, ".tgz") == 0;
  emit(progress("downloading", 0, 0, std::nullopt, "Starting download..."));
  auto temp = make_download_folder(code);
  const fs::path archive = temp->path() / (tgz ? "tools.tgz" : "tools.zip");
  std::optional<std::uint64_t> total;
  const std::uint64_t n = delivery::download_artifact(
      url, settings_.mongodb_sha256, archive, "MongoDB tools", code, delivery::kMaxBundleBytes,
      [&](const DownloadProgress& p) {
        total = p.bytes_total;
        emit(p);
      },
      &cancel);
  emit(progress("extracting", 75, n, total, "Extracting archive..."));
  const fs::path extracted = make_extraction_folder(temp->path(), code);
  delivery::extract_archive(archive, extracted,
                            tgz ? delivery::ArchiveFormat::Tgz : delivery::ArchiveFormat::Zip, code);
  emit(progress("installing", 90, n, total, "Installing tools..."));
  const fs::path tools = locator_->tools_dir();
  std::error_code ec;
  fs::create_directories(tools, ec);
  if (ec) throw make_app_error(code, "Failed to create tools directory: " + ec.message());
  delivery::settle_install_leftovers(tools);
  std::size_t count = 0;
  for (const char* program : {"mongodump", "mongorestore"}) {
    const std::string name = program;
    const auto found = find_file_named(extracted, name);
    if (!found) continue;
    place_program(*found, tools / name, name);
    ++count;
  }
  if (count == 0) throw make_app_error(code, "No MongoDB tools binaries found in the downloaded archive");
  locator_->clear_cache();
  emit(progress("done", 100, n, total, fmt::format("Installed {} tool(s) successfully", count)));
}

}  // namespace qv
