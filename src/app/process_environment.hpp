#pragma once
// The process's own temporary folder and the environment the client libraries read, set up once
// at start-up before any thread starts and removed when the object goes. One per process, made
// first thing in main(); not thread-safe (there are no other threads yet).
#include <filesystem>

namespace qv {

class ProcessEnvironment {
 public:
  // Raises the soft open-file limit to the hard one, makes a private folder (mode 0700) under the
  // temporary directory and sets the variables of prepare_engine_environment. When the folder
  // cannot be made it says so on standard error and sets nothing.
  ProcessEnvironment();
  ~ProcessEnvironment();
  ProcessEnvironment(const ProcessEnvironment&) = delete;
  ProcessEnvironment& operator=(const ProcessEnvironment&) = delete;

  // Empty when it could not be made.
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace qv
