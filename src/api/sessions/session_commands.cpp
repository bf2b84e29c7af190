// IPC commands of sessions: create, read, bind, close, transactions and statements.
#include <iterator>

#include "api/commands.hpp"
#include "services/app_services.hpp"
#include "services/queries/query_json.hpp"
#include "services/sessions/session_service.hpp"

namespace qv {

namespace {

SessionService& sessions(CallContext& c) { return *c.services()->sessions; }

std::vector<QueryParamInput> params_arg(CallContext& c) {
  // Leaving params out is the same as sending an empty list, so the services take a plain vector
  // and need no case for absence.
  return c.opt_arg<std::vector<QueryParamInput>>("params").value_or(std::vector<QueryParamInput>{});
}

// The result written straight into the answer's text, as db_queries_execute answers it.
Reply result_reply(QueryResult&& result) {
  // Expects at least one part: front() and begin() + 1 below are undefined on an empty vector.
  std::vector<std::string> parts = query_result_text_parts(std::move(result));
  JsonText text{std::move(parts.front()), {}};
  // Starts at the second part because the first was already moved into text. With parts a, b and
  // c, text holds a and more holds b and c; a single part leaves more empty. The strings are
  // moved, so a large result is not copied or joined here.
  text.more.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return text;
}

}  // namespace

void register_session_commands(CommandTable& t) {
  t.add("sessions_create", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.session_id();
    return to_json(sessions(c).create(id));
  });
  t.add("sessions_get", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.session_id();
    auto info = sessions(c).get(id);
    // An unknown session is answered with null and not with an error.
    return info ? to_json(*info) : Json(nullptr);
  });
  t.add("sessions_list", RunMode::Task, [](CallContext& c) -> Json {
    Json list = Json::array();
    for (const auto& info : sessions(c).list()) list.push_back(to_json(info));
    return list;
  });
  t.add("sessions_set_connection", RunMode::Task, [](CallContext& c) -> Json {
    // Read by its argument name, while the other commands here take the session through
    // c.session_id().
    auto id = c.arg<std::string>("sessionId");
    auto connection_id = c.connection_id();
    sessions(c).set_connection(id, connection_id);
    return nullptr;
  });
  t.add("sessions_get_connection", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.session_id();
    auto connection = sessions(c).connection_of(id);
    // Null when connection_of finds no connection to return.
    return connection ? Json(*connection) : Json(nullptr);
  });
  t.add("sessions_close", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.session_id();
    sessions(c).close(id);
    return nullptr;
  });
  // Begin, commit and rollback arrive as separate calls. What ties them together is the session
  // id, so a caller must send the same one each time; the commands keep no transaction state
  // themselves.
  t.add("sessions_begin_transaction", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.session_id();
    sessions(c).begin_transaction(id);
    return nullptr;
  });
  t.add("sessions_commit_transaction", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.session_id();
    sessions(c).commit_transaction(id);
    return nullptr;
  });
  t.add("sessions_rollback_transaction", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.session_id();
    sessions(c).rollback_transaction(id);
    return nullptr;
  });
  t.add("sessions_is_in_transaction", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.session_id();
    return sessions(c).is_in_transaction(id);
  });
  t.add("sessions_execute_query", RunMode::Task, [](CallContext& c) -> Reply {
    auto id = c.session_id();
    auto query = c.arg<std::string>("query");
    auto params = params_arg(c);
    // History is opt-in: a statement run without this flag is passed on with saving off.
    auto save = c.opt_arg<bool>("saveToHistory").value_or(false);
    auto tab_id = c.opt_arg<std::string>("tabId");
    // The result is a temporary, so it is moved into result_reply and written out without a copy.
    return result_reply(sessions(c).execute_query(id, query, params, tab_id, save, true));
  });
  t.add("sessions_execute_query_transactional", RunMode::Task, [](CallContext& c) -> Reply {
    auto id = c.session_id();
    auto query = c.arg<std::string>("query");
    auto params = params_arg(c);
    auto save = c.opt_arg<bool>("saveToHistory").value_or(false);
    auto tab_id = c.opt_arg<std::string>("tabId");
    // This call has an extra argument, std::nullopt, between tab_id and save that execute_query
    // does not take. Keep the two lists apart when changing either, as the trailing bools are easy
    // to shift.
    return result_reply(
        sessions(c).execute_query_transactional(id, query, params, tab_id, std::nullopt, save, true));
  });
}

}  // namespace qv
