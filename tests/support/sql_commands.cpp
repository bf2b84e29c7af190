#include "support/sql_commands.hpp"
#include "support/query_exec.hpp"

#include <atomic>

namespace qv::test {

namespace {

std::atomic<int> next_id{1};

std::string unique(const std::string& prefix) { return prefix + std::to_string(next_id++); }

SqlOutcome outcome_of(const IpcAnswer& answer) {
  SqlOutcome out;
  out.ok = answer.ok;
  if (answer.ok) return out;
  if (answer.value.is_object()) {
    out.code = answer.value.value("code", "");
    out.message = answer.value.value("message", "");
  } else {
    out.message = answer.value.dump();
  }
  return out;
}

// A batch answers success false with the error's text form ("[CODE] message").
SqlOutcome batch_outcome(const IpcAnswer& answer) {
  if (!answer.ok || !answer.value.is_object() || answer.value.value("success", false)) return outcome_of(answer);
  SqlOutcome out;
  out.message = answer.value.value("error", "");
  if (out.message.size() > 2 && out.message[0] == '[') out.code = out.message.substr(1, out.message.find(']') - 1);
  return out;
}

// A session bound to the connection for one call, closed afterwards.
template <typename F>
SqlOutcome in_session(IpcHarness& ipc, const std::string& connection_id, bool transaction, F&& call) {
  const std::string session = unique("session-");
  ipc.ok("sessions_create", {{"sessionId", session}});
  ipc.ok("sessions_set_connection", {{"sessionId", session}, {"connectionId", connection_id}});
  SqlOutcome out;
  IpcAnswer begun{true, nullptr};
  if (transaction) begun = ipc.call("sessions_begin_transaction", {{"sessionId", session}});
  if (!begun.ok) {
    out = outcome_of(begun);
  } else {
    out = outcome_of(call(session));
    if (transaction) ipc.call("sessions_rollback_transaction", {{"sessionId", session}});
  }
  ipc.call("sessions_close", {{"sessionId", session}});
  return out;
}

}  // namespace

std::vector<SqlCommand> sql_commands(const std::string& database, const std::string& table) {
  std::vector<SqlCommand> out;
  out.push_back({"db_queries_execute", [](IpcHarness& ipc, const std::string& id, const std::string& sql) {
                   return outcome_of(execute_sql(ipc, id, sql));
                 }});
  out.push_back({"db_queries_execute tracked", [](IpcHarness& ipc, const std::string& id, const std::string& sql) {
                   return outcome_of(ipc.call("db_queries_execute", {{"connectionId", id},
                                                                     {"query", sql},
                                                                     {"options", {{"queryId", unique("q-")}}}}));
                 }});
  out.push_back({"db_queries_execute_in_transaction",
                 [](IpcHarness& ipc, const std::string& id, const std::string& sql) {
                   return batch_outcome(ipc.call("db_queries_execute_in_transaction",
                                                 {{"connectionId", id}, {"queries", Json::array({sql})}}));
                 }});
  out.push_back({"db_queries_execute_stream", [](IpcHarness& ipc, const std::string& id, const std::string& sql) {
                   const int channel = next_id++;
                   SqlOutcome o = outcome_of(ipc.call("db_queries_execute_stream",
                                                      {{"connectionId", id},
                                                       {"query", sql},
                                                       {"options", {{"queryId", unique("s-")}}},
                                                       {"onEvent", channel}}));
                   for (const Json& m : ipc.host->channel_messages(channel)) {
                     if (m.value("type", "") != "error") continue;
                     o.ok = false;
                     o.code = m["data"].value("code", "");
                     o.message = m["data"].value("message", "");
                   }
                   return o;
                 }});
  out.push_back({"db_queries_explain", [](IpcHarness& ipc, const std::string& id, const std::string& sql) {
                   return outcome_of(ipc.call("db_queries_explain", {{"connectionId", id}, {"query", sql}}));
                 }});
  out.push_back({"db_queries_explain_analyze", [](IpcHarness& ipc, const std::string& id, const std::string& sql) {
                   return outcome_of(ipc.call("db_queries_explain_analyze", {{"connectionId", id}, {"query", sql}}));
                 }});
  out.push_back({"sessions_execute_query", [](IpcHarness& ipc, const std::string& id, const std::string& sql) {
                   return in_session(ipc, id, false, [&](const std::string& session) {
                     return ipc.call("sessions_execute_query", {{"sessionId", session}, {"query", sql}});
                   });
                 }});
  out.push_back({"sessions_execute_query_transactional",
                 [](IpcHarness& ipc, const std::string& id, const std::string& sql) {
                   return in_session(ipc, id, true, [&](const std::string& session) {
                     return ipc.call("sessions_execute_query_transactional", {{"sessionId", session}, {"query", sql}});
                   });
                 }});
  out.push_back({"structures_apply_changes",
                 [database, table](IpcHarness& ipc, const std::string& id, const std::string& sql) {
                   return outcome_of(ipc.call("structures_apply_changes", {{"connectionId", id},
                                                                           {"databaseName", database},
                                                                           {"table", table},
                                                                           {"statements", Json::array({sql})}}));
                 }});
  return out;
}

SqlCommand export_query_command(const std::string& database, const std::string& file) {
  return {"exports_query", [database, file](IpcHarness& ipc, const std::string& id, const std::string& sql) {
            return outcome_of(ipc.call("exports_query", {{"connectionId", id},
                                                         {"query", sql},
                                                         {"databaseName", database},
                                                         {"format", "csv"},
                                                         {"options", {{"filePath", file}}}}));
          }};
}

}  // namespace qv::test
