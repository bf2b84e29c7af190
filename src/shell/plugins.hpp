#pragma once
// The shell's own plugins, reached from the page as "plugin:<name>|<operation>": window-state,
// process, updater, os, dialog, clipboard-manager, fs, opener. Answers go through the responder
// (failures as a plain message text), always on the main thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/dispatcher.hpp"
#include "support/json.hpp"

namespace qv::shell {

class Shell;

// Main thread. Unknown plugin or operation: "Command {cmd} not found".
void handle_plugin_call(Shell& shell, const std::string& cmd, const Json& args, const Responder& respond);

// The opener's allow-list: http and https addresses with a host, and mailto: addresses.
bool is_allowed_url(std::string_view url);

// The folders the fs plugin may touch: the data directory, and the application's config and
// cache directories.
std::vector<std::filesystem::path> app_folders(const std::optional<std::filesystem::path>& data_dir);

// The normalised path when it lies inside one of `roots` (symbolic links resolved), else
// nullopt. A relative path is taken relative to the first root.
std::optional<std::filesystem::path> scoped_path(std::string_view path,
                                                 const std::vector<std::filesystem::path>& roots);

// platform, family, type, arch, version, hostname, locale, exeExtension.
Json os_info();

// Compares dotted numeric versions ("0.14.1" < "0.15.0"); a pre-release suffix sorts first.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace qv::shell
