// IPC commands of the structures_ family: the structure view, the structure editor's DDL runs,
// table and routine DDL, and the structure capabilities of a connection's kind.
#include "api/commands.hpp"
#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "services/catalogue/catalogue_calls.hpp"
#include "services/catalogue/structure_ops.hpp"
#include "support/json_read.hpp"

namespace qv {

namespace {

// Reads the argument as raw JSON and copies its elements in order, so the run keeps the caller's
// sequence. One element that raises JsonReadError discards the strings collected so far; an empty
// array gives an empty vector.
std::vector<std::string> statements_arg(CallContext& c) {
  Json list = c.arg<Json>("statements");
  try {
    // Tested before size() and the loop, which assume an array. It sits inside the try so that a
    // JsonReadError from here is also reported under the argument's name.
    if (!list.is_array()) throw_invalid_type(list, "a sequence");
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const Json& item : list) out.push_back(read_json_string(item));
    return out;
  } catch (const JsonReadError& e) {
    // This call must not return: no value follows the catch, and running off the end would be
    // undefined behaviour.
    c.fail_arg("statements", e.what());
  }
}

}  // namespace

void register_structure_commands(CommandTable& t) {
  t.add("structures_get_table", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.database();
    auto table = c.arg<std::string>("table");
    auto query_id = c.opt_arg<std::string>("queryId");
    auto services = c.services();
    // The work runs inside the tracked call, which hands it the cancel token that
    // get_table_structure takes. The lambda captures by value, so it holds no reference to this
    // handler's locals.
    TableStructure structure = run_tracked_call<TableStructure>(
        services, query_id, connection_id, structure_query_label(database, table),
        [services, connection_id, database, table](const CancelSignalPtr& token) {
          return get_table_structure(*services, connection_id, database, table, token);
        });
    return to_json(structure);
  });
  t.add("structures_apply_changes", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.database();
    // The name is read but not passed on; the statements themselves have to say what they change.
    c.arg<std::string>("table");
    // The whole list is converted before the service is called, so a malformed element means no
    // statement has run.
    auto statements = statements_arg(c);
    return to_json(apply_structure_changes(*c.services(), connection_id, database, statements));
  });
  t.add("structures_get_ddl", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.database();
    auto table = c.arg<std::string>("table");
    return get_table_ddl(*c.services(), connection_id, database, table);
  });
  t.add("structures_get_routine_ddl", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.database();
    auto routine_name = c.arg<std::string>("routineName");
    auto routine_type = c.arg<std::string>("routineType");
    // Stays optional down to get_routine_ddl, so an absent signature remains distinct from an
    // empty one.
    auto signature = c.opt_arg<std::string>("signature");
    return get_routine_ddl(*c.services(), connection_id, database, routine_name, routine_type, signature);
  });
  t.add("structures_get_capabilities", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    return to_json(structure_capabilities(*c.services(), connection_id));
  });
}

}  // namespace qv
