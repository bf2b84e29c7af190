// IPC commands of the table_filters_ family: the saved quick filters of a table.
#include "api/commands.hpp"
#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "repositories/table_filters/table_filter_repository.hpp"

namespace qv {

namespace {

// Builds a fresh repository around the shared store handle for each call, so the commands keep no
// state between them except what the store holds.
TableFilterRepository repository(CallContext& c) { return TableFilterRepository(c.services()->db); }

}  // namespace

void register_table_filter_commands(CommandTable& t) {
  t.add("table_filters_get", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database_name = c.database();
    auto table_name = c.arg<std::string>("tableName");
    auto state = repository(c).find_filter_state(connection_id, database_name, table_name);
    // Null means that nothing is saved for this table, which a caller can tell apart from a saved
    // state whose filter list is empty.
    return state ? table_filter_state_to_json(*state) : Json(nullptr);
  });
  t.add("table_filters_save", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database_name = c.database();
    auto table_name = c.arg<std::string>("tableName");
    // The filters arrive as text and are parsed below, not read as a JSON structure.
    auto filters_text = c.arg<std::string>("filters");
    auto show_filters = c.arg<bool>("showFilters");
    FilterConfig filters;
    try {
      // Parsing comes before the save, so text that fails here leaves the stored state as it was.
      filters = parse_filter_config(filters_text);
    } catch (const std::exception& e) {
      throw make_app_error(ErrorCode::VALID_011, std::string("Failed to parse filters: ") + e.what());
    }
    // The answer is built from the state that the save returns, not from the arguments.
    return table_filter_state_to_json(
        repository(c).save_filter_state(connection_id, database_name, table_name, filters, show_filters));
  });
  t.add("table_filters_clear", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database_name = c.database();
    auto table_name = c.arg<std::string>("tableName");
    repository(c).delete_filter_state(connection_id, database_name, table_name);
    return nullptr;
  });
  t.add("table_filters_clear_by_connection", RunMode::Task, [](CallContext& c) -> Json {
    // Keyed by the connection alone: no database or table narrows the deletion.
    repository(c).delete_connection_filter_states(c.connection_id());
    return nullptr;
  });
}

}  // namespace qv
