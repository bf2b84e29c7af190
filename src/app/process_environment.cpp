#include "app/process_environment.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>

#include "providers/database/factory/engine_environment.hpp"

namespace qv {

ProcessEnvironment::ProcessEnvironment() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    std::cerr << "quorvanta: no temporary directory: " << ec.message() << "\n";
    return;
  }
  std::string pattern = (base / "quorvanta-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "quorvanta: could not make a private folder in " << base.string() << ": "
              << std::strerror(errno) << "\n";
    return;
  }
  folder_ = pattern;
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
