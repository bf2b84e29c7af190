/*
 * Works out where a moved item lands in a list of siblings and rewrites the list when its orders
 * get too tight. A caller reads the siblings without the moved item, asks for the new order,
 * stores it, and renumbers if needed. The arithmetic relies on the list being sorted by order,
 * which read_siblings leaves to the caller's SQL.
 */
#include "repositories/connections/sibling_order.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "support/errors/errors.hpp"
#include "support/sqlite/sqlite.hpp"

namespace qv {

namespace {

std::int32_t saturate(std::int64_t v) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

void stable_sort_by_order(std::vector<Sibling>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Sibling& a, const Sibling& b) { return a.order < b.order; });
}

}  // namespace

std::vector<Sibling> merge_top_level_siblings(std::vector<Sibling> connections, std::vector<Sibling> groups) {
  std::vector<Sibling> all = std::move(connections);
  all.insert(all.end(), std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end()));
  stable_sort_by_order(all);
  return all;
}

// `position` counts in the list that still holds the moved item, so one is taken off when fewer
// than `position` siblings stood before it. Moving 100 to position 2 among 200, 300, 400 gives k =
// 0 and i = 1, hence (200 + 300) / 2 = 250.
std::int32_t compute_new_order(const std::vector<Sibling>& s, std::optional<std::int32_t> position,
                               std::int32_t current_order) {
  const std::int64_t n = static_cast<std::int64_t>(s.size());
  if (!position) return n == 0 ? 100 : saturate(std::int64_t{s.back().order} + 100);
  const std::int64_t p = *position;
  std::int64_t k = 0;
  for (const auto& sib : s) k += sib.order < current_order ? 1 : 0;
  // A negative position counts as larger than any count.
  const std::int64_t i = (p < 0 || k < p) ? std::max<std::int64_t>(p - 1, std::numeric_limits<std::int32_t>::min()) : p;
  if (n == 0) return 100;
  if (i == 0) return saturate(std::int64_t{s.front().order} - 100);
  if (i < 0 || i >= n) return saturate(std::int64_t{s.back().order} + 100);
  return saturate((std::int64_t{s[i - 1].order} + std::int64_t{s[i].order}) / 2);
}

// The new order is not compared with its neighbours: 105 between 100 and 110 stands, and a later
// move that reads all three renumbers.
bool needs_renumbering(const std::vector<Sibling>& s, std::int32_t new_order) {
  if (new_order < 10) return true;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (std::llabs(std::int64_t{s[i].order} - std::int64_t{s[i - 1].order}) <= 9) return true;
  }
  return false;
}

void renumber_siblings(SqliteConnection& c, std::vector<Sibling> siblings, const std::string& id,
                       std::int32_t new_order) {
  // Appended last, the moved item follows a sibling of equal order after the stable sort. Between
  // 100 and 101 the midpoint is 100, and it still lands between them.
  siblings.push_back({id, new_order});
  stable_sort_by_order(siblings);
  std::int64_t value = 100;
  for (const auto& entry : siblings) {
    auto count = c.prepare("SELECT COUNT(*) FROM connections WHERE id = ?1");
    count.bind(1, entry.id);
    const bool is_connection = count.step() && count.column_int(0) > 0;
    const char* sql = is_connection ? "UPDATE connections SET order_index = ?2 WHERE id = ?1"
                                    : "UPDATE connection_groups SET order_index = ?2 WHERE id = ?1";
    c.prepare(sql).bind(1, entry.id).bind(2, saturate(value)).run();
    value += 100;
  }
}

// Column 0 must be the id and column 1 the order; binds[0] goes to ?1.
std::vector<Sibling> read_siblings(SqliteConnection& c, const std::string& sql,
                                   const std::vector<std::optional<std::string>>& binds) {
  auto st = c.prepare(sql);
  for (std::size_t i = 0; i < binds.size(); ++i) st.bind(static_cast<int>(i + 1), binds[i]);
  std::vector<Sibling> out;
  while (st.step()) {
    const std::int64_t order = st.column_int(1);
    if (order < std::numeric_limits<std::int32_t>::min() || order > std::numeric_limits<std::int32_t>::max()) {
      throw make_app_error(ErrorCode::SYS_004, "order_index out of range: " + std::to_string(order));
    }
    out.push_back({st.column_text(0), static_cast<std::int32_t>(order)});
  }
  return out;
}

}  // namespace qv
