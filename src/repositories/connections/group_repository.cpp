/*
 * Keeps the group tree in `connection_groups`, where each row points to its parent and a null
 * parent means the top level. Writes that depend on an earlier read (next order, cycle check,
 * siblings, subtree) do both in one transaction, so what was read still holds when the rows
 * change. Group rows pass through one mapper, which throws on an out-of-range order instead of
 * skipping the row. A move gets its place and any renumbering from the sibling helpers, while
 * create and update set the order themselves.
 */
#include "repositories/connections/group_repository.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "support/errors/errors.hpp"
#include "repositories/store/app_database.hpp"
#include "domain/connections/host_key_prompt.hpp"
#include "domain/connections/validation.hpp"
#include "repositories/connections/connections_repository.hpp"
#include "repositories/connections/sibling_order.hpp"

namespace qv {

namespace {

// Prefix for a statement that reads `group_tree`: the group bound to ?1 and the groups below it.
// UNION drops ids already found, so with A under B and B under A the walk yields A and B, then
// stops. An unknown id gives an empty tree.
constexpr std::string_view kSubtree =
    "WITH RECURSIVE group_tree(id) AS (SELECT id FROM connection_groups WHERE id = ?1 UNION "
    "SELECT cg.id FROM connection_groups cg JOIN group_tree gt ON cg.parent_id = gt.id) ";

// The column numbers follow kGroupColumns, so a change to that list must be made here too.
ConnectionGroup read_group_row(const Statement& st) {
  ConnectionGroup g;
  g.id = st.column_text(0);
  g.name = st.column_text(1);
  g.description = st.column_opt_text(2);
  g.parent_id = st.column_opt_text(3);
  g.color = st.column_opt_text(4);
  g.icon = st.column_opt_text(5);
  g.expanded = st.column_int(6) != 0;
  // Read in 64 bits and checked before narrowing: a stored 3000000000 does not fit and would
  // otherwise become a different order.
  const std::int64_t order = st.column_int(7);
  if (order < std::numeric_limits<std::int32_t>::min() || order > std::numeric_limits<std::int32_t>::max()) {
    throw make_app_error(ErrorCode::SYS_004, "order_index out of range: " + std::to_string(order));
  }
  g.order = static_cast<std::int32_t>(order);
  g.created_at = parse_catalogue_time(st.column_text(8), "created_at");
  g.updated_at = parse_catalogue_time(st.column_text(9), "updated_at");
  return g;
}

void check_group_name(const std::string& name) {
  if (is_blank_text(name)) throw make_app_error(ErrorCode::VALID_004, "Group name cannot be empty");
}

}  // namespace

// Nullopt means that no row has the id. A row with an out-of-range order throws instead, so
// callers can take nullopt as "absent".
std::optional<ConnectionGroup> find_group_row(SqliteConnection& c, const std::string& id) {
  auto st = c.cached(std::string(kGroupColumns) + " WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return read_group_row(st);
}

// Compares group_id with the parents met on the way up, not with proposed_parent itself, so
// callers reject a group as its own parent separately. With A over B over C, moving A under C
// visits C (parent B), then B (parent A) and returns true. A missing row or a top-level group ends
// the walk with false.
bool would_create_cycle(SqliteConnection& c, const std::string& group_id, const std::string& proposed_parent) {
  std::unordered_set<std::string> visited;
  std::string current = proposed_parent;
  while (true) {
    if (!visited.insert(current).second) return false;
    auto group = find_group_row(c, current);
    if (!group || !group->parent_id) return false;
    if (*group->parent_id == group_id) return true;
    current = *group->parent_id;
  }
}

ConnectionGroup GroupRepository::create_group(const GroupFormData& data) const {
  check_group_name(data.name);
  return db_->transaction([&](SqliteConnection& c) {
    const UtcTime now = utc_now();
    ConnectionGroup g;
    g.id = new_uuid_v4();
    g.name = data.name;
    g.description = data.description;
    g.parent_id = data.parent_id;
    g.color = data.color;
    g.icon = data.icon;
    g.expanded = false;
    g.created_at = now;
    g.updated_at = now;
    if (data.order) {
      g.order = *data.order;
    } else {
      // `IS` also matches null, which `=` would not, so top-level groups find their siblings too.
      // With no siblings the result is -100 + 100 = 0; siblings at 0 and 100 give 200. Ungrouped
      // connections are not counted here.
      auto st = c.cached("SELECT COALESCE(MAX(order_index), -100) + 100 FROM connection_groups WHERE parent_id IS ?1");
      st.bind(1, data.parent_id);
      if (!st.step()) throw app_error_from_code(ErrorCode::RES_001);
      const std::int64_t order = st.column_int(0);
      if (order > std::numeric_limits<std::int32_t>::max()) {
        throw make_app_error(ErrorCode::SYS_004, "order_index out of range: " + std::to_string(order));
      }
      g.order = static_cast<std::int32_t>(order);
    }
    const std::string stamp = format_catalogue_time(now);
    c.prepare(
         "INSERT INTO connection_groups (id, name, description, parent_id, color, icon, expanded, order_index, "
         "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
        .bind(1, g.id)
        .bind(2, g.name)
        .bind(3, g.description)
        .bind(4, g.parent_id)
        .bind(5, g.color)
        .bind(6, g.icon)
        .bind(7, 0)
        .bind(8, g.order)
        .bind(9, stamp)
        .bind(10, stamp)
        .run();
    return g;
  });
}

std::optional<ConnectionGroup> GroupRepository::get_group(const std::string& id) const {
  return db_->with_connection([&](SqliteConnection& c) -> std::optional<ConnectionGroup> {
    auto g = find_group_row(c, id);
    if (!g) return std::nullopt;
    // A connection row that cannot be mapped fails this whole read, as the helper does not skip
    // rows.
    g->connections = list_connections_by_group(c, id);
    g->children = std::vector<ConnectionGroup>{};
    return g;
  });
}

std::vector<ConnectionGroup> GroupRepository::list_all_groups() const {
  return db_->with_connection([](SqliteConnection& c) {
    auto st = c.cached(std::string(kGroupColumns) + " ORDER BY order_index");
    std::vector<ConnectionGroup> out;
    while (st.step()) out.push_back(read_group_row(st));
    return out;
  });
}

ConnectionGroup GroupRepository::update_group(const std::string& id, const GroupFormData& data) const {
  check_group_name(data.name);
  if (data.parent_id && *data.parent_id == id) {
    throw make_app_error(ErrorCode::VALID_012, "A group cannot be its own parent");
  }
  return db_->transaction([&](SqliteConnection& c) {
    if (data.parent_id && would_create_cycle(c, id, *data.parent_id)) {
      throw make_app_error(ErrorCode::VALID_012, "Cannot move a group under its own descendant");
    }
    c.prepare(
         "UPDATE connection_groups SET name = ?2, description = ?3, parent_id = ?4, color = ?5, icon = ?6, "
         "order_index = ?7, updated_at = ?8 WHERE id = ?1")
        .bind(1, id)
        .bind(2, data.name)
        .bind(3, data.description)
        .bind(4, data.parent_id)
        .bind(5, data.color)
        .bind(6, data.icon)
        .bind(7, data.order.value_or(0))
        .bind(8, format_catalogue_time(utc_now()))
        .run();
    // Reading the row back doubles as the existence check: an UPDATE that matches no id is not an
    // error in SQL.
    auto back = find_group_row(c, id);
    if (!back) throw make_app_error(ErrorCode::RES_001, "Group not found");
    return *back;
  });
}

// Leaves updated_at as it was, unlike update_group and move_group.
void GroupRepository::set_group_expanded(const std::string& id, bool expanded) const {
  db_->with_connection([&](SqliteConnection& c) {
    c.prepare("UPDATE connection_groups SET expanded = ?2 WHERE id = ?1").bind(1, id).bind(2, expanded ? 1 : 0).run();
  });
}

void GroupRepository::move_group(const std::string& group_id, const std::optional<std::string>& target_parent_id,
                                 std::optional<std::int32_t> target_index) const {
  // An empty id must become null, because top-level rows are found with `parent_id IS NULL` and a
  // stored "" would not match.
  std::optional<std::string> parent = target_parent_id;
  if (parent && parent->empty()) parent.reset();

  // The checks run under the same lock and transaction as the write, so no concurrent move can
  // slip a loop in between the check and the update.
  db_->transaction([&](SqliteConnection& c) {
    if (!find_group_row(c, group_id)) {
      throw make_app_error(ErrorCode::RES_005, "Group with id '" + group_id + "' does not exist");
    }
    if (parent) {
      if (!find_group_row(c, *parent)) {
        throw make_app_error(ErrorCode::RES_006, "Target parent group with id '" + *parent + "' does not exist");
      }
      if (*parent == group_id) throw make_app_error(ErrorCode::VALID_012, "A group cannot be its own parent");
      if (would_create_cycle(c, group_id, *parent)) {
        throw make_app_error(ErrorCode::VALID_012, "Cannot move a group under its own descendant");
      }
    }

    // The moved group is left out, so gaps are worked out among the others. At the top level the
    // list also holds ungrouped connections, because both kinds are ordered together.
    std::vector<Sibling> siblings;
    if (parent) {
      siblings = read_siblings(
          c, "SELECT id, order_index FROM connection_groups WHERE parent_id = ?1 AND id != ?2 ORDER BY order_index",
          {*parent, group_id});
    } else {
      auto conns = read_siblings(
          c, "SELECT id, order_index FROM connections WHERE group_id IS NULL ORDER BY order_index", {});
      auto groups = read_siblings(
          c, "SELECT id, order_index FROM connection_groups WHERE parent_id IS NULL AND id != ?1 ORDER BY order_index",
          {group_id});
      siblings = merge_top_level_siblings(std::move(conns), std::move(groups));
    }

    // The old order tells compute_new_order how many siblings stood before the group. It matters
    // only with a target index; without one the group goes last and 0 is passed unused.
    std::int32_t current = 0;
    if (target_index) {
      try {
        auto st = c.prepare("SELECT order_index FROM connection_groups WHERE id = ?1");
        st.bind(1, group_id);
        if (st.step()) {
          const std::int64_t v = st.column_int(0);
          if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
            current = static_cast<std::int32_t>(v);
          }
        }
      } catch (const AppError&) {
        current = 0;
      }
    }
    const std::int32_t order = compute_new_order(siblings, target_index, current);

    // The parent must be written here even when a renumbering follows, since that rewrites
    // order_index alone. The moved group then gets its final order along with its siblings.
    c.prepare("UPDATE connection_groups SET parent_id = ?2, order_index = ?3, updated_at = ?4 WHERE id = ?1")
        .bind(1, group_id)
        .bind(2, parent)
        .bind(3, order)
        .bind(4, format_catalogue_time(utc_now()))
        .run();

    if (needs_renumbering(siblings, order)) renumber_siblings(c, std::move(siblings), group_id, order);
  });
}

std::vector<std::string> GroupRepository::subtree_connection_ids(const std::string& id) const {
  return db_->with_connection([&](SqliteConnection& c) {
    auto st = c.prepare(std::string(kSubtree) +
                        "SELECT c.id FROM connections c WHERE c.group_id IN (SELECT id FROM group_tree)");
    st.bind(1, id);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.column_text(0));
    return out;
  });
}

// An empty result means that nothing blocked the delete, which includes an unknown id. A non-empty
// one lists the connections that stopped it.
std::vector<std::string> GroupRepository::delete_subtree(const std::string& id, bool force) const {
  return db_->transaction([&](SqliteConnection& c) {
    // Sharing the transaction with the deletes, this check also catches a connection filed after
    // an earlier call to subtree_connection_ids.
    if (!force) {
      auto st = c.prepare(std::string(kSubtree) +
                          "SELECT c.id FROM connections c WHERE c.group_id IN (SELECT id FROM group_tree)");
      st.bind(1, id);
      std::vector<std::string> late;
      while (st.step()) late.push_back(st.column_text(0));
      if (!late.empty()) return late;
    }
    // The ids are collected before the first delete, because the walk follows parent links that
    // the deletes remove.
    std::vector<std::string> groups;
    {
      auto st = c.prepare(std::string(kSubtree) + "SELECT id FROM group_tree");
      st.bind(1, id);
      while (st.step()) groups.push_back(st.column_text(0));
    }
    for (const auto& g : groups) c.prepare("DELETE FROM connections WHERE group_id = ?1").bind(1, g).run();
    // The walk reaches a child only through its parent, so going backwards removes children first:
    // A over B over C is read as A, B, C and deleted as C, B, A.
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      c.prepare("DELETE FROM connection_groups WHERE id = ?1").bind(1, *it).run();
    }
    return std::vector<std::string>{};
  });
}

}  // namespace qv
