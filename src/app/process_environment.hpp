#pragma once
// The process's own temporary folder and its open-file limit, set up once at start-up before any
// thread starts; the folder is removed when the object goes. One per process, made
// first thing in main(); not thread-safe (there are no other threads yet). The folder is locked
// while the process lives, and making one removes the folders of this user that processes which
// are gone left behind (a killed program removes nothing).
#include <filesystem>

namespace qv {

class ProcessEnvironment {
 public:
  // Raises the soft open-file limit to the hard one and makes a private folder (mode 0700) under
  // the temporary directory. When the folder cannot be made it says so on standard error.
  ProcessEnvironment();
  ~ProcessEnvironment();
  ProcessEnvironment(const ProcessEnvironment&) = delete;
  ProcessEnvironment& operator=(const ProcessEnvironment&) = delete;

  // Empty when it could not be made.
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  int lock_fd_ = -1;
};

// Removes the folders "quorvanta-XXXXXX" of this user in `temp` that hold the mark a start of
// this program wrote in them (mark_own_folder) and that no living process holds.
void settle_process_folders(const std::filesystem::path& temp);

}  // namespace qv
