/*
 * Ties each command name to the kind of database access it may need and to the place of its target
 * in the arguments, then uses that at dispatch to refuse changes on read-only connections. The
 * static rows are copied into the command table once, after registration, and a registered command
 * without a row stops the setup. At call time the gate reads the access from the command's spec,
 * finds the connection through the call's target, and hands the decision to the database service.
 * For commands that run the caller's text, the statements and bind values are first collected from
 * the raw payload.
 */
#include "api/command_access.hpp"

#include <stdexcept>
#include <string>
#include <unordered_set>

#include "domain/database/bind_value.hpp"
#include "services/app_services.hpp"
#include "services/database/database_service.hpp"
#include "services/queries/query_json.hpp"
#include "services/sessions/session_service.hpp"
#include "services/settings/settings_service.hpp"

namespace qv {

// The rows are the single place where a command's access is declared. They are built on the first
// call and live until the program ends, so the returned reference, and the string views inside the
// rows, which point at literals, stay valid for any caller.
const std::vector<CommandAccessRow>& command_access_rows() {
  using A = DbAccess;
  using T = TargetPlace;
  // A command on a session: its target is the session's connection.
  struct S : TargetPlace {
    // The third field marks the path as naming a session instead of a connection; the second stays
    // empty because a session command gives no database of its own. The struct adds no data
    // members, so copying it into a row's TargetPlace loses nothing.
    explicit constexpr S(std::string_view path) : TargetPlace{path, {}, true} {}
  };
  // When adding a row, choose the access by the strongest effect: redis_delete_key is Write but
  // redis_flush_database is Structure, and exports_query is UserText because the caller supplies
  // its query. The target path must match the command's own argument name and nesting, which
  // differ between commands: some use "database", others "databaseName", and "config.connectionId"
  // reaches into a nested object. A target may also stand on a None row, as for
  // connections_move_to_group; the gate ignores it there, because it returns before looking at the
  // target.
  static const std::vector<CommandAccessRow> rows{
      // Application, window and settings.
      {"app_get_version", A::None},
      {"app_get_info", A::None},
      {"app_get_install_location", A::None},
      {"window_reveal", A::None},
      {"files_get_size", A::None},
      {"settings_list", A::None},
      {"settings_get", A::None},
      {"settings_set", A::None},
      {"settings_set_many", A::None},
      {"settings_delete", A::None},
      {"settings_reset", A::None},
      // The connection catalogue lives in the store.
      {"connections_list", A::None},
      {"connections_get", A::None},
      {"connections_get_tree", A::None},
      {"connections_list_by_group", A::None},
      {"connections_list_favorites", A::None},
      {"connections_list_ungrouped", A::None},
      {"connections_create", A::None},
      {"connections_update", A::None},
      {"connections_patch", A::None},
      {"connections_delete", A::None},
      {"connections_duplicate", A::None},
      {"connections_toggle_favorite", A::None},
      {"connections_move_to_group", A::None, T{"connectionId"}},
      {"connections_url", A::None},
      {"connections_ensure_sample_db", A::None},
      {"connections_groups_list", A::None},
      {"connections_groups_get", A::None},
      {"connections_groups_create", A::None},
      {"connections_groups_update", A::None},
      {"connections_groups_delete", A::None},
      {"connections_groups_move", A::None},
      {"connections_groups_toggle_expanded", A::None},
      {"connections_tags_list", A::None},
      {"connections_tags_get", A::None},
      {"connections_tags_create", A::None},
      {"connections_tags_update", A::None},
      {"connections_tags_delete", A::None},
      // Connection runtime.
      {"connections_test", A::Read},
      {"connections_test_config", A::Read, T{"connectionId"}},
      {"connections_cancel_test", A::None},
      {"connections_connect", A::Read, T{"id"}},
      {"connections_disconnect", A::Read, T{"id"}},
      {"connections_reconnect", A::Read, T{"id"}},
      {"connections_activate", A::Read, T{"id"}},
      {"connections_deactivate", A::Read, T{"id"}},
      {"connections_set_runtime_password", A::None, T{"id"}},
      {"connections_switch_database", A::Read, T{"connectionId", "databaseName"}},
      {"connections_current_database", A::Read, T{"connectionId"}},
      {"connections_current_schema", A::Read, T{"connectionId"}},
      {"connections_server_version", A::Read, T{"connectionId"}},
      {"connections_is_healthy", A::Read, T{"connectionId"}},
      {"connections_runtime_state", A::Read, T{"connectionId"}},
      {"connections_runtime_info", A::Read, T{"connectionId"}},
      {"connections_list_runtime_info", A::None},
      {"ssh_host_key_respond", A::None},
      // Queries and sessions.
      {"db_queries_execute", A::UserText, T{"connectionId"}},
      {"db_queries_execute_stream", A::UserText, T{"connectionId"}},
      {"db_queries_execute_in_transaction", A::UserText, T{"connectionId", "database"}},
      {"db_queries_explain", A::UserText, T{"connectionId", "database"}},
      {"db_queries_explain_analyze", A::UserText, T{"connectionId", "database"}},
      {"db_queries_classify", A::Read, T{"connectionId"}},
      {"db_queries_cancel", A::None},
      {"db_queries_list_active", A::None},
      {"sessions_create", A::None, S{"sessionId"}},
      {"sessions_get", A::None, S{"sessionId"}},
      {"sessions_list", A::None},
      {"sessions_close", A::None, S{"sessionId"}},
      {"sessions_get_connection", A::None, S{"sessionId"}},
      {"sessions_set_connection", A::Read, T{"connectionId"}},
      {"sessions_begin_transaction", A::Read, S{"sessionId"}},
      {"sessions_commit_transaction", A::Read, S{"sessionId"}},
      {"sessions_rollback_transaction", A::Read, S{"sessionId"}},
      {"sessions_is_in_transaction", A::Read, S{"sessionId"}},
      {"sessions_execute_query", A::UserText, S{"sessionId"}},
      {"sessions_execute_query_transactional", A::UserText, S{"sessionId"}},
      // Table browsing and editing.
      {"databases_list", A::Read, T{"connectionId"}},
      {"databases_get_info", A::Read, T{"connectionId", "databaseName"}},
      {"databases_get_overview", A::Read, T{"connectionId"}},
      {"databases_create", A::Structure, T{"connectionId", "databaseName"}},
      {"databases_drop", A::Structure, T{"connectionId", "databaseName"}},
      {"databases_rename", A::Structure, T{"connectionId"}},
      {"tables_list", A::Read, T{"connectionId", "database"}},
      {"tables_get_info", A::Read, T{"connectionId"}},
      {"tables_get_schema", A::Read, T{"connectionId", "databaseName"}},
      {"tables_get_statistics", A::Read, T{"connectionId", "databaseName"}},
      {"tables_get_estimated_count", A::Read, T{"connectionId"}},
      {"tables_rename", A::Structure, T{"connectionId", "databaseName"}},
      {"tables_drop", A::Structure, T{"connectionId", "databaseName"}},
      {"tables_truncate", A::Structure, T{"connectionId", "databaseName"}},
      {"rows_list", A::Read, T{"connectionId", "databaseName"}},
      {"rows_insert", A::Write, T{"connectionId", "databaseName"}},
      {"rows_update", A::Write, T{"connectionId", "databaseName"}},
      {"rows_update_cell", A::Write, T{"connectionId"}},
      {"rows_delete", A::Write, T{"connectionId", "databaseName"}},
      {"structures_get_table", A::Read, T{"connectionId", "databaseName"}},
      {"structures_get_ddl", A::Read, T{"connectionId", "databaseName"}},
      {"structures_get_routine_ddl", A::Read, T{"connectionId", "databaseName"}},
      {"structures_get_capabilities", A::Read, T{"connectionId"}},
      {"structures_apply_changes", A::Structure, T{"connectionId", "databaseName"}},
      {"table_filters_get", A::None, T{"connectionId", "databaseName"}},
      {"table_filters_save", A::None, T{"connectionId", "databaseName"}},
      {"table_filters_clear", A::None, T{"connectionId", "databaseName"}},
      {"table_filters_clear_by_connection", A::None, T{"connectionId"}},
      {"schemas_get", A::Read, T{"connectionId", "database"}},
      {"schemas_refresh", A::Read, T{"connectionId", "database"}},
      {"schemas_clear_cache", A::None, T{"connectionId", "database"}},
      // Redis key browser.
      {"redis_scan_keys_paged", A::Read, T{"connectionId", "database"}},
      {"redis_create_key", A::Write, T{"connectionId", "database"}},
      {"redis_delete_key", A::Write, T{"connectionId", "database"}},
      {"redis_rename_key", A::Write, T{"connectionId", "database"}},
      {"redis_set_ttl", A::Write, T{"connectionId", "database"}},
      {"redis_set_string", A::Write, T{"connectionId", "database"}},
      {"redis_flush_database", A::Structure, T{"connectionId", "database"}},
      {"redis_hscan_paged", A::Read, T{"connectionId", "database"}},
      {"redis_hset_field", A::Write, T{"connectionId", "database"}},
      {"redis_hdel_field", A::Write, T{"connectionId", "database"}},
      {"redis_lrange_paged", A::Read, T{"connectionId", "database"}},
      {"redis_lset_at", A::Write, T{"connectionId", "database"}},
      {"redis_lpush", A::Write, T{"connectionId", "database"}},
      {"redis_rpush", A::Write, T{"connectionId", "database"}},
      {"redis_lpop", A::Write, T{"connectionId", "database"}},
      {"redis_rpop", A::Write, T{"connectionId", "database"}},
      {"redis_sscan_paged", A::Read, T{"connectionId", "database"}},
      {"redis_sadd", A::Write, T{"connectionId", "database"}},
      {"redis_srem", A::Write, T{"connectionId", "database"}},
      {"redis_zrange_paged", A::Read, T{"connectionId", "database"}},
      {"redis_zadd", A::Write, T{"connectionId", "database"}},
      {"redis_zrem", A::Write, T{"connectionId", "database"}},
      {"redis_xrevrange_paged", A::Read, T{"connectionId", "database"}},
      {"redis_xadd", A::Write, T{"connectionId", "database"}},
      {"redis_xdel", A::Write, T{"connectionId", "database"}},
      {"redis_publish", A::Write, T{"connectionId"}},
      {"redis_subscribe", A::Read, T{"connectionId"}},
      {"redis_unsubscribe", A::None},
      // Saved queries and history live in the store.
      {"queries_list", A::None},
      {"queries_get", A::None},
      {"queries_get_tree", A::None, T{"connectionId"}},
      {"queries_list_by_connection", A::None, T{"connectionId"}},
      {"queries_list_by_folder", A::None},
      {"queries_list_favorites", A::None},
      {"queries_list_recent", A::None},
      {"queries_search", A::None, T{"connectionId"}},
      {"queries_create", A::None},
      {"queries_update", A::None},
      {"queries_delete", A::None},
      {"queries_duplicate", A::None},
      {"queries_move", A::None},
      {"queries_toggle_favorite", A::None},
      {"queries_folders_list", A::None},
      {"queries_folders_get", A::None},
      {"queries_folders_create", A::None},
      {"queries_folders_update", A::None},
      {"queries_folders_delete", A::None},
      {"queries_folders_move", A::None},
      {"queries_folders_toggle_expanded", A::None},
      {"history_list", A::None, T{"connectionId"}},
      {"history_list_recent", A::None},
      {"history_search", A::None, T{"connectionId"}},
      {"history_get_statistics", A::None, T{"connectionId"}},
      {"history_add_entry", A::None},
      {"history_delete", A::None},
      {"history_clear", A::None, T{"connectionId"}},
      // Export and import.
      {"exports_query", A::UserText, T{"connectionId", "databaseName"}},
      {"exports_table", A::Read, T{"connectionId", "databaseName"}},
      {"exports_tables", A::Read, T{"connectionId", "databaseName"}},
      {"exports_database", A::Read, T{"connectionId", "databaseName"}},
      {"exports_cancel", A::None},
      {"imports_preview", A::None},
      {"imports_preview_sql", A::None},
      {"imports_from_csv", A::Write, T{"config.connectionId", "config.database"}},
      {"imports_from_json", A::Write, T{"config.connectionId", "config.database"}},
      {"imports_from_excel", A::Write, T{"config.connectionId", "config.database"}},
      {"imports_from_sql", A::Write, T{"connectionId", "database"}},
      {"imports_cancel", A::None},
      {"files_exist", A::None},
      {"files_detect_format", A::None},
      {"files_open_folder", A::None},
      {"files_reveal_in_folder", A::None},
      // Backup and restore: a restore writes into a database, a created database is structure.
      {"backups_start", A::Read, T{"config.connectionId", "config.database"}},
      {"backups_cancel", A::None},
      {"backups_history_list", A::None, T{"connectionId"}},
      {"restores_start", A::Write, T{"config.connectionId", "config.database"}},
      {"backup_support", A::Read, T{"connectionId"}},
      {"backup_capabilities_list", A::None},
      {"cli_databases_list", A::Read, T{"connectionId"}},
      {"cli_databases_create", A::Structure, T{"connectionId", "databaseName"}},
      // Tools and drivers.
      {"cli_tools_download", A::None},
      {"cli_tools_download_status", A::None},
      {"cli_tools_check_version", A::None},
      {"cli_tools_check_installed", A::None},
      {"cli_configs_list", A::None},
      {"cli_configs_update", A::None},
      {"download_driver", A::None},
      {"cancel_driver_download", A::None},
      {"driver_status", A::None},
      // Assistant, MCP, transfer, feedback.
      {"assistant_copilot_start_device_flow", A::None},
      {"assistant_copilot_poll_authorization", A::None},
      {"assistant_chat_send", A::Read, T{"request.connection_id", "request.database"}},
      {"assistant_streams_cancel", A::None},
      {"assistant_conversations_list", A::None, T{"connectionId", "database"}},
      {"assistant_conversations_messages_list", A::None},
      {"assistant_conversations_delete", A::None},
      {"assistant_schema_context_get", A::Read, T{"connectionId", "databaseName"}},
      {"assistant_provider_configs_list", A::None},
      {"assistant_provider_configs_create", A::None},
      {"assistant_provider_configs_delete", A::None},
      {"assistant_provider_models_list", A::None},
      {"assistant_provider_test_connection", A::None},
      {"mcp_get_status", A::None},
      {"mcp_set_enabled", A::None},
      {"mcp_set_port", A::None},
      {"mcp_get_token", A::None},
      {"mcp_rotate_token", A::None},
      {"mcp_approvals_list", A::None},
      {"mcp_approvals_answer", A::None},
      {"connections_export", A::None},
      {"connections_import", A::None},
      {"feedback_submit", A::None},
      {"promo_get", A::None},
  };
  return rows;
}

// Must run after every command is registered: the check walks the names present at that moment, so
// a command added later would get neither its access nor the check. The exception turns a
// forgotten row into a failure while the table is built instead of a surprise when the command is
// first called.
void apply_command_access(CommandTable& table) {
  // Holding views is enough, since the names belong to the static rows and outlive this set.
  std::unordered_set<std::string_view> declared;
  for (const auto& [name, access, target] : command_access_rows()) {
    declared.insert(name);
    // Rows of commands not built yet (later families) are kept for when they come.
    table.set_access(name, access, target);
  }
  // The second pass goes the other way, from table to rows. For example, a registered "foo_run"
  // with no row ends here with an error that names it.
  for (const std::string& name : table.names()) {
    if (declared.count(name) == 0) {
      throw std::logic_error("command " + name + " does not declare whether it can change a database");
    }
  }
}

namespace {

// Returns a pointer into the given object, valid only while that object lives unchanged. Null
// means that the key is absent or the value is not an object; a key present with JSON null gives a
// non-null pointer, so callers who care must test for that separately.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type is treated like an absent one, with no conversion and no exception:
// {"query": 5} gives nothing.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A session target takes precedence and is resolved to the connection that the session service
// reports for it. The result is empty when there is no session service, when the session yields no
// connection, or when the call names no connection at all; the gate then returns without a
// decision.
std::optional<std::string> gated_connection(const CallContext& call, const AppServices& services) {
  const CommandTarget& target = call.target();
  if (target.session_id) return services.sessions ? services.sessions->connection_of(*target.session_id) : std::nullopt;
  return target.connection_id;
}

// The bind values the text runs with (options.params or params); a list the command cannot
// read is left to its own decoding.
std::vector<BindValue> gated_binds(const Json& payload) {
  // The top level wins over options. With {"params": null, "options": {"params": [1]}} the key is
  // found here, so options is never consulted and the null check below returns an empty list.
  const Json* params = member(payload, "params");
  if (params == nullptr) {
    // The pointer stays usable after this block because it points into the payload, not into a
    // local copy.
    if (const Json* options = member(payload, "options")) params = member(*options, "params");
  }
  if (params == nullptr || params->is_null()) return {};
  // Reading and converting can both throw on a malformed list. Catching here keeps the gate from
  // reporting a decoding error in the command's place.
  try {
    return json_params_to_values(JsonReader<std::vector<QueryParamInput>>::read(*params));
  } catch (const std::exception&) {
    // An empty list does not skip the gate: the texts are still classified, only without bind
    // values.
    return {};
  }
}

}  // namespace

// Returning normally lets the call go on. The function has no result, so a refusal can reach the
// dispatcher only as an exception from the database service. Write and Structure are decided by
// the declared access alone, while user text is judged by its content.
void read_only_gate(const CommandSpec& spec, CallContext& call) {
  // Commands that cannot change a database leave first, before services are fetched or a session
  // is looked up, so they pay almost nothing for the gate.
  if (spec.access == DbAccess::None || spec.access == DbAccess::Read) return;
  auto services = call.services();
  // Without a database service there is nothing to ask about the connection, so the gate steps
  // aside.
  if (!services->database) return;
  std::optional<std::string> connection_id = gated_connection(call, *services);
  if (!connection_id) return;
  const DatabaseService& database = *services->database;
  // Write and Structure commands build their own statements, so no text is inspected; the fixed
  // statement kind stands for whatever the command will run.
  if (spec.access == DbAccess::Write) {
    database.refuse_change_on_read_only(*connection_id, StatementKind::Write);
    return;
  }
  if (spec.access == DbAccess::Structure) {
    database.refuse_change_on_read_only(*connection_id, StatementKind::Ddl);
    return;
  }
  // Everything that is not None, Read, Write or Structure arrives here and is handled as caller's
  // text. A new DbAccess value would therefore need its own branch above.
  const Json& payload = call.payload();
  std::vector<std::string> texts;
  // Both argument shapes are collected, not one or the other. A payload with "query": "SELECT 1"
  // and "queries": ["DELETE FROM t", 5] yields two texts in that order; the number is skipped.
  if (auto query = string_member(payload, "query")) texts.push_back(std::move(*query));
  if (const Json* queries = member(payload, "queries"); queries != nullptr && queries->is_array()) {
    for (const Json& q : *queries) {
      if (q.is_string()) texts.push_back(q.get<std::string>());
    }
  }
  if (texts.empty()) return;
  // All texts go over in one call together with one shared list of bind values, so the values are
  // not matched to a particular text here.
  database.refuse_texts_on_read_only(*connection_id, texts, gated_binds(payload));
}

// Tolerates state whose services or settings store are not there, in which case the built-in
// default applies. The setting is read again on each call, with nothing cached here.
std::uint64_t read_ceiling_setting(const ManagedState& state) {
  const auto services = state.services();
  return services && services->db ? result_ceiling_setting(*services->db) : kDefaultMaxResultBytes;
}

}  // namespace qv
