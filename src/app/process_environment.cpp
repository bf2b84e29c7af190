#include "app/process_environment.hpp"

#include <stdlib.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>

#include "providers/database/factory/engine_environment.hpp"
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
  try {
    folder_ = create_unique_folder(base.string(), "quorvanta-");
  } catch (const StagedFileError& e) {
    std::cerr << "quorvanta: could not make a private folder in " << base.string() << ": " << e.what() << "\n";
    return;
  }
  for (const EnvironmentSetting& setting : prepare_engine_environment(folder_)) {
    ::setenv(setting.name.c_str(), setting.value.c_str(), 1);
  }
}

ProcessEnvironment::~ProcessEnvironment() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

}  // namespace qv
