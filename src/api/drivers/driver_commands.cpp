// IPC commands of the native client libraries: status, download (with its progress events) and
// cancel. None touches a database.
#include <cstdint>

#include "api/commands.hpp"
#include "domain/connections/database_type.hpp"
#include "domain/events/events.hpp"
#include "services/app_services.hpp"
#include "services/drivers/driver_service.hpp"

namespace qv {

void register_driver_commands(CommandTable& t) {
  t.add("driver_status", RunMode::Task, [](CallContext& c) -> Json {
    // An absent variant or driverDir is passed on as an empty optional, so the driver service
    // decides what it means.
    return c.services()->drivers->status(c.arg<DatabaseType>("databaseType"),
                                         c.opt_arg<std::uint32_t>("variant"),
                                         c.opt_arg<std::string>("driverDir"));
  });
  t.add("download_driver", RunMode::Task, [](CallContext& c) -> Json {
    auto services = c.services();
    // The callback holds its own shared pointer to the emitter, so it does not depend on the call
    // context while the download reports progress.
    auto events = services->events;
    return services->drivers->download(c.arg<DatabaseType>("databaseType"),
                                       c.opt_arg<std::uint32_t>("variant"),
                                       [events](const Json& event) {
                                         // Without an emitter the progress events are dropped and
                                         // the download goes on.
                                         if (events)
                                           events->emit_json("driver://download-progress", event);
                                       });
  });
  t.add("cancel_driver_download", RunMode::Task, [](CallContext& c) -> Json {
    // A download has no id of its own here: databaseType and variant together name the one to
    // stop, so they should match those given to download_driver.
    c.services()->drivers->cancel(c.arg<DatabaseType>("databaseType"),
                                  c.opt_arg<std::uint32_t>("variant"));
    return nullptr;
  });
}

}  // namespace qv
