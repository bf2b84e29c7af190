/*
 * Keeps saved queries and their folders by filling in or merging records and passing them to the
 * store functions on db_. New records get their id and both timestamps here, and names are checked
 * on the finished record just before it is stored. Partial updates change only the fields that
 * were sent. Creating a query without a folder, and several of the listings, first make sure that
 * the default folder exists.
 */
#include "services/saved_queries/saved_query_service.hpp"

#include "repositories/store/app_database.hpp"
#include "support/errors/errors.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

// Trims for the test only: "   " is refused with VALID_004, while " a " is stored with its spaces.
void validate_query_name(const std::string& name) {
  if (trim_white_space(name).empty()) throw make_app_error(ErrorCode::VALID_004, "Query name cannot be empty");
}

void validate_folder_name(const std::string& name) {
  if (trim_white_space(name).empty()) throw make_app_error(ErrorCode::VALID_004, "Folder name cannot be empty");
}

// An absent value means "leave as it is", so an update can replace an optional field but cannot
// set it back to none.
template <typename T>
void merge(std::optional<T>& into, const std::optional<T>& from) {
  if (from) into = *from;
}

}  // namespace

// Gives two flat arrays, [] when empty; folders are not nested here.
Json to_json(const QueryTree& tree) {
  Json folders = Json::array();
  for (const auto& f : tree.folders) folders.push_back(to_json(f));
  Json queries = Json::array();
  for (const auto& q : tree.queries) queries.push_back(to_json(q));
  Json j = Json::object();
  j["folders"] = std::move(folders);
  j["queries"] = std::move(queries);
  return j;
}

SavedQuery SavedQueryService::create(const QueryFormData& data) {
  std::optional<std::string> folder = data.folder_id;
  // A failure here reaches the caller, unlike in the listings, because the new query would have no
  // folder to go into.
  if (!folder) folder = ensure_default_folder(*db_);
  SavedQuery q;
  q.id = generate_uuid();
  q.name = data.name;
  q.query = data.query;
  q.query_language = data.query_language;
  q.description = data.description;
  q.folder_id = folder;
  q.position = data.position;
  q.tags = data.tags;
  q.created_at = q.updated_at = utc_now();
  validate_query_name(q.name);
  return insert_saved_query(*db_, std::move(q));
}

SavedQuery SavedQueryService::update(const std::string& id, const QueryUpdateData& data) {
  // Read, merge and write in one transaction: a concurrent change of another field stays.
  auto updated = edit_saved_query(*db_, id, [&](SavedQuery& q) {
    if (data.name) q.name = *data.name;
    if (data.query) q.query = *data.query;
    if (data.query_language) q.query_language = *data.query_language;
    merge(q.description, data.description);
    merge(q.folder_id, data.folder_id);
    merge(q.position, data.position);
    if (data.tags) q.tags = *data.tags;
    // Checks the merged name, so a stored blank name is refused even when the update sends none.
    // Throwing inside the callback stops the edit before the record is written.
    validate_query_name(q.name);
  });
  // An empty result means that no query has this id.
  if (!updated) throw make_app_error(ErrorCode::QUERY_007, "Query " + id + " not found");
  return std::move(*updated);
}

SavedQuery SavedQueryService::duplicate(const std::string& id, const std::optional<std::string>& new_name,
                                        const std::optional<std::string>& target_folder_id) {
  SavedQuery copy = duplicate_saved_query(*db_, id, new_name);
  // Without a target the copy is returned as duplicate_saved_query made it; with one, a second
  // write sets its folder.
  if (!target_folder_id) return copy;
  copy.folder_id = *target_folder_id;
  return update_saved_query(*db_, std::move(copy));
}

void SavedQueryService::move_query(const std::string& id, const std::optional<std::string>& target_folder_id) {
  move_saved_query(*db_, id, target_folder_id);
}

void SavedQueryService::remove(const std::string& id) { delete_saved_query(*db_, id); }

std::optional<SavedQuery> SavedQueryService::get(const std::string& id) { return find_saved_query(*db_, id); }

