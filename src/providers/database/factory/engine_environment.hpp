#pragma once
// What the engines' client libraries read from the process environment. Start-up prepares it
// once, before any thread runs, and sets the variables itself (changing the environment is not
// safe beside threads that read it).
#include <filesystem>
#include <string>
#include <vector>

namespace qv {

struct EnvironmentSetting {
  std::string name;
  std::string value;
};

// Writes the engines' files into `folder` (the process's own, removed at exit) and returns the
// variables that point the libraries at them. A file that cannot be made leaves its variable
// out; that engine's connections then fail with a message saying so.
std::vector<EnvironmentSetting> prepare_engine_environment(const std::filesystem::path& folder);

}  // namespace qv
