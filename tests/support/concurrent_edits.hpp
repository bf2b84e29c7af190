#pragma once
// Concurrent edits of one stored record, each on a field of its own, through the dispatcher.
#include <functional>
#include <string>
#include <vector>

#include "support/ipc_harness.hpp"

namespace qv::test {

// Runs `rounds` rounds of `command` {"id": id, "data": {field: value}}: in each round one thread
// per field sends its edit at the same moment, then `read` gives the record, whose every field
// must hold the value of its own last acknowledged edit.
void expect_concurrent_field_edits_kept(IpcHarness& ipc, const std::string& command, const std::string& id,
                                        const std::vector<std::string>& fields,
                                        const std::function<Json(const std::string& field, int round)>& value,
                                        const std::function<Json()>& read, int rounds = 15);

}  // namespace qv::test
