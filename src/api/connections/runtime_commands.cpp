// IPC commands of the connection runtime: connect, disconnect, reconnect, activation, run-time
// passwords, tests, runtime records, inspection and the answer to an SSH host-key prompt.
#include "api/commands.hpp"
#include "services/app_services.hpp"
#include "domain/connections/connection.hpp"
#include "services/connection_runtime/connection_runtime_service.hpp"

namespace qv {

namespace {

// The reference outlives the share of the services taken here, which ends with this statement. It
// relies on ManagedState filling its slot once and keeping its own share. Without services the
// call throws DecodeFailure.
ConnectionRuntimeService& runtime(CallContext& c) { return *c.services()->connection_runtime; }

// The record with its timestamps written with the offset "+00:00".
Json runtime_info_json(const RuntimeInfo& info) {
  Json j = to_json(info);
  // A key that is missing or holds something other than text, such as null, stays as it is.
  for (const char* key : {"leaseExpiry", "lastPing", "nextRetryAt", "createdAt", "updatedAt"}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) continue;
    std::string text = it->get<std::string>();
    // A text ending in 10:00:00Z comes out ending in 10:00:00+00:00; one that already carries a
    // numeric offset is left alone.
    if (text.ends_with("Z")) {
      text.pop_back();
      text += "+00:00";
    }
    *it = text;
  }
  return j;
}

// The handlers read their arguments into locals before they touch the runtime, which fixes the
// order of failures. Written inside the call, the reads would come after runtime(c), and missing
// services would be reported ahead of a bad id.
void register_lifecycle(CommandTable& t) {
  t.add("connections_connect", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.connection_id();
    // A missing or null password arrives as an empty optional, while an empty text stays a present
    // value, so the service can tell the two apart.
    auto password = c.opt_arg<std::string>("password");
    runtime(c).connect(id, password);
    return nullptr;
  });
  t.add("connections_disconnect", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.connection_id();
    runtime(c).disconnect(id);
    return nullptr;
  });
  t.add("connections_reconnect", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.connection_id();
    runtime(c).reconnect(id);
    return nullptr;
  });
  t.add("connections_activate", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.connection_id();
    runtime(c).activate(id);
    return nullptr;
  });
  t.add("connections_deactivate", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.connection_id();
    runtime(c).deactivate(id);
    return nullptr;
  });
  t.add("connections_set_runtime_password", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.connection_id();
    auto password = c.opt_arg<std::string>("password");
    runtime(c).set_runtime_password(id, password);
    return nullptr;
  });
  t.add("ssh_host_key_respond", RunMode::Task, [](CallContext& c) -> Json {
    auto request_id = c.arg<std::string>("requestId");
    auto trusted = c.arg<bool>("trusted");
    // An empty optional gives a null result. A text still counts as success for the caller, who
    // has to look at "recorded" in the result rather than wait for an error.
    auto not_recorded = runtime(c).answer_host_key_prompt(request_id, trusted);
    if (!not_recorded) return nullptr;
    return Json{{"recorded", false}, {"message", *not_recorded}};
  });
}

void register_tests(CommandTable& t) {
  t.add("connections_test", RunMode::Task, [](CallContext& c) -> Json {
    auto request = c.arg<TestConnectionRequest>("request");
    auto test_id = c.opt_arg<std::string>("testId");
    return runtime(c).test(request, test_id);
  });
  t.add("connections_test_config", RunMode::Task, [](CallContext& c) -> Json {
    auto data = c.arg<TestConnectionRequest>("data");
    auto test_id = c.opt_arg<std::string>("testId");
    // Taken from the target directly, not through connection_id(), because the id is optional
    // here: a call without one goes on with an empty optional instead of failing.
    auto connection_id = c.target().connection_id;
    return runtime(c).test_with_stored_secrets(data, test_id, connection_id);
  });
  t.add("connections_cancel_test", RunMode::Task, [](CallContext& c) -> Json {
    auto test_id = c.arg<std::string>("testId");
    runtime(c).cancel_test(test_id);
    return nullptr;
  });
}

void register_runtime_state(CommandTable& t) {
  t.add("connections_is_healthy", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.connection_id();
    return runtime(c).is_healthy(id);
  });
  t.add("connections_runtime_state", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.connection_id();
    return std::string(runtime_state_text(runtime(c).runtime_state(id)));
  });
  t.add("connections_runtime_info", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.connection_id();
    auto info = runtime(c).runtime_info(id);
    return info ? runtime_info_json(*info) : Json(nullptr);
  });
  t.add("connections_list_runtime_info", RunMode::Task, [](CallContext& c) -> Json {
    // Starts as an object so that an empty list answers {} and not null. Records are keyed by
    // connection id, so a repeated id would keep the last record.
    Json out = Json::object();
    for (const auto& info : runtime(c).list_runtime_info()) out[info.connection_id] = runtime_info_json(info);
    return out;
  });
}

void register_inspection(CommandTable& t) {
  t.add("connections_server_version", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.connection_id();
    auto version = runtime(c).server_version(id);
    return version ? Json(*version) : Json(nullptr);
  });
  t.add("connections_current_database", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.connection_id();
    auto name = runtime(c).current_database(id);
    return name ? Json(*name) : Json(nullptr);
  });
  t.add("connections_current_schema", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.connection_id();
    auto name = runtime(c).current_schema(id);
    return name ? Json(*name) : Json(nullptr);
  });
  t.add("connections_switch_database", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.connection_id();
    // Both the id and the database come from the target resolved before the gate ran, so the
    // switch acts on the same names the gate could see.
    auto database = c.database();
    runtime(c).switch_database(id, database);
    return nullptr;
  });
}

}  // namespace

// Registration leaves each command with DbAccess::None and no target place. Until set_access
// supplies the places, connection_id() fails as a missing key. A name already in the table throws
// std::logic_error.
void register_connection_runtime_commands(CommandTable& table) {
  register_lifecycle(table);
  register_tests(table);
  register_runtime_state(table);
  register_inspection(table);
}

}  // namespace qv
