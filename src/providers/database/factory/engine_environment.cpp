#include "providers/database/factory/engine_environment.hpp"

namespace qv {

// No engine's client reads the environment at present.
std::vector<EnvironmentSetting> prepare_engine_environment(const std::filesystem::path&) { return {}; }

}  // namespace qv
