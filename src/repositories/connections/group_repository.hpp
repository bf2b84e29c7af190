#pragma once
// Store access of `connection_groups`: the folder tree of the catalogue. Group moves and
// re-parenting updates check for cycles inside their own write transaction, and the recursive
// subtree reads use UNION, so parent loops already in the data never make them run forever.
//
// Thread-safety: all methods may be called from any thread; the store lock serialises them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repositories/connections/catalogue_records.hpp"

namespace qv {

class AppDatabase;
class SqliteConnection;

// The columns of a group read, in order.
inline constexpr std::string_view kGroupColumns =
    "SELECT id, name, description, parent_id, color, icon, expanded, order_index, created_at, updated_at "
    "FROM connection_groups";

// True when making `proposed_parent` the parent of `group_id` would put the group under its own
// descendant. Walks up from the proposed parent; a loop already stored ends the walk (false).
bool would_create_cycle(SqliteConnection& c, const std::string& group_id, const std::string& proposed_parent);

// The group row alone (no connections, no children); the caller holds the lock.
std::optional<ConnectionGroup> find_group_row(SqliteConnection& c, const std::string& id);

class GroupRepository {
 public:
  explicit GroupRepository(std::shared_ptr<AppDatabase> db) : db_(std::move(db)) {}

  // VALID_004 "Group name cannot be empty" for a blank name.
  ConnectionGroup create_group(const GroupFormData& data) const;
  // The group with its direct connections (secrets as stored) and empty children; none if absent.
  std::optional<ConnectionGroup> get_group(const std::string& id) const;
  // Every group as a row read, ordered by order_index.
  std::vector<ConnectionGroup> list_all_groups() const;
  // Rewrites name, description, parent, colour, icon and order (0 when absent); the parent checks
  // run inside the write transaction. RES_001 "Group not found" without a row.
  ConnectionGroup update_group(const std::string& id, const GroupFormData& data) const;
  void set_group_expanded(const std::string& id, bool expanded) const;
  // Re-parents (none or "": the top level) and places the group among its new siblings.
  void move_group(const std::string& group_id, const std::optional<std::string>& target_parent_id,
                  std::optional<std::int32_t> target_index) const;
  // Ids of the connections filed anywhere in the subtree of the group.
  std::vector<std::string> subtree_connection_ids(const std::string& id) const;
  // Removes the subtree's groups, deepest first, in one transaction. When `force` is false and
  // connections are still filed in the subtree, nothing is removed and their ids are returned;
  // with `force` they are removed with the groups.
  std::vector<std::string> delete_subtree(const std::string& id, bool force) const;

 private:
  std::shared_ptr<AppDatabase> db_;
};

}  // namespace qv
