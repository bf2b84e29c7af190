/*
 * Tells whether command-line database tools can be fetched for this platform, and installs them.
 * There are two sources: a manifest listing releases by tool family and major version, and one
 * fixed MongoDB bundle checked against a digest from the settings. status looks up the manifest
 * and falls back to a built-in answer, while download picks the source, claims a key and hands
 * over to the matching install method. Look-ups and downloads hold their claims in the same
 * registry, which lets one call cancel them all. Both installs end by clearing the locator's cache
 * and then reporting "done".
 */
#include "services/backup_restore/tool_downloads.hpp"

#include <cmath>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "providers/backup_restore/tools/cli_manager.hpp"
#include "providers/delivery/tool_manifest.hpp"
#include "support/errors/errors.hpp"
#include "providers/delivery/release_install.hpp"

namespace fs = std::filesystem;

namespace qv {
namespace {

using delivery::DownloadProgress;
using delivery::ToolRelease;

using FoundRelease = std::optional<std::pair<std::uint32_t, ToolRelease>>;

// One major key of a family: its number and the release for this platform.
FoundRelease release_for_major_key(const std::string& key,
                                   const std::map<std::string, ToolRelease>& platforms) {
  // A key that is not a major number is passed over and not treated as an error, and so is a major
  // without a release for this platform.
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
  // The map is ordered by text, where "9" comes after "16", so the parsed numbers are compared
  // instead of taking the last entry. An unknown family, or one with nothing for this platform,
  // gives no release.
  for (const auto& [key, platforms] : family->second) {
    auto found = release_for_major_key(key, platforms);
    if (found && (!best || found->first > best->first)) best = std::move(found);
  }
  return best;
}

// An empty text means there is no advice for the type; fallback_tool_status tests for that and
// leaves the field out.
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

// The name shown as toolName. Types without an entry here report "native".
std::string main_tool(const std::string& type) {
  if (type == "mongodb") return "mongodump";
  if (type == "postgresql") return "pg_dump";
  if (type == "mysql") return "mysqldump";
  if (type == "mariadb") return "mariadb-dump";
  return "native";
}

// JSON has no form for NaN or infinity, so such a size is written as null.
Json size_json(double size_mb) { return std::isfinite(size_mb) ? Json(size_mb) : Json(nullptr); }

// `mongodb_source`: whether this build can fetch the MongoDB vendor's bundle (it knows its digest).
Json fallback_tool_status(const std::string& type, bool mongodb_source) {
  // There are three answers: MongoDB without a source is not downloadable and carries install
  // advice; MongoDB with a source is downloadable at the built-in release; every other type is not
  // downloadable and has an empty version.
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
  // For a type such as "sqlite" the text is empty and the key is absent. A downloadable MongoDB
  // needs no manual advice, so it gets none either.
  if (auto text = install_instructions(type); !text.empty() && !mongodb)
    j["installInstructions"] = text;
  return j;
}

}  // namespace

// Byte counts that are not known are left out, so a reader must expect those keys to be missing.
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
  // Slashes are trimmed before the suffix is added: "host//" becomes "host/cli-tools" and not
  // "host///cli-tools". The test for empty comes first because back() on an empty string is
  // undefined.
  while (!settings_.base_url.empty() && settings_.base_url.back() == '/')
    settings_.base_url.pop_back();
  settings_.base_url += "/cli-tools";
  // mongodb_tools_url puts its own slash after the host, so none may be left at the end here.
  while (!settings_.mongodb_host.empty() && settings_.mongodb_host.back() == '/')
    settings_.mongodb_host.pop_back();
}

// The digest in the settings has to belong to exactly this archive. Changing the release, or the
// system or processor in the name, needs a new digest with it.
std::string ToolDownloadService::mongodb_tools_url() const {
  return fmt::format("{}/tools/db/mongodb-database-tools-ubuntu2204-x86_64-{}.tgz",
                     settings_.mongodb_host, kMongoToolsRelease);
}

