/*
 * Resolves a database kind and optional variant to a driver spec, then reports where that driver
 * lies, installs it or cancels its installation. A download claims a key in the shared registry,
 * fetches the manifest, picks a release, installs it into the managed folder and looks the driver
 * up again for its answer. Cancelling rebuilds the same key from the same arguments, and the
 * claim's signal carries the stop into the network and install steps. Failures leave as coded
 * errors, with a cancel kept apart from a failed download.
 */
#include "services/drivers/driver_service.hpp"

#include <system_error>

#include <fmt/format.h>

#include "providers/database/common/driver_lookup.hpp"
#include "providers/database/factory/engine_registry.hpp"
#include "providers/delivery/release_install.hpp"
#include "providers/delivery/tool_manifest.hpp"
#include "support/errors/errors.hpp"

namespace fs = std::filesystem;

namespace qv {
namespace {

// The driver a kind (and variant) asks for, and whether a given variant was refused.
struct Choice {
  std::optional<DriverSpec> spec;
  bool variant_refused = false;
};

// Without a variant the kind's default spec is taken. A variant counts as refused only if it has
// no spec while the kind itself has a default one; a kind that needs no driver gives neither a
// spec nor a refusal.
Choice choose(DatabaseType kind, std::optional<std::uint32_t> variant) {
  Choice c;
  c.spec = variant ? driver_spec_for_kind(kind, *variant) : provider_driver_spec(kind);
  c.variant_refused = !c.spec && variant && provider_driver_spec(kind).has_value();
  return c;
}

// Only the default Oracle client (23) can be downloaded.
bool distributable(DatabaseType kind, std::optional<std::uint32_t> variant) {
  // Oracle with variant 19 gives false; Oracle with 23 or with no variant gives true, as does
  // every other kind. Whether a driver is needed at all is decided elsewhere.
  return !(kind == DatabaseType::Oracle && variant && *variant != 23);
}

// Uses the resolved major, not the requested variant, so a request without a variant and one
// naming the default major share one key. Download and cancel must both build it here, or a cancel
// would miss its download.
std::string download_key(DatabaseType kind, const DriverSpec& spec) {
  return fmt::format("{}:{}", database_type_name(kind), spec.major);
}

// The source and dir keys are left out when nothing was found. A kind that needs no driver reads
// as not distributable even when can_download is true.
Json status_json(bool required, const std::optional<DriverLocation>& found, bool can_download) {
  Json j = Json::object();
  j["required"] = required;
  j["present"] = found.has_value();
  if (found) {
    j["source"] = std::string(driver_source_name(found->source));
    j["dir"] = found->dir.string();
  }
  j["distributable"] = required && can_download;
  return j;
}

Json progress_json(DatabaseType kind, std::uint32_t major, const std::string& phase, float percent,
                   std::optional<std::uint64_t> done, std::optional<std::uint64_t> total,
                   const std::string& message) {
  Json j = Json::object();
  j["engine"] = std::string(database_type_name(kind));
  j["major"] = major;
  j["phase"] = phase;
  j["percent"] = percent;
  if (done) j["bytesDownloaded"] = *done;
  if (total) j["bytesTotal"] = *total;
  j["message"] = message;
  return j;
}

}  // namespace

Json DriverService::status(DatabaseType kind, std::optional<std::uint32_t> variant,
                           const std::optional<std::string>& driver_dir) const {
  std::optional<std::string> dir;
  if (driver_dir) {
    const auto first = driver_dir->find_first_not_of(" \t\r\n\f\v");
    // A blank folder text leaves dir unset, the same as no chosen folder. Otherwise the ends are
    // trimmed: for two spaces, "/opt/ora" and one space, first is 2 and last is 9, so 8 characters
    // are kept.
    if (first != std::string::npos) {
      const auto last = driver_dir->find_last_not_of(" \t\r\n\f\v");
      dir = driver_dir->substr(first, last - first + 1);
    }
  }
  const bool can_download = distributable(kind, variant);
  const Choice c = choose(kind, variant);
  // A refused variant still reports the driver as required but not present, while a kind without a
  // driver reports it as not required.
  if (!c.spec) return status_json(c.variant_refused, std::nullopt, can_download);
  std::optional<DriverLocation> found;
  try {
    found = locate_driver(manager_.base_dir, *c.spec, dir);
  } catch (const AppError&) {
    found.reset();  // a chosen folder without the library: not present
  }
  return status_json(true, found, can_download);
}

Json DriverService::download(DatabaseType kind, std::optional<std::uint32_t> variant,
                             const std::function<void(const Json&)>& on_event) {
  const std::string kind_name(database_type_name(kind));
  const Choice c = choose(kind, variant);
  if (!c.spec) {
    if (c.variant_refused) {
      throw make_app_error(
          ErrorCode::DRIVER_001,
          fmt::format("{} does not support runtime driver version {}", kind_name, *variant));
    }
    throw make_app_error(ErrorCode::DRIVER_001,
                         fmt::format("{} needs no runtime-downloaded driver", kind_name));
  }
  const DriverSpec& spec = *c.spec;
  // An empty claim means this kind and major is already being downloaded. The claim stays in scope
  // until the function returns, and token below refers to its signal, so it must outlive every
  // step that polls it.
  std::optional<delivery::DownloadRegistry::Claim> claim = running_.claim(download_key(kind, spec));
  if (!claim) {
    throw make_app_error(ErrorCode::DRIVER_002,
                         fmt::format("A {} driver download is already in progress", kind_name));
  }
  const CancelSignal& token = claim->cancel();
  const auto cancelled = [&] {
    return make_app_error(ErrorCode::DRIVER_003,
                          fmt::format("{} driver download was cancelled", kind_name));
  };
  auto emit = [&](const Json& event) {
    if (on_event) on_event(event);
  };
  std::uint64_t received = 0;  // once the download is whole
  const auto emit_progress = [&](const delivery::DownloadProgress& p) {
    // Stays 0 until the extracting phase reports its byte count, which lets the error handler
    // below tell a fetch that was cut short from a later unpack or install failure.
    if (p.phase == "extracting" && p.bytes_downloaded) received = *p.bytes_downloaded;
    emit(progress_json(kind, spec.major, p.phase, p.percent, p.bytes_downloaded, p.bytes_total,
                       p.message));
  };

  try {
    delivery::ToolManifestClient client(manager_.endpoint + "/" + spec.driver_namespace,
                                        manager_.key, ErrorCode::DRIVER_002);
    const delivery::ToolManifest manifest = client.fetch_manifest(&token);
    // A cancel may arrive while the manifest fetch still succeeds, so the signal is checked again
    // before a release is chosen.
    if (token.fired()) throw cancelled();
    const auto release = delivery::find_release(manifest, spec.driver_namespace, spec.major);
    if (!release) {
      throw make_app_error(
          ErrorCode::DRIVER_002,
          fmt::format("No downloadable {} {} driver for this platform (linux x86_64)",
                      spec.driver_namespace, spec.major));
    }
    delivery::ReleaseSource source;
    source.url = release->url;
    source.format = release->format;
    // The size the manifest states for the release sets the upper bound on the bytes accepted.
    source.max_bytes = delivery::bundle_byte_bound(release->size_mb);
    source.label = fmt::format("Downloaded {} {} driver", spec.driver_namespace, spec.major);
    source.archive_name = "driver-archive";
    source.folder_prefix = delivery::kDriverDownloadPrefix;
    delivery::ReleaseTarget target;
    target.path = managed_driver_dir(manager_.base_dir, spec);
    delivery::ReleaseSteps steps;
    steps.code = ErrorCode::DRIVER_002;
    steps.unpack_code = ErrorCode::DRIVER_002;
    steps.extracting = "Extracting driver...";
    steps.installing = "Installing driver...";
    const delivery::InstalledRelease done = delivery::install_release(
        source, release->sha256, target, spec.library_names, steps, emit_progress, &token);
    // Sent only after the install has returned, with the same byte count as done and total. A
    // failed or cancelled download sends no closing event from here; the caller learns of it from
    // the exception.
    emit(progress_json(kind, spec.major, "done", 100, done.bytes, done.bytes,
                       fmt::format("Installed {} driver file(s) successfully", done.files)));
  } catch (const delivery::DownloadCancelled&) {
    throw cancelled();
  } catch (const AppError& e) {
    // A fetch stopped by the token reads as the cancel, not as a network failure.
    if (token.fired() && !e.is(ErrorCode::DRIVER_003) && received == 0) throw cancelled();
    // Once the bytes have arrived, an unpack or install error keeps its own code even if a cancel
    // came in meanwhile. The cancel error thrown inside this try block also passes through
    // unchanged.
    throw;
  }
  std::optional<DriverLocation> found;
  try {
    // Searched without a chosen folder, since the release went into the managed one. A lookup that
    // throws makes the answer say not present instead of failing the finished download.
    found = locate_driver(manager_.base_dir, spec, std::nullopt);
  } catch (const AppError&) {
    found.reset();
  }
  return status_json(true, found, distributable(kind, variant));
}

void DriverService::cancel(DatabaseType kind, std::optional<std::uint32_t> variant) {
  const Choice c = choose(kind, variant);
  // Nothing can be running for a kind or variant without a spec, because download throws before it
  // claims a key.
  if (!c.spec) return;
  running_.cancel(download_key(kind, *c.spec));
}

}  // namespace qv
