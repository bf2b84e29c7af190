// IPC commands of the connection catalogue: connections, groups, tags and the sample database.
#include "api/commands.hpp"
#include "services/app_services.hpp"
#include "repositories/connections/catalogue_records.hpp"
#include "services/connections/connection_service.hpp"
#include "services/connections/sample_database.hpp"
#include "services/connections/tag_service.hpp"

namespace qv {

namespace {

// Takes the connection by value so that redaction changes only this copy. Create, update, patch
// and duplicate answer through it, because their service calls return a connection that has not
// been named as redacted.
Json redacted(Connection c) {
  redact_connection(c);
  return to_json(c);
}

// Does no redaction itself, so callers must pass lists that are already redacted, as the
// *_redacted service calls supply. An empty list gives [] and not null, since the output starts as
// an array.
Json connection_list(const std::vector<Connection>& list) {
  Json out = Json::array();
  for (const auto& c : list) out.push_back(to_json(c));
  return out;
}

// The record reader takes `"credentials": null` for absent, which keeps the stored credentials;
// in an edit it clears them. The raw argument tells the two apart, and the merge clears a
// credentials value of null.
void keep_cleared_credentials(const CallContext& c, ConnectionFormData& data) {
  // With no decoded auth there is nowhere to put the cleared value, and a payload that is not an
  // object cannot be walked by key.
  if (!data.config.auth || !c.payload().is_object()) return;
  const Json* level = &c.payload();
  // Steps down data, config and auth in the raw payload, and gives up at the first level that is
  // absent or not an object, leaving the decoded data as it was.
  for (const char* key : {"data", "config", "auth"}) {
    auto it = level->find(key);
    if (it == level->end() || !it->is_object()) return;
    level = &*it;
  }
  auto credentials = level->find("credentials");
  // {"data":{"config":{"auth":{"credentials":null}}}} ends here with an explicit JSON null for the
  // merge to see. If the key is missing or holds a real value, the decoded credentials are left
  // alone.
  if (credentials != level->end() && credentials->is_null()) data.config.auth->credentials = Json(nullptr);
}

// The reference is for use within the current call and should not be stored; the services own the
// object.
ConnectionService& connections(CallContext& c) { return *c.services()->connections; }
TagService& tags(CallContext& c) { return *c.services()->tags; }

// Handlers stay thin: they decode arguments, make one service call and shape the answer. A lookup
// that finds nothing answers null, and so does a command that has no result to report.
void register_connections(CommandTable& t) {
  t.add("connections_list", RunMode::Task,
        [](CallContext& c) -> Json { return connection_list(connections(c).list_redacted()); });
  t.add("connections_get", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    auto found = connections(c).get_redacted(id);
    return found ? to_json(*found) : Json(nullptr);
  });
  t.add("connections_get_tree", RunMode::Task,
        [](CallContext& c) -> Json { return to_json(connections(c).get_tree()); });
  t.add("connections_list_by_group", RunMode::Task, [](CallContext& c) -> Json {
    auto group_id = c.arg<std::string>("groupId");
    return connection_list(connections(c).list_by_group_redacted(group_id));
  });
  t.add("connections_list_favorites", RunMode::Task,
        [](CallContext& c) -> Json { return connection_list(connections(c).list_favorites_redacted()); });
  t.add("connections_list_ungrouped", RunMode::Task,
        [](CallContext& c) -> Json { return connection_list(connections(c).list_ungrouped_redacted()); });
  t.add("connections_create", RunMode::Task, [](CallContext& c) -> Json {
    auto data = c.arg<ConnectionFormData>("data");
    return redacted(connections(c).create_connection(data));
  });
  t.add("connections_update", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    auto data = c.arg<ConnectionFormData>("data");
    // Must come after decoding and before the update, since it patches the decoded form from the
    // raw argument. Create does not need it, having no stored credentials to clear.
    keep_cleared_credentials(c, data);
    return redacted(connections(c).update_connection(id, data));
  });
  t.add("connections_patch", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    auto data = c.arg<ConnectionPatchData>("data");
    return redacted(connections(c).patch_connection(id, data));
  });
  t.add("connections_delete", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    connections(c).delete_connection(id);
    return nullptr;
  });
  t.add("connections_duplicate", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    auto new_name = c.opt_arg<std::string>("newName");
    auto target = c.opt_arg<std::string>("targetGroupId");
    return redacted(connections(c).duplicate_connection(id, new_name, target));
  });
  t.add("connections_toggle_favorite", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    connections(c).toggle_favorite(id);
    return nullptr;
  });
  t.add("connections_move_to_group", RunMode::Task, [](CallContext& c) -> Json {
    // The id comes from the call's own accessor instead of a named argument; this command's access
    // row places it under "connectionId", while its neighbours here read "id" themselves.
    auto id = c.connection_id();
    // Group and position are both optional and are passed on even when absent, so the service
    // decides what a missing one means.
    auto target = c.opt_arg<std::string>("targetGroupId");
    auto position = c.opt_arg<std::int32_t>("position");
    connections(c).move_connection(id, target, position);
    return nullptr;
  });
  t.add("connections_url", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    return connections(c).connection_url(id);
  });
  t.add("connections_ensure_sample_db", RunMode::Task, [](CallContext& c) -> Json {
    return ensure_sample_db(resolve_resource_dir(), c.services()->data_dir);
  });
}

