#pragma once
// db_queries_execute as the window sends it, for the fixtures that run SQL through the IPC
// harness.
#include <string>

#include "support/ipc_harness.hpp"

namespace qv::test {

// The options that turn the automatic row limit off.
inline Json no_auto_limit() { return {{"autoLimit", {{"mode", "disabled"}}}}; }

// The arguments: the connection, the text, and the options unless they are null.
inline Json execute_args(const std::string& connection_id, const std::string& sql, const Json& options) {
  Json args = {{"connectionId", connection_id}, {"query", sql}};
  if (!options.is_null()) args["options"] = options;
  return args;
}

// Runs the text on the connection; the answer, success or failure.
inline IpcAnswer execute_sql(IpcHarness& ipc, const std::string& connection_id, const std::string& sql,
                             const Json& options = nullptr) {
  return ipc.call("db_queries_execute", execute_args(connection_id, sql, options));
}

// Runs the text on the connection; a failure fails the test. The result.
inline Json exec_sql(IpcHarness& ipc, const std::string& connection_id, const std::string& sql,
                     const Json& options = nullptr) {
  return ipc.ok("db_queries_execute", execute_args(connection_id, sql, options));
}

}  // namespace qv::test
