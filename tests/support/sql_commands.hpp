#pragma once
// Every command that runs a statement text of the caller's on a connection, through the
// dispatcher, with its answer brought to one form: statement tests replay one table of texts
// across all of them.
#include <functional>
#include <string>
#include <vector>

#include "support/ipc_harness.hpp"

namespace qv::test {

struct SqlOutcome {
  bool ok = false;
  std::string code;     // the error's code when not ok (empty when the command gave none)
  std::string message;  // the error's message, or the text form a batch or stream reports
};

struct SqlCommand {
  std::string name;
  std::function<SqlOutcome(IpcHarness& ipc, const std::string& connection_id, const std::string& sql)> run;
};

// db_queries_execute (plain and tracked), db_queries_execute_in_transaction,
// db_queries_execute_stream, db_queries_explain, db_queries_explain_analyze,
// sessions_execute_query, sessions_execute_query_transactional inside a session transaction
// (rolled back afterwards), and structures_apply_changes on the given database and table.
std::vector<SqlCommand> sql_commands(const std::string& database, const std::string& table);

// exports_query of the text as CSV into the file, on the given database.
SqlCommand export_query_command(const std::string& database, const std::string& file);

}  // namespace qv::test
