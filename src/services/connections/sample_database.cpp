/*
 * Finds the program's resource directory and puts a copy of the sample database under the user's
 * data directory. ensure_sample_db returns early when the target exists, and otherwise copies to a
 * temporary name and renames.
 */
#include "services/connections/sample_database.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "support/errors/errors.hpp"
#include "support/files/staged_file.hpp"
#include "support/json.hpp"
#include "support/json_depth.hpp"

namespace qv {

namespace {

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(const std::filesystem::path& p) {
  // The JSON writer does the repair: its replace handler substitutes bad bytes, where the default
  // handler would throw, and parsing the text again gives the repaired string.
  const Json j = p.string();
  std::string dumped = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  return parse_json_checked(dumped, 0).get<std::string>();
}

}  // namespace

std::filesystem::path resolve_resource_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("QV_RESOURCE_DIR"); env && *env) return std::filesystem::path(env);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path().parent_path() / "share" / "quorvanta";
}

std::string ensure_sample_db(const std::filesystem::path& resource_dir, const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  const fs::path resource = resource_dir / kSampleDatabaseResource;
  const fs::path samples = data_dir / "samples";
  std::error_code ec;
  fs::create_directories(samples, ec);
  if (ec) throw make_app_error(ErrorCode::SYS_001, "Could not create samples dir: " + ec.message());

  const fs::path target = samples / "quorvanta-sample.db";
  // Looks at the entry itself and does not follow links, so a symlink whose target is missing also
  // counts as existing and is left alone.
  const auto status = fs::symlink_status(target, ec);
  if (!ec && status.type() != fs::file_type::not_found) return lossy_utf8(target);

  // Placed in the target's own directory, because a rename cannot cross file systems.
  const fs::path temp = unique_name(samples.string(), "quorvanta-sample.db.tmp-");
  ec.clear();
  fs::copy_file(resource, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temp, target, ec);
  if (ec) {
    // A separate error code, so that the clean-up does not overwrite the failure reported below.
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw make_app_error(ErrorCode::SYS_001, "Could not copy sample database: " + ec.message());
  }
  return lossy_utf8(target);
}

}  // namespace qv
