#include "app/process_environment.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>

#include "support/files/staged_file.hpp"

namespace qv {

ProcessEnvironment::ProcessEnvironment() {
  // Sockets and files of many connections at once: the soft limit on open files goes up to the
  // hard one (the MCP listener sizes its connection cap from it).
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    std::cerr << "quorvanta: no temporary directory: " << ec.message() << "\n";
    return;
  }
  settle_process_folders(base);
  // Made under a name that the settling of other starts passes over, locked, and only then given
  // its own name: no start sees it unlocked under that name while this process lives.
  constexpr std::string_view kFresh = ".quorvanta-new-";
  std::filesystem::path fresh;
  try {
    fresh = create_unique_folder(base.string(), kFresh);
  } catch (const StagedFileError& e) {
    std::cerr << "quorvanta: could not make a private folder in " << base.string() << ": " << e.what() << "\n";
    return;
  }
  lock_fd_ = ::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock_fd_ >= 0) (void)::flock(lock_fd_, LOCK_EX);
  // The mark tells later starts that the folder is this program's (a name alone proves nothing).
  try {
    mark_own_folder(fresh.string());
  } catch (const StagedFileError& e) {
    std::cerr << "quorvanta: could not mark the private folder " << fresh.string() << ": " << e.what() << "\n";
  }
  const std::filesystem::path named = base / ("quorvanta-" + fresh.filename().string().substr(kFresh.size()));
  // Kept under the fresh name when the other is taken: still private, and removed at exit.
  folder_ = ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, named.c_str(), RENAME_NOREPLACE) == 0 ? named : fresh;
}

ProcessEnvironment::~ProcessEnvironment() {
  if (folder_.empty()) return;
  try {
    remove_tree(folder_.string());
  } catch (const StagedFileError& e) {
    std::cerr << "quorvanta: " << e.what() << "\n";
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void settle_process_folders(const std::filesystem::path& temp) {
  constexpr std::string_view kPrefix = "quorvanta-";
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (std::filesystem::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Exactly the prefix and six letters or digits: the names this program makes.
    if (name.size() != kPrefix.size() + 6 || name.rfind(kPrefix, 0) != 0) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
      continue;
    }
    found.push_back(it->path());
  }
  for (const std::filesystem::path& folder : found) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Only a folder that holds the mark a start wrote in it, and that no living process locks.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && holds_own_mark(folder.string())) {
      try {
        remove_tree(folder.string());
      } catch (const StagedFileError&) {
      }
    }
    ::close(fd);
  }
}

}  // namespace qv
