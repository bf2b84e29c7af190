#pragma once
// The step run after a failed provider call: a plain TCP connect to the connection's server
// decides whether a marked error means the server is gone (CONN_011), and a CONN_011 moves a
// connected connection to error.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/errors/errors.hpp"

namespace qv {

class ConnectionPool;

enum class ProbeAnswer : std::uint8_t { Unreachable = 0, Reachable = 1, CannotTell = 2 };

inline constexpr std::string_view kProbeLivenessKey = "probe_liveness";

// True when the context is present, not empty, and holds "probe_liveness".
bool needs_liveness_probe(const std::optional<std::map<std::string, std::string>>& context);
// Host and port of a target ("host:port", a URL, "[v6]:port"); none when it cannot be probed.
std::optional<std::pair<std::string, std::uint16_t>> probe_host_port(std::string_view target);
// One TCP connect (name resolution included) within the time limit.
ProbeAnswer probe_tcp(const std::string& host, std::uint16_t port,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
ProbeAnswer run_liveness_probe(const ConnectionPool& pool, const std::string& connection_id);
AppError resolve_liveness_error(AppError error, ProbeAnswer answer);
// Connected -> error with the message, published; any other state is left alone.
void mark_connection_lost(ConnectionPool& pool, const std::string& connection_id,
                          const std::string& message);
// The whole sequence: probe when marked, then mark lost on CONN_011. Returns the error to report.
AppError probe_after_failure(ConnectionPool& pool, const std::string& connection_id, AppError error);

// A short label of the connection's target for diagnostics: no scheme, user information or query.
std::string connection_target_label(const ConnectionPool& pool, const std::string& connection_id);

}  // namespace qv
