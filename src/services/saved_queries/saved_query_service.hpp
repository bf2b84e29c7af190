#pragma once
// Saved queries in a tree of folders: saving, editing, copying, moving, deleting, listing,
// searching and favourites, and the folder commands. Names are checked here; the store work is
// the saved-query store's.
//
// Thread-safety: stateless over the shared store; every member may be called from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repositories/saved_queries/saved_query_store.hpp"

namespace qv {

class AppDatabase;

struct QueryTree {
  std::vector<QueryFolder> folders;
  std::vector<SavedQuery> queries;
};
Json to_json(const QueryTree& tree);

class SavedQueryService {
 public:
  explicit SavedQueryService(std::shared_ptr<AppDatabase> db) : db_(std::move(db)) {}

  SavedQuery create(const QueryFormData& data);
  SavedQuery update(const std::string& id, const QueryUpdateData& data);
  SavedQuery duplicate(const std::string& id, const std::optional<std::string>& new_name,
                       const std::optional<std::string>& target_folder_id);
  void move_query(const std::string& id, const std::optional<std::string>& target_folder_id);
  void remove(const std::string& id);
  std::optional<SavedQuery> get(const std::string& id);
  // Makes the default folder first (its failure is ignored).
  std::vector<SavedQuery> list();
  // Saved queries carry no connection: the same as list, without the default folder.
  std::vector<SavedQuery> list_by_connection(const std::string& connection_id);
  std::vector<SavedQuery> list_by_folder(const std::string& folder_id);
  std::vector<SavedQuery> list_favorites();
  // 10 when none.
  std::vector<SavedQuery> list_recent(std::optional<std::uint64_t> limit);
  QueryTree tree(const std::optional<std::string>& connection_id);
  std::vector<SavedQuery> search(const std::string& term, const std::optional<std::string>& connection_id);
  void toggle_favorite(const std::string& id);

  QueryFolder create_folder(const QueryFolderFormData& data);
  std::optional<QueryFolder> get_folder(const std::string& id);
  std::vector<QueryFolder> list_folders();
  QueryFolder update_folder(const std::string& id, const QueryFolderUpdateData& data);
  void move_folder(const std::string& id, const std::optional<std::string>& target_parent_id);
  void delete_folder(const std::string& id);
  void toggle_folder_expanded(const std::string& id, bool expanded);

 private:
  std::shared_ptr<AppDatabase> db_;
};

}  // namespace qv