void register_groups(CommandTable& t) {
  t.add("connections_groups_list", RunMode::Task, [](CallContext& c) -> Json {
    Json out = Json::array();
    // Groups go out through serialize_group_node in every group command, so the list, a single
    // lookup and the results of create and update share one shape.
    for (const auto& g : connections(c).list_all_groups()) out.push_back(serialize_group_node(g));
    return out;
  });
  t.add("connections_groups_get", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    auto group = connections(c).get_group(id);
    return group ? serialize_group_node(*group) : Json(nullptr);
  });
  t.add("connections_groups_create", RunMode::Task, [](CallContext& c) -> Json {
    auto data = c.arg<GroupFormData>("data");
    return serialize_group_node(connections(c).create_group(data));
  });
  t.add("connections_groups_update", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    auto data = c.arg<GroupFormData>("data");
    return serialize_group_node(connections(c).update_group(id, data));
  });
  t.add("connections_groups_delete", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    connections(c).delete_group(id);
    return nullptr;
  });
  t.add("connections_groups_move", RunMode::Task, [](CallContext& c) -> Json {
    auto group_id = c.arg<std::string>("groupId");
    auto parent = c.opt_arg<std::string>("targetParentId");
    auto index = c.opt_arg<std::int32_t>("targetIndex");
    connections(c).move_group(group_id, parent, index);
    return nullptr;
  });
  t.add("connections_groups_toggle_expanded", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    auto expanded = c.arg<bool>("expanded");
    // Despite the command's name, the caller sends the wanted state and nothing is flipped here,
    // unlike the favorite toggle, which takes only an id.
    connections(c).set_group_expanded(id, expanded);
    return nullptr;
  });
}

// Tags follow the same pattern as connections and groups but go through their own service, and
// they are answered without a redaction step.
void register_tags(CommandTable& t) {
  t.add("connections_tags_list", RunMode::Task, [](CallContext& c) -> Json {
    Json out = Json::array();
    for (const auto& tag : tags(c).list()) out.push_back(to_json(tag));
    return out;
  });
  t.add("connections_tags_get", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    auto tag = tags(c).get(id);
    return tag ? to_json(*tag) : Json(nullptr);
  });
  t.add("connections_tags_create", RunMode::Task, [](CallContext& c) -> Json {
    auto data = c.arg<ConnectionTagFormData>("data");
    return to_json(tags(c).create(data));
  });
  t.add("connections_tags_update", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    auto data = c.arg<ConnectionTagFormData>("data");
    return to_json(tags(c).update(id, data));
  });
  t.add("connections_tags_delete", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    tags(c).remove(id);
    return nullptr;
  });
}

}  // namespace

// The three groups of commands use separate names, so their order here does not matter; they only
// need to be in the table before access rules are applied.
void register_connection_catalogue_commands(CommandTable& table) {
  register_connections(table);
  register_groups(table);
  register_tags(table);
}

}  // namespace qv
