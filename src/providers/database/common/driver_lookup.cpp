/*
 * Finds the folder of a native client library by testing candidate folders on disk in a fixed
 * order and stopping at the first match. Each candidate goes through `library_dir_in`, which
 * relies on `holds_library` for the file test. A failed search ends in an exception for a chosen
 * folder and in an empty optional otherwise, so callers must handle both.
 */
#include "providers/database/common/driver_lookup.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "support/text/unicode.hpp"

namespace fs = std::filesystem;

namespace qv {
namespace {

bool holds_library(const fs::path& dir, const DriverSpec& spec) {
  for (const auto& name : spec.library_names) {
    std::error_code ec;
    // The `error_code` overload turns a missing or unreadable path into a plain non-match; the
    // throwing one would end the whole search at the first bad candidate.
    if (fs::is_regular_file(dir / name, ec)) return true;  // follows links
  }
  return false;
}

std::optional<fs::path> library_dir_in(const fs::path& dir, const DriverSpec& spec) {
  // The folder itself wins over its `lib` when both hold a library.
  if (holds_library(dir, spec)) return dir;
  if (holds_library(dir / "lib", spec)) return dir / "lib";
  return std::nullopt;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

AppError chosen_dir_error(const DriverSpec& spec, const std::string& dir, std::string message) {
  AppError e = make_app_error(ErrorCode::DRIVER_001, std::move(message));
  e.add_context("driver_namespace", spec.driver_namespace);
  e.add_context("user_driver_dir", dir);
  return e;
}

}  // namespace

std::string_view driver_source_name(DriverSource source) {
  switch (source) {
    case DriverSource::ManagedSlot:
      return "managedSlot";
    case DriverSource::UserSupplied:
      return "userSupplied";
    case DriverSource::Environment:
      return "environment";
  }
  return "managedSlot";
}

fs::path managed_driver_dir(const fs::path& base, const DriverSpec& spec) {
  // Namespace "abc" with major 3 under /base gives /base/tools/abc-3.
  return base / "tools" / fmt::format("{}-{}", spec.driver_namespace, spec.major);
}

std::optional<DriverLocation> locate_driver(const fs::path& base, const DriverSpec& spec,
                                            const std::optional<std::string>& chosen_dir) {
  // This branch ends in a return or a throw, so a bad choice is reported and never replaced by a
  // library from elsewhere.
  if (chosen_dir) {
    const fs::path dir(*chosen_dir);
    if (!dir.is_absolute()) {
      throw chosen_dir_error(
          spec, *chosen_dir,
          fmt::format("The {} driver directory must be an absolute path, not {}. Point this "
                      "connection at the directory holding that library.",
                      spec.driver_namespace, *chosen_dir));
    }
    if (auto found = library_dir_in(dir, spec))
      return DriverLocation{*found, DriverSource::UserSupplied};
    throw chosen_dir_error(
        spec, *chosen_dir,
        fmt::format("No {} driver library ({}) was found in {} (or its `lib` subdirectory). "
                    "Point this connection at the directory holding that library.",
                    spec.driver_namespace, join_names(spec.library_names), *chosen_dir));
  }
  // An empty or relative base skips the managed folder without an error.
  if (!base.empty() && base.is_absolute()) {
    if (auto found = library_dir_in(managed_driver_dir(base, spec), spec)) {
      return DriverLocation{*found, DriverSource::ManagedSlot};
    }
  }
  if (!spec.search_environment) return std::nullopt;
  for (const auto& var : spec.env_vars) {
    const char* value = std::getenv(var.c_str());
    // A skipped variable does not end the search; the next one is still read.
    if (value == nullptr || !is_valid_utf8(value)) continue;
    std::string_view list(value);
    while (true) {
      auto colon = list.find(':');
      // Without a colon, `colon` is npos and `substr` takes the whole rest. "/a::lib:/b" yields
      // "/a", "", "lib" and "/b", of which only "/a" and "/b" are looked into.
      std::string_view entry = list.substr(0, colon);
      // An empty or relative entry means the working directory: never load code from there.
      if (!entry.empty() && entry.front() == '/') {
        if (auto found = library_dir_in(fs::path(entry), spec))
          return DriverLocation{*found, DriverSource::Environment};
      }
      if (colon == std::string_view::npos) break;
      // After a trailing colon the list becomes empty; the next pass skips that entry and leaves
      // the loop.
      list.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

}  // namespace qv
