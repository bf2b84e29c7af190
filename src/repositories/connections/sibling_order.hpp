#pragma once
// Placement among siblings shared by the connection and group moves: sparse orders in steps of
// 100, midpoints between neighbours, and a renumbering of the whole list when gaps run out. At
// the top level ungrouped connections and top-level groups share one list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class SqliteConnection;

struct Sibling {
  std::string id;
  std::int32_t order = 0;
};

// Connections first, then groups, stable-sorted by order (connections first on equal orders).
std::vector<Sibling> merge_top_level_siblings(std::vector<Sibling> connections, std::vector<Sibling> groups);

// The new order for an item whose order before the move is `current_order`, placed at `position`
// (none: after the last sibling). Computed in 64 bits and saturated to the 32-bit range.
std::int32_t compute_new_order(const std::vector<Sibling>& siblings, std::optional<std::int32_t> position,
                               std::int32_t current_order);

// True when the new order is below 10 or two neighbouring siblings are 9 or less apart.
bool needs_renumbering(const std::vector<Sibling>& siblings, std::int32_t new_order);

// Appends (id, new_order), stable-sorts, and writes 100, 200, ... into `connections` or
// `connection_groups` (a row in `connections` decides). Runs inside the caller's transaction.
void renumber_siblings(SqliteConnection& c, std::vector<Sibling> siblings, const std::string& id,
                       std::int32_t new_order);

// Reads "SELECT id, order_index ..." rows.
std::vector<Sibling> read_siblings(SqliteConnection& c, const std::string& sql,
                                   const std::vector<std::optional<std::string>>& binds);

}  // namespace qv
