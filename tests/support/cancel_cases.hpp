#pragma once
// Cancel cases replayed against every engine with a connection pool.
#include <string>

#include "support/ipc_harness.hpp"

namespace qv::test {

// Creates a connection from `form` with one pooled connection, holds that connection with
// `holding_sql`, starts `waiting_write` behind it and cancels the write while it waits. The cancel
// must say nothing ran, and `count_sql` (one count cell) must count 0 once the holder is done.
void expect_write_waiting_for_the_pool_never_runs(IpcHarness& ipc, Json form, const std::string& holding_sql,
                                                  const std::string& waiting_write, const std::string& count_sql);

// Polls db_queries_list_active until it lists the id (5 s at most).
bool wait_until_listed(IpcHarness& ipc, const std::string& query_id);

}  // namespace qv::test
