// IPC commands of the rows_ family: one page of a table, and row inserts, updates, single-cell
// edits and deletes by key.
#include "api/commands.hpp"
#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "services/catalogue/row_ops.hpp"
#include "services/queries/query_json.hpp"
#include "support/json_read.hpp"
#include "services/settings/settings_service.hpp"

namespace qv {

namespace {

// A JSON-object argument (column name to value).
Json object_arg(CallContext& c, std::string_view key) {
  // Any object passes, an empty one too; column names and values are not looked at here.
  Json value = c.arg<Json>(key);
  if (!value.is_object()) {
    try {
      // Thrown and caught on the spot to reuse the standard wording of a type error, which
      // fail_arg then ties to the argument's name.
      throw_invalid_type(value, "a map");
    } catch (const JsonReadError& e) {
      c.fail_arg(key, e.what());
    }
  }
  return value;
}

// For optional lists: an absent argument gives the empty value of whatever type read returns,
// which is why the return type is taken from read itself. A list that is present but malformed
// still fails the command under its key.
template <typename F>
auto list_arg(CallContext& c, std::string_view key, F read) -> decltype(read(Json())) {
  auto value = c.opt_arg<Json>(key);
  if (!value) return {};
  try {
    return read(*value);
  } catch (const JsonReadError& e) {
    c.fail_arg(key, e.what());
  }
}

}  // namespace

void register_row_commands(CommandTable& t) {
  t.add("rows_list", RunMode::Task, [](CallContext& c) -> Reply {
    auto connection_id = c.connection_id();
    auto database = c.database();
    auto table = c.arg<std::string>("table");
    PageRequest request;
    request.page = c.opt_arg<std::int32_t>("page");
    request.page_size = c.opt_arg<std::int32_t>("pageSize");
    // No more rows than fit under the ceiling of one answer ("[]" each at least).
    if (request.page_size && *request.page_size > 0) {
      // Zero and negative sizes skip this step and reach rows_list unchanged; cast to unsigned, -1
      // would become 18446744073709551615. At 2 bytes a row, a ceiling of 1 MiB would allow 524288
      // rows. The cast back to 32 bits relies on the count not being raised.
      request.page_size = static_cast<std::int32_t>(count_under_ceiling(
          static_cast<std::uint64_t>(*request.page_size), result_ceiling_setting(*c.services()->db), 2));
    }
    request.filters = list_arg(c, "filters", read_filter_conditions);
    request.sorts = list_arg(c, "sorts", read_sort_conditions);
    auto tab_id = c.opt_arg<std::string>("tabId");
    return JsonText{query_result_text(rows_list(*c.services(), connection_id, database, table, request, std::move(tab_id)))};
  });
  t.add("rows_insert", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.database();
    auto table = c.arg<std::string>("table");
    Json data = object_arg(c, "data");
    return rows_insert(*c.services(), connection_id, database, table, data);
  });
  t.add("rows_update", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.database();
    auto table = c.arg<std::string>("table");
    // The key is an object of column names and values, so a key of several columns fits, such as
    // {"a": 1, "b": 2}.
    Json key = object_arg(c, "primaryKey");
    Json data = object_arg(c, "data");
    return rows_update(*c.services(), connection_id, database, table, key, data);
  });
  t.add("rows_update_cell", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto table = c.arg<std::string>("table");
    // Here the row is named by any JSON value, not necessarily an object as in rows_update, and
    // its shape is left to rows_update_cell. This command reads no database argument either.
    Json row_id = c.arg<Json>("rowId");
    auto column = c.arg<std::string>("column");
    Json value = c.arg<Json>("newValue");
    (void)c.arg<std::string>("databaseType");  // accepted; the dialect comes from the provider
    return rows_update_cell(*c.services(), connection_id, table, row_id, column, value);
  });
  t.add("rows_delete", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.database();
    auto table = c.arg<std::string>("table");
    Json key = object_arg(c, "primaryKey");
    return rows_delete(*c.services(), connection_id, database, table, key);
  });
}

}  // namespace qv
