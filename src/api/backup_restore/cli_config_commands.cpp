// IPC commands of the custom tool paths: a path of the user's own for a kind's primary tool,
// kept in memory for the run of the program.
#include <optional>
#include <string>

#include "api/commands.hpp"
#include "domain/connections/database_type.hpp"
#include "providers/backup_restore/clients/factory.hpp"
#include "providers/backup_restore/tools/cli_manager.hpp"
#include "services/app_services.hpp"
#include "support/strict_json.hpp"

namespace qv {
namespace {

// The enumerators stand in the same order as the texts in EnumTexts below: CustomPath is 1 and
// "custom_path" is at index 1. A new mode has to go into both at the same place.
enum class CliPathMode : std::uint8_t { AutoDetect, CustomPath, AppManaged };

// The argument of cli_configs_update. The type stays a string here, so one that
// parse_database_type does not know still reads without error and is handled in the command.
struct CliToolConfig {
  std::string database_type;
  CliPathMode path_mode = CliPathMode::AutoDetect;
  std::optional<std::string> custom_path;
};

}  // namespace
}  // namespace qv

namespace qv::strict {

template <>
struct EnumTexts<qv::CliPathMode> {
  static constexpr std::array<std::string_view, 3> texts{"auto_detect", "custom_path",
                                                         "app_managed"};
};

template <>
struct RecordSpec<qv::CliToolConfig> {
  static constexpr std::string_view name = "CliToolConfig";
  static const auto& fields() {
    using C = qv::CliToolConfig;
    // Static, since fields() returns a reference that must outlive the call. The first two keys
    // are required; customPath may be left out.
    static const std::array kFields{required_field<&C::database_type>("databaseType"),
                                    required_field<&C::path_mode>("pathMode"),
                                    optional_field<&C::custom_path>("customPath")};
    return kFields;
  }
};

}  // namespace qv::strict

namespace qv {

void register_cli_config_commands(CommandTable& t) {
  t.add("cli_configs_list", RunMode::Task, [](CallContext& c) -> Json {
    Json list = Json::array();
    for (const auto& [key, path] : c.services()->cli_manager->path_overrides()) {
      // Keys have the form type, colon, tool. For "mysql:mysqldump" the colon is at 5 and the
      // first five characters give "mysql"; a key without a colon names no type and is passed
      // over. Only overrides are listed, hence the fixed mode "custom_path".
      const auto colon = key.find(':');
      if (colon == std::string::npos) continue;
      list.push_back({{"databaseType", key.substr(0, colon)},
                      {"pathMode", "custom_path"},
                      {"customPath", path}});
    }
    return list;
  });
  t.add("cli_configs_update", RunMode::Task, [](CallContext& c) -> Json {
    const CliToolConfig config = c.arg<CliToolConfig>("config");
    auto services = c.services();
    // Stays "unknown" when the type does not parse or its client has no primary tool. The update
    // still goes through, under a key built from that word.
    std::string tool = "unknown";
    if (auto kind = parse_database_type(config.database_type)) {
      auto client = create_backup_provider(*kind, services->cli_manager, services->app_context);
      if (auto primary = client->primary_tool()) tool = *primary;
    }
    const std::string key = CliManager::override_key(config.database_type, tool);
    // The presence of customPath picks the branch: a given path is stored under the key, and its
    // absence removes the entry.
    if (config.custom_path) {
      services->cli_manager->set_path_override(key, *config.custom_path);
    } else {
      // Back to detection or the downloaded tools: the earlier path no longer applies.
      services->cli_manager->remove_path_override(key);
    }
    // Comes after the override has changed, in both branches, so that a lookup made from here on
    // starts from the new setting. It needs the same type and tool that formed the key.
    services->cli_manager->forget_tool(config.database_type, tool);
    return nullptr;
  });
}

}  // namespace qv