// Standard exceptions from the look-up do not reach the caller; they lead to the fallback answer.
// The caller therefore cannot tell a failed fetch from a manifest that lists nothing suitable.
Json ToolDownloadService::status(const std::string& database_type,
                                 std::optional<std::uint32_t> server_major) {
  const bool mongodb_source = !settings_.mongodb_sha256.empty();
  // Without the bundle's digest the MongoDB tools cannot be fetched, whatever a manifest lists.
  if (database_type == "mongodb" && !mongodb_source) return fallback_tool_status(database_type, false);
  FoundRelease found;
  // A key of its own: a lookup never holds up a download, and the exit stops it as it stops them.
  std::optional<delivery::DownloadRegistry::Claim> lookup =
      running_.claim("status:" + std::to_string(lookups_.fetch_add(1) + 1));
  try {
    // A refused claim is handled like a cancel, which leads to the fallback below instead of an
    // error.
    if (!lookup || lookup->cancelled()) throw delivery::DownloadCancelled();
    delivery::ToolManifestClient client(settings_.base_url, settings_.key, ErrorCode::BACKUP_010);
    const delivery::ToolManifest manifest = client.fetch_manifest(&lookup->cancel());
    // With a server major given, that same number is reported as the version, whatever release
    // find_release picked for it. Without one, the newest major listed for this platform is used.
    if (server_major) {
      if (auto release = delivery::find_release(manifest, database_type, *server_major))
        found = std::make_pair(*server_major, std::move(*release));
    } else {
      found = latest_release(manifest, database_type);
    }
  } catch (const delivery::DownloadCancelled&) {
    found.reset();  // the exit: the fallback answers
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
  // Present just in the answer taken from the manifest; it is the same number as the version, here
  // as a number and not as text.
  j["serverMajor"] = found->first;
  return j;
}

// Reaches status look-ups, searches for the newest release and the downloads themselves, because
// all of them hold claims in running_.
void ToolDownloadService::cancel_all() { running_.cancel_all(true); }

void ToolDownloadService::download(const std::string& database_type,
                                   std::optional<std::uint32_t> major,
                                   const delivery::DownloadProgressHandler& on_progress) {
  // The caller may pass an empty handler. This wrapper makes the call harmless, so the install
  // methods can emit without testing first.
  const delivery::DownloadProgressHandler emit = [&](const DownloadProgress& p) {
    if (on_progress) on_progress(p);
  };
  // Whether this ends up set decides the source: a number means the manifest, none means the
  // MongoDB bundle. A major passed along with "mongodb" is ignored.
  std::optional<std::uint32_t> chosen;
  if (database_type != "mongodb") {
    chosen = major;
    if (!chosen) {
      // The look-up of the newest release is a download of its own: the exit stops it too.
      std::optional<delivery::DownloadRegistry::Claim> lookup = running_.claim(database_type + ":latest");
      if (!lookup)
        throw make_app_error(ErrorCode::BACKUP_010,
                             fmt::format("A {} tool download is already in progress", database_type));
      try {
        delivery::ToolManifestClient client(settings_.base_url, settings_.key,
                                            ErrorCode::BACKUP_010);
        if (auto latest = latest_release(client.fetch_manifest(&lookup->cancel()), database_type))
          chosen = latest->first;
      } catch (const std::exception&) {
        // A failed fetch ends like a family that is not listed: chosen stays empty and the type is
        // refused below. The cancel is told apart by asking the claim after the catch, since an
        // exception swallowed here no longer shows its cause.
        chosen.reset();
      }
      if (lookup->cancelled())
        throw make_app_error(ErrorCode::BACKUP_005,
                             fmt::format("The {} tool download was cancelled", database_type));
    }
  }
  const bool manifest_source = chosen.has_value();
  if (!manifest_source && database_type != "mongodb") {
    // The MongoDB source refuses every other type.
    throw make_app_error(ErrorCode::BACKUP_001,
                         "Automatic download is not available for " + database_type);
  }
  const ErrorCode code = manifest_source ? ErrorCode::BACKUP_010 : ErrorCode::BACKUP_001;
  // "postgresql" with major 16 gives the key "postgresql:16", so two majors of a family can be
  // fetched at once while the same one cannot. MongoDB has the bare type as its key. The message
  // text uses "postgresql 16" instead.
  const std::string key =
      manifest_source ? fmt::format("{}:{}", database_type, *chosen) : database_type;
  const std::string what =
      manifest_source ? fmt::format("{} {}", database_type, *chosen) : database_type;
  // Held until the function returns, so the key stays taken through download, unpacking and the
  // final progress record.
  std::optional<delivery::DownloadRegistry::Claim> claim = running_.claim(key);
  if (!claim)
    throw make_app_error(code, fmt::format("A {} tool download is already in progress", what));
  const auto cancelled = [&] {
    return make_app_error(ErrorCode::BACKUP_005,
                          fmt::format("The {} tool download was cancelled", what));
  };
  try {
    if (manifest_source) {
      download_from_manifest(database_type, *chosen, emit, claim->cancel());
    } else {
      download_mongodb_tools(database_type, emit, claim->cancel());
    }
  } catch (const delivery::DownloadCancelled&) {
    throw cancelled();
  } catch (const AppError&) {
    // A manifest fetch stopped by the token reads as the cancel, not as a network failure.
    if (claim->cancelled()) throw cancelled();
    throw;
  }
}

void ToolDownloadService::download_from_manifest(const std::string& database_type,
                                                 std::uint32_t major,
                                                 const delivery::DownloadProgressHandler& emit,
                                                 const CancelSignal& cancel) {
  constexpr ErrorCode code = ErrorCode::BACKUP_010;
  delivery::ToolManifestClient client(settings_.base_url, settings_.key, code);
  // The manifest is fetched again even when download has just read it to choose the major. A
  // release that has gone in between ends in the error below.
  const delivery::ToolManifest manifest = client.fetch_manifest(&cancel);
  const auto release = delivery::find_release(manifest, database_type, major);
  if (!release) {
    throw make_app_error(
        code, fmt::format("No downloadable {} {} toolset for this platform (linux x86_64)",
                          database_type, major));
  }
  // The family name becomes a folder name: it may not climb out of the tools folder.
  if (delivery::unsafe_bundle_name(database_type))
    throw make_app_error(code, "Invalid install directory");
  delivery::ReleaseSource source;
  source.url = release->url;
  source.format = release->format;
  // The limit on the download follows from the size the manifest lists for this release.
  source.max_bytes = delivery::bundle_byte_bound(release->size_mb);
  source.label = fmt::format("Downloaded {} {} archive", database_type, major);
  source.archive_name = release->format == delivery::ArchiveFormat::Zip ? "tools.zip" : "tools.tgz";
  delivery::ReleaseTarget target;
  // Each major has a folder of its own, for example "postgresql-16", so installing one leaves the
  // folders of other majors alone.
  target.path = locator_->tools_dir() / fmt::format("{}-{}", database_type, major);
  delivery::ReleaseSteps steps;
  steps.code = code;
  // Errors while unpacking carry a different code from the other steps, which use the manifest
  // source's code.
  steps.unpack_code = ErrorCode::BACKUP_001;
  const delivery::InstalledRelease done = delivery::install_release(
      source, release->sha256, target, release->binaries, steps, emit, &cancel);
  // Cached look-ups may predate the new tools. Clearing comes after the install and before "done",
  // so a listener that searches for the tools on that message does not get an old answer.
  locator_->clear_cache();
  emit(delivery::progress_record("done", 100, done.bytes, done.bytes_total,
                fmt::format("Installed {} tool(s) successfully", done.files)));
}

void ToolDownloadService::download_mongodb_tools(const std::string& database_type,
                                                 const delivery::DownloadProgressHandler& emit,
                                                 const CancelSignal& cancel) {
  constexpr ErrorCode code = ErrorCode::BACKUP_001;
  // The same refusal is given for a wrong type and for a missing digest, so both read to the user
  // as a download that is not offered.
  if (database_type != "mongodb")
    throw make_app_error(code, "Automatic download is not available for " + database_type);
  // A build without the bundle's digest could only fetch it to refuse it.
  if (settings_.mongodb_sha256.empty())
    throw make_app_error(code, "Automatic download is not available for " + database_type);
  const std::string url = mongodb_tools_url();
  // The format follows the end of the address, and the present one ends in ".tgz". The length test
  // comes first because size() - 4 would wrap around on a shorter text.
  const bool tgz = url.size() >= 4 && url.compare(url.size() - 4, 4, ".tgz") == 0;
  delivery::ReleaseSource source;
  source.url = url;
  source.format = tgz ? delivery::ArchiveFormat::Tgz : delivery::ArchiveFormat::Zip;
  source.label = "MongoDB tools";
  source.archive_name = tgz ? "tools.tgz" : "tools.zip";
  delivery::ReleaseTarget target;
  // The target is the tools folder itself and not a subfolder per major as with the manifest; the
  // layout set on the next line goes with that.
  target.path = locator_->tools_dir();
  target.layout = delivery::ReleaseTarget::Layout::Programs;
  target.none_found = "No MongoDB tools binaries found in the downloaded archive";
  delivery::ReleaseSteps steps;
  steps.code = code;
  steps.unpack_code = code;
  steps.declared_total = true;
  // The digest comes from the settings and not from a manifest, and the two programs to install
  // are named here. Supporting another tool of the bundle means adding it to this list.
  const delivery::InstalledRelease done =
      delivery::install_release(source, settings_.mongodb_sha256, target,
                                {"mongodump", "mongorestore"}, steps, emit, &cancel);
  locator_->clear_cache();
  emit(delivery::progress_record("done", 100, done.bytes, done.bytes_total,
                fmt::format("Installed {} tool(s) successfully", done.files)));
}

}  // namespace qv
