#pragma once
// One read outside the interactive query path (no history, no execution log, no auto-limit
// setting): in the engine's own read-only mode where the provider has one, else as a tracked
// read bounded by a deadline and cancelled on the server when it passes. Each call takes the
// connection's provider from the pool and holds its lock while it uses it. Thread-safe.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/database/provider_records.hpp"
#include "domain/database/query_result.hpp"
#include "domain/database/read_context.hpp"

namespace qv {

class ConnectionPool;
class WorkerPool;

// Whether the connection's provider has a native read-only mode. Throws the pool's AppError.
bool read_only_mode_supported(ConnectionPool& pool, const std::string& connection_id);
// The statement in the engine's read-only mode, at most row_limit rows read and returned, within
// the time-out, under the read's ceiling. Throws AppError (RES_002 for a provider without the mode).
QueryResult run_read_only_statement(ConnectionPool& pool, const std::string& connection_id,
                                    std::string_view statement, std::uint64_t row_limit,
                                    std::chrono::milliseconds timeout, const ReadContext& read = {});
// A tracked read under a fresh query id: paged when the provider can page it, else read with at
// most row_limit rows kept. Past the time-out the read is abandoned, a cancel is sent (bounded by
// 10 s, its outcome ignored) and QUERY_006 is thrown. The read runs on a worker of the pool, under
// the read's ceiling.
QueryResult execute_tracked_read(ConnectionPool& pool, WorkerPool& workers, const std::string& connection_id,
                                 std::string_view statement, std::uint64_t row_limit,
                                 std::chrono::milliseconds timeout, const ReadContext& read = {});
// The plan in the engine's read-only mode within the time-out where the provider has one, else
// its plain estimated plan. Throws AppError.
ExplainResult explain_read_only_statement(ConnectionPool& pool, const std::string& connection_id,
                                          std::string_view statement, std::chrono::milliseconds timeout);

}  // namespace qv
