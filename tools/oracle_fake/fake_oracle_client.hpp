#pragma once
// A fake of the Oracle client interface (providers/database/oracle/oracle_client.hpp) for tests,
// benchmarks and the IPC driver's fake mode. It plays a small scripted server:
//
// Client loading: a directory is a client when its libclntsh.so starts with
// "QV-FAKE-ORACLE-CLIENT <major>" (version <major>.5.0.24.7); any other file fails to load with a
// DPI-1047 text (with "libaio" when the file says so).
// Connecting: user "ora28040" or "ora28041" fails with that error; password "wrong" with
// ORA-01017; host names arrive in the connect string and are not checked.
// Statements, matched on the text:
//   SELECT 1 FROM DUAL                 one row
//   ... FROM all_types                 one row of all 29 column types, then one row of NULLs
//   ... FROM gen_rows(N)               N rows of ten columns, produced while fetched
//   ... FROM echo_binds                one row echoing every bound value
//   ... slow(MS)                       blocks MS milliseconds; a break interrupts it (ORA-01013)
//   ... stubborn(MS)                   blocks MS milliseconds and ignores a break (it stays pending)
//   ... raise ORA-NNNNN                fails with that code
//   ... json_col / json_dup            a JSON column the client cannot fetch (the describe block
//                                      and the re-read are served)
//   ... fail_rowcount                  the write's row count cannot be read
//   fake_fail_next_commit              the next commit or rollback fails (ORA-02091)
//   INSERT / UPDATE / DELETE / MERGE   one row affected, pending until commit
//   ... FROM fake_state                committed and pending write counts
//   the backup's dictionary queries    for the owner FAKEDUMP: tables ITEMS (ID NUMBER, NAME
//                                      VARCHAR2; two rows) and TAGS (ITEM_ID NUMBER, TAG VARCHAR2;
//                                      one row), the sequence ITEM_SEQ, the foreign key
//                                      TAGS_ITEM_FK from TAGS to ITEMS, their DDL
// A break that arrives while nothing runs stays pending and interrupts the next statement.
// Tests may add rules of their own ahead of these and read the log of statements received.
//
// Thread-safety: the server state is guarded by one mutex; a blocked statement waits on a
// condition variable that break_execution signals.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "providers/database/oracle/oracle_client.hpp"

namespace qv::ora::fake {

struct ScriptedResult {
  std::vector<ColumnInfo> columns;
  std::vector<Row> rows;
  std::uint64_t row_count = 0;
  // Once the rows are fetched, the next fetch fails with this text instead of ending.
  std::optional<std::string> fetch_error;
};

struct LoggedStatement {
  std::string sql;
  std::vector<Bind> binds;
};

class FakeServer {
 public:
  // A rule answers the statement (rows or a failure thrown as OracleClientError), or none to let
  // later rules answer.
  using Rule = std::function<std::optional<ScriptedResult>(const std::string& sql, const std::vector<Bind>& binds)>;
  void add_rule(Rule rule);
  void clear_rules();
  std::vector<LoggedStatement> log();
  void clear_log();
  std::uint64_t committed_writes();
  // Runs every blocking statement this long at most (tests keep it short).
  void set_context_initialised_elsewhere(bool value);
  // Waits until every connection made is closed (a connection thread left running by a bounded
  // join closes its connection when it ends); false when some are still open after `bound`.
  bool wait_for_no_open_connections(std::chrono::milliseconds bound);

  // Internal to the fake.
  std::optional<ScriptedResult> apply_rules(const std::string& sql, const std::vector<Bind>& binds);
  void record(const std::string& sql, const std::vector<Bind>& binds);
  std::mutex mutex;
  std::vector<Rule> rules;
  std::vector<LoggedStatement> statements;
  std::uint64_t committed = 0;
  bool elsewhere = false;
  std::size_t open_connections = 0;
  std::condition_variable connections_changed;
};

// The process's fake server (made on first use).
FakeServer& server();
// The fake library; install it with set_client_library_for_tests.
std::shared_ptr<ClientLibrary> make_fake_library();
// Writes a fake client of that major into dir/libclntsh.so.
void write_fake_client(const std::string& dir, int major);

}  // namespace qv::ora::fake
