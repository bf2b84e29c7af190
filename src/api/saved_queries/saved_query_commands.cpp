// IPC commands of the queries_ and queries_folders_ families: saved queries in a tree of
// folders, their search and favourites.
#include <cstdint>
#include <limits>

#include "api/commands.hpp"
#include "services/app_services.hpp"
#include "services/saved_queries/saved_query_service.hpp"
#include "services/settings/settings_service.hpp"

namespace qv {

namespace {

// The reference points into AppServices, which holds the service, so use it within the call and do
// not store it.
SavedQueryService& service(CallContext& c) { return *c.services()->saved_queries; }

// The saved queries, as many as the ceiling of one answer holds in their JSON text.
Json list_json(CallContext& c, const std::vector<SavedQuery>& list) {
  // The budget is counted in bytes of JSON text, not in entries, so a few long queries can take
  // the room of many short ones. The commands below that answer a list of saved queries all go
  // through here; the tree and the folder list do not.
  return entries_under_ceiling_bytes(list, result_ceiling_setting(*c.services()->db),
                                     [](const SavedQuery& q) { return to_json(q); });
}

}  // namespace

void register_saved_query_commands(CommandTable& t) {
  t.add("queries_create", RunMode::Task, [](CallContext& c) -> Json {
    auto data = c.arg<QueryFormData>("data");
    return to_json(service(c).create(data));
  });
  t.add("queries_update", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    auto data = c.arg<QueryUpdateData>("data");
    return to_json(service(c).update(id, data));
  });
  t.add("queries_duplicate", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    // Both the new name and the folder may be left out; they reach duplicate as empty optionals,
    // and the choice of a default is made there.
    auto new_name = c.opt_arg<std::string>("newName");
    auto target = c.opt_arg<std::string>("targetFolderId");
    return to_json(service(c).duplicate(id, new_name, target));
  });
  t.add("queries_move", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("queryId");
    // An absent targetFolderId is not an error: move_query receives an empty optional, distinct
    // from any folder id.
    auto target = c.opt_arg<std::string>("targetFolderId");
    service(c).move_query(id, target);
    return nullptr;
  });
  t.add("queries_delete", RunMode::Task, [](CallContext& c) -> Json {
    service(c).remove(c.arg<std::string>("id"));
    return nullptr;
  });
  t.add("queries_get", RunMode::Task, [](CallContext& c) -> Json {
    auto q = service(c).get(c.arg<std::string>("id"));
    // A query that is not found is answered with null, not with an error, so callers must test for
    // it.
    return q ? to_json(*q) : Json(nullptr);
  });
  t.add("queries_list", RunMode::Task, [](CallContext& c) -> Json { return list_json(c, service(c).list()); });
  t.add("queries_list_by_connection", RunMode::Task, [](CallContext& c) -> Json {
    return list_json(c, service(c).list_by_connection(c.connection_id()));
  });
  t.add("queries_list_by_folder", RunMode::Task, [](CallContext& c) -> Json {
    return list_json(c, service(c).list_by_folder(c.arg<std::string>("folderId")));
  });
  t.add("queries_list_favorites", RunMode::Task,
        [](CallContext& c) -> Json { return list_json(c, service(c).list_favorites()); });
  t.add("queries_list_recent", RunMode::Task, [](CallContext& c) -> Json {
    // No more than fit under the ceiling of one answer (a saved query takes a few hundred bytes);
    // a count the store cannot bind is left to its refusal.
    std::optional<std::uint64_t> limit = c.opt_arg<std::uint64_t>("limit");
    // The largest signed 64-bit value is 9223372036854775807. A limit above it is deliberately not
    // lowered, so that list_recent sees the number the caller sent; an absent limit is passed on
    // as absent.
    if (limit && *limit <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      // A first cut by estimate, so that rows which could not be answered anyway are not loaded:
      // at 256 bytes each, a ceiling of 1 MiB holds 4096 entries. list_json then cuts by the real
      // size of the text.
      limit = count_under_ceiling(*limit, result_ceiling_setting(*c.services()->db), 256);
    }
    return list_json(c, service(c).list_recent(limit));
  });
  t.add("queries_get_tree", RunMode::Task, [](CallContext& c) -> Json {
    // The connection is taken from target() as it stands, not through c.connection_id() as
    // queries_list_by_connection does.
    return to_json(service(c).tree(c.target().connection_id));
  });
  t.add("queries_search", RunMode::Task, [](CallContext& c) -> Json {
    auto term = c.arg<std::string>("searchTerm");
    auto connection_id = c.target().connection_id;
    return list_json(c, service(c).search(term, connection_id));
  });
  t.add("queries_toggle_favorite", RunMode::Task, [](CallContext& c) -> Json {
    // Only the id is sent, so the new state is worked out by the service and is not part of the
    // answer. Repeating the call is therefore not the same as making it once.
    service(c).toggle_favorite(c.arg<std::string>("id"));
    return nullptr;
  });

  t.add("queries_folders_create", RunMode::Task, [](CallContext& c) -> Json {
    return to_json(service(c).create_folder(c.arg<QueryFolderFormData>("data")));
  });
  t.add("queries_folders_get", RunMode::Task, [](CallContext& c) -> Json {
    auto f = service(c).get_folder(c.arg<std::string>("id"));
    return f ? to_json(*f) : Json(nullptr);
  });
  t.add("queries_folders_list", RunMode::Task, [](CallContext& c) -> Json {
    // Starting from an explicit array makes the answer [] when there are no folders; a default
    // Json would be null.
    Json out = Json::array();
    for (const auto& f : service(c).list_folders()) out.push_back(to_json(f));
    return out;
  });
  t.add("queries_folders_update", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    auto data = c.arg<QueryFolderUpdateData>("data");
    return to_json(service(c).update_folder(id, data));
  });
  t.add("queries_folders_move", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("folderId");
    // As with queries_move, a missing target is passed on as an empty optional and interpreted by
    // move_folder.
    auto target = c.opt_arg<std::string>("targetParentId");
    service(c).move_folder(id, target);
    return nullptr;
  });
  t.add("queries_folders_delete", RunMode::Task, [](CallContext& c) -> Json {
    service(c).delete_folder(c.arg<std::string>("id"));
    return nullptr;
  });
  t.add("queries_folders_toggle_expanded", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("id");
    // Despite the command's name the caller states the wanted state, unlike
    // queries_toggle_favorite, which sends none.
    auto expanded = c.arg<bool>("expanded");
    service(c).toggle_folder_expanded(id, expanded);
    return nullptr;
  });
}

}  // namespace qv
