// IPC commands of the databases_ family: list, describe, overview, create, drop and rename.
#include "api/commands.hpp"
#include "services/app_services.hpp"
#include "services/catalogue/catalogue_calls.hpp"
#include "services/catalogue/schema_ops.hpp"
#include "support/json_read.hpp"

namespace qv {

namespace {

// An object of option name to text; absent or null gives none.
std::optional<CreateDatabaseOptions> options_arg(CallContext& c) {
  auto value = c.opt_arg<Json>("options");
  if (!value) return std::nullopt;
  // Checked before the loop because it.key() is valid only for objects; on an array it would throw
  // and surface as an internal error instead of a bad argument.
  if (!value->is_object()) c.fail_arg("options", "invalid type: " + describe_json_value(*value) + ", expected a map");
  CreateDatabaseOptions options;
  for (auto it = value->begin(); it != value->end(); ++it) {
    try {
      // One value that cannot be read as text refuses the whole argument, so a partly filled set
      // of options is not returned.
      options[it.key()] = read_json_string(it.value());
    } catch (const JsonReadError& e) {
      c.fail_arg("options", e.what());
    }
  }
  return options;
}

}  // namespace

void register_database_commands(CommandTable& t) {
  t.add("databases_list", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto query_id = c.opt_arg<std::string>("queryId");
    auto services = c.services();
    // The callback owns a share of the services and a copy of the id, so it depends on nothing in
    // this frame. The cancel signal it receives is passed on to the load, which is how a tracked
    // call can be stopped.
    auto names = run_tracked_call<std::vector<std::string>>(
        services, query_id, connection_id, "-- LIST DATABASES",
        [services, connection_id](const CancelSignalPtr& cancel) {
          return load_databases(*services, connection_id, cancel);
        });
    // Starts as an array so that no databases answers [] and not null.
    Json list = Json::array();
    for (auto& name : names) list.push_back(std::move(name));
    return list;
  });
  t.add("databases_get_info", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.database();
    return database_info_json(load_database_info(*c.services(), connection_id, database));
  });
  t.add("databases_get_overview", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    return database_overview(*c.services(), connection_id);
  });
  t.add("databases_create", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto name = c.database();
    // Options are decoded in full before the create call, so malformed ones fail while nothing has
    // been created.
    auto options = options_arg(c);
    // Missing, null and {} options all end up as the same empty set here.
    create_database(*c.services(), connection_id, name, options.value_or(CreateDatabaseOptions{}));
    return nullptr;
  });
  t.add("databases_drop", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto name = c.database();
    drop_database(*c.services(), connection_id, name);
    return nullptr;
  });
  t.add("databases_rename", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    // Both names are read by their own keys rather than through database(), so a failure names
    // oldName or newName. They are decoded before the rename begins.
    auto old_name = c.arg<std::string>("oldName");
    auto new_name = c.arg<std::string>("newName");
    rename_database(*c.services(), connection_id, old_name, new_name);
    return nullptr;
  });
}

}  // namespace qv
