// IPC commands of the tables_ family: listing, info, columns and estimated counts of tables, and
// renaming, dropping and emptying them.
#include "api/commands.hpp"
#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "services/catalogue/catalogue_calls.hpp"
#include "services/catalogue/table_ops.hpp"
#include "services/queries/query_json.hpp"

namespace qv {

namespace {

// Tests whether a value is present, not whether it is truthy: an optional holding 0 becomes 0 and
// one holding an empty string stays an empty string, while an empty optional becomes null. A row
// count of zero therefore stays distinct from an unknown one.
template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Every key written, null where a value is absent.
Json table_info_json(const TableInfo& info, const std::string& type) {
  Json j = Json::object();
  j["name"] = info.name;
  j["schema"] = or_null(info.schema);
  // Comes from the parameter and not from info.type, because the two callers have different
  // sources: a listing passes the mapped kind name, a single lookup passes the record's own type.
  j["type"] = type;
  j["rowCount"] = or_null(info.row_count);
  j["size"] = or_null(info.size);
  j["createdAt"] = or_null(info.created_at);
  j["updatedAt"] = or_null(info.updated_at);
  j["comment"] = or_null(info.comment);
  j["isSystem"] = info.is_system;
  j["signature"] = or_null(info.signature);
  return j;
}

// A listing entry: the kind mapped, the figures of the info record left null.
Json list_entry_json(const TableListEntry& entry) {
  // The fields not assigned below keep their defaults, and the empty optionals among them come out
  // as null. A listing entry thus has the same keys as a full info record.
  TableInfo shown;
  shown.name = entry.name;
  shown.schema = entry.schema;
  shown.is_system = entry.is_system;
  shown.signature = entry.signature;
  return table_info_json(shown, table_kind_name(entry.type));
}

}  // namespace

// The handlers capture nothing and take all they need from the CallContext, so calls share no
// state here. The command names and the argument and result keys are the contract with the caller;
// changing one has to be matched on the other side.
void register_table_commands(CommandTable& t) {
  t.add("tables_list", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.target().database;
    // Leaving the flag out counts as false, so system schemas are included on explicit request.
    const bool include_system = c.opt_arg<bool>("includeSystemSchemas").value_or(false);
    auto query_id = c.opt_arg<std::string>("queryId");
    auto services = c.services();
    // The query id goes both to the tracker and into the listing itself, along with the cancel
    // token. The label is fixed text in the form of an SQL comment, as there is no user statement
    // to show.
    auto entries = run_tracked_call<std::vector<TableListEntry>>(
        services, query_id, connection_id, "-- LIST TABLES",
        [services, connection_id, database, include_system, query_id](const CancelSignalPtr& token) {
          return list_database_tables(*services, connection_id, database, include_system, query_id, token);
        });
    // Starting from an array makes an empty listing answer [] and not null.
    Json list = Json::array();
    for (const auto& entry : entries) list.push_back(list_entry_json(entry));
    return list;
  });
  t.add("tables_get_info", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto table = c.arg<std::string>("table");
    auto schema = c.opt_arg<std::string>("schema");
    TableInfo info = get_table_info(*c.services(), connection_id, table, schema);
    // The type is passed through as the record gives it, without the kind mapping that list
    // entries go through.
    return table_info_json(info, info.type);
  });
  t.add("tables_get_schema", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.database();
    auto table = c.arg<std::string>("table");
    auto columns = get_table_columns(*c.services(), connection_id, database, table);
    Json j = Json::object();
    j["columns"] = columns_to_json(columns);
    j["indexes"] = Json::array();
    j["primaryKey"] = nullptr;
    j["foreignKeys"] = Json::array();
    return j;
  });
  t.add("tables_get_estimated_count", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto table = c.arg<std::string>("table");
    auto schema = c.opt_arg<std::string>("schema");
    auto tab_id = c.opt_arg<std::string>("tabId");
    // Null says that no estimate is available; an estimate of 0 is returned as 0.
    return or_null(get_estimated_count(*c.services(), connection_id, table, schema, tab_id));
  });
  t.add("tables_rename", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.database();
    auto old_name = c.arg<std::string>("oldName");
    auto new_name = c.arg<std::string>("newName");
    // A single database is passed for both names, so the old and the new name are taken within the
    // same one.
    rename_table(*c.services(), connection_id, database, old_name, new_name);
    return nullptr;
  });
  t.add("tables_drop", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.database();
    auto table = c.arg<std::string>("table");
    auto table_type = c.opt_arg<std::string>("tableType");
    auto signature = c.opt_arg<std::string>("signature");
    // The kind is checked before the connection is looked up.
    const DropObjectKind kind = resolve_drop_kind(table_type);
    // Receives the resolved kind, not the caller's text, so a type that resolve_drop_kind rejects
    // by throwing never reaches the drop.
    drop_table_object(*c.services(), connection_id, database, table, kind, signature);
    return nullptr;
  });
  t.add("tables_truncate", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.database();
    auto table = c.arg<std::string>("table");
    // Without options the truncation runs with a default-constructed TruncateOptions, so changing
    // that type's defaults changes what such calls do.
    auto options = c.opt_arg<TruncateOptions>("options").value_or(TruncateOptions{});
    truncate_table(*c.services(), connection_id, database, table, options);
    return nullptr;
  });
  t.add("tables_get_statistics", RunMode::Task, [](CallContext& c) -> Json {
    c.connection_id();
    c.database();
    c.arg<std::string>("table");
    throw make_app_error(ErrorCode::RES_002, "get_table_statistics not yet implemented");
  });
}

}  // namespace qv