std::vector<SavedQuery> SavedQueryService::list() {
  // The default folder is a convenience for the reader of the list: if it cannot be ensured, the
  // AppError is dropped and the queries are still listed. Other exceptions pass through.
  try {
    ensure_default_folder(*db_);
  } catch (const AppError&) {
  }
  return list_all_saved_queries(*db_);
}

// The connection id is ignored: the answer is the same as list_all_saved_queries gives.
std::vector<SavedQuery> SavedQueryService::list_by_connection(const std::string&) {
  return list_all_saved_queries(*db_);
}

std::vector<SavedQuery> SavedQueryService::list_by_folder(const std::string& folder_id) {
  return list_saved_queries_in_folder(*db_, folder_id);
}

std::vector<SavedQuery> SavedQueryService::list_favorites() { return list_favorite_saved_queries(*db_); }

std::vector<SavedQuery> SavedQueryService::list_recent(std::optional<std::uint64_t> limit) {
  // Only an absent limit becomes 10; an explicit 0 is passed on as 0.
  return list_recent_saved_queries(*db_, limit.value_or(10));
}

QueryTree SavedQueryService::tree(const std::optional<std::string>& connection_id) {
  try {
    ensure_default_folder(*db_);
  } catch (const AppError&) {
  }
  QueryTree t;
  // The connection id goes to the folder list only, and the queries are read without it. Callers
  // should not count on finding each query's folder among the folders returned.
  t.folders = list_query_folders(*db_, connection_id);
  t.queries = list_all_saved_queries(*db_);
  return t;
}

// Searches by the term alone; the second argument has no effect.
std::vector<SavedQuery> SavedQueryService::search(const std::string& term, const std::optional<std::string>&) {
  return search_saved_queries(*db_, term);
}

void SavedQueryService::toggle_favorite(const std::string& id) { toggle_saved_query_favorite(*db_, id); }

QueryFolder SavedQueryService::create_folder(const QueryFolderFormData& data) {
  QueryFolder f;
  f.id = generate_uuid();
  // A missing name becomes the empty text, which validate_folder_name below refuses with
  // VALID_004, so no unnamed folder is stored.
  f.name = data.name.value_or("");
  f.parent_id = data.parent_id;
  f.connection_id = data.connection_id;
  f.position = data.position;
  f.expanded = data.expanded;
  f.description = data.description;
  f.color = data.color;
  f.icon = data.icon;
  f.created_at = f.updated_at = utc_now();
  validate_folder_name(f.name);
  return insert_query_folder(*db_, std::move(f));
}

std::optional<QueryFolder> SavedQueryService::get_folder(const std::string& id) { return find_query_folder(*db_, id); }

std::vector<QueryFolder> SavedQueryService::list_folders() {
  try {
    ensure_default_folder(*db_);
  } catch (const AppError&) {
  }
  return list_query_folders(*db_, std::nullopt);
}

QueryFolder SavedQueryService::update_folder(const std::string& id, const QueryFolderUpdateData& data) {
  auto found = find_query_folder(*db_, id);
  if (!found) throw make_app_error(ErrorCode::QUERY_008, "Folder " + id + " not found");
  // Starts from the stored folder, so fields that were not sent keep their values in the full
  // record written at the end.
  QueryFolder f = std::move(*found);
  if (data.name) f.name = *data.name;
  merge(f.parent_id, data.parent_id);
  merge(f.connection_id, data.connection_id);
  merge(f.position, data.position);
  merge(f.expanded, data.expanded);
  merge(f.description, data.description);
  merge(f.color, data.color);
  merge(f.icon, data.icon);
  // Runs after the merge and before the write, so a blank name leaves the stored folder untouched.
  validate_folder_name(f.name);
  return update_query_folder(*db_, std::move(f));
}

void SavedQueryService::move_folder(const std::string& id, const std::optional<std::string>& target_parent_id) {
  move_query_folder(*db_, id, target_parent_id);
}

void SavedQueryService::delete_folder(const std::string& id) { delete_query_folder(*db_, id); }

void SavedQueryService::toggle_folder_expanded(const std::string& id, bool expanded) {
  set_query_folder_expanded(*db_, id, expanded);
}

}  // namespace qv
