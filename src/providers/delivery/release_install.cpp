/*
 * Takes a release from its URL to installed files: download and digest check, unpacking, then one
 * of two installs. A Bundle is handed whole to install_bundle, while for Programs each name is
 * looked up in the unpacked tree and renamed into the target folder by itself. The archive and the
 * unpacked tree both live in one DownloadFolder, whose destructor clears them when a step throws,
 * so the error paths carry no cleanup of their own.
 */
#include "providers/delivery/release_install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/files/staged_file.hpp"
#include "support/text/unicode.hpp"

namespace fs = std::filesystem;

namespace qv::delivery {
namespace {

// The first entry named `name` in a depth-first walk; links to folders are not followed, so the
// walk ends on every tree.
std::optional<fs::path> find_file_named(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An unreadable folder counts as holding nothing, so the caller's walk goes on with the next
  // entry.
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
    // A folder bearing the name is searched but never returned. A link matches by its own name,
    // and the open() in place_program then follows it.
    if (is_valid_utf8(file) && file == name) return it->path();
  }
  return std::nullopt;
}

// Puts a copy of `from` at `to` with mode 0755 by a rename over it, so a program that is running
// or being replaced by another download is never seen half written. The copy is staged as
// ".staging-XXXXXX" in the target's folder, which a settle after a crash removes.
void place_program(const fs::path& from, const fs::path& to, const std::string& name, ErrorCode code) {
  auto fail = [&](const std::string& what, const std::string& why) {
    throw make_app_error(code, fmt::format("{} {}: {}", what, name, why));
  };
  try {
    // Staged beside the target because a rename cannot cross file systems.
    StagedFile staged(to.parent_path().string(), ".staging-", "");
    ::flock(staged.fd(), LOCK_EX);  // in use: no settle takes it
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail("Failed to copy", std::error_code(errno, std::generic_category()).message());
    try {
      copy_file_keeping_holes(in, staged.fd());
    } catch (const std::system_error& e) {
      ::close(in);
      // fail() throws, so the bare descriptor has to be closed before it.
      fail("Failed to copy", e.code().message());
    }
    ::close(in);
    // Set before the commit, so the program never stands under its name without its execute bits;
    // unlike a mode given to open(), this one is not narrowed by the umask.
    if (::fchmod(staged.fd(), 0755) != 0)
      fail("Failed to set permissions for", std::error_code(errno, std::generic_category()).message());
    staged.commit(to.string());
  } catch (const StagedFileError& e) {
    fail("Failed to copy", e.what());
  }
}

std::size_t place_programs(const fs::path& extracted, const ReleaseTarget& target,
                           const std::vector<std::string>& names, ErrorCode code) {
  std::error_code ec;
  fs::create_directories(target.path, ec);
  if (ec) throw make_app_error(code, "Failed to create tools directory: " + ec.message());
  // Clears staging files left by a crashed run; those of a running install are protected by the
  // lock place_program takes.
  settle_install_leftovers(target.path);
  std::size_t count = 0;
  for (const std::string& name : names) {
    const auto found = find_file_named(extracted, name);
    // A missing name is not an error by itself: with two names and one found, the count is 1 and
    // the install succeeds. Only a count of 0 raises none_found.
    if (!found) continue;
    place_program(*found, target.path / name, name, code);
    ++count;
  }
  if (count == 0) throw make_app_error(code, target.none_found);
  return count;
}

}  // namespace

InstalledRelease install_release(const ReleaseSource& source, const std::string& sha256,
                                 const ReleaseTarget& target, const std::vector<std::string>& names,
                                 const ReleaseSteps& steps, const DownloadProgressHandler& progress,
                                 const CancelSignal* cancel) {
  const auto emit = [&](const DownloadProgress& p) {
    if (progress) progress(p);
  };
  // DownloadFolder can be neither copied nor moved; the optional lets it be built inside the try
  // and still outlive it.
  std::optional<DownloadFolder> temp;
  try {
    temp.emplace(source.folder_prefix);
  } catch (const std::system_error& e) {
    throw make_app_error(steps.code, "Failed to create temp directory: " + e.code().message());
  }
  const fs::path archive = temp->path() / source.archive_name;
  emit(progress_record("downloading", 0, 0, std::nullopt, "Starting download..."));
  std::optional<std::uint64_t> declared;
  InstalledRelease done;
  // Throws on a digest mismatch, so nothing is unpacked before the archive has matched `sha256`.
  done.bytes = download_artifact(
      source.url, sha256, archive, source.label, steps.code, source.max_bytes,
      [&](const DownloadProgress& p) {
        declared = p.bytes_total;
        emit(p);
      },
      cancel);
  // For 1000 bytes received without a declared length, the later records carry no total if
  // declared_total is set, and 1000 otherwise.
  done.bytes_total = steps.declared_total ? declared : std::optional<std::uint64_t>(done.bytes);
  emit(progress_record("extracting", 75, done.bytes, done.bytes_total, steps.extracting));
  const fs::path extracted = temp->path() / "extracted";
  std::error_code ec;
  fs::create_directories(extracted, ec);
  if (ec) throw make_app_error(steps.code, "Failed to create extraction directory: " + ec.message());
  extract_archive(archive, extracted, source.format, steps.unpack_code, {}, cancel);
  emit(progress_record("installing", 90, done.bytes, done.bytes_total, steps.installing));
  // Neither installer takes `cancel`: a signal fired from here on no longer stops the work.
  done.files = target.layout == ReleaseTarget::Layout::Bundle
                   ? install_bundle(target.path, extracted, names, steps.code)
                   : place_programs(extracted, target, names, steps.code);
  try {
    // Done here rather than left to the destructor so that a failure reaches the caller; the new
    // install is already in place by then.
    temp->remove();
  } catch (const std::system_error& e) {
    throw make_app_error(steps.code, std::string("Failed to remove the temporary folder: ") + e.what());
  }
  return done;
}

}  // namespace qv::delivery
