// IPC commands of the command-line tool downloads: whether a download exists for a kind and
// major, and the download itself with its progress events to the calling window.
#include <cstdint>
#include <optional>
#include <string>

#include "api/commands.hpp"
#include "domain/events/events.hpp"
#include "services/app_services.hpp"
#include "services/backup_restore/tool_downloads.hpp"

namespace qv {

void register_cli_tool_download_commands(CommandTable& t) {
  t.add("cli_tools_download_status", RunMode::Task, [](CallContext& c) -> Json {
    return c.services()->tool_downloads->status(c.arg<std::string>("databaseType"),
                                                c.opt_arg<std::uint32_t>("serverMajor"));
  });
  t.add("cli_tools_download", RunMode::Task, [](CallContext& c) -> Json {
    auto services = c.services();
    auto events = services->events;
    const std::string window(c.window_label());
    services->tool_downloads->download(
        c.arg<std::string>("databaseType"), c.opt_arg<std::uint32_t>("major"),
        [&events, &window](const delivery::DownloadProgress& p) {
          if (events) events->emit_to(window, "backup://download-progress", to_json(p));
        });
    return nullptr;
  });
}

}  // namespace qv
