#include "providers/database/factory/engine_environment.hpp"

#include "providers/database/mssql/ms_client.hpp"

namespace qv {

std::vector<EnvironmentSetting> prepare_engine_environment(const std::filesystem::path& folder) {
  std::vector<EnvironmentSetting> settings;
  if (auto conf = ms::prepare_config_file(folder); !conf.empty()) {
    settings.push_back({"FREETDSCONF", conf.string()});
  }
  return settings;
}

}  // namespace qv
