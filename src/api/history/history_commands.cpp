// IPC commands of the history_ family: the query history of the connections.
#include <iterator>

#include "api/commands.hpp"
#include "services/app_services.hpp"
#include "services/history/history_service.hpp"
#include "services/settings/settings_service.hpp"
#include "support/json/json_text.hpp"

namespace qv {

namespace {

HistoryService& service(CallContext& c) { return *c.services()->history; }

std::uint64_t ceiling(CallContext& c) { return result_ceiling_setting(*c.services()->db); }

// The entries, as many as the ceiling of one answer holds in their JSON text, written straight
// into it in parts of about a piece each (the hosts write parts without joining them): each
// record is let go once its text is written.
Reply entries_json(CallContext& c, std::vector<HistoryRecord> records) {
  constexpr std::size_t kPartBytes = std::size_t{8} << 20;
  const std::uint64_t max_bytes = ceiling(c);
  std::vector<std::string> parts(1, "[");
  std::uint64_t bytes = 2;
  bool first = true;
  for (HistoryRecord& record : records) {
    std::string item = first ? std::string() : std::string(",");
    json::append_value(item, history_entry_json(record));
    record = HistoryRecord{};
    bytes += item.size() + (first ? 1 : 0);
    if (bytes > max_bytes + 1) break;  // the first entry has no comma
    first = false;
    if (parts.back().size() >= kPartBytes) parts.emplace_back();
    if (parts.back().empty()) {
      parts.back() = std::move(item);
    } else {
      parts.back() += item;
    }
  }
  parts.back().push_back(']');
  JsonText text{std::move(parts.front()), {}};
  text.more.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return text;
}

// A signed count widened to the unsigned row count: a negative one becomes unbindable.
std::uint64_t row_count(std::int32_t n) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(n)); }

// The entries a caller asks for, no more than fit under the ceiling of one answer (an entry
// takes a few hundred bytes at least); a negative count is left as it is.
std::int32_t entries_under_ceiling(CallContext& c, std::int32_t limit) {
  if (limit <= 0) return limit;
  return static_cast<std::int32_t>(
      count_under_ceiling(static_cast<std::uint64_t>(limit), result_ceiling_setting(*c.services()->db), 256));
}

}  // namespace

void register_history_commands(CommandTable& t) {
  t.add("history_list_recent", RunMode::Task, [](CallContext& c) -> Reply {
    auto limit = entries_under_ceiling(c, c.opt_arg<std::int32_t>("limit").value_or(10));
    return entries_json(c, service(c).list_recent(row_count(limit), ceiling(c)));
  });
  t.add("history_list", RunMode::Task, [](CallContext& c) -> Reply {
    auto connection_id = c.connection_id();
    auto limit = entries_under_ceiling(c, c.opt_arg<std::int32_t>("limit").value_or(100));
    auto offset = c.opt_arg<std::int32_t>("offset").value_or(0);
    return entries_json(c, service(c).list_by_connection(connection_id, row_count(limit), ceiling(c), row_count(offset)));
  });
  t.add("history_add_entry", RunMode::Task, [](CallContext& c) -> Json {
    return service(c).add_entry(c.arg<HistoryCreateRequest>("entry"));
  });
  t.add("history_search", RunMode::Task, [](CallContext& c) -> Reply {
    auto connection_id = c.connection_id();
    auto term = c.arg<std::string>("searchTerm");
    auto limit = entries_under_ceiling(c, c.opt_arg<std::int32_t>("limit").value_or(100));
    return entries_json(c, service(c).search(connection_id, term, limit, ceiling(c)));
  });
  t.add("history_delete", RunMode::Task, [](CallContext& c) -> Json {
    service(c).delete_entry(c.arg<std::string>("id"));
    return nullptr;
  });
  t.add("history_clear", RunMode::Task, [](CallContext& c) -> Json {
    service(c).clear_by_connection(c.connection_id());
    return nullptr;
  });
  t.add("history_get_statistics", RunMode::Task, [](CallContext& c) -> Json {
    return to_json(service(c).statistics(c.connection_id()));
  });
}

}  // namespace qv
